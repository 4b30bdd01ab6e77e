#pragma once
// A virtual display kept ("parked") for 30 s after its session ended because
// the client dropped or launched again, so that the same client reconnecting
// at exactly the same size gets it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Media/VirtualDisplay.h"
#include "HostCore/Streaming/DisplayArrangement.h"

namespace tolvane {

struct DisplaySpec {
    int pixelWidth = 0;
    int pixelHeight = 0;
    bool hiDPI = false;
    int hz = 0;
    bool operator==(const DisplaySpec&) const = default;
};

struct DisplayOwner {
    std::string fingerprint;
    DisplaySpec shape;
    bool operator==(const DisplayOwner&) const = default;
};

struct ParkedDisplay {
    std::shared_ptr<VirtualDisplay> display;  // none once released
    std::uint32_t displayID = 0;
    std::shared_ptr<DisplayArrangement> arrangement;
    DisplayOwner owner;
};

namespace DisplayHandoff {

// Only a launch with the owner's certificate and exactly the owner's size,
// scale and rate.
inline bool canAdopt(const DisplayOwner& owner, const std::optional<std::string>& fingerprint,
                     const DisplaySpec& shape) {
    return fingerprint && *fingerprint == owner.fingerprint && shape == owner.shape;
}

}  // namespace DisplayHandoff

}  // namespace tolvane
