/*
 * Writes whole files and appends records with plain POSIX calls, turning the first step that fails
 * into a Status that names it. Both operations push their bytes through one write loop and flush
 * before they close. The replacing path fills a fresh file in the target's own folder and touches
 * the target only in its last step, the rename, while the appending path writes to the file in
 * place.
 */
#include "HostCore/Core/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/Uuid.h"

namespace tolvane {

namespace {

// Writes every byte from the current offset; false with errno set on the
// first failure other than an interrupted call.
bool writeAll(int fd, common::ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A call may take fewer bytes than offered: if the first of 10 bytes' writes returns 4,
        // done becomes 4 and the next call offers the remaining 6.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

common::Status AtomicFile::write(common::ByteView data, const std::filesystem::path& file, unsigned permissions) {
    const std::string tmpName = "." + file.filename().string() + "." + common::uuidUpper() + ".tmp";
    const std::filesystem::path tmp = file.parent_path() / tmpName;

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return common::Status::fromErrno("create " + tmpName + " failed");

    const auto fail = [&](const char* step, bool closeFirst) {
        // errno is saved first, because close and unlink can overwrite it before the status is
        // built.
        const int e = errno;
        if (closeFirst) ::close(fd);
        ::unlink(tmp.c_str());
        return common::Status::fromErrno(std::string(step) + " failed", e);
    };
    if (!writeAll(fd, data)) return fail("write", true);
    if (::fsync(fd) != 0) return fail("flush", true);
    // A failed close is not repeated: on Linux the descriptor is already released, and its number
    // may by then belong to another thread's file.
    if (::close(fd) != 0) return fail("close", false);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("rename", false);
    return {};
}

common::Status AtomicFile::append(common::ByteView data, const std::filesystem::path& file, unsigned permissions) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return common::Status::fromErrno("open failed");
    int e = 0;
    const char* step = nullptr;
    if (!writeAll(fd, data)) {
        e = errno;
        step = "write";
    } else if (::fsync(fd) != 0) {
        e = errno;
        step = "flush";
    }
    ::close(fd);
    if (step) return common::Status::fromErrno(std::string(step) + " failed", e);
    return {};
}

}  // namespace tolvane
