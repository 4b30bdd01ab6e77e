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

MicInputSwitcher::After MicInputSwitcher::runningOn(common::TaskRunner& runner) {
    return [&runner](common::Duration delay, std::function<void()> fn) {
        return runner.postDelayed(delay, std::move(fn));
    };
}

MicInputSwitcher::MicInputSwitcher(std::shared_ptr<MicInputControlling> input, After after)
    : input_(std::move(input)), after_(std::move(after)) {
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
    std::lock_guard lock(lock_);
    // Only the newest report's put-back may run; an older one that is still
    // pending goes (its generation would stop it anyway).
    if (generation_ == generation) std::swap(putBackTimer_, timer);
}

void MicInputSwitcher::restoreLeftover() {
    if (input_->hasSavedInput()) putBack();
}

void MicInputSwitcher::switchToLaptop() {
    try {
        if (input_->isSonoquillDefault()) return;
        input_->useSonoquill();
        Log::info(kMicInputSwitcherCategory, "the laptop's mic is now this computer's input");
    } catch (const std::exception& e) {
        Log::warn(kMicInputSwitcherCategory, std::string("could not make the laptop's mic this computer's input: ") + e.what());
    }
}

void MicInputSwitcher::putBack() {
    try {
        if (!input_->hasSavedInput()) return;
        if (!input_->isSonoquillDefault()) {
            // Someone chose another input meanwhile: theirs stays.
            input_->forgetSavedInput();
            return;
        }
        input_->restoreSavedInput();
        Log::info(kMicInputSwitcherCategory, "put this computer's previous input back");
    } catch (const std::exception& e) {
        Log::warn(kMicInputSwitcherCategory, std::string("could not put this computer's previous input back: ") + e.what());
    }
}

}  // namespace tolvane
