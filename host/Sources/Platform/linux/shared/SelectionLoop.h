#pragma once
// The thread a selection pasteboard lives on: a sequenced runner (posted
// tasks, delayed and repeating posts, posts with reply) that also watches
// descriptors. The pasteboard and its protocol touch their state only here;
// other threads post to it.
//
// A watch calls its callback on the loop whenever its descriptor is ready
// for what it asked (or has an error or a hang-up), until the Watch handle
// is dropped; handles are made and dropped on the loop only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/TaskRunner.h"

namespace tolvane::platform {

class SelectionLoop final : public common::TaskRunner {
public:
    // Starts the thread, named `name`; it runs when this returns.
    explicit SelectionLoop(std::string name);
    // Drops the tasks not yet run and ends the thread (waits for a task under way).
    ~SelectionLoop() override;
    SelectionLoop(const SelectionLoop&) = delete;
    SelectionLoop& operator=(const SelectionLoop&) = delete;

    void post(Task task) override;
    bool runsTasksInCurrentSequence() const override;
    common::Scheduler& scheduler() const override;

    // Ends the thread now: tasks queued and posted later are dropped. Called
    // from outside the loop.
    void stop();

    // What a watch waits for (poll's POLLIN and POLLOUT).
    enum Events : short { readable = 0x001, writable = 0x004 };

    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept { *this = std::move(other); }
        Watch& operator=(Watch&& other) noexcept;
        ~Watch() { reset(); }
        // Stops the watch; its callback is not called again.
        void reset();
        explicit operator bool() const { return loop_ != nullptr; }

    private:
        friend class SelectionLoop;
        Watch(SelectionLoop* loop, std::uint64_t id) : loop_(loop), id_(id) {}
        SelectionLoop* loop_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // On the loop: calls `onReady` there each time `fd` is ready for `events`.
    [[nodiscard]] Watch watch(int fd, short events, std::function<void()> onReady);

private:
    void run();
    void wake();

    common::Scheduler& scheduler_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool stopped_ = false;
    struct Watched {
        int fd;
        short events;
        std::shared_ptr<std::function<void()>> onReady;
    };
    std::map<std::uint64_t, Watched> watches_;  // on the loop only (or once it has stopped)
    common::SequenceChecker sequence_{common::SequenceChecker::detached};
    std::uint64_t nextWatch_ = 1;
    std::atomic<std::thread::id> threadId_{};
    std::thread thread_;
};

}  // namespace tolvane::platform
