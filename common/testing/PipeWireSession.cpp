/*
 * Builds the session in order of dependence: the bus, then pipewire, then wireplumber, which needs
 * both. Each program goes through spawn(), which puts the session's folders and bus address into
 * its environment. waitForSocket() holds the next step back until a server's socket is there, and
 * also serves other launchers. Teardown runs the other way round.
 */
#include "common/testing/PipeWireSession.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/testing/StopProcess.h"

namespace common::testing {

// Tries every 20 ms, looking at the socket before the process. The clock is read only between
// tries, so a `ready` that begins at 19 s and takes 5 s ends the wait near 24 s, and still counts
// if it holds.
bool waitForSocket(const std::filesystem::path& path, Subprocess& process, const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // The error code keeps is_socket from throwing; a path that does not exist yet just counts
        // as not ready.
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec) && (!ready || ready())) return true;
        ProcessResult result;
        if (process.poll(result) || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PipeWireSession::available() {
    return findProgram("pipewire") && findProgram("wireplumber") && DBusDaemon::available();
}

// Needs `bus_` to be set, as its address goes into the environment; start() therefore makes the
// bus before it spawns anything.
std::unique_ptr<Subprocess> PipeWireSession::spawn(std::vector<std::string> argv, std::string* error,
                                                   const std::vector<std::string>& extra) {
    ProcessOptions po;
    po.argv = std::move(argv);
    std::vector<std::string> environment{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    po.environment = std::move(environment);
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    auto process = Subprocess::spawn(po, &launchError);
    if (!process && error) *error = "could not start " + po.argv[0] + ": " + std::strerror(launchError);
    return process;
}

std::unique_ptr<PipeWireSession> PipeWireSession::start(std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<PipeWireSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    for (const char* program : {"pipewire", "wireplumber"}) {
        if (!findProgram(program)) return fail(std::string(program) + " is not installed");
    }
    std::unique_ptr<PipeWireSession> session(new PipeWireSession());
    std::string why;
    session->bus_ = DBusDaemon::start(&why);
    if (!session->bus_) return fail(why);
    ::mkdir(session->runtime().c_str(), 0700);
    session->pipewireProcess_ = session->spawn({"pipewire"}, &why);
    if (!session->pipewireProcess_) return fail(why);
    session->pipewire_ = (session->runtime() / "pipewire-0").string();
    if (!waitForSocket(session->pipewire_, *session->pipewireProcess_)) return fail("pipewire did not open its socket");
    // Nothing waits for wireplumber to be ready: success here means only that it was launched.
    session->wireplumber_ = session->spawn({"wireplumber"}, &why);
    if (!session->wireplumber_) return fail(why);
    return session;
}

void PipeWireSession::killPipeWire() {
    // Does nothing for a daemon that has already ended, so a second call is harmless.
    if (!pipewireProcess_ || pipewireProcess_->exited()) return;
    pipewireProcess_->kill(SIGKILL);
    // Waiting means the daemon is gone when this returns, so a test can look at the effects at
    // once.
    pipewireProcess_->wait();
}

// wireplumber goes first, as a client of pipewire. The bus and the folder are members, destroyed
// after this body, so both outlive the two processes.
PipeWireSession::~PipeWireSession() {
    for (auto* process : {&wireplumber_, &pipewireProcess_}) {
        if (*process) stopProcess(**process);
    }
}

}  // namespace common::testing
