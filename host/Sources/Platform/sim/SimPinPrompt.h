#pragma once
// PinPrompt played by a script: each dialog takes the next scripted action of
// the person at the host. A dialog without a scripted action (or whose
// scripted PIN does not pass the dialog's check, so the confirm button stays
// disabled) stays open until its timeout runs out, or until withdraw()
// closes it. The timeouts are timers of the prompt's own sequence, counted
// on the scheduler it is given; their answers come from that sequence.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/PinPrompt.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

class SimPinPrompt final : public PinPrompt {
public:
    explicit SimPinPrompt(common::Scheduler& scheduler = common::systemScheduler());
    ~SimPinPrompt() override;

    void show(Dialog dialog, std::function<void(Answer)> done) override;
    void withdraw() override;
    void report(Result result) override;

    // Types `text` and presses the confirm button.
    void scriptConfirm(std::string text);
    // Types `text` and presses the cancel button.
    void scriptCancel(std::string text = "");
    // Cancels and blocks the requester.
    void scriptBlock();
    // Leaves the dialog alone until it times out.
    void scriptIgnore();

    // The dialogs shown so far, in order.
    std::vector<Dialog> shown() const;
    // The results reported so far, in order.
    std::vector<Result> reported() const;
    // Dialogs shown and not yet closed.
    std::size_t openDialogs() const;
    // Waits until the timeouts that fell due have answered (for tests).
    void drain();

private:
    struct Action {
        enum class Kind { confirm, cancel, block, ignore } kind;
        std::string text;
    };

    mutable std::mutex mutex_;
    std::deque<Action> script_;
    std::vector<Dialog> shown_;
    std::vector<Result> reported_;
    std::size_t open_ = 0;
    struct Waiting {
        std::uint64_t id;
        std::string text;
        std::function<void(Answer)> done;
        common::Timer timeout;
    };
    // Dialogs that wait for their timeout or a withdrawal.
    std::vector<Waiting> waiting_;
    std::uint64_t nextID_ = 0;
    // Answers the waiting dialog `id` once; false when it has answered.
    bool finish(std::uint64_t id, Ending ending);

    common::SequenceChecker timeouts_{common::SequenceChecker::detached};  // the timeouts run on sequence_
    common::Sequence sequence_;  // last: goes first, dropping timeouts not yet run
};

}  // namespace tolvane::platform
