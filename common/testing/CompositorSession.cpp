#include "common/testing/CompositorSession.h"

#include <signal.h>

#include "common/testing/StopProcess.h"

namespace common::testing {

bool CompositorSession::startSession(std::string& why) {
    session_ = PipeWireSession::start(&why);
    return session_ != nullptr;
}

bool CompositorSession::startCompositor(const std::string& name, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra, std::string& why) {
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

bool CompositorSession::stopCompositor(bool stopped) {
    if (!compositor_ || compositor_->exited()) return false;
    return compositor_->kill(stopped ? SIGSTOP : SIGCONT);
}

CompositorSession::~CompositorSession() {
    if (compositor_) stopProcess(*compositor_);
}

}  // namespace common::testing
