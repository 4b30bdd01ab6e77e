#pragma once
// A named thread that runs tasks one at a time, in the order they were posted.

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/Clock.h"
#include "common/Scheduler.h"

namespace common {

class SerialQueue {
public:
    // Starts the thread at once; `label` becomes the thread's name.
    explicit SerialQueue(std::string label, Scheduler& scheduler = systemScheduler());
    // Runs the tasks already posted, then ends the thread. Tasks posted later
    // (for example by a late asyncAfter) are dropped.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(std::function<void()> task);
    // Posts `task` after `delay` on the queue's scheduler.
    void asyncAfter(Duration delay, std::function<void()> task);
    // Runs `task` on the queue and waits for it. Called from the queue's own
    // thread it runs inline, so it never deadlocks on itself.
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

    Scheduler& scheduler() const { return scheduler_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    Scheduler& scheduler_;
};

}  // namespace common
