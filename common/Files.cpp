/*
 * Reads and writes whole files, finds the user's folders, and makes chains of folders that other
 * users can't write to. The simple readers share one bounded loop and differ in how they report
 * failure: through errno, or as a value that names the step. The writers share writeAll, which
 * deals with partial writes. The folder functions walk down one name at a time, holding a
 * descriptor for the folder reached so far. Failure paths that report errno save it before
 * cleaning up, since close and unlink may change it.
 */
#include "common/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace common {

namespace {

// Appends the file to `out`; where it stopped, if it did.
template <class Out>
std::optional<ReadFailure> readInto(const std::filesystem::path& path, std::size_t maxBytes, Out& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadFailure{ReadFailure::Step::open, errno};
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return ReadFailure{ReadFailure::Step::read, e};
        }
        if (n == 0) break;
        // Checked before appending, so `out` never grows past the limit; a file of exactly
        // maxBytes passes.
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            // No system call failed here, so the error is supplied by hand.
            return ReadFailure{ReadFailure::Step::size, EFBIG};
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    Bytes out;
    if (const auto failure = readInto(path, maxBytes, out)) {
        // The empty optional can't carry a reason, so errno does: the failed call's error, or
        // EFBIG for a file over the limit.
        errno = failure->error;
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto b = readFile(path, maxBytes);
    if (!b) return std::nullopt;
    return toString(*b);
}

std::variant<std::string, ReadFailure> readWholeText(const std::filesystem::path& path, std::size_t maxBytes) {
    std::string out;
    if (const auto failure = readInto(path, maxBytes, out)) return *failure;
    return out;
}

// Checks the open descriptor, not the path, so the file examined is the one read even if the name
// is pointed elsewhere meanwhile. A relative `path` starts at `folder`; an absolute one ignores
// it.
std::variant<std::string, RegularFileFailure> readRegularFile(int folder, const std::filesystem::path& path,
                                                              std::size_t maxBytes,
                                                              const std::function<bool(uid_t)>& ownerAllowed) {
    using Step = RegularFileFailure::Step;
    // The open comes before the type check, so it must cope with whatever is there: O_NONBLOCK
    // avoids waiting on a FIFO without a writer, and O_NOCTTY avoids gaining a controlling
    // terminal. O_NOFOLLOW refuses a link only as the last part of the path.
    const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return RegularFileFailure{Step::open, errno};
    const auto fail = [fd](Step step, int error = 0) {
        ::close(fd);
        return RegularFileFailure{step, error};
    };
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return fail(Step::notRegular);
    // An empty function skips the owner check.
    if (ownerAllowed && !ownerAllowed(before.st_uid)) return fail(Step::owner);
    // Comes before the buffer is allocated, so the limit bounds the memory too.
    if (static_cast<std::size_t>(before.st_size) > maxBytes) return fail(Step::size, EFBIG);
    // One byte more than it held: a file that grew shows it.
    std::string data(static_cast<std::size_t>(before.st_size) + 1, '\0');
    std::size_t have = 0;
    // Stops at end of file or a full buffer. For a file of 100 bytes the buffer is 101: reading
    // 101 means it grew and 99 that it shrank, and both fail the comparison below.
    while (have < data.size()) {
        const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Step::read, errno);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    struct stat after {};
    // The times catch a rewrite that kept the same length.
    if (::fstat(fd, &after) != 0 || have != static_cast<std::size_t>(before.st_size) ||
        after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return fail(Step::changed);
    ::close(fd);
    data.resize(have);
    return data;
}

bool writeAll(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A write of zero bytes sets no errno; giving up with EIO avoids looping forever and
            // leaves callers a reason.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Truncates in place, so a failure can leave a partial file. `mode` counts only when the file is
// created, and the umask narrows it.
bool writeFile(const std::filesystem::path& path, ByteView data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    if (!writeAll(fd, data)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    // Some file systems report a failed write only at close, so its result decides.
    return ::close(fd) == 0;
}

// Writes a temporary file beside the target and renames it over, so a reader opening the path
// finds the old content or the new, not a mixture.
bool writeFileAtomically(const std::filesystem::path& path, ByteView data, unsigned mode) {
    std::filesystem::path dir = path.parent_path();
    // A bare file name has no parent path, and joining to an empty one would not name a folder.
    if (dir.empty()) dir = ".";
    // Stays in the target's folder because rename can't cross file systems. For conf/a.txt the
    // pattern is conf/.a.txt.XXXXXX; mkstemp puts the real name into this string, which the unlink
    // and rename calls use.
    std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    auto fail = [&] {
        const int e = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        errno = e;
        return false;
    };
    // mkstemp makes the file 0600; give it the requested mode as it is.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !writeAll(fd, data)) return fail();
    // Flushes the data before the rename, or a crash could leave the new name on a file whose
    // content never reached the disk.
    if (::fsync(fd) != 0) return fail();
    // `fail` isn't used from here on: the descriptor is given up even when close fails, and
    // closing its number again could hit one another thread has just opened.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(pattern.c_str());
        errno = e;
        return false;
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(pattern.c_str());
        errno = e;
        return false;
    }
    return true;
}

// Tells unset (nothing) from set but empty (an empty string).
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::filesystem::path homeFolder() {
    if (auto home = environment("HOME"); home && !home->empty()) return *home;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A missing entry also returns 0, hence the test of `found`. pw_dir points into `buf`, and the
    // returned path copies it.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir) return pw.pw_dir;
    return "/";
}

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    // A relative value is ignored like an unset one, as it would depend on the current folder.
    if (auto value = environment(variable); value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
        return *value;
    }
    return homeFolder() / fallback;
}

// The same walk as openPrivateFolder, for callers that don't need the descriptor.
Status makePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& relative) {
    auto dir = openPrivateFolder(base, relative);
    if (!dir.ok()) return dir.status();
    ::close(*dir);
    return {};
}

// Opens each folder relative to the one before, so a parent already checked can't be swapped for
// another by renaming. The caller owns the descriptor returned. With an empty `relative` that is
// `base` itself, its owner and mode unchecked.
StatusOr<int> openPrivateFolder(const std::filesystem::path& base, const std::filesystem::path& relative) {
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const std::string name = part.string();
        // The whole path is checked before anything is made. A trailing slash, as in "a/", yields
        // an empty last part and is refused too.
        if (name.empty() || name == "." || name == ".." || name == "/")
            return Status::invalidArgument("not a plain folder name: " + relative.string());
        names.push_back(name);
    }
    std::error_code ec;
    // The error is dropped because the open below fails if the folder isn't there. Links within
    // `base` are followed, unlike those below it.
    std::filesystem::create_directories(base, ec);
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Status::fromErrno("couldn't open " + base.string());
    std::filesystem::path at = base;
    for (std::size_t i = 0; i < names.size(); ++i) {
        at /= names[i];
        const bool last = i + 1 == names.size();
        if (::mkdirat(dir, names[i].c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(dir);
            return Status::fromErrno("couldn't make " + at.string(), error);
        }
        const int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int openError = errno;
        if (next < 0 && (openError == ENOTDIR || openError == ELOOP)) {
            // Either way round for a link, as the kernel checks O_DIRECTORY first.
            struct stat st {};
            // Needs the parent still open, so `dir` is closed only after this.
            const bool link = ::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            openError = link ? ELOOP : ENOTDIR;
        }
        ::close(dir);
        if (next < 0) {
            if (openError == ELOOP) return Status::fromErrno(at.string() + " is a symbolic link; not used", ELOOP);
            if (openError == ENOTDIR) return Status::fromErrno(at.string() + " is not a folder; not used", ENOTDIR);
            return Status::fromErrno("couldn't open " + at.string(), openError);
        }
        dir = next;
        struct stat st {};
        if (::fstat(dir, &st) != 0) {
            const int error = errno;
            ::close(dir);
            return Status::fromErrno("couldn't examine " + at.string(), error);
        }
        if (st.st_uid != ::geteuid()) {
            ::close(dir);
            return Status::fromErrno(at.string() + " belongs to another user; not used", EPERM);
        }
        const mode_t mode = st.st_mode & 07777;
        // The last folder gets exactly 0700; those above it lose only write access for group and
        // others, so 0775 becomes 0755 and 0700 stays.
        const mode_t wanted = last ? 0700 : (mode & ~mode_t{022});
        if (mode != wanted && ::fchmod(dir, wanted) != 0) {
            const int error = errno;
            ::close(dir);
            return Status::fromErrno("couldn't make " + at.string() + " private", error);
        }
    }
    return dir;
}

}  // namespace common
