/*
 * Finds how a person can start this very copy of the program again, and puts it into words.
 * forProcess collects the folders and the search path from the environment, and find does the
 * search. For each desktop file, find reads the entry, takes the program from its Exec line and
 * follows that to a real path, which must equal this copy's own real path. A file that can't be
 * read or doesn't match is passed over, and the command remains the answer when no entry fits.
 */
#include "TolvaneAppCore/WayBack.h"

#include <unistd.h>

#include <set>
#include <system_error>

#include "HostCore/Core/Brand.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The [Desktop Entry] group's keys a menu reads here.
struct Entry {
    std::string type, name, exec;
    // Both flags stay false unless the value is exactly "true".
    bool hidden = false;
    bool noDisplay = false;
};

// Gives none when the file can't be read. A file without the group gives an empty entry, which
// find turns down for its type. When a key repeats, the last value wins.
std::optional<Entry> readEntry(const fs::path& file) {
    // A desktop file is a few kilobytes; anything far larger is not one.
    const auto bytes = common::readFile(file, 1 << 20);
    if (!bytes) return std::nullopt;
    const std::string text(bytes->begin(), bytes->end());
    Entry entry;
    bool inEntry = false;
    for (const auto raw : common::splitLines(text)) {
        const auto line = common::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // A header opens or closes the group, so an Exec under "[Desktop Action x]" can't
        // overwrite the main one.
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        // Only the first equals sign splits: "Exec=app --x=1" keeps "app --x=1" as its value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Keys must match in full, so a translated "Name[de]" does not replace Name.
        const auto key = common::trim(line.substr(0, equals));
        const std::string value(common::trim(line.substr(equals + 1)));
        if (key == "Type") entry.type = value;
        else if (key == "Name") entry.name = value;
        else if (key == "Exec") entry.exec = value;
        else if (key == "Hidden") entry.hidden = value == "true";
        else if (key == "NoDisplay") entry.noDisplay = value == "true";
    }
    return entry;
}

// The program an Exec line starts: its first word, unquoted.
std::string firstWord(const std::string& exec) {
    std::string word;
    std::size_t i = 0;
    // A quoted program may hold spaces: "/a b/c" --x gives /a b/c. Without a closing quote the
    // rest of the line is taken.
    if (i < exec.size() && exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            // A backslash inside quotes is dropped and the character after it kept, even a quote.
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            word.push_back(exec[i]);
        }
        return word;
    }
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) word.push_back(exec[i]);
    return word;
}

// Links are followed, so a link to a program counts. Errors give false instead of throwing.
bool executable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Where `program` leads: its full path through every link, resolved on
// `path` when it is a bare name; none when it is not there.
std::optional<fs::path> resolved(const std::string& program, const std::string& path) {
    if (program.empty()) return std::nullopt;
    fs::path found;
    if (program.find('/') != std::string::npos) {
        found = program;
    } else {
        // The folders are tried in order and the first executable match wins.
        for (const auto& folder : common::split(path, ':', false)) {
            if (executable(fs::path(folder) / program)) {
                found = fs::path(folder) / program;
                break;
            }
        }
    }
    // A relative result would depend on the working directory, so it counts as not found.
    if (found.empty() || !found.is_absolute()) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(found, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

std::string WayBack::phrase() const {
    if (menuEntry) {
        if (*menuEntry == Brand::name) return "from the applications menu";
        return "from the applications menu (\xE2\x80\x9C" + *menuEntry + "\xE2\x80\x9D)";
    }
    return "by running " + command;
}

WayBack WayBack::find(const fs::path& program, const std::vector<fs::path>& dataFolders, const std::string& path) {
    WayBack way;
    const std::string full = program.string();
    // A path a shell takes as one word as it stands is shown as it is.
    const bool plain = full.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:=@%") == std::string::npos;
    // Set before the search, so each return below carries a usable command, even when the
    // program's own path can't be resolved.
    way.command = plain ? full : common::shellQuoted(full);
    std::error_code ec;
    const fs::path self = fs::canonical(program, ec);
    if (ec) return way;
    // A desktop file's name is its identity: the first folder that has it decides.
    std::set<std::string> seen;
    for (const fs::path& folder : dataFolders) {
        const fs::path applications = folder / "applications";
        if (!fs::is_directory(applications, ec)) continue;
        // Failures go into ec instead of being thrown; one that stops the walk ends it for this
        // folder only.
        for (auto it = fs::recursive_directory_iterator(applications, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".desktop") continue;
            std::string id = fs::relative(it->path(), applications, ec).string();
            if (ec) continue;
            // A file in a subfolder gets a joined name: kde/korvel.desktop becomes
            // kde-korvel.desktop.
            for (char& c : id) c = c == '/' ? '-' : c;
            // The name is taken before the file is read, so a hidden or unreadable file still
            // blocks its namesake in later folders.
            if (!seen.insert(id).second) continue;
            const auto entry = readEntry(it->path());
            if (!entry || entry->hidden || entry->noDisplay || entry->type != "Application") continue;
            // Both sides are free of links here, so /usr/bin/korvel matches the program it points
            // to. An unresolved program never equals self.
            if (resolved(firstWord(entry->exec), path) != self) continue;
            way.menuEntry = entry->name.empty() ? std::string(Brand::name) : entry->name;
            return way;
        }
        ec.clear();
    }
    return way;
}

WayBack WayBack::forProcess(const fs::path& program) {
    // A variable that is set but empty counts as unset, so the defaults apply.
    const auto variable = [](const char* name) {
        const auto value = common::environment(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    std::vector<fs::path> folders;
    // The person's folder goes in first, which lets their files override the system's. With
    // neither variable set, only the system folders are searched.
    if (const auto home = variable("XDG_DATA_HOME")) {
        folders.emplace_back(*home);
    } else if (const auto user = variable("HOME")) {
        folders.push_back(fs::path(*user) / ".local" / "share");
    }
    for (const auto& folder : common::split(variable("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"), ':', false))
        folders.emplace_back(folder);
    return find(program, folders, variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

}  // namespace tolvane
