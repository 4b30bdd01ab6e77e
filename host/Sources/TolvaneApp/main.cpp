// The host program's entry point. With a desktop (a display, and the front
// end built in) it runs the application: tray icon, panel and windows over
// the app model. Otherwise, or with "--headless", it runs the engine
// headless: the user's host, or with "--login-window" anywhere among the
// arguments the login-window host. "--x-display NAME" streams that X display
// instead of DISPLAY's, "--wayland-display NAME" that Wayland display. Headless, the remote-access sign-in comes from flags
// (see signInFlags below). With TOLVANE_SNAPSHOT_DIR set it draws the
// app's sample snapshots into that folder and ends. The main loop serves the PIN dialogs;
// SIGINT and SIGTERM shut the engine down and end the process with status 0.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HostCore/Engine/HostController.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Engine/LoginWindowHost.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/System/SessionAlerts.h"
#include "Platform/Platform.h"
#include "common/Allocator.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/Files.h"

#ifdef TOLVANE_HAVE_DESKTOP
#include "TolvaneAppUI/DesktopApp.h"
#endif

namespace {

// The headless host's remote-access flags:
//   --account-credential FILE  signs in with the credential in FILE, which
//                              only its owner may read (chmod 600); "-" reads
//                              it from standard input. Never on the command line.
//   --account-service URL      the account service's address for that sign-in
//                              (default: the built-in one)
//   --account-sign-out         removes the stored credential
//   --remote-access on|off     switches remote access on or off
struct SignInFlags {
    std::optional<std::string> credentialSource;
    std::string service;
    bool signOut = false;
    std::optional<bool> remoteAccess;
    std::optional<std::string> problem;
    bool any() const { return credentialSource || !service.empty() || signOut || remoteAccess; }
};

SignInFlags signInFlags(int argc, char** argv) {
    SignInFlags f;
    auto value = [&](int& i, const char* name) -> std::optional<std::string> {
        const std::size_t n = std::strlen(name);
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::string(argv[i] + n + 1);
        if (std::strcmp(argv[i], name) == 0) {
            if (i + 1 < argc) return std::string(argv[++i]);
            f.problem = std::string(name) + " needs a value";
        }
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        if (auto v = value(i, "--account-credential")) f.credentialSource = *v;
        else if (auto v = value(i, "--account-service")) f.service = *v;
        else if (auto v = value(i, "--remote-access")) {
            if (*v == "on") f.remoteAccess = true;
            else if (*v == "off") f.remoteAccess = false;
            else f.problem = "--remote-access takes on or off";
        } else if (std::strcmp(argv[i], "--account-sign-out") == 0) f.signOut = true;
    }
    if (f.signOut && f.credentialSource) f.problem = "--account-sign-out and --account-credential exclude each other";
    if (!f.service.empty() && !f.credentialSource) f.problem = "--account-service needs --account-credential";
    return f;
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

// Names the display to stream and which kind it is (TOLVANE_DESKTOP; see
// Platform/linux/WaylandDesktop.h).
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

    bool loginWindow = false;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--login-window") == 0) loginWindow = true;
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
        // The X display to stream, for a host started outside the desktop
        // session; it stands for DISPLAY in every X11 backend and makes the
        // host stream X even on a Wayland session (TOLVANE_DESKTOP=x11).
        if (std::strcmp(argv[i], "--x-display") == 0 && i + 1 < argc) useDisplay("DISPLAY", "x11", argv[++i]);
        if (std::strncmp(argv[i], "--x-display=", 12) == 0) useDisplay("DISPLAY", "x11", argv[i] + 12);
        // The Wayland display to stream ("wayland-0" in XDG_RUNTIME_DIR, or
        // a socket's path): WAYLAND_DISPLAY, and Wayland even where the
        // session says X11 (TOLVANE_DESKTOP=wayland).
        if (std::strcmp(argv[i], "--wayland-display") == 0 && i + 1 < argc)
            useDisplay("WAYLAND_DISPLAY", "wayland", argv[++i]);
        if (std::strncmp(argv[i], "--wayland-display=", 18) == 0) useDisplay("WAYLAND_DISPLAY", "wayland", argv[i] + 18);
    }
    const SignInFlags signIn = signInFlags(argc, argv);
    if (signIn.problem) {
        std::fprintf(stderr, "Tolvane: %s\n", signIn.problem->c_str());
        return 2;
    }
    // The login-window host never returns.
    if (loginWindow) tolvane::LoginWindowHost::run(tolvane::platform::makeLinuxPlatform);
#ifdef TOLVANE_HAVE_DESKTOP
    const bool display = common::environment("DISPLAY") || common::environment("WAYLAND_DISPLAY");
    // Snapshot mode draws offscreen, so it needs no display.
    const bool snapshots = common::environment("TOLVANE_SNAPSHOT_DIR").has_value();
    if (snapshots || (!headless && display && !signIn.any())) {
        const int status = tolvane::runDesktopApp(argc, argv, tolvane::platform::makeLinuxPlatform());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
#endif
    const char* category = loginWindow ? "loginwindow" : "main";

    // The program's main loop and the engine's context: built once here and
    // handed to the engine, which they outlive (the process ends below).
    common::MainLoop loop;
    std::unique_ptr<tolvane::EngineContext> context;
    std::unique_ptr<HostController> engine;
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
        }
        if (signIn.any() && !loginWindow) {
            if (auto failed = applySignInFlags(signIn, *engine)) {
                std::fprintf(stderr, "Tolvane: %s\n", failed->c_str());
                std::fflush(stdout);
                std::_Exit(2);
            }
        }
        engine->start();
    } catch (const std::exception& e) {
        Log::error(category,
                   std::string(loginWindow ? "login window host could not start: " : "startup failed: ") + e.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
    if (loginWindow) Log::info(category, "login window host running as uid " + std::to_string(::getuid()));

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
    engine->shutdown(loginWindow ? HostController::ShutdownReason::sessionChanged
                                 : HostController::ShutdownReason::quitting);
    // The listeners are not closed one by one: the process ends here.
    std::fflush(stdout);
    std::fflush(stderr);
    common::checkForLeaks();
    std::_Exit(0);
}
