/*
 * Builds a running engine on reserved ports and walks a test client through pairing, launch and
 * the RTSP exchange up to PLAY. The constructor prepares the platform, then the context, then the
 * engine, and starts it last; the destructor shuts it down and waits for streaming to go idle. A
 * test pairs first, since the launch is asked for over TLS as a paired client, then negotiates,
 * and then reads the control stream. Checks are gtest expectations, so a failed step is recorded
 * and the walk goes on.
 */
#include "HostCore/Engine/testing/EngineRoad.h"

#include <gtest/gtest.h>

#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/testing/EngineTesting.h"
#include "HostCore/Streaming/StreamHost.h"

namespace tolvane::testing {

using namespace std::chrono_literals;

const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kSdp =
    "v=0\r\na=x-nv-video[0].clientViewportWd:1920\r\na=x-nv-video[0].clientViewportHt:1080\r\n"
    "a=x-nv-video[0].maxFPS:60\r\na=x-ml-video.configuredBitrateKbps:20000\r\n";

EngineRoad::EngineRoad(platform::Platform p, const std::function<void(EngineRoad&)>& beforeStart)
    : platform(std::move(p)), ports{reservedPortOffset()} {
    // Set before the context and the engine are given the platform, so both are built over one
    // that already answers PIN prompts from the script.
    platform.pinPrompt = dialogs;
    context = std::make_unique<EngineContext>(main.loop(), platform);
    engine = makeTestEngine(dir.path(), ports, platform, *context);
    if (beforeStart) beforeStart(*this);
    EXPECT_TRUE(engine->start().ok());
}

EngineRoad::~EngineRoad() {
    engine->shutdown(HostController::ShutdownReason::quitting);
    // The shutdown waits a while only; a teardown still going posts to
    // the main loop, which must outlive it.
    eventually([&] { return !engine->streamHost().isBusy(); });
}

std::string EngineRoad::rtsp(const std::string& request) const {
    return exchange(ports.rtsp(), request, false, nullptr, 5s).received;
}

std::optional<common::Bytes> nextControlMessage(ControlTestClient& client, std::uint16_t type) {
    // One deadline covers the whole wait, so a steady flow of other messages cannot prolong it.
    // Messages of other types are taken off the client and dropped; a later call cannot find them.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = client.receive(100ms);
        if (r && r->type == type) return r->payload;
    }
    return std::nullopt;
}

std::string rtspHeader(const std::string& answer, const std::string& name) {
    // The leading line break keeps a match at the start of a line, and the name is matched with
    // its exact case. In "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" the match is at 15, and the value starts
    // at 15 + 4 + 4 = 23, the first 4 being the line break, colon and space.
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + 4 + name.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

std::unique_ptr<GameStreamTestClient> pairedClient(EngineRoad& road) {
    // Made once per process, so every client this function returns has the same identity,
    // whichever road it is for.
    static const auto laptop = ClientIdentity::generate("Laptop");
    auto client = std::make_unique<GameStreamTestClient>(road.ports.http(), road.ports.https(), laptop,
                                                         "0123456789ABCDEF");
    // Scripted before pairing begins, because the pairing needs the PIN entered at the host to go
    // through.
    road.dialogs->scriptConfirm("4071");
    const auto pairing = client->pair("4071", false, "Desk");
    EXPECT_TRUE(pairing.paired) << pairing.failure;
    return client;
}

std::uint32_t launchAndNegotiate(EngineRoad& road, const GameStreamTestClient& client, const std::string& sdp) {
    return launchAndNegotiate(road.ports, client, sdp);
}

std::uint32_t launchAndNegotiate(const PortLayout& ports, const GameStreamTestClient& client, const std::string& sdp) {
    const std::string launchTarget =
        "/launch?uniqueid=0123456789ABCDEF&rikey=" + kKeyHex + "&rikeyid=7&mode=1920x1080x60&localAudioPlayMode=1";
    const std::string rtspURL = "rtsp://127.0.0.1:" + std::to_string(ports.rtsp());
    const auto rtsp = [&](const std::string& request) { return exchange(ports.rtsp(), request, false, nullptr, 5s).received; };

    const auto launched = client.get(launchTarget, true);
    EXPECT_EQ(launched.status, 200);
    EXPECT_EQ(xmlElement(launched.body, "sessionUrl0"), rtspURL);
    EXPECT_EQ(xmlElement(launched.body, "gamesession"), "1");

    EXPECT_EQ(rtsp("OPTIONS " + rtspURL + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS DESCRIBE SETUP ANNOUNCE PLAY\r\n\r\n");
    const auto describe = rtsp("DESCRIBE " + rtspURL + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(rtspHeader(describe, "Content-Length"), "158");
    std::uint32_t connectData = 0;
    const std::pair<const char*, std::uint16_t> streams[] = {
        {"video", ports.video()}, {"audio", ports.audio()}, {"control", ports.control()}};
    int cseq = 3;
    // The three SETUPs take CSeq 3, 4 and 5; ANNOUNCE and PLAY below have 6 and 7 written out, so
    // another stream here means renumbering them.
    for (const auto& [stream, port] : streams) {
        const auto setup = rtsp("SETUP " + rtspURL + "/streamid=" + stream +
                                     "/0/0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        EXPECT_EQ(rtspHeader(setup, "Transport"), "server_port=" + std::to_string(port)) << stream;
        EXPECT_EQ(rtspHeader(setup, "Session"), "VesperDunSession;timeout = 90");
        // Only the control stream's answer supplies the connect number. Without the header
        // rtspHeader gives an empty string, and stoul throws instead of recording a failed
        // expectation.
        if (std::string(stream) == "control") connectData = std::stoul(rtspHeader(setup, "X-SS-Connect-Data"));
    }
    EXPECT_EQ(rtsp("ANNOUNCE " + rtspURL +
                        " RTSP/1.0\r\nCSeq: 6\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp),
              "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(rtsp("PLAY " + rtspURL + " RTSP/1.0\r\nCSeq: 7\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");
    return connectData;
}

}  // namespace tolvane::testing
