/*
 * Turns the reason a session ended into a fixed text that matches the enumerator. The views point
 * at string literals, so they stay valid for the whole run.
 */
#include "HostCore/Core/SessionEnd.h"

namespace tolvane {

std::string_view name(SessionEnd why) {
    switch (why) {
        case SessionEnd::clean:
            return "clean";
        case SessionEnd::clientDropped:
            return "clientDropped";
        case SessionEnd::replacedByOtherDevice:
            return "replacedByOtherDevice";
        case SessionEnd::replacedBySameDevice:
            return "replacedBySameDevice";
        case SessionEnd::disconnectedOnMac:
            return "disconnectedOnMac";
        case SessionEnd::hostQuitting:
            return "hostQuitting";
        case SessionEnd::hostFailure:
            return "hostFailure";
        case SessionEnd::sessionChanged:
            return "sessionChanged";
        case SessionEnd::restarting:
            return "restarting";
    }
    // Reached only by a value outside the enum. As the switch has no default, a compiler can warn
    // when a new enumerator lacks its case.
    return "clean";
}

}  // namespace tolvane
