#pragma once
// Moves the data of a product folder's earlier names (the legacy folders)
// into the current folder, leaves a symbolic link under the old name and
// returns notes of what it did, for the log.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

struct FolderMigration {
    // The folder that holds the product folder and the legacy folders.
    std::filesystem::path parent;
    // The current folder name.
    std::string folder;
    // Earlier folder names, in order of preference.
    std::vector<std::string> legacy;

    // Names never moved out of a legacy folder into an existing current
    // folder: "Roamwise".
    static const std::set<std::string>& reserved();

    // Performs the migration for `parent`; the notes are empty when there was
    // nothing to do. Never throws: failures become notes and leave the old
    // folder a real directory, so the next run tries again.
    std::vector<std::string> run() const;

private:
    static bool exists(const std::filesystem::path& item);
    static bool isRealDirectory(const std::filesystem::path& item);
    std::vector<std::string> link(const std::filesystem::path& old) const;
    std::filesystem::path freeName(const std::string& name) const;
    std::string parentName() const;
};

}  // namespace tolvane
