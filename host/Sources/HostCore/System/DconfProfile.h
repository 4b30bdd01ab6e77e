#pragma once
// A dconf profile read the way dconf reads it for a program that runs with
// DCONF_PROFILE=<name> (as GDM runs its login screen with "gdm"): the profile
// file found where dconf looks (etc/dconf/profile/<name>, then dconf/profile
// in each folder of the program's XDG_DATA_DIRS; a name holding a slash is a
// path), its lines ("user-db:", "system-db:",
// "file-db:", "service-db:"; "#" comments) in order, and a key's value by
// dconf's rules: the first database that has the key, unless a database after
// the first locks it; then the first from the last such database on.
//
// Paths lie below `root` (tests aim it at a scratch tree holding a
// distribution's unpacked files). A missing profile is dconf's null
// configuration (no database); a database that is missing is none, as for
// dconf; one that cannot be opened or is no database dconf can read counts
// as none too, and is named in `problems()`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/System/DconfDatabase.h"

namespace tolvane {

class DconfProfile {
public:
    // `userConfig`: the configuration folder of the user the profile is read
    // for (its XDG_CONFIG_HOME, $HOME/.config), where "user-db:<name>" is
    // "dconf/<name>"; none when unknown (such databases are then left out,
    // and named in problems()). `dataFolders`: the program's XDG_DATA_DIRS.
    static DconfProfile open(const std::filesystem::path& root, const std::string& name,
                             const std::optional<std::filesystem::path>& userConfig,
                             const std::vector<std::string>& dataFolders = {"/usr/local/share", "/usr/share"});

    // The profile file (below the root); none when dconf finds none.
    const std::optional<std::filesystem::path>& file() const { return file_; }
    // The databases the profile names, as "<kind>:<name>", in order.
    std::vector<std::string> databases() const;
    // What dconf could not read: one text each ("couldn't read <path>: ...").
    const std::vector<std::string>& problems() const { return problems_; }

    // `key`'s value by dconf's rules; none when no database has it (the
    // schema's default then applies).
    std::optional<DconfDatabase::Value> read(const std::string& key) const;

private:
    struct Source {
        std::string description;  // "file-db:/var/lib/gdm3/greeter-dconf-defaults"
        std::optional<DconfDatabase> database;
    };
    std::optional<std::filesystem::path> file_;
    std::vector<Source> sources_;
    std::vector<std::string> problems_;
};

}  // namespace tolvane
