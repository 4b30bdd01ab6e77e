#include "Platform/sim/SimPinPrompt.h"

namespace tolvane::platform {

SimPinPrompt::SimPinPrompt(common::Scheduler& scheduler) : scheduler_(scheduler) {}

SimPinPrompt::~SimPinPrompt() {
    std::vector<common::Timer> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
    // The timers cancel as they go.
}

void SimPinPrompt::scriptConfirm(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::confirm, std::move(text)});
}

void SimPinPrompt::scriptCancel(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::cancel, std::move(text)});
}

void SimPinPrompt::scriptIgnore() {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::ignore, {}});
}

std::vector<PinPrompt::Dialog> SimPinPrompt::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::size_t SimPinPrompt::openDialogs() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void SimPinPrompt::show(Dialog dialog, std::function<void(Answer)> done) {
    Action action{Action::Kind::ignore, {}};
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(dialog);
        if (!script_.empty()) {
            action = std::move(script_.front());
            script_.pop_front();
        }
        ++open_;
    }
    const std::string text = dialog.sanitize ? dialog.sanitize(action.text) : action.text;
    const bool valid = dialog.isValid ? dialog.isValid(text) : true;

    if (action.kind == Action::Kind::cancel || (action.kind == Action::Kind::confirm && valid)) {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        done(Answer{action.kind == Action::Kind::cancel ? Ending::cancelled : Ending::confirmed, text});
        return;
    }
    std::lock_guard lock(mutex_);
    timers_.push_back(common::Timer::after(scheduler_, dialog.timeout, [this, text, done = std::move(done)] {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        done(Answer{Ending::timedOut, text});
    }));
}

}  // namespace tolvane::platform
