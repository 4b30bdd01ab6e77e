#pragma once
// The host's own extension of the desktop's shell, where the desktop needs
// one (GNOME on Wayland: GNOME Shell's, which keeps the stream through the
// lock screen and the login screen): whether it runs for this user, and
// turning it on. A platform whose desktop needs none has none.

#include <string>

#include "common/Status.h"

namespace tolvane::platform {

class ShellExtension {
public:
    enum class State {
        missing,     // not installed where the shell looks for extensions
        off,         // installed, not turned on for this user
        afterLogin,  // turned on for this user; the shell loads it at the next login
        on,          // running in the shell now
        failed,      // the shell could not run it (`problem` says why)
        unsupported, // this version of the shell cannot run it at all (`problem` says which versions can)
    };
    struct Status {
        State state = State::missing;
        // Why the shell could not run it, in words (failed only).
        std::string problem;
        // The program that holds the host's name on the session bus, when
        // another than the host does ("/home/sam/x (pid 104)"): it stands in
        // for the host there, which the person should know.
        std::string heldBy;
        bool operator==(const Status&) const = default;
    };

    virtual ~ShellExtension() = default;
    // Asks the shell, else reads the user's settings and the extension
    // folders; blocks a few seconds at most, so never on the main thread.
    virtual Status status() = 0;
    // Turns it on for this user: the running shell enables it at once where
    // it knows it, else the user's settings name it for the next login; a
    // program other than the installed one is recorded as the one it
    // answers (a build tree). Blocks as status(). Why not, when neither
    // works.
    virtual common::Status enable() = 0;
};

}  // namespace tolvane::platform
