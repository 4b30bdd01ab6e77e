// The RTSP answers of the streaming host and the SDP attribute reader.

#include <algorithm>
#include <vector>

#include "HostCore/Core/Brand.h"
#include "HostCore/Streaming/StreamHost.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

// Strips only spaces and tabs, from both ends; a text of nothing else comes back empty. The result
// is a view into the caller's text, so it must not outlive that text.
std::string_view trimHeaderValue(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The stream a SETUP target names: the text after its last "streamid=", up
// to the next slash.
std::string setupStream(const std::string& target) {
    static constexpr std::string_view marker = "streamid=";
    // Without the marker the whole target is read the same way, so a bare "video" still names the
    // video stream.
    std::string_view last = target;
    if (auto at = target.rfind(marker); at != std::string::npos)
        last = std::string_view(target).substr(at + marker.size());
    // Empty pieces are left out, so "streamid=//audio" gives "audio". With no piece at all the
    // name is empty, and SETUP answers 404.
    for (const auto& piece : common::split(last, '/', false)) return piece;
    return {};
}

const std::string kDescribeBody =
    "a=x-ss-general.featureFlags:0\r\n"
    "a=x-ss-general.encryptionSupported:7\r\n"
    "a=x-kv-general.features:1\r\n"
    "sprop-parameter-sets=AAAAAU\r\n"
    "a=fmtp:97 surround-params=21101\r\n";

}  // namespace

RTSPAnswer StreamHost::rtsp(const RTSPRequest& request, const std::shared_ptr<RTSPSession>& session,
                            const AnnounceRecorder& record, const PortLayout& ports) {
    // The session is checked before the method, so even an unknown method gets 454 here rather
    // than 501.
    if (!session || !session->acceptsRTSP(request.remoteIP)) return {"454 Session Not Found", {}, {}, true};
    const std::string& method = request.method;
    if (method == "OPTIONS") return {"200 OK", {{"Public", "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY"}}, {}};
    if (method == "DESCRIBE") return {"200 OK", {}, kDescribeBody};
    if (method == "SETUP") {
        const std::string stream = setupStream(request.target);
        std::uint16_t port = 0;
        if (stream == "video")
            port = ports.video();
        else if (stream == "audio")
            port = ports.audio();
        else if (stream == "control")
            port = ports.control();
        else
            return {"404 NOT FOUND", {}, {}};
        RTSPAnswer answer{
            "200 OK",
            {{"Session", "VesperDunSession;timeout = 90"}, {"Transport", "server_port=" + std::to_string(port)}},
            {}};
        if (stream == "control")
            answer.headers.emplace_back("X-SS-Connect-Data", std::to_string(session->connectData()));
        return answer;
    }
    if (method == "ANNOUNCE") {
        const SDPAttributes settings = parseSDP(request.body);
        Log::info("rtsp", "ANNOUNCE body " + std::to_string(request.body.size()) + " bytes, " +
                              std::to_string(settings.size()) + " attributes");
        // The session sees the settings first, also when there is no recorder; the recorder runs
        // only for a request the session took. The client reads 200 OK either way.
        if (session->announce(settings) && record) record(request);
        return {"200 OK", {}, {}};
    }
    if (method == "PLAY") return {"200 OK", {}, {}};
    return {"501 Not Implemented", {}, {}};
}

SDPAttributes StreamHost::parseSDP(std::string_view text) {
    SDPAttributes attributes;
    for (std::string_view line : common::splitLines(text)) {
        line = trimHeaderValue(line);
        if (line.substr(0, 2) != "a=") continue;
        line.remove_prefix(2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The first colon splits the line: "fmtp:97 x" becomes the key "fmtp" with the value "97
        // x", and "k:v:w" keeps "v:w" whole. The value is trimmed but the key is not, and a
        // repeated key keeps its last value.
        attributes[std::string(line.substr(0, colon))] = std::string(trimHeaderValue(line.substr(colon + 1)));
    }
    return attributes;
}

std::string StreamHost::announceRecord(const RTSPRequest& request) {
    std::vector<std::string> lines;
    lines.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
    // Sorting the finished lines makes the record independent of the order in which the headers
    // are held.
    std::sort(lines.begin(), lines.end());
    return common::join(lines, "\n") + "\n\n" + request.body;
}

void StreamHost::recordAnnounce(const RTSPRequest& request) {
    const std::string text = announceRecord(request);
    // The file name is fixed, so a new record takes the place of the one before.
    common::writeFileAtomically(Brand::logsDirectory() / "last-announce.txt", common::view(text));
}

}  // namespace tolvane
