#include "common/testing/CompositorSession.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/StopProcess.h"
#include "common/testing/WaitFor.h"

namespace common::testing {

bool CompositorSession::startSession(std::string& why) {
    session_ = PipeWireSession::start(&why);
    return session_ != nullptr;
}

bool CompositorSession::startCompositor(const std::string& name, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra, std::string& why) {
    name_ = name;
    argv_ = argv;
    extra_ = extra;
    compositor_ = session_->spawn(argv, &why, extra);
    if (!compositor_) return false;
    wayland_ = (session_->runtime() / "wayland-0").string();
    if (waitForSocket(wayland_, *compositor_)) return true;
    why = name + " did not open its Wayland socket";
    return false;
}

std::unique_ptr<Subprocess> CompositorSession::spawn(std::vector<std::string> argv, std::string* error,
                                                     const std::vector<std::string>& extra) {
    std::vector<std::string> environment{"WAYLAND_DISPLAY=" + wayland_};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return session_->spawn(std::move(argv), error, environment);
}

void CompositorSession::killCompositor() {
    if (!compositor_ || compositor_->exited()) return;
    compositor_->kill(SIGKILL);
    compositor_->wait();
}

bool CompositorSession::restartCompositor(std::string& why) {
    killCompositor();
    // The socket a killed compositor leaves would look like the new one's.
    std::error_code ec;
    std::filesystem::remove(wayland_, ec);
    return startCompositor(name_, argv_, extra_, why);
}

namespace {

// Whether every thread of `pid` is stopped (state T in its stat line).
bool allThreadsStopped(pid_t pid) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "tid (name) S ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return false;
        const char state = line[close + 2];
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any && !ec;
}

}  // namespace

bool CompositorSession::stopCompositor(bool stopped) {
    if (!compositor_ || compositor_->exited()) return false;
    if (!compositor_->kill(stopped ? SIGSTOP : SIGCONT)) return false;
    if (!stopped) return true;
    // The stop takes a thread only once that thread runs again: on a busy
    // machine one of them could still answer a call made just after the
    // signal was sent. Stopped once every thread shows it.
    return waitFor([&] { return allThreadsStopped(compositor_->pid()); }, std::chrono::seconds(10));
}

CompositorSession::~CompositorSession() {
    if (compositor_) stopProcess(*compositor_);
}

}  // namespace common::testing
