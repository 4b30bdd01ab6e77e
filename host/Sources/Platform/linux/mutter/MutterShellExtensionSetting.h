#pragma once
// Whether the host's GNOME Shell extension (tolvane@brisalt.com) runs for
// this user, and turning it on: GNOME Shell's own extension service
// (org.gnome.Shell.Extensions on the session bus: GetExtensionInfo,
// EnableExtension) where the shell runs, else the user's settings
// (org.gnome.shell enabled-extensions and disabled-extensions, through the
// gsettings tool) and the extension folders (gnome-shell/extensions/<uuid>
// under $XDG_DATA_HOME, then under each of $XDG_DATA_DIRS).
//
// GNOME Shell reads the extension folders only as it starts: it does not
// know an extension installed after that (the package installed during the
// session) and refuses to enable it; the settings then name it, and the
// shell loads it at the next login.
//
// The extension answers only the host's program: the package's installed
// one, or the one recorded here when the person turns the extension on
// (this process's program, when it is not the installed one: a build
// tree), in $XDG_CONFIG_HOME/Korvel/gnome-shell-host-program (0600, in a
// folder of the user's alone). The status also names another program
// holding the host's bus name.
//
// Threads: any; a call blocks on the bus (2 s at most) and on gsettings
// (5 s at most).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ShellExtension.h"

namespace tolvane::platform {

class MutterShellExtensionSetting final : public ShellExtension {
public:
    struct Options {
        // The session bus (the user's when none).
        std::optional<std::string> busAddress;
        // "NAME=value" entries that replace this process's environment for
        // the settings tool and the folders looked in (a test's private
        // session: its XDG folders and its settings backend).
        std::vector<std::string> environment;
    };

    explicit MutterShellExtensionSetting(Options options) : options_(std::move(options)) {}

    Status status() override;
    common::Status enable() override;

    // Where the program the extension answers is recorded, and records
    // `program` there (nothing to record for the installed program, whose
    // record goes).
    std::filesystem::path recordFile() const;
    common::Status recordProgram(const std::filesystem::path& program) const;

private:
    struct ShellInfo {
        bool known = false;  // the shell has the extension (installed when it started)
        int state = 0;       // its ExtensionState (1 enabled, 2 disabled, 3 error, 4 out of date, …)
        std::string error;
    };
    // The running shell's word on the extension; none when no shell answers.
    std::optional<ShellInfo> askShell();
    // The shell enabled it (true) or does not know it (false); none when no
    // shell answers.
    std::optional<bool> enableInShell();
    // Whether the settings name it (in enabled-extensions, not in
    // disabled-extensions); none when they cannot be read.
    std::optional<bool> enabledInSettings();
    common::Status enableInSettings();
    bool installed() const;
    // The value of an environment variable, the options' first.
    std::optional<std::string> variable(std::string_view name) const;
    common::StatusOr<std::string> gsettings(const std::vector<std::string>& arguments) const;

    Options options_;
};

namespace gnomeshell {
// The strings of a GVariant string array in its text form ("@as []",
// "['a', \"b\"]"); none when the text is not one.
std::optional<std::vector<std::string>> parseStrings(std::string_view text);
// The text form of a string array ("['a', 'b']", "@as []").
std::string formatStrings(const std::vector<std::string>& strings);
}  // namespace gnomeshell

}  // namespace tolvane::platform
