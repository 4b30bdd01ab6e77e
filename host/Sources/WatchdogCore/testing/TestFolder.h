#pragma once
// Program folders in scratch places for the watchdog's tests, laid out as the
// installed one (Platform/ProgramFolder.h):
//   <folder>/app-release
//   <folder>/Tolvane
//   <folder>/TolvaneWatchdog
//   <folder>/THIRD_PARTY.md

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::testing {

// Makes a complete program folder at `folder` whose app-release gives
// `identifier`; returns `folder`.
std::filesystem::path makeProgramFolder(const std::filesystem::path& folder,
                                        std::string_view identifier = "com.brisalt.tolvane");

// The app-release text for `identifier`.
std::string appRelease(std::string_view identifier);

// Sets the modification time of `path` (not following a link).
void setModified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace tolvane::testing
