#pragma once
// Makes the virtual microphone the default input while a laptop sends and
// puts the previous input back 5 s after it stops. Any sender report within
// those 5 s cancels the pending put-back. Switching can be turned off
// (isEnabled); turning it off puts the previous input back at once, turning
// it on while the laptop sends switches at once.
//
// Make it with std::make_shared: the delayed put-back holds it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/Clock.h"
#include "common/Scheduler.h"

namespace common {
class TaskRunner;
}

namespace tolvane {

class MicInputControlling;

class MicInputSwitcher : public std::enable_shared_from_this<MicInputSwitcher> {
public:
    // Runs the closure once after the delay, unless the timer it returns is
    // dropped first.
    using After = std::function<common::Timer(common::Duration, std::function<void()>)>;

    static constexpr common::Duration restoreDelay = std::chrono::seconds(5);

    // An `after` that runs the closure on the runner (where the sender
    // changes are reported), from a timer of that runner.
    static After runningOn(common::TaskRunner& runner);

    // `after` is required (the receiver runs the put-back on its input queue).
    MicInputSwitcher(std::shared_ptr<MicInputControlling> input, After after);

    bool isEnabled() const;
    void setEnabled(bool enabled);

    // Every state the receiver publishes: sending is true while it buffers
    // or receives a laptop's audio.
    void senderChanged(bool sending);
    // Puts back an input that an earlier run left switched.
    void restoreLeftover();
    // The sound server came back (it restarted): it may have restored the
    // virtual microphone as its default (what it saved), or dropped it.
    // While the laptop sends, the microphone is made the default again;
    // otherwise the input from before it is made the default, whatever the
    // server shows now.
    void soundServerRestarted();
    void switchToLaptop();
    void putBack();

    MicInputControlling& input() const { return *input_; }

private:
    // Makes the saved input the default again; `onlyWhileMicrophoneIsDefault`:
    // only where the microphone still is (else the saved one is forgotten).
    void restore(bool onlyWhileMicrophoneIsDefault);

    std::shared_ptr<MicInputControlling> input_;
    After after_;
    mutable std::mutex lock_;
    bool enabled_ = true;
    bool sending_ = false;
    std::int64_t generation_ = 0;
    common::Timer putBackTimer_;  // the pending put-back
};

}  // namespace tolvane
