#include "common/TaskRunner.h"

#include <deque>
#include <future>
#include <utility>

#include "common/ThreadPool.h"

namespace common {

namespace {
thread_local TaskRunner* currentRunner = nullptr;
// Sequence ids count up from 1; threads are numbered as they first ask.
std::atomic<std::uint64_t> nextSequenceId{1};
std::atomic<std::uint64_t> nextThreadNumber{1};
thread_local std::uint64_t currentSequenceId = 0;
}  // namespace

std::uint64_t currentSequenceToken() {
    if (currentSequenceId != 0) return currentSequenceId << 1 | 1;
    thread_local const std::uint64_t thread = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    return thread << 1;
}

struct TaskRunner::Anchor {
    std::mutex mutex;
    TaskRunner* runner = nullptr;
};

TaskRunner::TaskRunner() : anchor_(std::make_shared<Anchor>()) { anchor_->runner = this; }

TaskRunner::~TaskRunner() { retire(); }

void TaskRunner::retire() {
    std::lock_guard lock(anchor_->mutex);
    anchor_->runner = nullptr;
}

void TaskRunner::postTo(const std::weak_ptr<Anchor>& anchor, Task task) {
    auto a = anchor.lock();
    if (!a) return;
    std::lock_guard lock(a->mutex);
    if (a->runner) a->runner->post(std::move(task));
}

void TaskRunner::runOrPostTo(const std::weak_ptr<Anchor>& anchor, Task task) {
    auto a = anchor.lock();
    if (!a) return;
    {
        std::lock_guard lock(a->mutex);
        if (!a->runner) return;
        if (!a->runner->runsTasksInCurrentSequence()) {
            a->runner->post(std::move(task));
            return;
        }
    }
    task();
}

TaskRunner* TaskRunner::current() { return currentRunner; }

TaskRunner::CurrentScope::CurrentScope(TaskRunner* runner) : previous_(currentRunner) { currentRunner = runner; }

TaskRunner::CurrentScope::~CurrentScope() { currentRunner = previous_; }

Timer TaskRunner::postDelayed(Duration delay, Task task, Duration leeway) {
    return postTimer(false, delay, std::move(task), leeway);
}

Timer TaskRunner::postRepeating(Duration interval, Task task, Duration leeway) {
    return postTimer(true, interval, std::move(task), leeway);
}

void TaskRunner::postDelayedDetached(Duration delay, Task task, Duration leeway) {
    scheduler().forwardAfter(
        delay, [target = anchor(), task = std::move(task)]() mutable { postTo(target, std::move(task)); }, leeway);
}

// The scheduler's thread posts each due run to this runner, which looks at
// the cancel flag just before running it. A repeating timer posts no new run
// while its last one is still queued.
Timer TaskRunner::postTimer(bool repeating, Duration interval, Task task, Duration leeway) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    auto fn = std::make_shared<Task>(std::move(task));
    auto due = [target = anchor(), cancelled, queued, fn] {
        if (queued->exchange(true)) return;
        postTo(target, [cancelled, queued, fn] {
            queued->store(false);
            if (!cancelled->load(std::memory_order_acquire)) (*fn)();
        });
    };
    Scheduler& s = scheduler();
    const auto id = repeating ? s.forwardEvery(interval, std::move(due), leeway)
                               : s.forwardAfter(interval, std::move(due), leeway);
    return Timer(s, id, std::move(cancelled));
}

void waitForPosted(TaskRunner& runner) {
    if (runner.runsTasksInCurrentSequence()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    runner.post([done] { done->set_value(); });
    ran.wait();
}

// The sequence's queue. At most one drain task is on the pool at a time; it
// runs the queued tasks one by one and ends when the queue is empty.
struct Sequence::State {
    const std::uint64_t id = nextSequenceId.fetch_add(1, std::memory_order_relaxed);
    Sequence* owner = nullptr;  // for current(); cleared when the sequence goes
    ThreadPool* pool = nullptr;
    std::mutex mutex;
    std::deque<Task> tasks;
    bool draining = false;
    bool closed = false;

    // Under the lock: lets go of the sequence when nothing is left to run,
    // or it was closed (its tasks are dropped, destroyed here). True when
    // it let go.
    bool finishIfIdle() {
        if (!closed && !tasks.empty()) return false;
        draining = false;
        tasks.clear();
        return true;
    }

    static void drain(const std::shared_ptr<State>& self) {
        for (;;) {
            Task task;
            TaskRunner* runner;
            {
                std::lock_guard lock(self->mutex);
                if (self->finishIfIdle()) return;
                task = std::move(self->tasks.front());
                self->tasks.pop_front();
                runner = self->owner;
            }
            runAs(self, runner, task);
        }
    }

    // Runs one task as the sequence's (also when called on a thread that
    // runs another runner's task: that one's scope comes back afterwards).
    static void runAs(const std::shared_ptr<State>& self, TaskRunner* runner, Task& task) {
        CurrentScope scope(runner);
        const State* previous = std::exchange(currentState(), self.get());
        const std::uint64_t previousId = std::exchange(currentSequenceId, self->id);
        task();
        task = nullptr;
        currentSequenceId = previousId;
        currentState() = previous;
    }

    static const State*& currentState() {
        thread_local const State* state = nullptr;
        return state;
    }
};

Sequence::Sequence(std::string label, ThreadPool& pool, Scheduler& scheduler)
    : label_(std::move(label)), scheduler_(scheduler), state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->pool = &pool;
}

Sequence::Sequence(std::string label) : Sequence(std::move(label), globalPool(), systemScheduler()) {}

Sequence::~Sequence() {
    retire();
    std::deque<Task> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->owner = nullptr;
        if (!state_->draining) dropped.swap(state_->tasks);
    }
}

void Sequence::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->tasks.push_back(std::move(task));
        if (state_->draining) return;
        state_->draining = true;
    }
    state_->pool->async([s = state_] { State::drain(s); });
}

void Sequence::runHereOrPost(Task task) {
    const std::shared_ptr<State> self = state_;  // the sequence may go while its task runs
    TaskRunner* runner;
    {
        std::lock_guard lock(self->mutex);
        if (self->closed) return;
        if (self->draining) {
            self->tasks.push_back(std::move(task));
            return;
        }
        self->draining = true;  // this thread holds the sequence now
        runner = self->owner;
    }
    State::runAs(self, runner, task);
    {
        std::lock_guard lock(self->mutex);
        if (self->finishIfIdle()) return;
    }
    self->pool->async([self] { State::drain(self); });
}

bool Sequence::runsTasksInCurrentSequence() const { return State::currentState() == state_.get(); }

}  // namespace common
