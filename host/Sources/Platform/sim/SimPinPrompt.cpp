/*
 * Answers PIN dialogs from a script in place of a person. show() takes the next action and either
 * answers at once on the calling thread or parks the dialog in waiting_ with a timer. A parked
 * dialog ends through finish(), called by its timer on sequence_ or by withdraw(), and whichever
 * removes the entry first gives the answer. The mutex guards the script, the records and waiting_,
 * and the done callbacks run without it.
 */
#include "Platform/sim/SimPinPrompt.h"

#include <algorithm>

#include "common/ThreadPool.h"

namespace tolvane::platform {

SimPinPrompt::SimPinPrompt(common::Scheduler& scheduler)
    : sequence_("sim.pin-prompt", common::globalPool(), scheduler) {}

SimPinPrompt::~SimPinPrompt() {
    std::vector<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        // Once the list is empty, a timeout that still fires finds no entry in finish() and stays
        // silent. The done callbacks of these dialogs are dropped without a call.
        waiting.swap(waiting_);
    }
    // Their timeouts cancel as they go, outside the lock.
}

void SimPinPrompt::drain() {
    common::waitForPosted(sequence_);
}

void SimPinPrompt::scriptConfirm(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::confirm, std::move(text)});
}

void SimPinPrompt::scriptCancel(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::cancel, std::move(text)});
}

void SimPinPrompt::scriptBlock() {
    std::lock_guard lock(mutex_);
    script_.push_back({Action::Kind::block, {}});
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
    // With an empty script the dialog is treated as ignored and waits for its timeout.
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
    // The dialog's own functions run outside the lock, on the scripted text, which is empty for
    // block and ignore.
    const std::string text = dialog.sanitize ? dialog.sanitize(action.text) : action.text;
    const bool valid = dialog.isValid ? dialog.isValid(text) : true;

    const bool cancels = action.kind == Action::Kind::cancel || action.kind == Action::Kind::block;
    // Cancel and block close the dialog whatever the text. A confirm whose text fails the check
    // falls through and waits: "12" stays open if isValid wants four digits.
    if (cancels || (action.kind == Action::Kind::confirm && valid)) {
        {
            std::lock_guard lock(mutex_);
            // Lowered before done runs, so the callback already sees this dialog as closed.
            --open_;
        }
        done(Answer{cancels ? Ending::cancelled : Ending::confirmed, text, action.kind == Action::Kind::block});
        return;
    }
    // Held until the entry is in waiting_. A timeout that fires at once blocks in finish() until
    // then, instead of missing its dialog and leaving it open for good.
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++nextID_;
    // The timeout goes with the dialog when it closes, or with the prompt.
    waiting_.push_back({id, text, std::move(done),
                        sequence_.postDelayed(dialog.timeout, [this, id] {
                            TOLVANE_CHECK_SEQUENCE(timeouts_);
                            finish(id, Ending::timedOut);
                        })});
}

bool SimPinPrompt::finish(std::uint64_t id, Ending ending) {
    Waiting closed;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
        // The timeout and a withdrawal can race for the same dialog; the loser ends here, so done
        // is called once.
        if (it == waiting_.end()) return false;
        closed = std::move(*it);
        waiting_.erase(it);
        --open_;
    }
    closed.timeout.cancel();
    closed.done(Answer{ending, closed.text});
    return true;
}

void SimPinPrompt::report(Result result) {
    std::lock_guard lock(mutex_);
    reported_.push_back(std::move(result));
}

std::vector<PinPrompt::Result> SimPinPrompt::reported() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

void SimPinPrompt::withdraw() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        // Only ids are collected, because finish() locks the mutex and erases from waiting_
        // itself. A dialog that a done callback opens meanwhile is not in this list and stays
        // open.
        for (const Waiting& w : waiting_) ids.push_back(w.id);
    }
    for (std::uint64_t id : ids) finish(id, Ending::withdrawn);
}

}  // namespace tolvane::platform
