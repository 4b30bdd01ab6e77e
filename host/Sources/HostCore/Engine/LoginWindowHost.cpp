#include "HostCore/Engine/LoginWindowHost.h"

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

std::optional<LoginWindowHost::XServer> LoginWindowHost::parseXServerArguments(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    if (program != "Xorg" && program != "X" && program != "Xorg.bin") return std::nullopt;
    XServer server;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "-auth" && i + 1 < argv.size()) {
            server.xauthority = argv[++i];
        } else if (a.size() >= 2 && a[0] == ':' && common::parseDigits(std::string_view(a).substr(1))) {
            server.display = a;
        }
    }
    return server;
}

std::map<std::uint64_t, std::string> LoginWindowHost::parseUnixSockets(std::string_view procNetUnix) {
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

std::optional<LoginWindowHost::Greeter> LoginWindowHost::findGreeter(const std::filesystem::path& proc) {
    auto servers = findXServers(proc);
    if (servers.empty()) return std::nullopt;
    return servers.front();
}

std::vector<LoginWindowHost::Greeter> LoginWindowHost::findXServers(const std::filesystem::path& proc) {
    namespace fs = std::filesystem;
    const auto readText = [](const fs::path& file) { return common::readTextFile(file, 4u << 20).value_or(""); };
    std::optional<std::map<std::uint64_t, std::string>> sockets;
    std::vector<std::pair<long long, Greeter>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc, ec)) {
        const std::string pid = entry.path().filename().string();
        if (!common::parseDigits(pid)) continue;
        const std::string cmdline = readText(entry.path() / "cmdline");
        std::vector<std::string> argv = common::split(cmdline, '\0', true);
        if (!argv.empty() && argv.back().empty()) argv.pop_back();
        auto server = parseXServerArguments(argv);
        if (!server) continue;
        if (!server->display) {
            // Started with -displayfd: the display is the socket it listens on.
            if (!sockets) sockets = parseUnixSockets(readText(proc / "net" / "unix"));
            std::error_code fdError;
            for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
                std::error_code linkError;
                const std::string link = fs::read_symlink(fd.path(), linkError).string();
                if (linkError || !link.starts_with("socket:[")) continue;
                const auto inode = common::parseDigits(std::string_view(link).substr(8, link.size() - 9));
                if (!inode) continue;
                const auto it = sockets->find(static_cast<std::uint64_t>(*inode));
                if (it == sockets->end()) continue;
                if (auto display = displayOfSocket(it->second)) {
                    server->display = display;
                    break;
                }
            }
        }
        if (!server->display) continue;
        const long long number = *common::parseDigits(std::string_view(*server->display).substr(1));
        found.emplace_back(number, Greeter{*server->display, server->xauthority});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Greeter> out;
    for (auto& [number, greeter] : found) out.push_back(std::move(greeter));
    return out;
}

LoginWindowHost::Runner LoginWindowHost::programRunner() {
    return [](const std::vector<std::string>& argv) -> std::optional<std::string> {
        const auto program = common::findProgram(argv.front());
        if (!program) return std::nullopt;
        common::ProcessOptions options;
        options.argv = argv;
        options.argv.front() = *program;
        options.stderrMode = common::ProcessOptions::Output::null;
        const auto result = common::runProcess(options, {}, std::chrono::seconds(5));
        if (!result.succeeded()) return std::nullopt;
        return result.out;
    };
}

std::vector<std::string> LoginWindowHost::busctlValues(std::string_view output) {
    std::vector<std::string> values;
    std::size_t i = 0;
    while (i < output.size()) {
        if (output[i] == ' ' || output[i] == '\n') {
            ++i;
            continue;
        }
        std::string value;
        if (output[i] == '"') {
            for (++i; i < output.size() && output[i] != '"'; ++i) {
                if (output[i] == '\\' && i + 1 < output.size()) ++i;
                value += output[i];
            }
            ++i;
        } else {
            while (i < output.size() && output[i] != ' ' && output[i] != '\n') value += output[i++];
        }
        values.push_back(std::move(value));
    }
    // The first word is the type.
    if (!values.empty()) values.erase(values.begin());
    return values;
}

std::optional<LoginWindowHost::GreeterSession> LoginWindowHost::greeterSession(const Runner& run) {
    // busctl asks logind itself (loginctl also wants systemd to be the init system).
    auto property = [&](const std::string& path, const char* interface,
                        const char* name) -> std::optional<std::vector<std::string>> {
        const auto out = run({"busctl", "--system", "get-property", "org.freedesktop.login1", path, interface, name});
        if (!out) return std::nullopt;
        return busctlValues(*out);
    };
    const auto active = property("/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", "ActiveSession");
    if (!active || active->size() != 2 || active->at(0).empty()) return std::nullopt;
    const std::string& id = active->at(0);
    const std::string& path = active->at(1);
    const char* session = "org.freedesktop.login1.Session";
    const auto kind = property(path, session, "Class");
    if (!kind || *kind != std::vector<std::string>{"greeter"}) return std::nullopt;
    const auto user = property(path, session, "User");
    const auto uid = user && !user->empty() ? common::parseDigits(user->front()) : std::nullopt;
    if (!uid || *uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
    const auto type = property(path, session, "Type");
    return GreeterSession{id, static_cast<uid_t>(*uid), type && type->size() == 1 ? type->front() : ""};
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

    // The greeter's X display, or its Wayland session, for the picture and
    // input of the login screen.
    std::optional<platform::DesktopUser> greeterUser;
    if (const auto greeter = findGreeter()) {
        ::setenv("DISPLAY", greeter->display.c_str(), 1);
        if (greeter->xauthority) ::setenv("XAUTHORITY", greeter->xauthority->c_str(), 1);
        Log::info("main", "the login screen is on X display " + greeter->display);
    } else if (const auto session = greeterSession(programRunner()); session && (greeterUser = greeterDesktop(*session))) {
        Log::info("main", "the login screen is the Wayland session " + session->id + " of uid " +
                              std::to_string(session->uid) + ": streaming its desktop");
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
