/*
 * Follows the laptop's sending state and moves the default input to the virtual microphone and
 * back through MicInputControlling. senderChanged() and setEnabled() record the state under lock_,
 * release it, then act on what they copied; the mutex is not held during calls to the input
 * controller or the timer factory. Both directions end in switchToLaptop() or restore(), which
 * turn failures into warnings. Each report raises generation_, and a delayed put-back does nothing
 * unless its generation is still the current one.
 */
#include "HostCore/Mic/MicInputSwitcher.h"

#include <exception>
#include <stdexcept>

#include "HostCore/Mic/DefaultInputController.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {
constexpr std::string_view kMicInputSwitcherCategory = "mic";
}  // namespace

// The result holds a reference, so the runner must outlive it.
MicInputSwitcher::After MicInputSwitcher::runningOn(common::TaskRunner& runner) {
    return [&runner](common::Duration delay, std::function<void()> fn) {
        return runner.postDelayed(delay, std::move(fn));
    };
}

MicInputSwitcher::MicInputSwitcher(std::shared_ptr<MicInputControlling> input, After after)
    : input_(std::move(input)), after_(std::move(after)) {
    // Refused here because an empty function would otherwise throw at the first stop, when
    // senderChanged() calls it.
    if (!after_) throw std::invalid_argument("MicInputSwitcher needs a runner for its put-back");
}

bool MicInputSwitcher::isEnabled() const {
    std::lock_guard lock(lock_);
    return enabled_;
}

void MicInputSwitcher::setEnabled(bool enabled) {
    bool sending;
    {
        std::lock_guard lock(lock_);
        enabled_ = enabled;
        sending = sending_;
    }
    if (!enabled) {
        putBack();
    } else if (sending) {
        switchToLaptop();
    }
}

void MicInputSwitcher::senderChanged(bool sending) {
    bool was;
    bool enabled;
    std::int64_t generation;
    {
        // State and generation change even while switching is off or the report repeats:
        // setEnabled(true) relies on sending_, and a repeated stop has to outdate the pending
        // put-back. Start, stop, stop gives 1, 2, 3, and the closure made with 2 then returns.
        std::lock_guard lock(lock_);
        was = sending_;
        sending_ = sending;
        generation = ++generation_;
        enabled = enabled_;
    }
    if (!enabled || was == sending) return;
    if (sending) {
        switchToLaptop();
        return;
    }
    auto restore = common::bindWeak(weak_from_this(), [generation](MicInputSwitcher* self) {
        {
            std::lock_guard lock(self->lock_);
            if (self->generation_ != generation || self->sending_) return;
        }
        self->putBack();
    });
    common::Timer timer = after_(restoreDelay, std::move(restore));
    // The lock is taken after timer is declared, so the displaced timer is dropped once the lock
    // has been released.
    std::lock_guard lock(lock_);
    // Only the newest report's put-back may run; an older one that is still
    // pending goes (its generation would stop it anyway).
    if (generation_ == generation) std::swap(putBackTimer_, timer);
}

void MicInputSwitcher::restoreLeftover() {
    if (input_->hasSavedInput()) putBack();
}

void MicInputSwitcher::soundServerRestarted() {
    bool sending;
    bool enabled;
    {
        std::lock_guard lock(lock_);
        sending = sending_;
        enabled = enabled_;
    }
    if (enabled && sending) {
        switchToLaptop();
        return;
    }
    // The server may make the microphone its default again a moment later
    // (PipeWire's session manager keeps the default it was told last, and
    // brings it back when the microphone is made again): the person's input
    // is set as the default again whatever the server shows now.
    restore(false);
}

void MicInputSwitcher::switchToLaptop() {
    const auto warn = [](const std::string& why) {
        Log::warn(kMicInputSwitcherCategory, "could not make the laptop's mic this computer's input: " + why);
    };
    try {
        const auto already = input_->isMicrophoneDefault();
        if (!already.ok()) return warn(already.status().message());
        // A microphone that is already the default needs no second request or log line.
        if (*already) return;
        if (const auto used = input_->useMicrophone(); !used.ok()) return warn(used.message());
        Log::info(kMicInputSwitcherCategory, "the laptop's mic is now this computer's input");
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

void MicInputSwitcher::putBack() { restore(true); }

void MicInputSwitcher::restore(bool onlyWhileMicrophoneIsDefault) {
    const auto warn = [](const std::string& why) {
        Log::warn(kMicInputSwitcherCategory, "could not put this computer's previous input back: " + why);
    };
    try {
        if (!input_->hasSavedInput()) return;
        if (onlyWhileMicrophoneIsDefault) {
            const auto ours = input_->isMicrophoneDefault();
            if (!ours.ok()) return warn(ours.status().message());
            if (!*ours) {
                // Someone chose another input meanwhile: theirs stays.
                input_->forgetSavedInput();
                return;
            }
        }
        // A failed restore does not forget the saved input here, so a later call can try again.
        if (const auto restored = input_->restoreSavedInput(); !restored.ok()) return warn(restored.message());
        Log::info(kMicInputSwitcherCategory, "put this computer's previous input back");
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

}  // namespace tolvane
