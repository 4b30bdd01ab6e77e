// Feeds arbitrary bytes to the RTSP request parser (as a whole request and as
// one that may still grow) and the body to the SDP attribute reader.

#include <cstdlib>

#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/StreamHost.h"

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
        tolvane::RTSPServer::format(*whole, {"200 OK", {}, whole->body});
    }
    tolvane::StreamHost::parseSDP(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
