/*
 * Runs a callback on a loop of its own each time sd-login's monitor wakes. start() fills in the
 * state before it registers the descriptor, so the first wake-up already finds monitor and
 * callback in place. ready() handles each wake-up, and the state's destructor ends the loop before
 * freeing what ready() uses.
 */
#include "Platform/linux/LoginMonitor.h"

#include <poll.h>
#include <systemd/sd-login.h>

#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

struct LoginMonitor::State {
    std::function<void()> changed;
    sd_login_monitor* monitor = nullptr;
    common::IoLoop::Watch watch;  // on the loop
    common::SequenceChecker sequence{common::SequenceChecker::detached};
    std::unique_ptr<common::IoLoop> loop;  // last: ended first

    // On the loop, when logind has changed a session or seat.
    void ready(short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (revents & (POLLERR | POLLNVAL)) {
            watch.reset();
            Log::warn("main", "lost logind's monitor; changes of seat and session are no longer followed (" +
                                  loop->label() + ")");
            return;
        }
        // The flush clears the wake-up; without it the descriptor would stay readable and the loop
        // would call again at once. Flushing before the callback lets a change that lands during
        // it raise a new wake-up.
        sd_login_monitor_flush(monitor);
        changed();
    }

    ~State() {
        // A change being followed finishes first; none starts after.
        common::endLoop(loop);
        watch.reset();
        if (monitor) sd_login_monitor_unref(monitor);
    }
};

LoginMonitor::LoginMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoginMonitor::~LoginMonitor() = default;

std::unique_ptr<LoginMonitor> LoginMonitor::start(std::string label, std::function<void()> changed) {
    auto state = std::make_unique<State>();
    state->changed = std::move(changed);
    if (sd_login_monitor_new(nullptr, &state->monitor) < 0) {
        state->monitor = nullptr;
        return nullptr;
    }
    state->loop = std::make_unique<common::IoLoop>(std::move(label));
    const auto wanted = static_cast<short>(sd_login_monitor_get_events(state->monitor));
    // The raw pointer stays good after the move below: only the owning pointer moves, not the
    // State it points to.
    auto* s = state.get();
    state->watch =
        state->loop->watch(sd_login_monitor_get_fd(state->monitor), wanted, [s](short revents) { s->ready(revents); });
    return std::unique_ptr<LoginMonitor>(new LoginMonitor(std::move(state)));
}

}  // namespace tolvane::platform
