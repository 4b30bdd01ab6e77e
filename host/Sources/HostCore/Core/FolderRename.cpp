/*
 * Looks at both names without following links, renames only when the current name is free, and
 * returns the path the caller should go on using.
 */
#include "HostCore/Core/FolderRename.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Log.h"

namespace tolvane::FolderRename {

namespace fs = std::filesystem;

std::filesystem::path moveOnce(const fs::path& earlier, const fs::path& current, std::string_view category) {
    struct stat st {};
    // A link at the earlier name counts as no folder. `current` is returned without being created,
    // so it may not exist yet.
    if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return current;
    struct stat now {};
    // Checked first because rename can replace an empty folder at the target; even a dangling link
    // there counts as taken.
    if (::lstat(current.c_str(), &now) == 0) {
        if (S_ISDIR(now.st_mode)) {
            Log::warn(category, current.string() + " and the earlier " + earlier.string() +
                                    " are both there; the earlier one is left as it is");
            return current;
        }
        Log::warn(category, "couldn't move " + earlier.string() + " to " + current.string() +
                                ": something else has that name; the earlier folder stays in use");
        return earlier;
    }
    if (std::rename(earlier.c_str(), current.c_str()) != 0) {
        Log::warn(category, "couldn't move " + earlier.string() + " to " + current.string() + ": " +
                                std::strerror(errno) + "; the earlier folder stays in use");
        return earlier;
    }
    Log::info(category, "moved " + earlier.string() + " to " + current.string());
    return current;
}

}  // namespace tolvane::FolderRename
