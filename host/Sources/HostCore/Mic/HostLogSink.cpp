/*
 * Joins category and message into one owned string for the host log and folds the core's levels
 * into two, returning early for debug lines.
 */
#include "HostCore/Mic/HostLogSink.h"

#include <string>

#include "common/Log.h"

namespace tolvane {

void HostLogSink::write(std::string_view category, vxl::LogLevel level, std::string_view message) {
    if (level == vxl::LogLevel::debug) return;
    std::string line(category);
    line += ": ";
    line += message;
    if (level == vxl::LogLevel::error || level == vxl::LogLevel::fault) {
        Log::error("mic", line);
    } else {
        Log::info("mic", line);
    }
}

}  // namespace tolvane
