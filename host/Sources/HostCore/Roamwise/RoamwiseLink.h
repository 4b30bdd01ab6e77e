#pragma once
// What the streaming host learns of a session that arrives through the
// remote-access agent.

#include <string>

namespace tolvane {

struct RoamwiseLink {
    std::string path;  // how the agent reaches the laptop
    double rttMs = 0;  // measured round trip; 0 or less when none yet
    double receivedKbps = 0;
    std::string peer;
};

}  // namespace tolvane
