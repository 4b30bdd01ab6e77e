/*
 * Starts a headless sway on a config and runtime folder made for it, and finds its sockets by
 * watching that folder. start() writes the config, spawns sway and returns the object only once
 * both socket paths are known, so callers never see them empty. A failure on the way returns null,
 * and the destructor ends whatever was already running.
 */
#include "common/testing/SwayCompositor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kSwayStartLimit = std::chrono::seconds(15);

}  // namespace

bool SwayCompositor::available() {
    // unshare matters only to root, so other users need sway alone.
    return findProgram("sway").has_value() && (::geteuid() != 0 || findProgram("unshare").has_value());
}

std::unique_ptr<SwayCompositor> SwayCompositor::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<SwayCompositor> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!findProgram("sway")) return fail("sway is not installed");
    if (::geteuid() == 0 && !findProgram("unshare")) return fail("unshare is not installed (sway refuses root)");
    std::unique_ptr<SwayCompositor> sway(new SwayCompositor());
    const auto runtime = sway->dir_ / "runtime";
    const auto config = sway->dir_ / "config";
    ::mkdir(runtime.c_str(), 0700);
    {
        // The block closes the file, so the whole config is on disk before sway reads it.
        std::ofstream out(config);
        out << "xwayland disable\n"
            << "output HEADLESS-1 mode " << options.width << "x" << options.height << " position 0 0\n"
            << "default_border none\n"
            << "default_floating_border none\n"
            << "focus_follows_mouse no\n";
        if (!options.keyboardLayout.empty()) out << "input type:keyboard xkb_layout " << options.keyboardLayout << "\n";
    }
    ProcessOptions po;
    // unshare replaces itself with sway when it does not fork, so process_ is sway itself and
    // signals reach it directly.
    if (::geteuid() == 0) po.argv = {"unshare", "--user", "--map-user=1000", "--map-group=1000"};
    for (const char* arg : {"sway", "-c"}) po.argv.emplace_back(arg);
    po.argv.push_back(config.string());
    po.environment = std::vector<std::string>{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + sway->dir_.path().string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "WLR_BACKENDS=headless",
        "WLR_RENDERER=pixman",
        "WLR_LIBINPUT_NO_DEVICES=1",
        "WLR_HEADLESS_OUTPUTS=1",
    };
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    sway->process_ = Subprocess::spawn(po, &launchError);
    if (!sway->process_) return fail("could not start sway: " + std::string(std::strerror(launchError)));

    // sway is ready once both of its sockets are there.
    const auto end = std::chrono::steady_clock::now() + kSwayStartLimit;
    while (sway->wayland_.empty() || sway->ipc_.empty()) {
        ProcessResult result;
        // An early end, such as a refused namespace, is reported with its status instead of
        // waiting out the limit.
        if (sway->process_->poll(result)) return fail("sway ended at start (status " + std::to_string(result.exitStatus) + ")");
        if (std::chrono::steady_clock::now() > end) return fail("sway did not open its sockets");
        std::error_code ec;
        // With ec a folder that can't be read gives an empty loop, and the next round tries again.
        for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
            const auto name = entry.path().filename().string();
            // Wayland puts a lock file such as wayland-1.lock beside its socket. It has the same
            // prefix but is a regular file, so it is passed over here.
            if (!entry.is_socket()) continue;
            if (name.rfind("wayland-", 0) == 0) sway->wayland_ = entry.path().string();
            if (name.rfind("sway-ipc.", 0) == 0) sway->ipc_ = entry.path().string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return sway;
}

// Keeps the paths, so a test can still try the dead sockets. The destructor later finds the
// process ended and does nothing.
void SwayCompositor::kill() {
    if (!process_ || process_->exited()) return;
    process_->kill(SIGKILL);
    process_->wait();
}

SwayCompositor::~SwayCompositor() {
    if (process_) stopProcess(*process_);
}

}  // namespace common::testing
