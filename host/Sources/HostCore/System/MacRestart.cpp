/*
 * Forwards the polite restart to the platform's actions and returns their answer unchanged.
 */
#include "HostCore/System/MacRestart.h"

#include "Platform/RestartActions.h"

namespace tolvane {

namespace MacRestart {

std::optional<std::string> politeRestart(platform::RestartActions& actions) {
    return actions.politeRestart();
}

}  // namespace MacRestart

}  // namespace tolvane
