#pragma once
// The person's desktop and downloads folders: the XDG user directories that
// xdg-user-dirs names in $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), in the language of the account ("Schreibtisch"
// on a German desktop).
//
// The file is shell syntax, read here without a shell: lines
// `XDG_DESKTOP_DIR="$HOME/Schreibtisch"` or `XDG_DOWNLOAD_DIR="/data/in"`,
// blanks allowed before the name and around '='. A value is a double-quoted
// path that starts with "$HOME/" (below the home folder) or with "/"
// (absolute); inside the quotes a backslash before a dollar sign, a
// backquote, a quote or a backslash takes it literally. "$HOME/" alone means
// the person turned the folder off: the home folder itself is used, as every
// desktop does. Lines starting with '#' and what follows a value's closing
// quote after a blank and '#' are comments; a later line for the same folder
// wins. A value of any other shape (no quotes, no closing quote, another
// variable or a command substitution, text after the quote) is not read, and
// neither is a file that can't be read: the folder is then the English
// default, ~/Desktop or ~/Downloads.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane::platform {

struct UserDirs {
    std::filesystem::path desktop;
    std::filesystem::path downloads;
    bool operator==(const UserDirs&) const = default;
};

// The folder user-dirs.dirs's text `text` names for `key` ("DESKTOP",
// "DOWNLOAD"), `home` standing for $HOME; none when it names none that can
// be read. Trailing slashes are dropped (the home folder's own stay as it has them).
std::optional<std::filesystem::path> userDirOf(std::string_view text, std::string_view key,
                                               const std::filesystem::path& home);

// Both folders from the file's text, each the English default where the text
// names none.
UserDirs userDirsOf(std::string_view text, const std::filesystem::path& home);

// The running user's folders, the file read now.
UserDirs userDirs();

}  // namespace tolvane::platform
