/*
 * Moves an old product folder to its current name, or merges it into a current folder that already
 * exists. The first legacy name found is the only one handled in a run. With no current folder a
 * single rename is enough; otherwise the entries are moved one by one, and those the current
 * folder already has stay behind in a folder set aside. At the end a link takes the old name, and
 * that link is also what tells the next run that the work is done.
 */
#include "HostCore/Core/FolderMigration.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The last component of a path, also when it ends in a separator.
std::string lastComponent(const fs::path& p) {
    // A path such as "a/b/" has an empty filename, so its parent path "a/b" supplies "b". The root
    // is its own parent and gives an empty name.
    const auto name = p.filename();
    if (name.empty() && p.has_parent_path() && p.parent_path() != p) return p.parent_path().filename().string();
    return name.string();
}

}  // namespace

const std::set<std::string>& FolderMigration::reserved() {
    static const std::set<std::string> names{"Roamwise"};
    return names;
}

bool FolderMigration::exists(const fs::path& item) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing and its name as taken.
    return ::lstat(item.c_str(), &st) == 0;
}

bool FolderMigration::isRealDirectory(const fs::path& item) {
    struct stat st {};
    return ::lstat(item.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderMigration::parentName() const {
    return lastComponent(parent);
}

std::vector<std::string> FolderMigration::link(const fs::path& old) const {
    std::error_code ec;
    // The link's target is the bare folder name, resolved beside the link, so it still works when
    // the parent is moved as a whole.
    fs::create_symlink(folder, old, ec);
    if (!ec) return {};
    return {"could not link " + parentName() + "/" + lastComponent(old) + " to " + folder + ": " + ec.message()};
}

fs::path FolderMigration::freeName(const std::string& name) const {
    fs::path candidate = parent / name;
    // If "VesperDun (left over)" is taken, the next tries are "VesperDun (left over) 2", then
    // "VesperDun (left over) 3".
    for (int n = 2; exists(candidate); ++n) candidate = parent / (name + " " + std::to_string(n));
    return candidate;
}

std::vector<std::string> FolderMigration::run() const {
    // The first legacy name that exists decides.
    const std::string* legacyName = nullptr;
    for (const auto& name : legacy) {
        if (exists(parent / name)) {
            legacyName = &name;
            break;
        }
    }
    if (!legacyName) return {};
    const fs::path old = parent / *legacyName;
    // After a finished migration the old name is a symbolic link, so later runs stop here without
    // notes.
    if (!isRealDirectory(old)) return {};

    const std::string label = parentName() + "/" + *legacyName;
    const fs::path current = parent / folder;

    std::error_code ec;
    if (!exists(current)) {
        fs::rename(old, current, ec);
        if (ec) return {"could not move " + label + " to " + folder + ": " + ec.message()};
        std::vector<std::string> notes{"moved " + label + " to " + folder};
        for (auto& n : link(old)) notes.push_back(std::move(n));
        return notes;
    }

    // Merge what the current folder lacks.
    std::vector<std::string> names;
    // The names are collected before anything moves, because changing a directory while iterating
    // over it may skip or repeat entries.
    for (auto it = fs::directory_iterator(old, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) names.clear();
    std::sort(names.begin(), names.end());

    std::vector<std::string> notes;
    std::vector<std::string> kept;
    std::size_t moved = 0;
    bool moveFailed = false;
    for (const auto& name : names) {
        const fs::path source = old / name;
        const fs::path target = current / name;
        // Tested before the target is looked at, so a reserved name stays behind even when the
        // current folder lacks it.
        if (reserved().count(name)) {
            kept.push_back(name);
        } else if (!exists(target)) {
            std::error_code mec;
            fs::rename(source, target, mec);
            if (!mec) {
                ++moved;
            } else {
                notes.push_back("could not move " + label + "/" + name + " to " + folder + ": " + mec.message());
                moveFailed = true;
            }
        } else if (name == ".DS_Store") {
            // When both folders have this file, the old copy is dropped; counting it as kept would
            // be enough to have a left-over folder made.
            std::error_code rec;
            fs::remove_all(source, rec);
        } else {
            kept.push_back(name);
        }
    }
    // The count is known only after the loop, but its note goes in front of the failures noted on
    // the way. One item reads "moved 1 item from share/VesperDun into Korvel".
    notes.insert(notes.begin(), "moved " + std::to_string(moved) + " item" + (moved == 1 ? "" : "s") + " from " +
                                    label + " into " + folder);
    // Stopping here leaves the old folder in place with whatever could not be moved, so the next
    // run finds a real directory and tries again.
    if (moveFailed) return notes;

    if (!kept.empty()) {
        const fs::path aside = freeName(*legacyName + " (left over)");
        std::error_code aec;
        fs::rename(old, aside, aec);
        if (aec) {
            notes.push_back("could not set " + label + " aside: " + aec.message());
            return notes;
        }
        notes.push_back("kept the old " + common::join(kept, ", ") + " in " + parentName() + "/" +
                        lastComponent(aside) + ", since " + folder + " has its own");
    } else {
        std::error_code rec;
        fs::remove_all(old, rec);
    }
    // A link can only be created under a free name; if the old folder still stands there, this
    // adds a "could not link" note.
    for (auto& n : link(old)) notes.push_back(std::move(n));
    return notes;
}

}  // namespace tolvane
