#pragma once
// The streaming snapshot the menu bar shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

struct HostStatus {
    bool streaming = false;
    std::optional<std::string> client;                           // the client's IPv4 address
    bool viaRoamwise = false;                                    // it came through the remote-access agent
    std::optional<std::chrono::system_clock::time_point> since;  // when the launch made the session
    std::optional<std::string> settings;                         // picture size and codec
    std::optional<std::string> lastSample;                       // the last 5-second sample
    std::int64_t hiccups = 0;                                    // keyframe requests (first window excluded)
    std::optional<std::string> clientName;
    std::optional<double> fps;
    std::optional<double> mbps;
    bool operator==(const HostStatus&) const = default;
};

}  // namespace tolvane
