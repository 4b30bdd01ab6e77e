#include "HostCore/Engine/LoginWindowHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HostCore/Core/Brand.h"
#include "HostCore/Engine/HostController.h"
#include "Platform/Platform.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane {

void LoginWindowHost::systemLog(const std::string& message) {
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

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
    if (::lstat(logsDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        sysLog("Korvel login screen: " + logsDirectory.string() + " is not a folder of this service's own; " +
               "not logging there");
        return std::nullopt;
    }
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

std::optional<std::string> LoginWindowHost::authArgument(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "-auth") return argv[i + 1];
    return std::nullopt;
}

std::map<std::uint64_t, std::string> LoginWindowHost::parseUnixSockets(std::string_view procNetUnix) {
    // "Num RefCount Protocol Flags Type St Inode Path": a listening socket
    // has __SO_ACCEPTCON (0x10000) among its flags.
    constexpr unsigned long kListening = 0x10000;
    std::map<std::uint64_t, std::string> sockets;
    bool header = true;
    for (const auto line : common::splitLines(procNetUnix)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> words;
        for (auto& w : common::split(line, ' ', false)) words.push_back(std::move(w));
        if (words.size() < 8) continue;
        const unsigned long flags = std::strtoul(words[3].c_str(), nullptr, 16);
        if (!(flags & kListening)) continue;
        const auto inode = common::parseDigits(words[6]);
        if (!inode) continue;
        sockets[static_cast<std::uint64_t>(*inode)] = words[7];
    }
    return sockets;
}

std::optional<std::string> LoginWindowHost::displayOfSocket(std::string_view path) {
    if (!path.empty() && path.front() == '@') path.remove_prefix(1);
    constexpr std::string_view folder = "/tmp/.X11-unix/X";
    if (!path.starts_with(folder)) return std::nullopt;
    const auto number = path.substr(folder.size());
    if (!common::parseDigits(number)) return std::nullopt;
    return ":" + std::string(number);
}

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

namespace {

// The real, effective, saved and file-system uids of /proc/<pid>/status.
std::optional<std::vector<uid_t>> processUids(const std::filesystem::path& process) {
    const auto status = common::readTextFile(process / "status", 64 * 1024);
    if (!status) return std::nullopt;
    for (const auto line : common::splitLines(*status)) {
        if (!line.starts_with("Uid:")) continue;
        std::vector<uid_t> uids;
        for (const auto& word : common::split(line.substr(4), '\t', false)) {
            const auto uid = common::parseDigits(common::trim(word));
            if (!uid || *uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
            uids.push_back(static_cast<uid_t>(*uid));
        }
        if (uids.size() != 4) return std::nullopt;
        return uids;
    }
    return std::nullopt;
}

}  // namespace

std::optional<LoginWindowHost::Greeter> LoginWindowHost::findGreeter(const GreeterSession& session,
                                                                     const std::filesystem::path& proc) {
    namespace fs = std::filesystem;
    const auto display = localDisplay(session.display);
    if (!display) return std::nullopt;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc, ec)) {
        const std::string pid = entry.path().filename().string();
        const auto number = common::parseDigits(pid);
        if (!number || *number <= 0 || *number > std::numeric_limits<pid_t>::max()) continue;
        // Root's, or the greeter's user's, through and through.
        const auto uids = processUids(entry.path());
        if (!uids ||
            !std::all_of(uids->begin(), uids->end(), [&](uid_t uid) { return uid == 0 || uid == session.uid; }))
            continue;
        // Listening on the display's socket, as the process itself sees its sockets.
        std::optional<std::map<std::uint64_t, std::string>> sockets;
        bool serves = false;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            const std::string link = fs::read_symlink(fd.path(), linkError).string();
            if (linkError || !link.starts_with("socket:[") || !link.ends_with("]")) continue;
            const auto inode = common::parseDigits(std::string_view(link).substr(8, link.size() - 9));
            if (!inode) continue;
            if (!sockets)
                sockets = parseUnixSockets(common::readTextFile(entry.path() / "net" / "unix", 16u << 20).value_or(""));
            const auto it = sockets->find(static_cast<std::uint64_t>(*inode));
            if (it != sockets->end() && displayOfSocket(it->second) == display) {
                serves = true;
                break;
            }
        }
        if (!serves) continue;
        const std::string cmdline = common::readTextFile(entry.path() / "cmdline", 1u << 20).value_or("");
        std::vector<std::string> argv = common::split(cmdline, '\0', true);
        if (!argv.empty() && argv.back().empty()) argv.pop_back();
        return Greeter{*display, authArgument(argv), static_cast<pid_t>(*number)};
    }
    return std::nullopt;
}

std::optional<std::string> LoginWindowHost::readXAuthority(const std::filesystem::path& file) {
    constexpr std::size_t kMaxBytes = 64 * 1024;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxBytes) {
        std::string out(kMaxBytes + 1, '\0');
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                out.resize(have);
                bytes = std::move(out);
                break;
            }
            if (n < 0) break;
            have += static_cast<std::size_t>(n);
            if (have > kMaxBytes) break;  // grew past the limit while read
        }
    }
    ::close(fd);
    return bytes;
}

std::optional<std::filesystem::path> LoginWindowHost::keepXAuthority(const std::filesystem::path& folder,
                                                                     std::string_view bytes) {
    auto opened = common::openPrivateFolder(folder.parent_path(), folder.filename());
    if (!opened.ok()) return std::nullopt;
    const int dir = opened.value();
    const char* name = "Xauthority";
    ::unlinkat(dir, name, 0);
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    for (std::size_t at = 0; written && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    ::close(dir);
    if (!written) return std::nullopt;
    return folder / name;
}

std::optional<platform::DesktopUser> LoginWindowHost::greeterDesktop(const GreeterSession& session,
                                                                     const std::filesystem::path& runtimeRoot) {
    if (session.type != "wayland") return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(session.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return platform::DesktopUser{session.uid, found->pw_gid, runtimeRoot / std::to_string(session.uid)};
}

LoginWindowHost::SeatWatch::SeatWatch(Seat seat, std::function<void(bool)> onChange)
    : seat_(std::move(seat)), onChange_(std::move(onChange)) {}

LoginWindowHost::SeatWatch::~SeatWatch() {
    following_.reset();
}

void LoginWindowHost::SeatWatch::start() {
    if (following_) return;
    if (seat_.follow) following_ = seat_.follow([this] { check(); });
    if (!following_) Log::warn("main", "couldn't follow logind's seat; the login screen is handed over only when stopped");
    check();
}

void LoginWindowHost::SeatWatch::check() {
    std::lock_guard lock(mutex_);
    const bool user = seat_.userSessionActive ? seat_.userSessionActive().value_or(false) : false;
    if (last_ == user) return;
    last_ = user;
    if (onChange_) onChange_(user);
}

std::filesystem::path LoginWindowHost::runtimeFolder() {
    const auto given = common::environment("RUNTIME_DIRECTORY");
    if (given && !given->empty() && given->front() == '/' && given->find(':') == std::string::npos) return *given;
    return "/run/korvel";
}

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

void LoginWindowHost::run(const MakePlatform& makePlatform, const Seat& loginSeat) {
    // Only the system starts this, as root.
    if (::getuid() != 0) {
        systemLog(notRootMessage);
        std::_Exit(1);
    }
    // The signals are taken by one waiter thread below; every thread started
    // from here on inherits the mask, so the default action never runs.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The log redirect (there is no dock icon or menu to hide here).
    if (auto file = prepareLog(Brand::logsDirectory(), systemLog)) redirectOutput(*file, systemLog);

    // Only the login screen is served: while someone is logged in, wait.
    // What the seat's watch last said, and the hand-over to run once someone
    // logs in.
    struct Presence {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> userActive;
        std::function<void()> handOver;
    };
    auto presence = std::make_shared<Presence>();
    auto* watch = new SeatWatch(loginSeat, [presence](bool userActive) {
        std::function<void()> handOver;
        {
            std::lock_guard lock(presence->mutex);
            presence->userActive = userActive;
            handOver = userActive ? presence->handOver : nullptr;
        }
        presence->changed.notify_all();
        if (handOver) handOver();
    });
    watch->start();  // lives as long as the process
    {
        std::unique_lock lock(presence->mutex);
        if (presence->userActive.value_or(false)) Log::info("main", "someone is logged in; waiting for the login screen");
        presence->changed.wait(lock, [&] { return presence->userActive.has_value() && !*presence->userActive; });
    }

    // The greeter's session, as logind tells it: on X the display that
    // root or the greeter's user serves, on Wayland its desktop.
    std::optional<platform::DesktopUser> greeterUser;
    if (const auto session = awaitGreeter(loginSeat)) {
        Log::info("main", "the login screen is session " + session->id + " of uid " + std::to_string(session->uid) +
                              " (" + (session->type.empty() ? std::string("no type") : session->type) + ", leader " +
                              std::to_string(session->leader) + ")");
        if (session->type == "x11") {
            if (const auto greeter = findGreeter(*session)) {
                ::setenv("DISPLAY", greeter->display.c_str(), 1);
                std::string authority = "no authority file";
                if (greeter->xauthority) {
                    const auto bytes = readXAuthority(*greeter->xauthority);
                    const auto kept = bytes ? keepXAuthority(runtimeFolder(), *bytes) : std::nullopt;
                    if (kept) {
                        ::setenv("XAUTHORITY", kept->c_str(), 1);
                        authority = "its authority file";
                    } else {
                        authority = "its authority file unreadable";
                    }
                }
                Log::info("main", "the login screen is on X display " + greeter->display + " (server " +
                                      std::to_string(greeter->pid) + ", " + authority + ")");
            } else {
                Log::warn("main", "no X server of root or uid " + std::to_string(session->uid) +
                                      " serves the login screen's display \"" + Log::clipped(session->display, 64) +
                                      "\"; not streaming it");
            }
        } else if ((greeterUser = greeterDesktop(*session))) {
            Log::info("main", "the login screen is a Wayland session: streaming its desktop");
        }
    } else {
        Log::warn("main", "logind names no login screen session on seat0");
    }

    // The engine, over this program's main loop and an engine context of
    // its own; both live until the process exits (this never returns).
    common::MainLoop loop;
    std::unique_ptr<EngineContext> context;
    std::shared_ptr<HostController> engine;
    const auto couldNotStart = [](const std::string& why) {
        Log::error("main", "login-screen host could not start: " + why);
        std::fflush(stdout);
        std::_Exit(1);
    };
    try {
        platform::Platform platform = makePlatform(greeterUser);
        // Only Mutter's services show a Wayland login screen.
        if (!::getenv("DISPLAY") && !platform.desktopSharing) Log::info("main", std::string(noGreeterMessage));
        context = std::make_unique<EngineContext>(loop, platform);
        engine = std::make_shared<HostController>(std::nullopt, HostController::Mode::loginWindow,
                                                  std::move(platform), *context);
        if (const common::Status started = engine->start(); !started.ok()) couldNotStart(started.text());
    } catch (const std::exception& e) {
        couldNotStart(e.what());
    }
    // Say it runs.
    Log::info("main", "login-screen host running as uid " + std::to_string(::getuid()));

    // The hand-over, outside any signal context: on a signal, or when
    // someone logs in.
    auto handOver = [engine] {
        static std::once_flag once;
        std::call_once(once, [&] {
            Log::info("main", "the login screen is going away; handing over to the user's Korvel");
            engine->shutdown(HostController::ShutdownReason::sessionChanged);
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        });
    };
    bool loggedIn = false;
    {
        std::lock_guard lock(presence->mutex);
        presence->handOver = handOver;
        loggedIn = presence->userActive.value_or(false);
    }
    if (loggedIn) handOver();
    std::thread([handOver, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        handOver();
    }).detach();

    // Run until the hand-over ends the process.
    loop.run();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace tolvane
