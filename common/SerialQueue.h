#pragma once
// A named thread that runs tasks one at a time, in the order they were
// posted: a sequenced TaskRunner with a thread of its own, for work that
// blocks (sockets, devices, child processes).

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace common {

class SerialQueue final : public TaskRunner {
public:
    // Starts the thread at once; `label` becomes the thread's name.
    explicit SerialQueue(std::string label, Scheduler& scheduler = systemScheduler());
    // Runs the tasks already posted, then ends the thread. Tasks posted later
    // (for example by a late asyncAfter) are dropped.
    ~SerialQueue() override;

    const std::string& label() const;

    // TaskRunner
    void post(Task task) override { async(std::move(task)); }
    bool runsTasksInCurrentSequence() const override { return isCurrent(); }
    Scheduler& scheduler() const override { return scheduler_; }

    void async(std::function<void()> task);
    // Posts `task` after `delay` on the queue's scheduler; it cannot be
    // cancelled (postDelayed gives a timer that can).
    void asyncAfter(Duration delay, std::function<void()> task);
    // Runs `task` on the queue and waits for it. Called from the queue's own
    // thread it runs inline, so it never deadlocks on itself. Blocking the
    // caller, it is for the outer edge only (a stop that must be complete
    // when it returns, a test); engine code posts and takes a reply.
    void sync(const std::function<void()>& task);

    template <class F>
    auto syncResult(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // True on the queue's own thread.
    bool isCurrent() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    Scheduler& scheduler_;
};

}  // namespace common
