#pragma once
// The one way to hand work to another thread. A TaskRunner runs posted
// tasks; the sequenced runners (SerialQueue, MainLoop, Sequence) run them one
// at a time in posting order, so an object that lives on one of them keeps
// its state without a lock: other threads post to it and get replies.
//
// Timers belong to a runner and fire on it. Cancelling a runner's timer sets
// a flag that the runner checks just before the run, so once cancel()
// returns no run starts; a cancel made on the runner's own sequence can
// therefore never meet a run in progress.
//
// Lifetime: an object on a sequence hands out WeakHandles from its
// WeakFactory; a task that reaches the sequence after the object is gone
// finds the handle empty and does nothing (bindWeak). Such an object is
// destroyed on its sequence (DeleteOnSequence), so no task of it can run
// while it goes. A shared-owned object is bound through a weak_ptr the same
// way. Debug and sanitizer builds check that a handle is read on one
// sequence (common/SequenceChecker.h).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/SequenceChecker.h"

namespace common {

class ThreadPool;

class TaskRunner {
public:
    using Task = std::function<void()>;
    virtual ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues `task`; returns at once. Callable from any thread.
    virtual void post(Task task) = 0;
    // For a thread that hands a runner work at a steady rate and would
    // otherwise wake another thread each time (a capture's own loop): runs
    // `task` at once on the calling thread, as a task of this runner, when
    // the runner allows it and is idle (nothing queued, nothing running);
    // otherwise posts it. Order and one-at-a-time hold as for post(); the
    // caller must not hold a lock that the runner's tasks take. Runners that
    // own their thread always post.
    virtual void runHereOrPost(Task task) { post(std::move(task)); }
    // True when the caller runs as a task of this runner.
    virtual bool runsTasksInCurrentSequence() const = 0;
    // The scheduler that delayed tasks wait on.
    virtual Scheduler& scheduler() const = 0;

    // Runs `task` on this runner once, `delay` from now. Dropping or
    // cancelling the timer stops a run that has not started, also one that
    // is already queued on the runner. A runner that is gone by then drops it.
    [[nodiscard]] Timer postDelayed(Duration delay, Task task, Duration leeway = {});
    // Runs `task` on this runner once, `delay` from now, with no timer to
    // cancel it: for work that must happen even when whoever asked for it is
    // gone by then (a display arrangement put back a moment after its session
    // ended). A runner that is gone by then drops it. The task and what it
    // holds stay alive until the delay has passed; it is destroyed on the
    // scheduler's thread when it is dropped.
    void postDelayedDetached(Duration delay, Task task, Duration leeway = {});
    // Runs `task` on this runner every `interval`. A tick that comes while the
    // previous one still waits on the runner is skipped, so a busy runner is
    // not flooded.
    [[nodiscard]] Timer postRepeating(Duration interval, Task task, Duration leeway = {});

    // Runs `task` on this runner, then `reply` (with the task's result, if it
    // has one) on `replyTo`. A reply whose runner is gone is dropped.
    template <class F, class Reply>
    void postWithReply(F task, TaskRunner& replyTo, Reply reply) {
        using R = std::invoke_result_t<F&>;
        post([task = std::move(task), reply = std::move(reply), target = replyTo.anchor()]() mutable {
            if constexpr (std::is_void_v<R>) {
                task();
                postTo(target, std::move(reply));
            } else {
                postTo(target, [reply = std::move(reply), result = task()]() mutable { reply(std::move(result)); });
            }
        });
    }
    // The reply goes to the runner that posts (this one when the caller runs
    // on no runner).
    template <class F, class Reply>
    void postWithReply(F task, Reply reply) {
        TaskRunner* here = current();
        postWithReply(std::move(task), here ? *here : *this, std::move(reply));
    }

    // The runner whose task the calling thread runs, or null.
    static TaskRunner* current();

    // Where a late task (a timer's, a reply) is posted: it reaches the
    // runner while the runner exists and is dropped afterwards.
    struct Anchor;
    std::weak_ptr<Anchor> anchor() const { return anchor_; }
    static void postTo(const std::weak_ptr<Anchor>& anchor, Task task);
    // Runs `task` at once when the caller is on the anchor's runner, else
    // posts it there; a runner that is gone drops it.
    static void runOrPostTo(const std::weak_ptr<Anchor>& anchor, Task task);

protected:
    TaskRunner();
    // Every runner's destructor calls this first: later timer runs and
    // replies are dropped instead of reaching a runner being destroyed.
    void retire();

    // Marks the calling thread as running tasks of `runner` while it lives.
    class CurrentScope {
    public:
        explicit CurrentScope(TaskRunner* runner);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        TaskRunner* previous_;
    };

private:
    Timer postTimer(bool repeating, Duration interval, Task task, Duration leeway);

    std::shared_ptr<Anchor> anchor_;
};

// Blocks until `runner` has run the tasks posted to it before this call (at
// once when called on the runner itself; a task the runner drops ends the
// wait too). For the outer edge only, as SerialQueue::sync: a stop that must
// be complete when it returns, a test.
void waitForPosted(TaskRunner& runner);

// A sequence on a thread pool: tasks run one at a time in posting order, each
// on whichever pool thread is free, so a sequence costs no thread while idle.
// Destroying it drops the tasks that have not started (a task under way
// finishes on its thread).
class Sequence final : public TaskRunner {
public:
    explicit Sequence(std::string label, ThreadPool& pool, Scheduler& scheduler = systemScheduler());
    explicit Sequence(std::string label);  // on the global pool and the system scheduler
    ~Sequence() override;

    void post(Task task) override;
    // Runs the task on the calling thread while the sequence is idle; what
    // is posted meanwhile goes on on the pool afterwards.
    void runHereOrPost(Task task) override;
    bool runsTasksInCurrentSequence() const override;
    Scheduler& scheduler() const override { return scheduler_; }
    const std::string& label() const { return label_; }

    struct State;

private:
    const std::string label_;
    Scheduler& scheduler_;
    std::shared_ptr<State> state_;
};

namespace detail {
// What a factory's handles share: whether the object still exists, and the
// sequence the handles are read on (bound by the first read).
struct WeakFlag {
    std::atomic<bool> alive{true};
    SequenceChecker sequence{SequenceChecker::detached};
};
}  // namespace detail

// A weak handle to an object that lives on one sequence. The owner holds a
// WeakFactory (its last member, so that it goes first) and invalidates it on
// its sequence; a handle is read on that same sequence, where nothing can
// invalidate it between the check and the use. Handles may be made and
// copied anywhere.
template <class T>
class WeakHandle {
public:
    WeakHandle() = default;
    // The object, or null once its factory was invalidated.
    T* get() const {
        if (!flag_) return nullptr;
        TOLVANE_CHECK_SEQUENCE(flag_->sequence);
        return flag_->alive.load(std::memory_order_acquire) ? object_ : nullptr;
    }
    explicit operator bool() const { return get() != nullptr; }

private:
    template <class>
    friend class WeakFactory;
    WeakHandle(T* object, std::shared_ptr<detail::WeakFlag> flag) : object_(object), flag_(std::move(flag)) {}
    T* object_ = nullptr;
    std::shared_ptr<detail::WeakFlag> flag_;
};

template <class T>
class WeakFactory {
public:
    explicit WeakFactory(T* object) : object_(object) {}
    ~WeakFactory() { invalidate(); }
    WeakFactory(const WeakFactory&) = delete;
    WeakFactory& operator=(const WeakFactory&) = delete;

    WeakHandle<T> handle() const { return WeakHandle<T>(object_, flag_); }
    // Every handle given out so far reads null from now on; later handles
    // are valid again. On the handles' sequence, once one was read.
    void invalidate() {
        TOLVANE_CHECK_SEQUENCE(flag_->sequence);
        flag_->alive.store(false, std::memory_order_release);
        flag_ = std::make_shared<detail::WeakFlag>();
    }

private:
    T* object_;
    std::shared_ptr<detail::WeakFlag> flag_ = std::make_shared<detail::WeakFlag>();
};

// The deleter of an object that lives on a sequence: deletes it at once on
// that sequence, else posts the deletion there, so that it never meets one
// of the object's tasks. Once the runner is gone the object is deleted where
// the deleter runs. Default-constructed, it deletes at once.
//
//     std::unique_ptr<Thing, common::DeleteOnSequence> thing(new Thing(runner), common::DeleteOnSequence(runner));
class DeleteOnSequence {
public:
    DeleteOnSequence() = default;
    explicit DeleteOnSequence(TaskRunner& runner) : anchor_(runner.anchor()) {}

    template <class T>
    void operator()(T* object) const {
        // Owned by the task: a task that is dropped deletes it too.
        auto owned = std::shared_ptr<T>(object);
        TaskRunner::runOrPostTo(anchor_, [owned = std::move(owned)]() mutable { owned.reset(); });
    }

private:
    std::weak_ptr<TaskRunner::Anchor> anchor_;
};

template <class T>
using SequenceOwned = std::unique_ptr<T, DeleteOnSequence>;

// Makes a T that lives on `runner` and is deleted there.
template <class T, class... Args>
SequenceOwned<T> makeSequenceOwned(TaskRunner& runner, Args&&... args) {
    return SequenceOwned<T>(new T(std::forward<Args>(args)...), DeleteOnSequence(runner));
}

namespace detail {
// The object for the length of one call: a raw pointer for a WeakHandle (read
// on the object's sequence), an owning pointer for a weak_ptr.
template <class T>
T* pin(const WeakHandle<T>& handle) {
    return handle.get();
}
template <class T>
std::shared_ptr<T> pin(const std::weak_ptr<T>& weak) {
    return weak.lock();
}

template <class Weak, class F>
auto bindPinned(Weak weak, F f) {
    return [weak = std::move(weak), f = std::move(f)](auto&&... args) mutable {
        if (auto object = pin(weak)) std::invoke(f, std::to_address(object), std::forward<decltype(args)>(args)...);
    };
}
}  // namespace detail

// A callable that calls `f(object, args...)` while the handle's object
// exists (f may be a member function pointer) and does nothing afterwards.
// The callable is copyable when `f` is.
template <class T, class F>
auto bindWeak(WeakHandle<T> handle, F f) {
    return detail::bindPinned(std::move(handle), std::move(f));
}
// The same for a shared-owned object: it is locked on the thread that runs
// the callable and kept alive until `f` returns.
template <class T, class F>
auto bindWeak(std::weak_ptr<T> weak, F f) {
    return detail::bindPinned(std::move(weak), std::move(f));
}

}  // namespace common
