#pragma once
// The product's names and the host's two folders in the user's account: the
// state folder and the logs folder. On Linux the state folder is
// $XDG_DATA_HOME/Korvel (default ~/.local/share/Korvel) and the logs folder
// $XDG_STATE_HOME/Korvel/Logs (default ~/.local/state/Korvel/Logs), unless
// VDHOST_LOGS_DIR names another one. Asking for a folder first moves the
// data of the product's earlier folder names into it (FolderMigration).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class Brand {
public:
    // The product name used in user-facing texts.
    static constexpr std::string_view name = "Korvel";
    // The folder name of the state and logs folders.
    static constexpr std::string_view folder = "Korvel";
    // The display name of the companion virtual microphone.
    static constexpr std::string_view microphoneName = "Korvel Microphone";
    // The earlier folder names, in order of preference.
    static const std::vector<std::string>& legacyNames();

    // The state folder (0700), after migrating legacy folders. Never fails.
    static std::filesystem::path stateDirectory();
    // VDHOST_LOGS_DIR when set (created when missing, no migration, its
    // permissions untouched); otherwise the logs folder in the user's state
    // folder. Never fails.
    static std::filesystem::path logsDirectory();
    // "host.log" in the logs folder.
    static std::filesystem::path logFile();

    // Migrates the legacy folders inside `parent`, makes sure the product
    // folder inside it exists with permissions 0700 and returns it. The
    // migration notes are kept for takeMigrationNotes().
    static std::filesystem::path migrated(const std::filesystem::path& parent);

    // The notes gathered so far; the list is emptied.
    static std::vector<std::string> takeMigrationNotes();
};

}  // namespace tolvane
