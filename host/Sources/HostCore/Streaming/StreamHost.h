#pragma once
// The streaming-session manager: owns the RTSP server, the one running
// session and the parked virtual display; answers "/launch", "/resume" and
// "/cancel", and ends the session for the Mac's own reasons.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/RTSPSession.h"

namespace tolvane {

class StreamHost {
public:
    // The session's media and control ports: 47998, 47999 and 48000 plus the
    // port offset.
    static std::uint16_t videoPort();
    static std::uint16_t controlPort();
    static std::uint16_t audioPort();

    // The whole RTSP negotiation: the answer to one request given the
    // running session (or none). `record` is called with an ANNOUNCE whose
    // settings the session took.
    using AnnounceRecorder = std::function<void(const RTSPRequest&)>;
    static RTSPAnswer rtsp(const RTSPRequest& request, const std::shared_ptr<RTSPSession>& session,
                           const AnnounceRecorder& record);
    // The "a=" attributes of an SDP text.
    static SDPAttributes parseSDP(std::string_view text);
    // Replaces "last-announce.txt" in the logs folder with the request's
    // headers (sorted) and body; a failed write is ignored.
    static void recordAnnounce(const RTSPRequest& request);
    static std::string announceRecord(const RTSPRequest& request);
};

}  // namespace tolvane
