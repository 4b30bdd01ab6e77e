/*
 * Runs the login-screen service as two processes: a root part that finds the greeter, and a
 * network engine forked from it that drops to an unprivileged account. Root copies the host's
 * state into a folder for the engine, forks, waits until nobody is logged in, then sends one
 * greeting over a socket channel naming an X display or a Wayland user. For Wayland the engine
 * afterwards asks root, over the same channel, for connections into the greeter's session. The
 * engine's output returns through a pipe into root's log. A login, a stop signal or the engine's
 * own end finishes the service, and that state is shared through `Presence` and `ending`.
 */
#include "HostCore/Engine/LoginWindowHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <atomic>
#include <span>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "HostCore/Core/Brand.h"
#include "HostCore/Engine/EngineHandover.h"
#include "HostCore/Engine/EngineSandbox.h"
#include "HostCore/Engine/HostController.h"
#include "Platform/Platform.h"
#include "common/Crypto.h"
#include "common/Descriptors.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane {

void LoginWindowHost::systemLog(const std::string& message) {
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

// Runs before output goes to a file, so each failure is told to `sysLog` and gives no path; the
// caller then leaves its output where it was.
std::optional<std::filesystem::path> LoginWindowHost::prepareLog(
    const std::filesystem::path& logsDirectory, const std::function<void(const std::string&)>& sysLog) {
    const auto file = logsDirectory / "host.log";
    std::error_code ec;
    std::filesystem::create_directories(logsDirectory, ec);
    if (ec) {
        sysLog("Korvel login screen: couldn't make " + logsDirectory.string() + ": " + ec.message());
        return std::nullopt;
    }
    // The log tells who knocked at the login screen: a folder of the
    // service's own, closed to other users. A folder that is a link or
    // belongs to someone else is not written into.
    struct stat st {};
    // create_directories accepts a link to an existing folder, so the path is looked at again
    // here, with lstat, which describes the link itself instead of what it points to.
    if (::lstat(logsDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        sysLog("Korvel login screen: " + logsDirectory.string() + " is not a folder of this service's own; " +
               "not logging there");
        return std::nullopt;
    }
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder of mode 02700 is set
    // to 0700 as well, not just one that others can read.
    if ((st.st_mode & 07777) != 0700 && ::chmod(logsDirectory.c_str(), 0700) != 0) {
        sysLog("Korvel login screen: couldn't close " + logsDirectory.string() + " to other users: " +
               std::strerror(errno));
        return std::nullopt;
    }
    Log::rotate(file, maxLogBytes, logCopiesKept);
    return file;
}

bool LoginWindowHost::redirectOutput(const std::filesystem::path& file,
                                     const std::function<void(const std::string&)>& sysLog) {
    if (const auto failure = Log::sendOutputTo({file, maxLogBytes, logCopiesKept, 0600})) {
        sysLog("Korvel login screen: couldn't open " + file.string() + ": " + *failure);
        return false;
    }
    return true;
}

// Gives the value after the first "-auth". The search starts at 1, past the program's name, and
// stops one short of the end, so a trailing "-auth" without a value gives nothing. For {"Xorg",
// ":0", "-auth", "/run/a"} it matches at i = 2 and returns "/run/a".
std::optional<std::string> LoginWindowHost::authArgument(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "-auth") return argv[i + 1];
    return std::nullopt;
}

// /proc ends each argument with a nul byte, the last one too, so "Xorg\0:0\0" leaves an empty
// piece after ":0". One such piece is dropped, no more.
std::vector<std::string> LoginWindowHost::commandLine(std::string_view cmdline) {
    std::vector<std::string> argv = common::split(cmdline, '\0', true);
    if (!argv.empty() && argv.back().empty()) argv.pop_back();
    return argv;
}

// Reduces a display to the server's part: ":0.1" becomes ":0", and "host:0" is refused because it
// doesn't start with a colon. The number ends up in a socket's path, so both it and the screen
// after the dot must parse as digits.
std::optional<std::string> LoginWindowHost::localDisplay(std::string_view display) {
    if (display.empty() || display.front() != ':') return std::nullopt;
    display.remove_prefix(1);
    const auto screen = display.find('.');
    if (screen != std::string_view::npos) {
        if (!common::parseDigits(display.substr(screen + 1))) return std::nullopt;
        display = display.substr(0, screen);
    }
    if (!common::parseDigits(display)) return std::nullopt;
    return ":" + std::string(display);
}

// Finds who serves a display by connecting to its socket and asking the kernel for the peer, so no
// process list is searched. The abstract name is tried first, then the one in the file system; the
// first that connects and has usable credentials is the answer.
std::optional<LoginWindowHost::Listener> LoginWindowHost::displayListener(std::string_view display) {
    const auto local = localDisplay(display);
    if (!local) return std::nullopt;
    const std::string name = "/tmp/.X11-unix/X" + local->substr(1);
    for (const bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name starts with a nul byte and is as long as its address says.
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        // The length covers the family field and the name, plus a leading nul for an abstract name
        // or a closing one for a path. For ":0" the name "/tmp/.X11-unix/X0" has 17 bytes, so both
        // forms come to 2 + 17 + 1 = 20. A longer length on the abstract form would name another
        // socket, as its trailing nuls count.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
        // Non-blocking, so a listener whose queue is full makes connect fail at once instead of
        // holding up the service; the loop then goes on to the next form of the name.
        const common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) continue;
        // The credentials the listener had when it started listening, as the
        // kernel keeps them: nothing the listener or anyone else wrote.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // The kernel gives pid 0 for a peer outside this process's pid namespace. Such a listener
        // can't be looked up in /proc, so it is passed over.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) continue;
        return Listener{credentials.pid, credentials.uid, credentials.gid};
    }
    return std::nullopt;
}

// Accepts the listener as the greeter's X server if root or the session's own user runs it. The
// uid from the socket is checked first, then all the uids the process has now, because the process
// may have changed them since it began listening.
std::optional<LoginWindowHost::Greeter> LoginWindowHost::serverOf(const GreeterSession& session, const Listener& listener,
                                                                  const std::filesystem::path& proc) {
    const auto display = localDisplay(session.display);
    if (!display) return std::nullopt;
    const auto allowed = [&](uid_t uid) { return uid == 0 || uid == session.uid; };
    if (!allowed(listener.uid)) return std::nullopt;
    // Root's, or the greeter's user's, through and through.
    const auto process = proc / std::to_string(listener.pid);
    const auto privileges = common::processPrivileges(process);
    if (!privileges || !std::all_of(std::begin(privileges->uids), std::end(privileges->uids), allowed))
        return std::nullopt;
    // A command line that can't be read counts as empty: the display is still accepted, just
    // without an authority file.
    const auto argv = commandLine(common::readTextFile(process / "cmdline", 1u << 20).value_or(""));
    return Greeter{*display, authArgument(argv), listener.pid};
}

std::optional<LoginWindowHost::Greeter> LoginWindowHost::findGreeter(const GreeterSession& session,
                                                                     const std::filesystem::path& proc) {
    const auto listener = displayListener(session.display);
    if (!listener) return std::nullopt;
    return serverOf(session, *listener, proc);
}

// Reads a regular file up to a size limit. With `owner` given, the file must belong to root or to
// that user; without it, anyone's file is taken. The reason for a failure is dropped, so callers
// can't tell an absent file from a refused one.
std::optional<std::string> LoginWindowHost::readPrivately(const std::filesystem::path& file, std::size_t maxBytes,
                                                          std::optional<uid_t> owner) {
    auto read = common::readRegularFile(AT_FDCWD, file, maxBytes,
                                        [owner](uid_t uid) { return !owner || uid == 0 || uid == *owner; });
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    return std::nullopt;
}

// The path comes from the X server's command line, and root does the reading. Requiring root or
// the server's user as owner keeps this from passing some other user's file on to the engine.
std::optional<std::string> LoginWindowHost::readXAuthority(const std::filesystem::path& file, uid_t serverUser) {
    return readPrivately(file, 64 * 1024, serverUser);
}

// Builds a fresh folder that the engine will own, holding copies of the host's identity and paired
// list, and returns its path. Needs root, for the changes of owner. An error partway leaves the
// folder begun behind, still root's.
common::StatusOr<std::filesystem::path> LoginWindowHost::makeEngineFolder(
    const std::filesystem::path& runtime, const std::filesystem::path& stateCopy,
    const std::optional<std::filesystem::path>& pairedFile, const common::Account& account) {
    using common::Status;
    // From here on the work goes through the open descriptor and names relative to it, so a later
    // change to what the path leads to doesn't redirect it.
    auto opened = common::openPrivateFolder(runtime.parent_path(), runtime.filename());
    if (!opened.ok()) return opened.status();
    const common::UniqueFd parent(opened.value());
    // The account passes through to its own folder, and lists nothing.
    if (::fchmod(parent.get(), 0711) != 0) return Status::fromErrno("couldn't open " + runtime.string() + " to the engine");
    // A name no earlier engine had; the folder is root's until it is filled.
    std::string name;
    common::UniqueFd dir;
    for (int attempt = 0; attempt < 16 && !dir; ++attempt) {
        // Six random bytes make twelve hex digits after "engine.". A name already in use is tried
        // again with new bytes, 16 times at most; other errors end the attempt at once.
        name = "engine." + common::hex(common::crypto::randomBytes(6));
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return Status::fromErrno("couldn't make the engine's folder in " + runtime.string());
        }
        dir.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return Status::fromErrno("couldn't open the engine's folder");
    }
    if (!dir) return Status::failed("no free name for the engine's folder in " + runtime.string());
    // One file to bring over: where it is read, its name in the engine's folder, and the size
    // limit for the read.
    struct Copy {
        std::filesystem::path from;
        std::string to;
        std::size_t maxBytes;
    };
    std::vector<Copy> copies;
    for (const char* file : {"cert.pem", "key.pem", "identity.p12", "uniqueid"}) copies.push_back({stateCopy / file, file, 64 * 1024});
    // Whichever file the paired list is read from, the copy is called "paired.json". That is why
    // runEngine can unset VDHOST_PAIRED_FILE and let the engine find the list in its folder.
    copies.push_back({pairedFile.value_or(stateCopy / "paired.json"), "paired.json", 4u << 20});
    for (const auto& copy : copies) {
        const auto bytes = readPrivately(copy.from, copy.maxBytes);
        if (!bytes) continue;  // what is missing stays missing: the engine says so
        // Each copy is created anew, readable by its owner alone, and handed to the account
        // through its descriptor, so no path is looked up a second time for the change of owner.
        const common::UniqueFd out(
            ::openat(dir.get(), copy.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out || !common::writeAll(out.get(), common::view(*bytes)) || ::fchown(out.get(), account.uid, account.gid) != 0)
            return Status::fromErrno("couldn't copy " + copy.from.string() + " for the engine");
    }
    // Comes last on purpose: while the folder is root's with mode 0700, the account can't enter it
    // or swap names under root's writes. Moved before the loop, this would open the folder to the
    // account while root is still creating files in it.
    if (::fchown(dir.get(), account.uid, account.gid) != 0)
        return Status::fromErrno("couldn't give the engine's folder to " + account.name);
    return runtime / name;
}

// Connects to a Unix socket with another user's effective ids, so that the socket's permissions
// and the credentials its listener sees are that user's. The caller must be root. The returned
// descriptor stays connected under those credentials after the thread is gone.
common::StatusOr<common::UniqueFd> LoginWindowHost::connectAs(uid_t uid, gid_t gid, const std::filesystem::path& path) {
    sockaddr_un address{};
    const std::string text = path.string();
    // The path needs room for its closing nul: with Linux's 108-byte sun_path, 107 bytes fit and
    // 108 are refused.
    if (text.empty() || text.size() >= sizeof(address.sun_path))
        return common::Status::invalidArgument("no socket path fits " + text);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    int fd = -1;
    // errno belongs to each thread, so the cause is carried out in this variable; after the join,
    // errno here would tell nothing of what failed in there.
    int error = 0;
    // The raw calls change this thread's credentials alone (glibc's would
    // change every thread's); the thread ends right after.
    std::thread([&] {
        // The groups and the gid have to change before the uid: once the effective uid is no
        // longer root's, the thread has lost the right to change them. The one group set here
        // replaces root's supplementary groups.
        const gid_t groups[] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, -1, gid, -1) != 0 ||
            ::syscall(SYS_setresuid, -1, uid, -1) != 0) {
            error = errno;
            return;
        }
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            // Saved before close, which may set errno itself.
            error = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0) return common::Status::fromErrno("couldn't connect to " + text + " as uid " + std::to_string(uid), error);
    return common::UniqueFd(fd);
}

// Describes the Wayland greeter's user: its uid, its primary group from the account database, and
// its runtime folder, such as runtimeRoot/120 for uid 120. Any other session type gives nothing,
// and so does a uid without an account.
std::optional<platform::DesktopUser> LoginWindowHost::greeterDesktop(const GreeterSession& session,
                                                                     const std::filesystem::path& runtimeRoot) {
    if (session.type != "wayland") return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A uid nobody has makes getpwuid_r return 0 with `found` null, so both are checked. The
    // entry's strings point into `buffer`; just the gid is taken, so nothing outlives it.
    if (::getpwuid_r(session.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return platform::DesktopUser{session.uid, found->pw_gid, runtimeRoot / std::to_string(session.uid), {}};
}

// Cuts a stream of bytes into log lines, keeping an unfinished line in `pending_` for the next
// call. With "ab" pending, "cd\nef" passes on "abcd" and leaves "ef" pending. Between rounds
// `pending_` is shorter than the limit, so each round removes at least one byte or one newline and
// the loop ends.
void LoginWindowHost::EngineOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        // Takes up to the newline, or everything if there is none, but no more than still fits in
        // one message.
        const std::size_t take = std::min(newline == std::string_view::npos ? bytes.size() : newline,
                                          Log::maxMessageBytes - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        const bool ended = !bytes.empty() && bytes.front() == '\n';
        if (ended) bytes.remove_prefix(1);
        // A line ends at its newline, or where it grows as long as a message.
        if (ended || pending_.size() >= Log::maxMessageBytes) {
            Log::passOn(source, pending_);
            pending_.clear();
        }
    }
}

// Passes on a last line that had no newline, as when the engine dies in the middle of one.
void LoginWindowHost::EngineOutput::end() {
    if (!pending_.empty()) Log::passOn(source, pending_);
    pending_.clear();
}

LoginWindowHost::SeatWatch::SeatWatch(Seat seat, std::function<void(bool)> onChange)
    : seat_(std::move(seat)), onChange_(std::move(onChange)) {}

// The callback given to follow() holds `this`, so the subscription is dropped before the mutex and
// the last answer that check() uses.
LoginWindowHost::SeatWatch::~SeatWatch() {
    following_.reset();
}

// Subscribes first and checks afterwards: a login between the two steps then still reaches
// check(), which the other order would miss. The check runs even if following failed, so the owner
// gets a first report. A second call while following does nothing.
void LoginWindowHost::SeatWatch::start() {
    if (following_) return;
    if (seat_.follow) following_ = seat_.follow([this] { check(); });
    if (!following_) Log::warn("main", "couldn't follow logind's seat; the login screen is handed over only when stopped");
    check();
}

// Passes on a change of answer, and skips a repeat. The lock is held through `onChange_`, so
// reports come one at a time and in order; a callback that called check() again would block on
// itself.
void LoginWindowHost::SeatWatch::check() {
    std::lock_guard lock(mutex_);
    // No answer from the seat counts as nobody logged in.
    const bool user = seat_.userSessionActive ? seat_.userSessionActive().value_or(false) : false;
    if (last_ == user) return;
    last_ = user;
    if (onChange_) onChange_(user);
}

// systemd names the unit's runtime folder in RUNTIME_DIRECTORY, and joins several with colons. A
// list, a relative path or an empty value falls back to the fixed folder.
std::filesystem::path LoginWindowHost::runtimeFolder() {
    const auto given = common::environment("RUNTIME_DIRECTORY");
    if (given && !given->empty() && given->front() == '/' && given->find(':') == std::string::npos) return *given;
    return "/run/korvel";
}

// Asks four times a second until a greeter's session appears. The question comes before the look
// at the clock, so even a patience of zero asks once. A user logging in ends the wait early, as
// there is then no login screen to serve.
std::optional<LoginWindowHost::GreeterSession> LoginWindowHost::awaitGreeter(const Seat& seat,
                                                                             std::chrono::milliseconds patience) {
    if (!seat.greeter) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (auto session = seat.greeter()) return session;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        if (seat.userSessionActive && seat.userSessionActive().value_or(false)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// A variable that is set but empty counts as unset, so the account keeps its default and the
// paired list is taken from the state copy.
LoginWindowHost::Options LoginWindowHost::Options::fromEnvironment() {
    Options options;
    if (auto name = common::environment("VDHOST_LOGIN_SCREEN_ACCOUNT"); name && !name->empty()) options.account = *name;
    options.stateCopy = HostController::loginWindowStateCopy();
    if (auto file = common::environment("VDHOST_PAIRED_FILE"); file && !file->empty()) options.pairedFile = *file;
    return options;
}

namespace {

using common::UniqueFd;
namespace descriptors = common::descriptors;

// The engine's side of the channel: sends a Request, waits for its Answer;
// one at a time, from whichever thread the platform asks on.
class RootLink {
public:
    explicit RootLink(int channel) : channel_(channel) {}
    // The lock spans both the question and its answer: the messages carry no number to match them
    // by, so two threads asking at once could take each other's descriptor. On success the caller
    // owns the descriptor returned.
    common::StatusOr<int> connect(handover::Connection connection) {
        std::lock_guard lock(mutex_);
        if (common::Status sent = descriptors::send(channel_, handover::Request{connection}.encode()); !sent.ok())
            return sent;
        auto message = descriptors::receive(channel_, 16, 1, 10000);
        if (!message.ok()) return message.status();
        // The decoder is told how many descriptors came with the bytes; the use of fds[0] below
        // relies on it refusing a success that came without one.
        const auto answer = handover::Answer::decode(message->bytes, message->fds.size());
        if (!answer) return common::Status::failed("the service's root part answered what isn't an answer");
        if (answer->error != 0)
            return common::Status::fromErrno("the service's root part couldn't connect", static_cast<int>(answer->error));
        return message->fds[0].release();
    }

private:
    std::mutex mutex_;
    int channel_;
};

// The network engine, in the process forked for it: drops to the account,
// waits for the root part's greeting, streams what it names. Never returns.
[[noreturn]] void runEngine(const common::Account& account, UniqueFd channel, const std::filesystem::path& folder,
                            const LoginWindowHost::MakePlatform& makePlatform, const sigset_t& stopSignals) {
    // Ends the forked process without running destructors or exit handlers. _Exit doesn't flush
    // stdio, so the message is flushed first or it would be lost in the buffer.
    const auto fail = [](const std::string& why) {
        Log::error("main", "login-screen host could not start: " + why);
        std::fflush(stdout);
        std::_Exit(1);
    };
    // The sandbox: the users' folders out of sight before the drop (it
    // takes root to mount), the system-call filter right after it, before
    // anything is read of what others wrote.
    if (const common::Status hidden = EngineSandbox::hideFolders({{"/tmp/.X11-unix"}, {folder.string(), true}});
        !hidden.ok())
        fail(hidden.text());
    if (const common::Status dropped = common::dropPrivileges(account); !dropped.ok())
        fail("couldn't run as " + account.name + ": " + dropped.text());
    if (const common::Status filtered = EngineSandbox::filterSystemCalls(); !filtered.ok()) fail(filtered.text());
    // The root part gone, the engine goes too (set after the drop, which
    // clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Waits without a time limit, since root sends its greeting after any user session has ended
    // and the greeter has been looked for, which can take hours. If root goes away, its end of the
    // channel closes and this fails.
    auto message = descriptors::receive(channel.get(), 64, 2, -1);
    if (!message.ok()) fail("no word from the service's root part: " + message.status().text());
    const auto greeting = handover::Greeting::decode(message->bytes, message->fds.size());
    if (!greeting) fail("the service's root part sent what isn't a greeting");
    std::size_t next = 0;
    if (greeting->desktop == handover::Desktop::x11) {
        ::setenv("DISPLAY", (":" + std::to_string(*greeting->display)).c_str(), 1);
        if (greeting->authority) {
            // Kept open for the process's life: every X connection reads it anew.
            const int authority = message->fds[next++].release();
            ::setenv("XAUTHORITY", descriptors::selfPath(authority).c_str(), 1);
        }
    }
    // Stays empty on X, where DISPLAY and XAUTHORITY say all there is, and when no greeter was
    // found.
    std::optional<platform::DesktopUser> user;
    if (greeting->desktop == handover::Desktop::wayland) {
        auto link = std::make_shared<RootLink>(channel.release());
        // The engine sends no path to root: a socket's name is turned into one of the protocol's
        // known connections, and root works out the path itself. The shared link keeps the channel
        // open for as long as a copy of this function exists.
        user = platform::DesktopUser{greeting->greeterUid, 0, "/run/user/" + std::to_string(greeting->greeterUid),
                                     [link](const std::string& name) -> common::StatusOr<int> {
                                         const auto connection = handover::connectionNamed(name);
                                         if (!connection)
                                             return common::Status::failed("no socket \"" + name + "\" is handed over");
                                         return link->connect(*connection);
                                     }};
    }
    // The paired list is the folder's copy, and the folder the engine's home
    // (its settings), as nothing of root's is its.
    ::unsetenv("VDHOST_PAIRED_FILE");
    ::setenv("HOME", folder.c_str(), 1);
    // With these unset, programs that follow the XDG rules use their default folders below HOME,
    // which is now the engine's own folder.
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(variable);

    // Declared outside the try block because all three must outlive it: loop.run() below works
    // with them. They are made after the fork, so the threads they may start belong to this
    // process.
    common::MainLoop loop;
    std::unique_ptr<EngineContext> context;
    std::shared_ptr<HostController> engine;
    try {
        platform::Platform platform = makePlatform(user);
        // Only Mutter's services show a Wayland login screen.
        if (!::getenv("DISPLAY") && !platform.desktopSharing)
            Log::info("main", std::string(LoginWindowHost::noGreeterMessage));
        // The context is built from the platform before the platform is moved into the controller;
        // swapped, it would be given an object already emptied.
        context = std::make_unique<EngineContext>(loop, platform);
        engine = std::make_shared<HostController>(folder, HostController::Mode::loginWindow, std::move(platform),
                                                  *context);
        if (const common::Status started = engine->start(); !started.ok()) fail(started.text());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    Log::info("main", "login-screen host running as uid " + std::to_string(::getuid()) + " (" + account.name + ")");
    // Both stop signals have been blocked since before the fork, so they wait for sigwait here.
    // Root's SIGTERM and the one sent when root dies both end up in this thread, which shuts the
    // engine down and exits with 0, a clean end to root's waitpid.
    std::thread([engine, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        engine->shutdown(HostController::ShutdownReason::sessionChanged);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }).detach();
    loop.run();
    std::fflush(stdout);
    std::_Exit(0);
}

// Copies the engine's output into root's (host.log) as it comes, line by line.
void copyOutput(int from) {
    // Reads until the pipe's last writing end is closed, which happens when the engine is gone. It
    // has to keep reading while the engine runs: a full pipe would block the engine's next log
    // line.
    LoginWindowHost::EngineOutput output;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    output.end();
}

// What root serves the engine, on a thread of its own until the engine
// closes its end: connections into a Wayland greeter's session, made as its
// user. A message that is no request ends the engine.
void serveEngine(int channel, pid_t engine, std::optional<LoginWindowHost::GreeterSession> wayland,
                 std::optional<gid_t> greeterGid, const std::filesystem::path& runtimes) {
    for (;;) {
        // A closed channel is the normal end and is told apart from the other failures, which fall
        // through to the kill below together with messages that don't decode.
        auto message = descriptors::receive(channel, 16, 0, -1);
        if (!message.ok() && message.status().code() == common::StatusCode::unavailable) return;
        const auto request =
            message.ok() ? handover::Request::decode(message->bytes, message->fds.size()) : std::nullopt;
        if (!request) {
            Log::warn("main", "the engine sent what isn't a request; ending it");
            ::kill(engine, SIGKILL);
            return;
        }
        // The answer unless a connection is made: without a Wayland greeter, as on X, each request
        // is refused with EPERM and the engine lives on.
        std::uint32_t error = EPERM;
        UniqueFd connected;
        if (wayland && greeterGid) {
            // The folder comes from the session logind named and the file's name from the
            // protocol, so the request chooses among known sockets and nothing else.
            const auto runtime = runtimes / std::to_string(wayland->uid);
            auto made = LoginWindowHost::connectAs(
                wayland->uid, *greeterGid,
                runtime / handover::socketName(request->connection));
            if (made.ok()) {
                connected = std::move(*made);
                error = 0;
            } else {
                // An error of 0 would read as success on the engine's side, so a failure is sent
                // as at least 1: 0 becomes 1, while 13 stays 13.
                error = static_cast<std::uint32_t>(std::clamp(made.status().systemError(), 1, 4095));
                Log::warn("main", made.status().text());
            }
        }
        // Without a connection the span is empty, so the -1 in the array isn't sent. Root's own
        // copy of the descriptor closes at the end of the round.
        const int fds[] = {connected.get()};
        const auto sent = descriptors::send(channel, handover::Answer{error}.encode(),
                                            std::span<const int>(fds, connected ? 1 : 0));
        if (!sent.ok()) return;
    }
}

}  // namespace

// Ends by leaving the process, not by returning. The order matters: signals are blocked first, the
// engine's folder is filled while still root, and nothing before the fork may start a thread.
// After it come the output copier, the seat's watch, the greeting and the serving of requests, and
// the main thread ends up waiting for the engine.
void LoginWindowHost::run(const MakePlatform& makePlatform, const Seat& loginSeat, const Options& options) {
    // Only the system starts this, as root.
    if (::getuid() != 0) {
        systemLog(notRootMessage);
        std::_Exit(1);
    }
    // The signals are taken by one waiter thread in each process; every
    // thread started from here on inherits the mask, so the default action
    // never runs.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The log redirect (there is no dock icon or menu to hide here).
    if (auto file = prepareLog(Brand::logsDirectory(), systemLog)) redirectOutput(*file, systemLog);

    const auto account = common::findAccount(options.account);
    if (!account) {
        Log::error("main", "login-screen host could not start: no account \"" + Log::clipped(options.account, 64) +
                               "\" to run its network engine as (the package makes it; reinstall Korvel)");
        std::fflush(stdout);
        std::_Exit(1);
    }
    auto folder = makeEngineFolder(runtimeFolder(), options.stateCopy, options.pairedFile, *account);
    if (!folder.ok()) {
        Log::error("main", "login-screen host could not start: " + folder.status().text());
        std::fflush(stdout);
        std::_Exit(1);
    }
    // The engine, forked while this process has one thread: a fork copies
    // only the calling thread, and with it every lock another thread held.
    if (const auto self = common::processPrivileges(); !self || self->threads != 1) {
        Log::error("main", "login-screen host could not start: a thread runs before its engine is forked");
        std::fflush(stdout);
        std::_Exit(1);
    }
    auto channel = descriptors::channel();
    // Close-on-exec applies to these two descriptors, not to the copies dup2 makes on the child's
    // stdout and stderr.
    int output[2] = {-1, -1};
    if (!channel.ok() || ::pipe2(output, O_CLOEXEC) != 0) {
        Log::error("main", "login-screen host could not start: no channel to its engine");
        std::fflush(stdout);
        std::_Exit(1);
    }
    // Text still in the buffers would be copied by the fork and written twice, once by each
    // process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t engine = ::fork();
    if (engine < 0) {
        Log::error("main", std::string("login-screen host could not start: couldn't fork its engine: ") +
                               std::strerror(errno));
        std::_Exit(1);
    }
    if (engine == 0) {
        channel->first.reset();
        ::close(output[0]);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::close(output[1]);
        runEngine(*account, std::move(channel->second), *folder, makePlatform, stopSignals);
    }
    // Root must let go of the engine's ends: while it held them, the copier would wait for the
    // pipe's end and serveEngine for the channel's, long after the engine had gone.
    channel->second.reset();
    ::close(output[1]);
    const int link = channel->first.release();
    std::thread([from = output[0]] { copyOutput(from); }).detach();

    // Ends the engine (asked to stop, then made to after 10 s) and the service.
    static std::atomic<bool> ending{false};
    // Called from the signal thread, the seat's watch and the main thread. `ending` is static, so
    // all copies of this lambda share it: the first caller does the work and later ones return at
    // once.
    const auto end = [engine](int status, const char* why) {
        if (ending.exchange(true)) return;
        if (why) Log::info("main", why);
        ::kill(engine, SIGTERM);
        // Looks 100 times at intervals of 100 ms, so for about 10 s, then kills. ECHILD means the
        // main thread's waitpid has already collected the engine, which is an end as good as
        // collecting it here.
        for (int i = 0; i < 100; ++i) {
            const pid_t reaped = ::waitpid(engine, nullptr, WNOHANG);
            if (reaped == engine || (reaped < 0 && errno == ECHILD)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (i == 99) ::kill(engine, SIGKILL);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    };

    // Only the login screen is served: while someone is logged in, wait.
    // What the seat's watch last said; once someone logs in, the hand-over.
    struct Presence {
        std::mutex mutex;
        std::condition_variable changed;
        // Empty until the watch first reports, which the wait below tells apart from a report that
        // nobody is logged in.
        std::optional<bool> userActive;
        // Set once the greeting is out. Before that a login doesn't end the service from the
        // watch; the main thread looks for it when it sets this.
        bool serving = false;
    };
    auto presence = std::make_shared<Presence>();
    auto* watch = new SeatWatch(loginSeat, [presence, end](bool userActive) {
        bool handOver = false;
        {
            std::lock_guard lock(presence->mutex);
            presence->userActive = userActive;
            // Decided under the lock but acted on after it is released, because end() can take 10
            // s and the main thread needs this mutex too.
            handOver = userActive && presence->serving;
        }
        presence->changed.notify_all();
        if (handOver) end(0, "the login screen is going away; handing over to the user's Korvel");
    });
    // Started after the fork, so that the engine was forked from a single thread. A stop signal
    // that came earlier is still pending and is taken here at once.
    std::thread([stopSignals, end] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        end(0, "the login screen is going away; handing over to the user's Korvel");
    }).detach();
    watch->start();  // lives as long as the process
    {
        // start() has already made one check, so an answer is there by now. If someone is logged
        // in, this sleeps until the watch reports that they are gone.
        std::unique_lock lock(presence->mutex);
        if (presence->userActive.value_or(false)) Log::info("main", "someone is logged in; waiting for the login screen");
        presence->changed.wait(lock, [&] { return presence->userActive.has_value() && !*presence->userActive; });
    }

    // The greeter's session, as logind tells it: on X the display that
    // root or the greeter's user serves, on Wayland its desktop.
    handover::Greeting greeting;
    // Declared out here because the descriptor must stay open until the greeting is sent. A
    // greeting goes out even when no greeter is found, since the engine is waiting for one without
    // a limit.
    UniqueFd authority;
    std::optional<GreeterSession> wayland;
    std::optional<gid_t> waylandGid;
    if (const auto session = awaitGreeter(loginSeat)) {
        Log::info("main", "the login screen is session " + session->id + " of uid " + std::to_string(session->uid) +
                              " (" + (session->type.empty() ? std::string("no type") : session->type) + ", leader " +
                              std::to_string(session->leader) + ")");
        if (session->type == "x11") {
            const auto greeter = findGreeter(*session);
            // The colon is cut off and the number travels alone: ":1" is sent as 1, and the engine
            // puts the colon back for DISPLAY. The upper bound is checked before the value is
            // narrowed to 32 bits.
            const auto number = greeter ? common::parseDigits(greeter->display.substr(1)) : std::nullopt;
            if (greeter && number && *number <= handover::Greeting::maxDisplay) {
                greeting.desktop = handover::Desktop::x11;
                greeting.display = static_cast<std::uint32_t>(*number);
                std::string said = "no authority file";
                if (greeter->xauthority) {
                    // Root reads the file and passes its contents on as a descriptor, so the
                    // engine's account needs no right to the file itself. If that fails the
                    // display is still served, just without an authority.
                    const auto bytes = readXAuthority(*greeter->xauthority, session->uid);
                    auto sealed = bytes ? descriptors::sealedBytes("Xauthority", common::view(*bytes))
                                        : common::StatusOr<UniqueFd>(common::Status::notFound("unreadable"));
                    if (sealed.ok()) {
                        authority = std::move(*sealed);
                        greeting.authority = true;
                        said = "its authority file";
                    } else {
                        said = "its authority file unreadable";
                    }
                }
                Log::info("main", "the login screen is on X display " + greeter->display + " (server " +
                                      std::to_string(greeter->pid) + ", " + said + ")");
            } else {
                Log::warn("main", "no X server of root or uid " + std::to_string(session->uid) +
                                      " serves the login screen's display \"" + Log::clipped(session->display, 64) +
                                      "\"; not streaming it");
            }
        } else if (const auto desktop = greeterDesktop(*session, options.greeterRuntimes)) {
            greeting.desktop = handover::Desktop::wayland;
            greeting.greeterUid = static_cast<std::uint32_t>(session->uid);
            // These two are what serveEngine connects with; left empty, it refuses every request.
            wayland = session;
            waylandGid = desktop->gid;
            Log::info("main", "the login screen is a Wayland session: streaming its desktop");
        }
    } else {
        Log::warn("main", "logind names no login screen session on seat0");
    }
    const int fds[] = {authority.get()};
    if (common::Status sent = descriptors::send(link, greeting.encode(), std::span<const int>(fds, greeting.authority ? 1 : 0));
        !sent.ok())
        end(1, nullptr);
    authority.reset();
    // Someone who logged in while the login screen was looked for is handed
    // over to at once; from now on, by the seat's watch.
    bool loggedIn = false;
    {
        // Setting `serving` and reading `userActive` under one lock leaves no gap: a login
        // reported earlier is seen here, and one reported later finds `serving` true in the
        // watch's callback.
        std::lock_guard lock(presence->mutex);
        presence->serving = true;
        loggedIn = presence->userActive.value_or(false);
    }
    if (loggedIn) end(0, "the login screen is going away; handing over to the user's Korvel");
    // Starts after the greeting is sent, so the greeting is the first message on the channel and
    // this thread alone uses root's end from then on. The folder is copied because `options` is
    // just a reference.
    std::thread([link, engine, wayland, waylandGid, runtimes = options.greeterRuntimes] {
        serveEngine(link, engine, wayland, waylandGid, runtimes);
    }).detach();

    // The service lives as long as its engine.
    int status = 0;
    // Leaves the loop when the engine has been collected, or with ECHILD when end() collected it
    // first.
    while (::waitpid(engine, &status, 0) < 0 && errno == EINTR) {
    }
    // Claims the ending, so that a login or signal arriving now finds it taken and doesn't signal
    // a pid that has already been collected. If end() came first, this thread must not exit with a
    // status of its own, and waits.
    if (ending.exchange(true)) {
        // The hand-over is ending the process.
        for (;;) ::pause();
    }
    // The service exits with its engine's own status, and with 1 when a signal ended the engine.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code != 0 || !WIFEXITED(status))
        Log::warn("main", "the login screen's engine ended (" +
                              (WIFEXITED(status) ? "status " + std::to_string(code)
                                                 : "signal " + std::to_string(WTERMSIG(status))) +
                              ")");
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace tolvane
