#include "common/testing/MutterSession.h"

#include <signal.h>

#include "common/testing/StopProcess.h"

namespace common::testing {

bool MutterSession::available() {
    return findProgram("mutter") && PipeWireSession::available();
}

std::unique_ptr<MutterSession> MutterSession::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<MutterSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!findProgram("mutter")) return fail("mutter is not installed");
    std::unique_ptr<MutterSession> session(new MutterSession());
    std::string why;
    session->session_ = PipeWireSession::start(&why);
    if (!session->session_) return fail(why);
    session->mutter_ = session->session_->spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                                 std::to_string(options.width) + "x" + std::to_string(options.height)},
                                                &why, {"XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"});
    if (!session->mutter_) return fail(why);
    session->wayland_ = (session->session_->runtime() / "wayland-0").string();
    if (!waitForSocket(session->wayland_, *session->mutter_)) return fail("mutter did not open its Wayland socket");
    return session;
}

void MutterSession::killMutter() {
    if (!mutter_ || mutter_->exited()) return;
    mutter_->kill(SIGKILL);
    mutter_->wait();
}

void MutterSession::killPipeWire() {
    session_->killPipeWire();
}

MutterSession::~MutterSession() {
    if (mutter_) stopProcess(*mutter_);
}

}  // namespace common::testing
