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

AtomicFile::Error::Error(std::string step, int errorNumber)
    : std::system_error(errorNumber, std::generic_category()),
      step_(std::move(step)),
      text_(step_ + " failed: " + std::generic_category().message(errorNumber)) {}

void AtomicFile::write(common::ByteView data, const std::filesystem::path& file, unsigned permissions) {
    const std::string tmpName = "." + file.filename().string() + "." + common::uuidUpper() + ".tmp";
    const std::filesystem::path tmp = file.parent_path() / tmpName;

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) throw Error("create " + tmpName, errno);

    const auto fail = [&](const char* step, bool closeFirst) {
        const int e = errno;
        if (closeFirst) ::close(fd);
        ::unlink(tmp.c_str());
        throw Error(step, e);
    };
    if (!writeAll(fd, data)) fail("write", true);
    if (::fsync(fd) != 0) fail("flush", true);
    if (::close(fd) != 0) fail("close", false);
    if (::rename(tmp.c_str(), file.c_str()) != 0) fail("rename", false);
}

void AtomicFile::append(common::ByteView data, const std::filesystem::path& file, unsigned permissions) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) throw Error("open", errno);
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
    if (step) throw Error(step, e);
}

}  // namespace tolvane
