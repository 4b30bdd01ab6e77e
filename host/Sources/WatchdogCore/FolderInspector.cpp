/*
 * Turns a program folder on disk into a FolderState with a few stat calls and a recursive walk.
 * state() settles first whether the folder and a runnable program are there, and only then pays
 * for fingerprint(), which starts from the folder's own time and has walk() add the whole tree to
 * one shared FolderFingerprint. The signature check stays apart from both, so a caller can look
 * often and verify only when a look calls for it.
 */
#include "WatchdogCore/FolderInspector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Platform/CodeSignature.h"

namespace tolvane {

namespace {

using WallTime = std::chrono::system_clock::time_point;

WallTime modified(const struct stat& st) {
    using namespace std::chrono;
    return WallTime(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Adds every entry below the folder open at `folder` (which it closes).
void walk(int folder, FolderFingerprint& fp) {
    // On success the stream owns the descriptor and closedir() closes it; on failure it is still
    // ours, hence the close() below.
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return;
    }
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        // Looked up relative to the open folder, so renaming a parent meanwhile can't redirect the
        // walk. An entry that vanished since readdir() is skipped.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        fp.files += 1;
        // Folders and special files have no size of their own here.
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) fp.bytes += static_cast<std::uint64_t>(st.st_size);
        if (const auto t = modified(st); t > fp.newest) fp.newest = t;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW repeats the check at opening time: a folder swapped for a link since
            // fstatat() isn't entered.
            const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub, fp);
        }
    }
    ::closedir(dir);
}

}  // namespace

FolderState FolderInspector::state(const std::filesystem::path& folder, const std::string& executable) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderState::missing();
    const auto exe = folder / executable;
    // A folder passes access(X_OK) too, but cannot be run.
    struct stat exeStat {};
    if (::stat(exe.c_str(), &exeStat) != 0 || S_ISDIR(exeStat.st_mode) || ::access(exe.c_str(), X_OK) != 0) {
        return FolderState::noExecutable();
    }
    return FolderState::present(fingerprint(folder));
}

FolderFingerprint FolderInspector::fingerprint(const std::filesystem::path& folder) {
    FolderFingerprint fp;
    // The lowest time there is, so any real time replaces it.
    fp.newest = WallTime::min();
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) fp.newest = modified(st);
    // No O_NOFOLLOW here, unlike in walk(): the program folder itself may be a link.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, fp);
    return fp;
}

common::Status FolderInspector::checkSignature(const std::filesystem::path& folder,
                                               const platform::CodeSignature& signatures) {
    return signatures.checkSignature(folder);
}

}  // namespace tolvane
