/*
 * Finds the state and logs folders and makes sure they are there. Except for a logs folder named
 * by the environment, each request runs the folder migration first, then creates the product
 * folder and tightens its mode. The migration's notes gather in one process-wide list, guarded by
 * a mutex, until a caller takes them.
 */
#include "HostCore/Core/Brand.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "HostCore/Core/FolderMigration.h"
#include "common/Files.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

struct BrandState {
    std::mutex lock;
    std::vector<std::string> notes;
};

BrandState& brandState() {
    // Allocated once and never destroyed, so the list and its lock stay usable while other static
    // objects are torn down at exit.
    static auto* state = new BrandState;
    return *state;
}

// Creates `dir` and its missing parents with `mode`; errors are ignored.
void makeFolders(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) makeFolders(dir.parent_path(), mode);
    ::mkdir(dir.c_str(), mode);
}

}  // namespace

const std::vector<std::string>& Brand::legacyNames() {
    static const std::vector<std::string> names{"Tolvane", "VesperDun"};
    return names;
}

fs::path Brand::migrated(const fs::path& parent) {
    auto& state = brandState();
    std::lock_guard lock(state.lock);
    // The migration has to come before makeFolders: if the product folder already existed, even
    // empty, run() would merge item by item instead of renaming the old folder whole. The lock is
    // held throughout, so two threads cannot migrate at the same time.
    auto notes = FolderMigration{parent, std::string(folder), legacyNames()}.run();
    state.notes.insert(state.notes.end(), notes.begin(), notes.end());
    const fs::path product = parent / std::string(folder);
    // mkdir leaves an existing folder's mode alone and is subject to the creation mask, so the
    // chmod that follows sets 0700 in either case.
    makeFolders(product, 0700);
    ::chmod(product.c_str(), 0700);
    return product;
}

std::vector<std::string> Brand::takeMigrationNotes() {
    auto& state = brandState();
    std::lock_guard lock(state.lock);
    return std::exchange(state.notes, {});
}

fs::path Brand::stateDirectory() {
    return migrated(common::xdgFolder("XDG_DATA_HOME", ".local/share"));
}

fs::path Brand::logsDirectory() {
    if (auto dir = common::environment("VDHOST_LOGS_DIR")) {
        const fs::path logs(*dir);
        std::error_code ec;
        fs::create_directories(logs, ec);
        return logs;
    }
    const fs::path logs = migrated(common::xdgFolder("XDG_STATE_HOME", ".local/state")) / "Logs";
    makeFolders(logs, 0700);
    return logs;
}

fs::path Brand::logFile() {
    return logsDirectory() / "host.log";
}

}  // namespace tolvane
