/*
 * Decides, through a lock file and a local socket beside it, whether a start becomes the running
 * copy or passes its request to one that already runs. claim() alternates between trying the lock
 * and trying handOver() until one succeeds or the patience runs out. The winner holds both
 * descriptors in a SingleInstance, and serve() lends the listener to a Server whose loop accepts,
 * reads, answers and closes the connections. Connection state belongs to that loop; the owner's
 * thread sees just an atomic count of it. Shutdown runs in the opposite order: loop, socket, then
 * lock.
 */
#include "TolvaneAppCore/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/Descriptors.h"
#include "common/Files.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A request or answer: one short line.
constexpr std::size_t maxLine = 64;

// Fails on a path that doesn't fit rather than cutting it short, since a cut path would name
// another socket. The terminating zero needs a byte too, hence >=: with Linux's 108-byte sun_path,
// 107 characters fit and 108 don't.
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

// None when the credentials can't be read. An empty optional compares unequal to any uid, so a
// caller testing with != treats an unknown peer as a stranger.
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
        // The time left is worked out anew on each pass, so the timeout covers the whole line: a
        // peer sending a byte at a time can't stretch it, nor can interrupted calls. Once the
        // deadline has passed, poll() gets 0 and just looks at what is already there.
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
        // Whatever follows the newline is discarded with the connection's one answer taken.
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

// MSG_NOSIGNAL turns a peer that has closed into a plain error instead of a SIGPIPE, which would
// by default end the process. A partial send counts as failure too.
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
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // Fails at once both when there is no socket file and when a file was left behind with nobody
    // listening; claim() treats either as a reason to try again.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    // Only this user's own copy counts.
    const auto running = peer(fd.get());
    if (!running || running->uid != ::getuid()) return std::nullopt;
    if (!sendLine(fd.get(), request)) return std::nullopt;
    auto answer = readLine(fd.get(), patience);
    // A timeout or closed connection leaves `answer` empty, which equals neither text, so this one
    // test covers silence as well as unknown answers.
    if (answer != SingleInstance::okAnswer && answer != SingleInstance::headlessAnswer) return std::nullopt;
    return Answered{std::move(*answer), running->pid};
}

}  // namespace

// lstat() looks at the path itself, so a symbolic link fails S_ISDIR even when it points to a
// suitable folder. The mask 077 covers all group and other bits: 0700 passes, while 0750 leaves
// 050 and is refused.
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
    // A relative TMPDIR is ignored, as it would depend on each start's working directory and two
    // starts could miss each other. For uid 1000 without TMPDIR this gives /tmp/korvel-1000. The
    // result of mkdir() isn't needed: whether the folder was made, existed already or couldn't be
    // made, the check after it decides.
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
    // O_CLOEXEC matters because a flock() lock belongs to the open file: a program started from
    // here that inherited the descriptor would keep the lock held after this copy ended. The lock
    // file is left in place on release; if it were removed, two copies could each lock a different
    // file of the same name.
    common::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        out.problem = "couldn't open " + lockPath.string() + ": " + std::strerror(errno);
        return out;
    }
    const auto deadline = Clock::now() + options.patience;
    for (;;) {
        // LOCK_NB keeps this from blocking, so a start facing a live copy goes on to hand over
        // instead. The kernel drops the lock when its holder's process dies, so a crash leaves
        // nothing to clear here.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // This is the running copy: a socket left by one that ended
            // without tidying up goes first.
            ::unlink(socketPath.c_str());
            // Non-blocking because acceptAll() accepts until the queue is empty and would
            // otherwise hang on the last call.
            common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener.get(), 8) != 0) {
                out.problem = "couldn't listen on " + socketPath.string() + ": " + std::strerror(errno);
                return out;
            }
            out.outcome = Outcome::first;
            // Both descriptors change owner here; on the failure returns above, the UniqueFd
            // objects close them, which also gives the lock back. From listen() on, starts can
            // already connect: they wait in the queue until serve() is called.
            out.instance.reset(new SingleInstance(lock.release(), listener.release(), socketPath));
            return out;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            out.problem = "couldn't lock " + lockPath.string() + ": " + std::strerror(errno);
            return out;
        }
        // May be negative on a late pass. The hand-over still gets at least a second to be
        // answered: with 100 ms of patience left it waits up to 1000 ms, so claim() can overrun
        // `patience` somewhat. As the deadline is tested after the attempt, even zero patience
        // allows one full try.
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

// The serving thread: it accepts the starts' connections and reads them side
// by side, each within the read limit. Everything below runs on the loop.
struct SingleInstance::Server : std::enable_shared_from_this<Server> {
    struct Reading {
        int fd = -1;
        std::string line;
        common::IoLoop::Watch watch;
        common::Timer limit;
    };

    // `listener` is borrowed: SingleInstance closes it, after stop(). Nothing is watched yet,
    // because weak_from_this() is empty until a shared_ptr owns the object; that is why start() is
    // a separate step.
    Server(int listener, std::function<void(const std::string&)> onRequest, std::string answer,
           common::Scheduler& scheduler)
        : listener(listener),
          onRequest(std::move(onRequest)),
          answer(std::move(answer)),
          loop(std::make_unique<common::IoLoop>("app.instance", scheduler)) {}

    // Closes connections still being read at shutdown; their starts get no answer. It relies on
    // stop() having ended the loop and released the watches first.
    ~Server() {
        for (auto& [id, r] : connections) ::close(r->fd);
    }

    template <class F>
    auto onLoop(F f) {
        return common::bindWeak(weak_from_this(), std::move(f));
    }

    void start() {
        loop->post(onLoop([](Server* s) {
            s->listening = s->loop->watch(s->listener, POLLIN, s->onLoop([](Server* s, short) { s->acceptAll(); }));
        }));
    }

    // Stops the thread; then nothing of this runs any more.
    void stop() {
        // Must come first: the fields below belong to the loop's thread and may be touched from
        // here once that thread has ended.
        common::endLoop(loop);
        listening.reset();
        resume.cancel();
        for (auto& [id, r] : connections) {
            r->watch.reset();
            r->limit.cancel();
        }
    }

    void acceptAll() {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        for (;;) {
            // The flags are given again because on Linux an accepted socket doesn't inherit the
            // listener's non-blocking mode.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors, the start's connection stays queued and
                // the socket readable: a moment's pause instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    listening.setEvents(0);
                    resume = loop->postDelayed(std::chrono::milliseconds(100),
                                               onLoop([](Server* s) { s->listening.setEvents(POLLIN); }));
                }
                return;
            }
            if (peerUser(fd) != ::getuid()) {
                ::close(fd);
                if (!strangerSaid) Log::warn("app", "a start of another user reached this copy's socket; it was not answered");
                strangerSaid = true;
                continue;
            }
            startReading(fd);
        }
    }

    void startReading(int fd) {
        // Ids only grow and the map is sorted by them, so begin() is the oldest connection. With
        // 32 open, a 33rd closes that one, so silent connections can't keep new starts out.
        if (connections.size() >= maxReading) drop(connections.begin()->first);
        // Callbacks carry this id rather than the descriptor, whose number the system reuses after
        // close(): a late callback then finds no entry instead of someone else's connection.
        const std::uint64_t id = nextID++;
        auto r = std::make_unique<Reading>();
        r->fd = fd;
        r->watch = loop->watch(fd, POLLIN, onLoop([id](Server* s, short) { s->readable(id); }));
        r->limit = loop->postDelayed(readLimit, onLoop([id](Server* s) { s->drop(id); }));
        connections.emplace(id, std::move(r));
        waiting = connections.size();
    }

    void readable(std::uint64_t id) {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        Reading& r = *it->second;
        char buffer[maxLine + 1];
        const ssize_t n = ::recv(r.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // Zero means the start closed before finishing its line. `r` refers to memory that drop()
        // frees, so nothing may use it afterwards.
        if (n <= 0) return drop(id);
        r.line.append(buffer, static_cast<std::size_t>(n));
        const auto end = r.line.find('\n');
        if (end == std::string::npos) {
            // Without a newline, 64 bytes are still kept waiting for more, while 65 close the
            // connection unanswered. The read limit ends the ones that stay incomplete.
            if (r.line.size() > maxLine) drop(id);
            return;
        }
        const std::string request = r.line.substr(0, end);
        // Runs before the answer is sent, so the start learns of success after the callback has
        // returned. A slow callback delays this answer and the other connections, since they share
        // the thread.
        if (onRequest) onRequest(request);
        // A short line into an empty socket buffer: it does not wait.
        const std::string line = answer + "\n";
        (void)::send(r.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(id);
    }

    // Harmless for an id already gone, so the time limit, a finished request and the making of
    // room can all end here. The watch goes before the descriptor is closed, or the loop could be
    // left watching a number that now belongs to something else.
    void drop(std::uint64_t id) {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        it->second->watch.reset();
        it->second->limit.cancel();
        ::close(it->second->fd);
        connections.erase(it);
        waiting = connections.size();
    }

    const int listener;
    const std::function<void(const std::string&)> onRequest;
    const std::string answer;
    std::unique_ptr<common::IoLoop> loop;
    // Copy of connections.size() for reading() on the owner's thread, which must not touch the map
    // itself.
    std::atomic<std::size_t> waiting{0};

    // The loop's alone.
    common::IoLoop::Watch listening;
    common::Timer resume;
    std::map<std::uint64_t, std::unique_ptr<Reading>> connections;  // oldest first
    std::uint64_t nextID = 1;
    bool strangerSaid = false;
    common::SequenceChecker onLoop_{common::SequenceChecker::detached};
};

SingleInstance::SingleInstance(int lock, int listener, fs::path socketPath)
    : lock_(lock), listener_(listener), socketPath_(std::move(socketPath)) {}

// The socket must be gone before the lock is released. Otherwise a new start could take the lock
// and bind its own socket, and this copy's unlink() would then remove that one.
SingleInstance::~SingleInstance() {
    stopListening();
    if (lock_ >= 0) ::close(lock_);
}

// Can be called again, as the destructor does after an earlier call: a listener of -1 ends it
// early. The server stops first because its loop still uses the listener's descriptor.
void SingleInstance::stopListening() {
    if (server_) {
        server_->stop();
        server_.reset();
    }
    if (listener_ < 0) return;
    ::unlink(socketPath_.c_str());
    ::close(listener_);
    listener_ = -1;
}

void SingleInstance::serve(std::function<void(const std::string&)> onRequest, const char* answer,
                           common::Scheduler& scheduler) {
    // A second call, or one after stopListening(), does nothing, and its callback is dropped.
    if (server_ || listener_ < 0) return;
    server_ = std::make_shared<Server>(listener_, std::move(onRequest), answer, scheduler);
    server_->start();
}

std::size_t SingleInstance::reading() const {
    return server_ ? server_->waiting.load() : 0;
}

}  // namespace tolvane
