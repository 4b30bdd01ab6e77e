#pragma once
// The streaming-session manager: owns the RTSP server, the one running
// session and the parked virtual display; answers "/launch", "/resume" and
// "/cancel", and ends the session for the Mac's own reasons.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Roamwise/RoamwiseLink.h"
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

    // Launch helpers, free of side effects.

    // The launch's "tvseal": no value gives 0; a value that is not a
    // non-negative decimal integer is refused (none); otherwise its low 3 bits.
    static std::optional<int> sealMask(const std::optional<std::string>& text);
    // "mode" as width, height and frame rate: the pieces between the x's that
    // are decimal integers; exactly three of them, else 1920x1080x60.
    struct Mode {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        std::int64_t fps = 60;
        bool operator==(const Mode&) const = default;
    };
    static Mode mode(const std::optional<std::string>& text);
    // Whether a mode lies within what a stream can be (320...8192 by
    // 240...8192 at 10...240 fps).
    static bool modeInRange(const Mode& mode);
    // The display size to start with: half the size for a tunneled client
    // over a slow path (over 100 ms round trip, more than 1600 wide); the
    // note says why, for the log.
    struct StartSize {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::optional<std::string> note;
    };
    static StartSize startSize(std::int64_t width, std::int64_t height, bool tunneled,
                               const std::optional<RoamwiseLink>& link);
    // "tvcmdkey": "ctrl" (any case) swaps, "win" does not, anything else
    // keeps the Mac's setting.
    static bool swapControlAndCommand(const std::optional<std::string>& tvcmdkey, bool menuSetting);
    // A decimal integer with an optional sign, within 64 bits.
    static std::optional<std::int64_t> decimalInteger(std::string_view text);
};

}  // namespace tolvane
