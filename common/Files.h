#pragma once
// Small file helpers on paths.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/Bytes.h"
#include "common/Status.h"

namespace common {

// The whole file, or nothing (with errno kept) when it cannot be read. Files
// larger than `maxBytes` are refused.
std::optional<Bytes> readFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);
std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

// Where reading a whole file stopped: the step and its errno (EFBIG when the
// file is larger than `maxBytes`).
struct ReadFailure {
    enum class Step { open, read, size };
    Step step;
    int error;
};
// The whole file as text, or where reading it failed.
std::variant<std::string, ReadFailure> readWholeText(const std::filesystem::path& path, std::size_t maxBytes);

// A file someone else could have put in place, read whole: `path` (relative
// to the folder descriptor `folder`, or AT_FDCWD) opened without following a
// link in its place and without waiting on a FIFO or a device, a regular file
// only, whose owner `ownerAllowed` accepts (when given), of at most
// `maxBytes`, unchanged in size and modification time while it was read.
struct RegularFileFailure {
    enum class Step {
        open,        // `error`: ELOOP for a link in the file's place
        notRegular,  // not a regular file
        owner,       // owned by a user `ownerAllowed` refused
        size,        // larger than `maxBytes`
        read,        // `error` says why
        changed,     // written to while it was read
    };
    Step step;
    int error = 0;
};
std::variant<std::string, RegularFileFailure> readRegularFile(int folder, const std::filesystem::path& path,
                                                              std::size_t maxBytes,
                                                              const std::function<bool(uid_t)>& ownerAllowed = {});

// Writes all of `data` to the descriptor, again after a short or interrupted
// write; false (with errno kept) on failure.
bool writeAll(int fd, ByteView data);

// Writes the whole file (truncating), created with `mode` (less the umask).
bool writeFile(const std::filesystem::path& path, ByteView data, unsigned mode = 0644);

// Replaces the file as one step: the bytes go to a fresh temporary file in the
// same folder (given exactly `mode`, the umask aside), are flushed to disk and
// the temporary file is renamed over `path`. Readers see the old or the new
// content, never a part. False (with errno kept) on failure, in which case
// nothing is left behind and an existing file is unchanged.
bool writeFileAtomically(const std::filesystem::path& path, ByteView data, unsigned mode = 0644);

// Makes `base`/`relative` a folder of the effective user's that no one else
// may enter. Each folder of `relative` is made (mode 0700) when missing and
// opened without following a symbolic link; one that is a link (ELOOP), is
// not a folder (ENOTDIR) or belongs to someone else (EPERM) is refused, and
// nothing below it is touched. One of the user's own that group or others
// may write to loses those bits, and the last one is set to exactly 0700
// (a failure to change a mode is reported). `base` is the user's own (the
// cache folder, say) and is made with its parents when missing. `relative`
// holds plain names only (no "." or "..").
Status makePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& relative);
// As makePrivateFolder, and the last folder stays open: its descriptor
// (O_DIRECTORY, close-on-exec; the caller closes it), from which what goes
// in it is made (mkdirat, openat) without a path anyone could swap.
StatusOr<int> openPrivateFolder(const std::filesystem::path& base, const std::filesystem::path& relative);

// The value of an environment variable, or nothing when unset.
std::optional<std::string> environment(const char* name);

// The user's home folder: $HOME, else the password database, else "/".
std::filesystem::path homeFolder();
// An XDG base folder: the variable when it holds an absolute path, else
// `fallback` below the home folder (e.g. "XDG_DATA_HOME", ".local/share").
std::filesystem::path xdgFolder(const char* variable, const char* fallback);

}  // namespace common
