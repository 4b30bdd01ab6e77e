#pragma once
// The virtual-microphone driver bundle "Sonoquill.driver": where it is
// installed, where the app carries it, its version, whether the carried copy
// should replace the installed one, and the shell command that installs it
// with administrator rights (staged in a private folder, checked against the
// app's own signing team, moved into place, then the audio service
// restarted).
//
// On Linux the virtual microphone is the sound server's pipe source: the
// platform's audio layer writes it into the user's sound-server
// configuration (what is installed, its version and the uninstall are that
// file's: Platform/linux/VirtualMicrophoneConfig) and makes it itself while
// it is missing; driverPresent() asks the audio layer for the device by its
// UID.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Strings.h"

namespace tolvane::platform {
class AudioHAL;
}

namespace tolvane {

namespace MicDriver {

inline constexpr const char* bundleName = "Sonoquill.driver";

// "/Library/Audio/Plug-Ins/HAL/Sonoquill.driver" below `systemRoot`.
std::filesystem::path installedURL(const std::filesystem::path& systemRoot = "/");
// "Contents/Library/Sonoquill.driver" in the app bundle.
std::filesystem::path bundledURL(const std::filesystem::path& appBundle);
// "CFBundleVersion" of the bundle's "Contents/Info.plist"; none when the file
// is missing or unreadable or the value is absent or not text.
std::optional<std::string> version(const std::filesystem::path& bundle);
// Whether the carried version should replace the installed one: digit runs
// compare by value, so 1.10 is newer than 1.9.
bool needsInstall(const std::optional<std::string>& bundled, const std::optional<std::string>& installed);
// Compares two version texts as above: negative, 0 or positive.
int compareVersions(std::string_view a, std::string_view b);

// The app's own designated requirement with its leading identifier clause
// removed, so that any code of the same signing team meets it; none when
// there is no requirement or it names no team certificate.
std::optional<std::string> ownTeamRequirement(const std::optional<std::string>& ownRequirement);

// The text in single quotes, each single quote in it written as '\''.
using common::shellQuoted;
// The administrator command that installs `source` at `destination`; with a
// requirement, the staged copy must meet it before anything is replaced.
std::string installCommand(const std::filesystem::path& source, const std::optional<std::string>& requirement,
                           const std::filesystem::path& destination);

// Whether the audio layer has the virtual microphone now.
bool driverPresent(platform::AudioHAL& hal);

}  // namespace MicDriver

}  // namespace tolvane
