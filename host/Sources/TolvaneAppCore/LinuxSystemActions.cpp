#include "TolvaneAppCore/LinuxSystemActions.h"

#include <chrono>
#include <cstring>

#include "common/Process.h"

namespace tolvane {

namespace {
const std::string noLoginWindow = "the login-window host can't be installed from the app on this system";
}

LinuxSystemActions::LinuxSystemActions(AppContext::MainQueue mainQueue, Run run)
    : mainQueue_(std::move(mainQueue)), run_(run ? std::move(run) : Run(&LinuxSystemActions::runAndWait)) {}

std::optional<std::string> LinuxSystemActions::runAndWait(const std::vector<std::string>& argv) {
    common::ProcessOptions options;
    options.argv = argv;
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::pipe;
    int launchError = 0;
    auto child = common::Subprocess::spawn(options, &launchError);
    if (!child) return "couldn't run " + argv.front() + ": " + std::strerror(launchError);
    const auto result = child->communicate({}, std::chrono::seconds(30));
    if (result.succeeded()) return std::nullopt;
    std::string why = result.timedOut ? std::string("timed out") : "exit status " + std::to_string(result.exitStatus);
    if (!result.err.empty()) {
        std::string err = result.err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        why += ": " + err;
    }
    return argv.front() + " failed (" + why + ")";
}

std::optional<std::string> LinuxSystemActions::armAuthenticatedRestart(const std::string&, const std::string&) {
    return std::string("this system has no disk-encryption unlock to arm");
}

std::optional<std::string> LinuxSystemActions::politeRestart() { return run_({"systemctl", "reboot"}); }

void LinuxSystemActions::installLoginWindow(const std::filesystem::path&, const std::filesystem::path&, Done done) {
    mainQueue_([done] {
        if (done) done(noLoginWindow);
    });
}

void LinuxSystemActions::uninstallLoginWindow(Done done) {
    mainQueue_([done] {
        if (done) done(noLoginWindow);
    });
}

}  // namespace tolvane
