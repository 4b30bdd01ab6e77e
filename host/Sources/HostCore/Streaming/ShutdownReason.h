#pragma once

namespace tolvane {

// Why the host ends the running session itself (StreamHost::ShutdownReason).
enum class StreamHostShutdownReason { quitting, sessionChanged, restarting };

}  // namespace tolvane
