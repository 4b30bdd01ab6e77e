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
    // (for example by a late timer) are dropped.
    ~SerialQueue() override;

    const std::string& label() const;

    // TaskRunner: post, postDelayed (a timer that can be cancelled),
    // runsTasksInCurrentSequence (true on the queue's own thread).
    void post(Task task) override;
    bool runsTasksInCurrentSequence() const override;
    Scheduler& scheduler() const override { return scheduler_; }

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

    struct State;

private:
    std::shared_ptr<State> state_;
    Scheduler& scheduler_;
};

}  // namespace common
