#include "common/testing/MutterSession.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/testing/StopProcess.h"

namespace common::testing {

namespace {

constexpr auto kMutterStartLimit = std::chrono::seconds(20);

// Waits for a socket at `path`; false when `process` ends first or time runs out.
bool waitForSocket(const std::filesystem::path& path, Subprocess& process) {
    const auto end = std::chrono::steady_clock::now() + kMutterStartLimit;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        ProcessResult result;
        if (process.poll(result) || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool MutterSession::available() {
    return findProgram("mutter") && findProgram("pipewire") && findProgram("wireplumber") && DBusDaemon::available();
}

std::unique_ptr<Subprocess> MutterSession::spawn(std::vector<std::string> argv, std::string* error) {
    ProcessOptions po;
    po.argv = std::move(argv);
    po.environment = std::vector<std::string>{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "XDG_SESSION_TYPE=wayland",
        "GSETTINGS_BACKEND=memory",
    };
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    auto process = Subprocess::spawn(po, &launchError);
    if (!process && error) *error = "could not start " + po.argv[0] + ": " + std::strerror(launchError);
    return process;
}

std::unique_ptr<MutterSession> MutterSession::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<MutterSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    for (const char* program : {"mutter", "pipewire", "wireplumber"}) {
        if (!findProgram(program)) return fail(std::string(program) + " is not installed");
    }
    std::unique_ptr<MutterSession> session(new MutterSession());
    std::string why;
    session->bus_ = DBusDaemon::start(&why);
    if (!session->bus_) return fail(why);
    const auto runtime = session->dir_ / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    session->pipewireProcess_ = session->spawn({"pipewire"}, &why);
    if (!session->pipewireProcess_) return fail(why);
    session->pipewire_ = (runtime / "pipewire-0").string();
    if (!waitForSocket(session->pipewire_, *session->pipewireProcess_)) return fail("pipewire did not open its socket");
    session->wireplumber_ = session->spawn({"wireplumber"}, &why);
    if (!session->wireplumber_) return fail(why);
    session->mutter_ = session->spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                       std::to_string(options.width) + "x" + std::to_string(options.height)},
                                      &why);
    if (!session->mutter_) return fail(why);
    session->wayland_ = (runtime / "wayland-0").string();
    if (!waitForSocket(session->wayland_, *session->mutter_)) return fail("mutter did not open its Wayland socket");
    return session;
}

void MutterSession::killMutter() {
    if (!mutter_ || mutter_->exited()) return;
    mutter_->kill(SIGKILL);
    mutter_->wait();
}

void MutterSession::killPipeWire() {
    if (!pipewireProcess_ || pipewireProcess_->exited()) return;
    pipewireProcess_->kill(SIGKILL);
    pipewireProcess_->wait();
}

MutterSession::~MutterSession() {
    for (auto* process : {&mutter_, &wireplumber_, &pipewireProcess_}) {
        if (*process) stopProcess(**process);
    }
}

}  // namespace common::testing
