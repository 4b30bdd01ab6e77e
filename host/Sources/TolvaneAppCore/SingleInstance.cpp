#include "TolvaneAppCore/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Files.h"
#include "common/Log.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A request or answer: one short line.
constexpr std::size_t maxLine = 64;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool socketAddress(const fs::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The user and process on the other end of a connected local socket.
std::optional<ucred> peer(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
    return cred;
}

std::optional<uid_t> peerUser(int fd) {
    const auto cred = peer(fd);
    if (!cred) return std::nullopt;
    return cred->uid;
}

// Reads one line ending in '\n' within `timeout`; none when the peer closed,
// sent too much or said nothing in time.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (line.size() <= maxLine) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[maxLine];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

bool sendLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

struct Answered {
    std::string answer;
    pid_t process = 0;
};

// Hands `request` to the copy listening at `path`: its answer ("ok", or
// "headless") and process, or none when no copy of this user answered.
std::optional<Answered> handOver(const fs::path& path, const std::string& request,
                                 std::chrono::milliseconds patience) {
    sockaddr_un address{};
    if (!socketAddress(path, address)) return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return std::nullopt;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    // Only this user's own copy counts.
    const auto running = peer(fd.fd);
    if (!running || running->uid != ::getuid()) return std::nullopt;
    if (!sendLine(fd.fd, request)) return std::nullopt;
    auto answer = readLine(fd.fd, patience);
    if (answer != SingleInstance::okAnswer && answer != SingleInstance::headlessAnswer) return std::nullopt;
    return Answered{std::move(*answer), running->pid};
}

}  // namespace

bool SingleInstance::privateFolder(const fs::path& folder, uid_t uid) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::optional<fs::path> SingleInstance::userFolder() {
    const uid_t uid = ::getuid();
    if (const auto dir = common::environment("XDG_RUNTIME_DIR");
        dir && fs::path(*dir).is_absolute() && privateFolder(*dir, uid)) {
        return fs::path(*dir);
    }
    const auto tmp = common::environment("TMPDIR");
    const fs::path folder = fs::path(tmp && fs::path(*tmp).is_absolute() ? *tmp : "/tmp") /
                            ("korvel-" + std::to_string(uid));
    ::mkdir(folder.c_str(), 0700);
    // Someone else's folder of that name is not used.
    if (!privateFolder(folder, uid)) return std::nullopt;
    return folder;
}

SingleInstance::Claim SingleInstance::claim(const Options& options, const std::string& request) {
    Claim out;
    if (!privateFolder(options.folder, ::getuid())) {
        out.problem = options.folder.string() + " is not a folder of this user's alone";
        return out;
    }
    const fs::path lockPath = options.folder / (options.name + ".lock");
    const fs::path socketPath = options.folder / (options.name + ".socket");
    sockaddr_un address{};
    if (!socketAddress(socketPath, address)) {
        out.problem = "the socket's path is too long: " + socketPath.string();
        return out;
    }
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
        out.problem = "couldn't open " + lockPath.string() + ": " + std::strerror(errno);
        return out;
    }
    const auto deadline = Clock::now() + options.patience;
    for (;;) {
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
            // This is the running copy: a socket left by one that ended
            // without tidying up goes first.
            ::unlink(socketPath.c_str());
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener.fd, 8) != 0) {
                out.problem = "couldn't listen on " + socketPath.string() + ": " + std::strerror(errno);
                return out;
            }
            out.outcome = Outcome::first;
            out.instance.reset(new SingleInstance(lock.release(), listener.release(), socketPath));
            return out;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            out.problem = "couldn't lock " + lockPath.string() + ": " + std::strerror(errno);
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (const auto answered = handOver(socketPath, request, std::max(left, std::chrono::milliseconds(1000)))) {
            out.outcome = answered->answer == headlessAnswer ? Outcome::runningHeadless : Outcome::handedOver;
            out.runningProcess = answered->process;
            return out;
        }
        // The running copy is starting (not listening yet) or quitting (no
        // longer listening): try again until it answers or has gone.
        if (Clock::now() >= deadline) {
            out.problem = "another copy is starting or quitting and didn't answer within " +
                          std::to_string(options.patience.count() / 1000) + " seconds";
            return out;
        }
        if (options.waiting) options.waiting();
        std::this_thread::sleep_for(options.retry);
    }
}

SingleInstance::SingleInstance(int lock, int listener, fs::path socketPath)
    : lock_(lock), listener_(listener), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    stopListening();
    if (lock_ >= 0) ::close(lock_);
}

void SingleInstance::stopListening() {
    if (listener_ < 0) return;
    ::unlink(socketPath_.c_str());
    ::close(listener_);
    listener_ = -1;
}

void SingleInstance::serve(const std::function<void(const std::string&)>& onRequest, const char* answer) {
    while (listener_ >= 0) {
        Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd < 0) {
            if (errno == EINTR) continue;
            return;  // none waiting (EAGAIN), or the listener failed
        }
        if (peerUser(connection.fd) != ::getuid()) {
            Log::warn("app", "a start of another user reached this copy's socket; it was not answered");
            continue;
        }
        const auto request = readLine(connection.fd, std::chrono::seconds(1));
        if (!request) continue;
        if (onRequest) onRequest(*request);
        (void)sendLine(connection.fd, answer);
    }
}

}  // namespace tolvane
