#pragma once
// What the RTSP answers need of the running session.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolvane {

// SDP attributes of an ANNOUNCE: name to value.
using SDPAttributes = std::map<std::string, std::string>;

class RTSPSession {
public:
    virtual ~RTSPSession() = default;
    // The number the session's control stream was built with.
    virtual std::uint32_t connectData() const = 0;
    // Whether a client at this address may negotiate this session.
    virtual bool acceptsRTSP(const std::optional<std::string>& from) = 0;
    // True when these settings were taken (the session's first ANNOUNCE).
    virtual bool announce(const SDPAttributes& values) = 0;
};

}  // namespace tolvane
