/*
 * Runs a PulseAudio service on a private PipeWire and points this process at it. start() launches
 * pipewire, waits for its socket, launches pipewire-pulse as its client, and sets PULSE_SERVER
 * only once the service answers pactl. startPulse() serves both the first start and
 * restartPulse(), so the socket path and server string are fixed before it is first called. The
 * destructor undoes this in reverse.
 */
#include "common/testing/PipeWirePulse.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "common/Files.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/StopProcess.h"

namespace common::testing {

bool PipeWirePulse::available() {
    return findProgram("pipewire") && findProgram("pipewire-pulse") && findProgram("pactl");
}

// Gives the child this list as its environment, so settings of the test's own process,
// PULSE_SERVER among them, do not leak into the servers. Their output is discarded; a failed
// launch is told by its errno text.
std::unique_ptr<Subprocess> PipeWirePulse::spawn(const std::string& program, std::string* error) {
    ProcessOptions po;
    po.argv = {program};
    po.environment = std::vector<std::string>{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        // No bus: nothing of the machine's session is reached.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
    };
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    int launchError = 0;
    auto process = Subprocess::spawn(po, &launchError);
    if (!process && error) *error = "could not start " + program + ": " + std::strerror(launchError);
    return process;
}

std::unique_ptr<PipeWirePulse> PipeWirePulse::start(std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<PipeWirePulse> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    for (const char* program : {"pipewire", "pipewire-pulse", "pactl"}) {
        if (!findProgram(program)) return fail(std::string(program) + " is not installed");
    }
    std::unique_ptr<PipeWirePulse> server(new PipeWirePulse());
    ::mkdir(server->runtime().c_str(), 0700);
    std::filesystem::create_directories(server->configHome());
    std::string why;
    server->pipewire_ = server->spawn("pipewire", &why);
    if (!server->pipewire_) return fail(why);
    // pipewire-pulse connects to this socket as it starts, so it must exist first.
    if (!waitForSocket(server->runtime() / "pipewire-0", *server->pipewire_))
        return fail("pipewire did not open its socket");
    server->socket_ = (server->runtime() / "pulse/native").string();
    server->server_ = "unix:" + server->socket_;
    if (!server->startPulse(&why)) return fail(why);
    // Set last, so a start that fails earlier never changes this process's environment.
    server->env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", server->server_.c_str());
    return server;
}

bool PipeWirePulse::startPulse(std::string* error) {
    std::error_code ignored;
    // A socket file left by the previous run would let the wait below go on to pactl before the
    // new server has made its own. On a first start there is nothing to remove, hence the ignored
    // error.
    std::filesystem::remove(socket_, ignored);
    pulse_ = spawn("pipewire-pulse", error);
    if (!pulse_) return false;
    // The socket's file can appear before the service handles requests, so readiness also needs a
    // successful `pactl info`.
    if (!waitForSocket(socket_, *pulse_, [&] { return pactlText({"info"}).has_value(); })) {
        if (error) *error = "pipewire-pulse did not answer on " + socket_;
        return false;
    }
    return true;
}

void PipeWirePulse::stopPulse() {
    if (pulse_) stopProcess(*pulse_);
}

bool PipeWirePulse::restartPulse(std::string* error) {
    stopPulse();
    return startPulse(error);
}

// Names the server outright, because startPulse() calls this before PULSE_SERVER is set. The five
// seconds bound a pactl that hangs on a service that does not answer.
std::optional<std::string> PipeWirePulse::pactlText(const std::vector<std::string>& arguments) const {
    ProcessOptions po;
    po.argv = {"pactl", "--server=" + server_};
    po.argv.insert(po.argv.end(), arguments.begin(), arguments.end());
    auto result = runProcess(po, {}, std::chrono::seconds(5));
    if (!result.succeeded()) return std::nullopt;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) result.out.pop_back();
    return result.out;
}

PipeWirePulse::~PipeWirePulse() {
    // The old PULSE_SERVER comes back before the service stops, then pipewire-pulse ends before
    // the pipewire it depends on. Either process may be null after a failed start.
    env_.reset();
    for (auto* process : {&pulse_, &pipewire_}) {
        if (*process) stopProcess(**process);
    }
}

}  // namespace common::testing
