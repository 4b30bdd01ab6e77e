// Feeds arbitrary "/launch" and "/resume" request targets and client
// addresses to the launch's reader, as a paired client's request reaches it,
// and checks what it promises: a request is either refused or read exactly as
// its text says (the key and its number, the seal mask, the mode); an
// accepted mode lies within a stream's range and the display size started
// from it never grows; the refusal answer keeps the client's text from
// breaking out of its attribute.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "HostCore/GameStream/HTTPParser.h"
#include "HostCore/Streaming/LaunchRequest.h"
#include "HostCore/Streaming/StreamHost.h"
#include "common/Bytes.h"
#include "common/IPAddress.h"
#include "common/Strings.h"

namespace {

using namespace tolvane;

std::optional<std::string> item(const HTTPRequest& request, const char* name) {
    const auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

// What a decimal integer with an optional sign reads as, by another route.
std::optional<std::int64_t> expectedInteger(std::string_view text) {
    // One sign at most: "+-5" is no number.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: which path, which client address, and a round trip for
    // the tunnel's link.
    const std::uint8_t first = data[0];
    const double rtt = double(first >> 2) * 6.0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto target = HTTPParser::splitTarget((first & 1 ? "/resume?" : "/launch?") + rest);
    HTTPRequest request;
    request.path = target.path;
    request.query = target.query;
    request.localIP = "192.168.1.20";
    static const char* const addresses[] = {"127.0.0.1", "::ffff:10.0.0.2", "fe80::1", nullptr};
    if (const char* address = addresses[(first >> 1) & 3]) request.remoteIP = address;

    for (const auto* name : {"rikeyid", "tvseal"}) {
        if (const auto text = item(request, name)) {
            check(LaunchRequest::decimalInteger(*text) == expectedInteger(*text));
        }
    }

    const auto read = LaunchRequest::read(request);
    if (const auto* refusal = std::get_if<LaunchRequest::Refusal>(&read)) {
        check(refusal->status == 400 && !refusal->message.empty());
        // The refusal answer: the client's text stays inside its attribute.
        const auto answer = StreamHost::errorAnswer(refusal->status, refusal->warning.value_or(refusal->message));
        const std::string xml(answer.body.begin(), answer.body.end());
        const std::string head = "<root status_code=\"400\" status_message=\"";
        check(xml.rfind(head, 0) == 0 && xml.size() >= head.size() + 3 && xml.compare(xml.size() - 3, 3, "\"/>") == 0);
        check(xml.substr(head.size(), xml.size() - head.size() - 3).find_first_of("<>\"") == std::string::npos);
        return 0;
    }
    const LaunchRequest& launch = std::get<LaunchRequest>(read);

    // Accepted: exactly what the text says.
    check(request.remoteIP && common::ipv4Text(*request.remoteIP) == launch.clientIP);
    const auto rikey = item(request, "rikey");
    check(rikey && rikey->size() == 32 && common::hex(launch.key) == common::toLowerAscii(*rikey));
    const auto keyID = expectedInteger(item(request, "rikeyid").value_or("x"));
    check(keyID && launch.keyID == static_cast<std::int32_t>(static_cast<std::uint32_t>(*keyID)));
    const auto sealText = item(request, "tvseal");
    if (!sealText) {
        check(launch.sealMask == 0);
    } else {
        const auto value = expectedInteger(*sealText);
        check(value && *value >= 0 && launch.sealMask == int(*value & 7));
    }
    const auto modeText = item(request, "mode");
    if (modeText) {
        int numbers = 0;
        for (const auto& piece : common::split(*modeText, 'x', false)) numbers += expectedInteger(piece) ? 1 : 0;
        check(numbers == 3 || launch.mode == LaunchRequest::Mode{});
    }
    const auto& m = launch.mode;
    check(m.width >= 320 && m.width <= 8192 && m.height >= 240 && m.height <= 8192 && m.fps >= 10 && m.fps <= 240);
    const RoamwiseLink link{"relay", rtt, 0, ""};
    const auto start = StreamHost::startSize(m.width, m.height, launch.loopback(), link);
    check(start.width > 0 && start.height > 0 && start.width <= m.width && start.height <= m.height);
    if (!launch.loopback()) check(start.width == m.width && start.height == m.height && !start.note);

    // The command key choice follows only "ctrl" and "win".
    const std::string lower = common::toLowerAscii(item(request, "tvcmdkey").value_or(""));
    const bool chosen = item(request, "tvcmdkey") && (lower == "ctrl" || lower == "win");
    check(launch.swapControlAndCommand.has_value() == chosen);
    if (chosen) check(*launch.swapControlAndCommand == (lower == "ctrl"));
    check(launch.muteHostOutputs == (item(request, "localAudioPlayMode") == "0"));
    return 0;
}
