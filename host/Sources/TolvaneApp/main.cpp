// The host program's entry point. With a desktop (a display, and the front
// end built in) it runs the application: tray icon, panel and windows over
// the app model. Otherwise, or with "--headless", it runs the engine
// headless: the user's host, or with "--login-window" the login-window host.
// "--x-display NAME" streams that X display instead of DISPLAY's,
// "--wayland-display NAME" that Wayland display. Headless, the remote-access
// sign-in comes from options (kOptions below). "--help" and "--version"
// answer and end; a command line it can't read ends it with status 2 before
// anything starts. The headless host takes the app's one-copy lock first: a
// start while another copy runs says so and ends with status 1. With TOLVANE_SNAPSHOT_DIR set it draws the
// app's sample snapshots into that folder and ends. The main loop serves the PIN dialogs;
// SIGINT and SIGTERM shut the engine down and end the process with status 0.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HostCore/Core/Brand.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Engine/LoginWindowHost.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/System/SessionAlerts.h"
#include "Platform/Platform.h"
#include "Platform/linux/LinuxSeat.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/KeepRunning.h"
#include "TolvaneAppCore/SingleInstance.h"
#include "TolvaneAppCore/ThisComputer.h"
#include "common/Allocator.h"
#include "common/CommandLine.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/Files.h"

#ifdef TOLVANE_HAVE_DESKTOP
#include "TolvaneAppUI/DesktopApp.h"
#endif

namespace {

// The program's command line (see kOptions). Refused before anything starts.
const std::vector<common::CommandLineOption> kOptions = {
    {"headless", "", "run the host without its tray icon and windows, also where a desktop is present"},
    {"x-display", "NAME",
     "stream the X display NAME (\":0\") instead of DISPLAY's, also on a Wayland session;\n"
     "for a host started outside the desktop session (set XAUTHORITY where the display asks for a cookie)"},
    {"wayland-display", "NAME", "stream the Wayland display NAME (\"wayland-0\", or a socket's path)"},
    {"login-window", "", "run as the login screen's host (its system service starts it so, as root)"},
    {"account-credential", "FILE",
     "sign remote access in with the credential in FILE, which only its owner may read;\n"
     "\"-\" reads it from standard input (runs the host headless)"},
    {"account-service", "URL", "the account service for that sign-in (https; http to this computer only)"},
    {"account-sign-out", "", "remove the stored remote-access credential (runs the host headless)"},
    {"remote-access", "on|off", "switch remote access on or off (runs the host headless)"},
};

common::CommandLineSyntax commandLineSpec(const char* argv0) {
    common::CommandLineSyntax syntax;
    const std::string name = argv0 && *argv0 ? std::filesystem::path(argv0).filename().string() : "";
    syntax.program = name.empty() ? "Tolvane" : name;
    syntax.summary =
        "Korvel: streams this computer's desktop and sound to GameStream-compatible clients, and takes their\n"
        "keyboard, mouse, clipboard, files and microphone. With a desktop it runs as the tray app; without one,\n"
        "or with --headless, it runs in the terminal and asks there for the PIN of a pairing laptop.\n"
        "SIGINT and SIGTERM stop it.";
    syntax.options = kOptions;
    syntax.version = TOLVANE_VERSION;
    return syntax;
}

// The headless host's remote-access options (see kOptions).
struct SignInFlags {
    std::optional<std::string> credentialSource;
    std::string service;
    bool signOut = false;
    std::optional<bool> remoteAccess;
    bool any() const { return credentialSource || !service.empty() || signOut || remoteAccess; }
};

// The sign-in options; refuses the command line when they don't go together.
SignInFlags signInFlags(common::CommandLine& line) {
    SignInFlags f;
    f.credentialSource = line.value("account-credential");
    f.service = line.value("account-service").value_or("");
    f.signOut = line.has("account-sign-out");
    if (const auto v = line.value("remote-access")) {
        if (*v == "on") f.remoteAccess = true;
        else if (*v == "off") f.remoteAccess = false;
        else line.refuse("--remote-access takes on or off");
    }
    if (f.signOut && f.credentialSource) line.refuse("--account-sign-out and --account-credential exclude each other");
    if (!f.service.empty() && !f.credentialSource) line.refuse("--account-service needs --account-credential");
    return f;
}

// Refuses a display option given an empty name ("--x-display="), which
// would name no display at all.
void displayFlags(common::CommandLine& line) {
    for (const char* option : {"x-display", "wayland-display"})
        if (line.value(option) == "") line.refuse(std::string("--") + option + " needs a display's name, not an empty one");
}

// One host per user: the headless host takes the lock the desktop app takes
// before anything starts, and answers a later start that it runs headless.
// A start that finds another copy running says which (and, when it came with
// sign-in options, where they can be given instead) and ends with status 1.
void claimTheOneCopy(bool signingIn) {
    using tolvane::SingleInstance;
    const auto folder = SingleInstance::userFolder();
    if (!folder) {
        tolvane::Log::warn("main", "no private runtime folder: a second start of the host isn't stopped");
        return;
    }
    SingleInstance::Options options;
    options.folder = *folder;
    // The desktop app's name for it: the program folder's identifier, this one.
    options.name = tolvane::KeepRunning::fallbackIdentifier;
    SingleInstance::Claim claim = SingleInstance::claim(options);
    const std::string name(tolvane::Brand::name);
    const std::string process = std::to_string(claim.runningProcess);
    switch (claim.outcome) {
        case SingleInstance::Outcome::first: {
            // Held until the process ends (and, for the leak checker, by a
            // global); it serves on a thread of its own.
            static SingleInstance* const instance = claim.instance.release();
            instance->serve(
                [](const std::string& request) {
                    tolvane::Log::info("main", "another start found this host running (" + request + ")");
                },
                SingleInstance::headlessAnswer);
            return;
        }
        case SingleInstance::Outcome::handedOver:
            std::cerr << name << " is already running as the app (process " << process
                      << "; its window comes forward); quit it to run the headless host"
                      << (signingIn ? ", or sign in and switch remote access from the app's panel" : "") << "."
                      << std::endl;
            break;
        case SingleInstance::Outcome::runningHeadless:
            std::cerr << name << " is already running (the headless host, process " << process
                      << "); stop it (Ctrl-C in its terminal) before starting another." << std::endl;
            break;
        case SingleInstance::Outcome::failed:
            std::cerr << name << ": " << claim.problem << std::endl;
            break;
    }
    std::fflush(stdout);
    std::_Exit(1);
}

// Applies the flags to the engine before it starts; the text of what is wrong otherwise.
std::optional<std::string> applySignInFlags(const SignInFlags& f, tolvane::HostController& engine) {
    tolvane::RoamwiseController* roamwise = engine.roamwise();
    if (!roamwise || !roamwise->account()) return std::string("this host has no remote access");
    if (f.credentialSource) {
        const auto read = tolvane::RoamwiseAccount::readCredential(*f.credentialSource);
        if (read.index() == 1) return std::get<1>(read);
        if (auto failed = roamwise->account()->signIn(f.service, std::get<0>(read))) return failed;
    }
    if (f.signOut)
        if (auto failed = roamwise->account()->signOut()) return failed;
    if (f.remoteAccess && engine.platform().userDefaults)
        engine.platform().userDefaults->set(tolvane::RoamwiseController::enabledKey, *f.remoteAccess);
    return std::nullopt;
}

// The terminal the headless host was started on: it shows the person's
// lines (the version, where a laptop finds this computer, how it pairs, why
// it stopped) while the log goes to host.log, as the app's does. Standard
// output that is no terminal (a pipe, a file, the journal) keeps the log.
class Terminal {
public:
    static Terminal take(bool loginWindow) {
        Terminal t;
        if (loginWindow || !::isatty(STDOUT_FILENO)) return t;
        const std::filesystem::path logFile = tolvane::Brand::logsDirectory() / "host.log";
        std::error_code ec;
        std::filesystem::create_directories(logFile.parent_path(), ec);
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return t;
        std::fflush(stdout);
        if (const auto failure = tolvane::Log::sendOutputTo(
                {logFile, tolvane::HostModel::logRotateBytes, tolvane::HostModel::logCopiesKept, 0600})) {
            ::close(fd);
            tolvane::Log::warn("main", "couldn't write the log to " + logFile.string() + ": " + *failure);
            return t;
        }
        t.fd_ = fd;
        t.say(std::string(tolvane::Brand::name) + "'s log: " + logFile.string());
        return t;
    }
    bool shown() const { return fd_ >= 0; }
    void say(const std::string& line) const {
        if (fd_ < 0) return;
        const std::string text = line + "\n";
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// Names the display to stream and which kind it is (TOLVANE_DESKTOP; see
// Platform/linux/compose/WaylandDesktop.h).
void useDisplay(const char* variable, const char* desktop, const char* name) {
    ::setenv(variable, name, 1);
    ::setenv("TOLVANE_DESKTOP", desktop, 1);
}

}  // namespace

int main(int argc, char** argv) {
    using tolvane::HostController;
    using tolvane::Log;

    // Before any thread starts: keeps memory from piling up session after session.
    common::configureAllocator();
    common::ignoreSigpipe();
    // Only the waiter below takes SIGINT and SIGTERM; every thread started
    // from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    common::CommandLine line = common::CommandLine::parse(commandLineSpec(argc > 0 ? argv[0] : nullptr), argc, argv);
    const SignInFlags signIn = signInFlags(line);
    displayFlags(line);
    if (const auto status = line.finish(std::cout, std::cerr)) return *status;
    const bool loginWindow = line.has("login-window");
    const bool headless = line.has("headless");
    // The X display to stream, for a host started outside the desktop
    // session; it stands for DISPLAY in every X11 backend and makes the host
    // stream X even on a Wayland session (TOLVANE_DESKTOP=x11).
    if (const auto name = line.value("x-display")) useDisplay("DISPLAY", "x11", name->c_str());
    // The Wayland display to stream ("wayland-0" in XDG_RUNTIME_DIR, or a
    // socket's path): WAYLAND_DISPLAY, and Wayland even where the session
    // says X11 (TOLVANE_DESKTOP=wayland).
    if (const auto name = line.value("wayland-display")) useDisplay("WAYLAND_DISPLAY", "wayland", name->c_str());
    // The login-window host never returns.
    if (loginWindow) {
        using tolvane::platform::LinuxSeat;
        tolvane::LoginWindowHost::run(
            tolvane::platform::makeLinuxPlatform,
            {.userSessionActive = [] { return LinuxSeat::userSessionActive(); },
             .follow = [](std::function<void()> changed) -> std::shared_ptr<void> {
                 return LinuxSeat::follow(std::move(changed));
             },
             .greeter = []() -> std::optional<tolvane::LoginWindowHost::GreeterSession> {
                 const auto session = LinuxSeat::activeSession();
                 if (!session || session->sessionClass != "greeter") return std::nullopt;
                 return tolvane::LoginWindowHost::GreeterSession{session->id, session->uid, session->type,
                                                                 session->display, session->leader};
             }});
    }
#ifdef TOLVANE_HAVE_DESKTOP
    const auto named = [](const char* variable) { return !common::environment(variable).value_or("").empty(); };
    const bool display = named("DISPLAY") || named("WAYLAND_DISPLAY");
    // Snapshot mode draws offscreen, so it needs no display.
    const bool snapshots = common::environment("TOLVANE_SNAPSHOT_DIR").has_value();
    if (snapshots || (!headless && display && !signIn.any())) {
        // The toolkit sees only the program's name: every option was this program's.
        char fallbackName[] = "Tolvane";
        char* programOnly[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
        const int status = tolvane::runDesktopApp(
            1, programOnly, [] { return tolvane::platform::makeLinuxPlatform(); }, TOLVANE_VERSION);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
#endif
    const char* category = loginWindow ? "loginscreen" : "main";
    claimTheOneCopy(signIn.any());
    const Terminal terminal = Terminal::take(loginWindow);

    // The program's main loop and the engine's context: built once here and
    // handed to the engine, which they outlive (the process ends below).
    common::MainLoop loop;
    std::unique_ptr<tolvane::EngineContext> context;
    std::unique_ptr<HostController> engine;
    const auto couldNotStart = [&](const std::string& why) {
        Log::error(category,
                   std::string(loginWindow ? "login-screen host could not start: " : "startup failed: ") + why);
        terminal.say(std::string(tolvane::Brand::name) + " couldn't start: " + why);
        std::fflush(stdout);
        std::_Exit(1);
    };
    try {
        tolvane::platform::Platform platform = tolvane::platform::makeLinuxPlatform();
        context = std::make_unique<tolvane::EngineContext>(loop, platform);
        // The account service is reached over HTTPS, paced by the engine's
        // one retry-after gate (20 s without progress gives up).
        HostController::Options options;
        options.webTransport = std::make_shared<tolvane::PacedTransport>(
            std::make_shared<tolvane::CurlJSONPostTransport>(20), context->retryAfter);
        engine = std::make_unique<HostController>(
            std::nullopt, loginWindow ? HostController::Mode::loginWindow : HostController::Mode::user,
            std::move(platform), *context, std::move(options));
        // As the app does: the saved alert settings and the notice poster.
        if (const auto& alerts = engine->sessionAlerts()) {
            const auto& platform = engine->platform();
            if (platform.userDefaults) {
                const tolvane::SessionAlertSettings settings(*platform.userDefaults);
                alerts->setLockWhenSessionEnds(settings.lockWhenSessionEnds);
                alerts->setNotifyOnConnect(settings.notifyOnConnect);
            }
            alerts->setNotices(std::make_shared<tolvane::PlatformNoticePoster>(platform.notifications));
            // No panel here to disconnect from.
            alerts->setEndHint("To end the session, leave the stream on the laptop or stop Korvel's host.");
        }
        if (signIn.any() && !loginWindow) {
            if (auto failed = applySignInFlags(signIn, *engine)) {
                std::fprintf(stderr, "Tolvane: %s\n", failed->c_str());
                // Standard error may be the log by now: the terminal hears it too.
                terminal.say("Tolvane: " + *failed);
                std::fflush(stdout);
                std::_Exit(2);
            }
        }
        if (const common::Status started = engine->start(); !started.ok()) couldNotStart(started.text());
    } catch (const std::exception& e) {
        couldNotStart(e.what());
    }
    if (loginWindow) Log::info(category, "login-screen host running as uid " + std::to_string(::getuid()));
    const auto facts = tolvane::thiscomputer::facts(*engine);
    tolvane::thiscomputer::logStartLines(facts, false);
    for (const std::string& line : tolvane::thiscomputer::terminalLines(facts, false, std::string(TOLVANE_VERSION)))
        terminal.say(line);

    int received = 0;
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        loop.post([&, signal] {
            received = signal;
            loop.stop();
        });
    });
    loop.run();
    waiter.join();

    Log::info(category, std::string("shutting down on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    terminal.say(std::string(tolvane::Brand::name) + " stopped.");
    engine->shutdown(loginWindow ? HostController::ShutdownReason::sessionChanged
                                 : HostController::ShutdownReason::quitting);
    // The listeners are not closed one by one: the process ends here.
    std::fflush(stdout);
    std::fflush(stderr);
    common::checkForLeaks();
    std::_Exit(0);
}
