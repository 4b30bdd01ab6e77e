/*
 * Starts a headless Mutter on top of the base session: start() checks for the program, brings the
 * session up and then launches the compositor in it, returning null with a reason when a step
 * fails.
 */
#include "common/testing/MutterSession.h"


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
    if (!session->startSession(why)) return fail(why);
    // A size of 1280 by 720 is passed as "1280x720". The memory backend keeps GSettings from
    // reading or writing stored settings.
    if (!session->startCompositor("mutter",
                                  {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                   std::to_string(options.width) + "x" + std::to_string(options.height)},
                                  {"XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"}, why))
        return fail(why);
    return session;
}

}  // namespace common::testing
