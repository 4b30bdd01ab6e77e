// Feeds arbitrary bytes to the RTSP request parser (as a whole request and as
// one that may still grow), the body to the SDP attribute reader and the
// attributes to the stream's settings, whose bounds must hold whatever came.

#include <cstdlib>

#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/StreamParameters.h"

namespace {

void checkParameters(const tolvane::SDPAttributes& attributes) {
    using tolvane::StreamParameters;
    const auto p = StreamParameters::parse(attributes, {1920, 1080, 60, 2});
    const bool inBounds = p.width >= 320 && p.width <= 8192 && p.width % 2 == 0 && p.height >= 240 &&
                          p.height <= 8192 && p.height % 2 == 0 && p.fps >= 10 && p.fps <= 240 &&
                          p.bitrateKbps >= 0 && p.bitrateKbps <= StreamParameters::maxBitrateKbps &&
                          p.encoderKbps >= 1000 && p.packetSize >= 256 && p.packetSize <= 1500 &&
                          (!p.videoSealed() || p.packetSize <= 1424) && p.minFec >= 0 && p.minFec <= 64 &&
                          (p.audioPacketMs == 5 || p.audioPacketMs == 10 || p.audioPacketMs == 20) &&
                          p.videoSealed();  // the launch's mask always holds
    if (!inBounds) std::abort();
    StreamParameters::describe(attributes, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const common::ByteView bytes(data, size);
    const auto waiting = tolvane::RTSPServer::parse(bytes, false);
    const auto whole = tolvane::RTSPServer::parse(bytes, true);
    // A request that is complete before the end stays complete at the end.
    if (waiting && !whole) std::abort();
    if (whole) {
        if (whole->method.empty() || whole->target.empty()) std::abort();
        const auto attributes = tolvane::StreamHost::parseSDP(whole->body);
        for (const auto& [key, value] : attributes) {
            if (key.find(':') != std::string::npos) std::abort();
        }
        checkParameters(attributes);
        tolvane::RTSPServer::format(*whole, {"200 OK", {}, whole->body});
    }
    checkParameters(tolvane::StreamHost::parseSDP(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
