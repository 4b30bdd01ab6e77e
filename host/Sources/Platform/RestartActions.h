#pragma once
// Restarting the computer on request: whether the disk is encrypted so that
// a restart would stop at the unlock screen, arming a restart that unlocks
// the disk once by itself, and the polite restart that asks applications to
// quit first.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

class RestartActions {
public:
    // What a refused request reports: its message, when it has one as text.
    struct Failure {
        std::optional<std::string> message;
    };

    virtual ~RestartActions() = default;
    virtual bool fileVaultOn() = 0;
    // Arms the unlocking restart as `user` with `password`; the system reads
    // the credentials property list from the named pipe `credentialsPipe`
    // (it may also never open it). Blocks until done.
    virtual std::optional<Failure> armAuthenticatedRestart(const std::string& user, const std::string& password,
                                                           const std::filesystem::path& credentialsPipe) = 0;
    // Nothing when the system accepted the request, else the error text.
    virtual std::optional<std::string> politeRestart() = 0;
    // Whether the polite restart asks running programs to quit first (and
    // lets them object), so the person can be told before agreeing.
    virtual bool politeRestartAsksAppsToQuit() = 0;
};

}  // namespace tolvane::platform
