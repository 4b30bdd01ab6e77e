#include "Platform/linux/UserDirs.h"

#include <string>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// The file is a few hundred bytes; one far larger is not xdg-user-dirs's.
constexpr std::size_t maxUserDirsBytes = 64 * 1024;

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// The rest of a double-quoted word whose opening quote is read: the text up
// to the closing quote with the shell's escapes undone, `s` left after it;
// none when the quote doesn't close or the shell would expand something.
std::optional<std::string> toClosingQuote(std::string_view& s) {
    std::string out;
    while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') return out;
        if (c == '$' || c == '`' || c == '\0') return std::nullopt;
        if (c == '\\' && !s.empty() && std::string_view("$`\"\\").find(s.front()) != std::string_view::npos) {
            out += s.front();
            s.remove_prefix(1);
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

// The folder one line sets for `name` ("XDG_DESKTOP_DIR"); none when the line
// is about something else or can't be read.
std::optional<fs::path> folderOfLine(std::string_view line, std::string_view name, const fs::path& home) {
    line = skipBlanks(line);
    if (!consume(line, name)) return std::nullopt;
    line = skipBlanks(line);
    if (!consume(line, "=")) return std::nullopt;
    line = skipBlanks(line);
    const bool belowHome = consume(line, "\"$HOME/");
    if (!belowHome && !consume(line, "\"")) return std::nullopt;
    auto value = toClosingQuote(line);
    if (!value) return std::nullopt;
    // After the value: nothing, or blanks and a comment.
    const std::string_view after = skipBlanks(line);
    if (!after.empty() && (after.front() != '#' || after.size() == line.size())) return std::nullopt;

    std::string_view path = *value;
    if (belowHome) {
        while (path.starts_with('/')) path.remove_prefix(1);
    } else if (!path.starts_with('/')) {
        return std::nullopt;
    }
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (!belowHome) return fs::path(path);
    return path.empty() ? home : home / path;  // "$HOME/": the folder is turned off
}

}  // namespace

std::optional<fs::path> userDirOf(std::string_view text, std::string_view key, const fs::path& home) {
    const std::string name = "XDG_" + std::string(key) + "_DIR";
    std::optional<fs::path> found;
    for (const auto& line : common::split(text, '\n')) {  // a comment line names no folder
        if (auto folder = folderOfLine(line, name, home)) found = std::move(folder);
    }
    return found;
}

UserDirs userDirsOf(std::string_view text, const fs::path& home) {
    UserDirs dirs;
    dirs.desktop = userDirOf(text, "DESKTOP", home).value_or(home / "Desktop");
    dirs.downloads = userDirOf(text, "DOWNLOAD", home).value_or(home / "Downloads");
    return dirs;
}

UserDirs userDirs() {
    const fs::path file = common::xdgFolder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
    return userDirsOf(common::readTextFile(file, maxUserDirsBytes).value_or(""), common::homeFolder());
}

}  // namespace tolvane::platform
