/*
 * Passes the restart to the platform's actions and returns their answer without interpreting it.
 */
#include "HostCore/System/SystemRestart.h"

#include "Platform/RestartActions.h"

namespace tolvane {

namespace SystemRestart {

std::optional<std::string> politeRestart(platform::RestartActions& actions) {
    return actions.politeRestart();
}

}  // namespace SystemRestart

}  // namespace tolvane
