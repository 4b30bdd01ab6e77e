#pragma once
// How the person gets the app's window back where the desktop has no tray:
// by starting this copy again (a later start hands its request to the
// running copy, which shows its panel). Named as it exists for this copy:
// the applications menu's entry whose program is this copy's program (a
// desktop file in the XDG data folders: the installed package's, or one a
// build's run script made), else the command that starts this copy (its
// program's full path).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct WayBack {
    // The name the menu shows for the entry that starts this copy; none
    // where no entry does.
    std::optional<std::string> menuEntry;
    // The command that starts this copy, ready for a shell.
    std::string command;

    // How to start the app again, to follow "start Korvel again": "from the
    // applications menu", or "by running <command>".
    std::string phrase() const;

    // The way back for `program` (this copy's executable), looking at the
    // desktop files of `dataFolders` (XDG order: the first holder of a
    // desktop file's name decides for it) and resolving their programs on
    // `path` (PATH's folders).
    static WayBack find(const std::filesystem::path& program, const std::vector<std::filesystem::path>& dataFolders,
                        const std::string& path);
    // The same from this process's environment: XDG_DATA_HOME (else
    // ~/.local/share), XDG_DATA_DIRS (else /usr/local/share:/usr/share), PATH.
    static WayBack forProcess(const std::filesystem::path& program);
};

}  // namespace tolvane
