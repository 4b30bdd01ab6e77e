#pragma once
// logind's changes, followed without asking anyone: sd-login's monitor of
// /run/systemd (inotify on its seats, sessions and users) watched on an I/O
// loop of its own.

#include <functional>
#include <memory>
#include <string>

namespace tolvane::platform {

class LoginMonitor {
public:
    // Calls `changed` on the loop `label` each time logind rewrites a seat,
    // session or user; none when logind's folders cannot be watched.
    static std::unique_ptr<LoginMonitor> start(std::string label, std::function<void()> changed);
    // Waits for a call under way; none starts after.
    ~LoginMonitor();
    LoginMonitor(const LoginMonitor&) = delete;
    LoginMonitor& operator=(const LoginMonitor&) = delete;

private:
    struct State;
    explicit LoginMonitor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tolvane::platform
