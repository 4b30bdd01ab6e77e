#include "Platform/linux/testing/GreeterSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/testing/PipeWireSession.h"
#include "common/testing/StopProcess.h"

namespace tolvane::platform::testing {

std::unique_ptr<common::Subprocess> GreeterSession::spawn(std::vector<std::string> argv, std::string* error,
                                                          const std::vector<std::string>& extra) {
    common::ProcessOptions po;
    po.argv = {"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid), "--clear-groups",
               "--"};
    po.argv.insert(po.argv.end(), argv.begin(), argv.end());
    std::vector<std::string> environment{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + runtime().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_CONFIG_HOME=" + (runtime() / "config").string(),
        "XDG_DATA_HOME=" + (runtime() / "data").string(),
        "XDG_STATE_HOME=" + (runtime() / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    po.environment = std::move(environment);
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    int launchError = 0;
    auto process = common::Subprocess::spawn(po, &launchError);
    if (!process && error) *error = "could not start " + argv[0] + ": " + std::strerror(launchError);
    return process;
}

std::unique_ptr<GreeterSession> GreeterSession::start(int width, int height, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<GreeterSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (::geteuid() != 0) return fail("joining another user's session needs root");
    for (const char* program : {"setpriv", "dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
        if (!common::findProgram(program)) return fail(std::string(program) + " is not installed");
    }
    std::unique_ptr<GreeterSession> session(new GreeterSession());
    // The user reaches its runtime folder through the test's folder.
    ::chmod(session->dir_.path().c_str(), 0711);
    std::error_code ec;
    std::filesystem::create_directories(session->runtime(), ec);
    for (auto folder = session->runtime(); folder != session->dir_.path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    ::chmod(session->runtime().c_str(), 0700);
    if (ec || ::chown(session->runtime().c_str(), kUid, kGid) != 0) return fail("could not make the runtime folder");
    std::string why;
    auto started = [&](std::vector<std::string> argv, const std::filesystem::path& socket,
                       const std::vector<std::string>& extra = {}) {
        auto process = session->spawn(std::move(argv), &why, extra);
        if (!process) return false;
        const bool up = socket.empty() || common::testing::waitForSocket(socket, *process);
        session->processes_.push_back(std::move(process));
        if (!up) why = "no socket " + socket.string();
        return up;
    };
    if (!started({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                  "--address=unix:path=" + (session->runtime() / "bus").string()},
                 session->runtime() / "bus") ||
        !started({"pipewire"}, session->pipeWireSocket()) || !started({"wireplumber"}, {}) ||
        !started({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                  std::to_string(width) + "x" + std::to_string(height)},
                 session->waylandDisplay(), {"XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"}))
        return fail(why);
    return session;
}

GreeterSession::~GreeterSession() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) common::testing::stopProcess(**it);
}

}  // namespace tolvane::platform::testing
