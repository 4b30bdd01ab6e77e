#pragma once
// App bundles in scratch folders for the watchdog's tests, laid out as the
// installed application folder:
//   <bundle>/Contents/Info.plist
//   <bundle>/Contents/MacOS/Tolvane
//   <bundle>/Contents/MacOS/TolvaneWatchdog
//   <bundle>/Contents/Resources/THIRD_PARTY.md

#include <chrono>
#include <filesystem>
#include <string_view>

namespace tolvane::testing {

// Makes a complete bundle at `bundle` whose information file gives
// `identifier`; returns `bundle`.
std::filesystem::path makeBundle(const std::filesystem::path& bundle,
                                 std::string_view identifier = "com.brisalt.tolvane");

// The information file's text for `identifier`.
std::string infoPlist(std::string_view identifier);

// Sets the modification time of `path` (not following a link).
void setModified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace tolvane::testing
