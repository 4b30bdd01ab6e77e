#pragma once
// A named thread that waits on descriptors and runs tasks: a sequenced
// TaskRunner (post, postDelayed, postRepeating, postWithReply) whose thread
// sleeps in poll() between tasks. Everything that waits for a socket, a
// display connection, a bus or a device descriptor runs on one of these:
// the descriptor's callback and the posted tasks run on the same thread one
// at a time, so the object that owns both keeps its state without a lock.
//
//     common::IoLoop loop("thing.events");
//     auto watch = loop.watch(fd, POLLIN, [](short revents) { ... });
//     loop.post([] { ... });
//
// Each round the loop runs the tasks posted so far, then polls the watched
// descriptors and calls the callbacks of those that are ready, in the order
// the watches were made. A posted task wakes the poll through an eventfd of
// the loop.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace common {

class IoLoop final : public TaskRunner {
public:
    // Starts the thread at once; `label` becomes the thread's name. Throws
    // std::system_error when the wake descriptor cannot be made.
    explicit IoLoop(std::string label, Scheduler& scheduler = systemScheduler());
    // Ends the thread: the task or callback under way finishes, tasks not yet
    // started and those posted later are dropped, and nothing is called
    // afterwards. What the dropped tasks and the watches' callbacks hold is
    // destroyed on the loop's thread. Destroyed from one of its own tasks,
    // the loop ends once that task returns and its thread is joined later
    // (at the latest at exit).
    ~IoLoop() override;
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    const std::string& label() const;

    void post(Task task) override;
    // True on the loop's thread.
    bool runsTasksInCurrentSequence() const override;
    Scheduler& scheduler() const override { return scheduler_; }

    struct Entry;

    // One descriptor watched by the loop, stopped when the handle is reset
    // or dropped. Dropped on the loop (the usual case: its owner lives
    // there), it stops at once, also from its own callback, and can never
    // meet a callback in progress. Dropped on another thread, no callback
    // starts once the drop returns; one already under way finishes. The
    // callback itself is destroyed on the loop. The descriptor stays the
    // owner's: close it after the watch is dropped.
    class Watch {
    public:
        Watch() = default;
        ~Watch() { reset(); }
        Watch(Watch&& other) noexcept = default;
        Watch& operator=(Watch&& other) noexcept {
            if (this != &other) {
                reset();
                entry_ = std::move(other.entry_);
            }
            return *this;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Stops the watch (see above); a no-op on an empty handle.
        void reset();
        // Waits for `events` from now on (POLLIN, POLLOUT, ...; 0 pauses the
        // watch). Any thread.
        void setEvents(short events);
        explicit operator bool() const { return entry_ != nullptr; }

    private:
        friend class IoLoop;
        explicit Watch(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // Calls `onReady(revents)` on the loop whenever poll() finds `fd` ready
    // for `events`; POLLERR, POLLHUP and POLLNVAL are reported whether asked
    // for or not, so a callback that sees them stops its watch. Any thread;
    // made on the loop, the watch is polled from the next round.
    [[nodiscard]] Watch watch(int fd, short events, std::function<void(short revents)> onReady);

    struct State;

private:
    Scheduler& scheduler_;
    std::shared_ptr<State> state_;
};

// Ends the loop `owner` holds, then empties `owner`: its tasks and callbacks
// may read `owner` (to post or watch more) until the loop's thread has
// ended, so the pointer is cleared only after. (unique_ptr::reset clears the
// pointer first, while the loop may still read it.)
void endLoop(std::unique_ptr<IoLoop>& owner);

}  // namespace common
