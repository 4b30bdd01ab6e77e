/*
 * Runs the engine as root at the login window until a signal ends it. run refuses any other user,
 * blocks the stop signals, points standard output and error at the log, starts the HostController,
 * then sits in the main loop while a detached thread waits for the signal. Blocking has to come
 * before the first thread is started, and preparing the log before it is opened. The exits go
 * through _Exit, which flushes no streams, so buffered log text is flushed by hand first.
 */
#include "HostCore/System/LoginWindowHost.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostController.h"
#include "HostCore/Core/Log.h"
#include "Platform/Platform.h"
#include "common/MainLoop.h"

namespace tolvane {

// The constant "%s" format keeps a percent sign in the message from being read as a conversion.
void LoginWindowHost::systemLog(const std::string& message) {
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

std::optional<std::filesystem::path> LoginWindowHost::prepareLog(
    const std::filesystem::path& logsDirectory, const std::function<void(const std::string&)>& sysLog) {
    const auto file = logsDirectory / "host.log";
    std::error_code ec;
    std::filesystem::create_directories(logsDirectory, ec);
    if (ec) {
        sysLog("Korvel login window: couldn't make " + logsDirectory.string() + ": " + ec.message());
        return std::nullopt;
    }
    // Rotate before redirectOutput opens the file: streams that are already open would follow the
    // renamed file instead of the new one.
    Log::rotate(file, maxLogBytes);
    return file;
}

bool LoginWindowHost::redirectOutput(const std::filesystem::path& file,
                                     const std::function<void(const std::string&)>& sysLog) {
    bool ok = std::freopen(file.c_str(), "a", stdout) != nullptr;
    if (ok) ok = std::freopen(file.c_str(), "a", stderr) != nullptr;
    if (ok) {
        // A regular file is fully buffered by default; line buffering lets each finished line
        // reach the log while the process still runs.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return true;
    }
    sysLog("Korvel login window: couldn't open " + file.string() + ": " + std::strerror(errno));
    return false;
}

void LoginWindowHost::run() {
    // 1. Only the system starts this, as root.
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

    // 2. The log redirect. (3: there is no dock icon or menu to hide here.)
    if (auto file = prepareLog(Brand::logsDirectory(), systemLog)) redirectOutput(*file, systemLog);

    // 4-6. The engine.
    std::shared_ptr<HostController> engine;
    try {
        engine = std::make_shared<HostController>(std::nullopt, HostController::Mode::loginWindow,
                                                  platform::makeLinuxPlatform());
        // A stop signal that arrives during this call stays pending, because it is blocked, and is
        // picked up by the sigwait below.
        engine->start();
    } catch (const std::exception& e) {
        Log::error("main", std::string("login window host could not start: ") + e.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
    // 7.
    Log::info("main", "login window host running as uid " + std::to_string(::getuid()));

    // 8. The hand-over, outside any signal context.
    std::thread([engine, stopSignals] {
        // The lambda's own copy of the shared pointer keeps the engine alive for this detached
        // thread.
        int signal = 0;
        sigwait(&stopSignals, &signal);
        Log::info("main", "the login window is going away; handing over to the user's Korvel");
        engine->shutdown(HostController::ShutdownReason::sessionChanged);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }).detach();

    // 9.
    common::MainLoop::shared().run();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace tolvane
