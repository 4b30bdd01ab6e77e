/*
 * Keeps small byte items in one JSON file, grouped by service and then by account. Each read,
 * write and remove takes the process-wide lock and loads and checks the whole file; a change is
 * made in memory and the whole document goes back through save(). Nothing is cached between calls,
 * so a store sees what another one over the same file wrote. Failed checks and system calls leave
 * as SecretStoreError with an errno value.
 */
#include "ReceiverCore/Pairing/FileSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>

#include "common/Files.h"

namespace vxl {

namespace {

using Json = nlohmann::json;

// In bytes; a file of exactly this size still loads, one byte more gives EFBIG.
constexpr std::size_t maxFileSize = 1u << 20;

// One lock for every file-backed store of the process: stores over the same
// folder (made afresh for each call by some callers) must not interleave their
// read-modify-write cycles.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}

[[noreturn]] void fail(int error) { throw SecretStoreError(static_cast<std::int32_t>(error)); }

// The whole file as JSON; nothing when it does not exist.
std::optional<Json> load(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. That is an error, not an
    // absent file, because only ENOENT counts as absent.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno);
    }
    std::string text;
    struct stat st {};
    // Kept apart from errno, which close() may overwrite before fail() runs.
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EBADMSG;
    } else {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            if (text.size() + static_cast<std::size_t>(n) > maxFileSize) {
                error = EFBIG;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (error != 0) fail(error);
    // The false turns parse exceptions off: bad syntax, and an empty file too, gives a discarded
    // value, reported as EBADMSG.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail(EBADMSG);
    // One bad entry under any service fails the load for all of them. So write() and remove()
    // never save over a file that did not pass, and read() can decode its value unchecked.
    for (const auto& [service, items] : j.items()) {
        if (!items.is_object()) fail(EBADMSG);
        for (const auto& [account, value] : items.items())
            if (!value.is_string() || !common::fromBase64(value.get<std::string>())) fail(EBADMSG);
    }
    return j;
}

void ensureFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) fail(ec.value());
    }
    // EEXIST is also what a plain file at this path gives, so the stat below has to tell the two
    // apart.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) fail(errno);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
    // Covers a folder that existed with other permissions, and a umask that took bits from the
    // mode given to mkdir.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) fail(errno);
}

void save(const std::filesystem::path& folder, const std::filesystem::path& file, const Json& j) {
    ensureFolder(folder);
    const std::string text = j.dump(2) + "\n";
    if (!common::writeFileAtomically(file, common::view(text), 0600)) fail(errno);
}

}  // namespace

FileSecretStore::FileSecretStore(std::string serviceName, std::filesystem::path folder)
    : serviceName_(std::move(serviceName)), folder_(std::move(folder)) {}

std::optional<common::Bytes> FileSecretStore::read(const std::string& account) {
    std::lock_guard<std::mutex> guard(fileLock());
    const auto j = load(filePath());
    if (!j) return std::nullopt;
    const auto items = j->find(serviceName_);
    if (items == j->end()) return std::nullopt;
    const auto value = items->find(account);
    if (value == items->end()) return std::nullopt;
    return common::fromBase64(value->get<std::string>());  // checked by load()
}

void FileSecretStore::write(const std::string& account, common::ByteView data) {
    std::lock_guard<std::mutex> guard(fileLock());
    // Only an absent file starts as an empty object; a damaged one has already thrown in load().
    Json j = load(filePath()).value_or(Json::object());
    j[serviceName_][account] = common::base64(data);
    save(folder_, filePath(), j);
}

void FileSecretStore::remove(const std::string& account) {
    std::lock_guard<std::mutex> guard(fileLock());
    auto j = load(filePath());
    if (!j) return;
    auto items = j->find(serviceName_);
    // Nothing to remove means no save, so the file is not rewritten needlessly.
    if (items == j->end() || !items->contains(account)) return;
    items->erase(account);
    if (items->empty()) j->erase(serviceName_);
    save(folder_, filePath(), *j);
}

}  // namespace vxl
