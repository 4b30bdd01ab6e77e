#pragma once
// Asking a picture source from a test's thread while its loop runs: a
// source opened on a loop of the test's own, asked there, the test's thread
// waiting for the answer (with a picture, `use` runs on the loop before the
// answer is told). For tests of a source's answers and of what ends an ask.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/IoLoop.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// "picture" or "unchanged", or the text of the failure that ended the source.
inline std::string outcome(const common::StatusOr<CompositorPictureSource::Next>& answer) {
    if (!answer.ok()) return answer.status().text();
    return *answer == CompositorPictureSource::Next::picture ? "picture" : "unchanged";
}

class SourceOnLoop {
public:
    using Next = CompositorPictureSource::Next;
    using Clock = std::chrono::steady_clock;
    using Opened = common::StatusOr<std::unique_ptr<CompositorPictureSource>>;

    explicit SourceOnLoop(std::string label = "test.capture")
        : loop_(std::make_unique<common::IoLoop>(std::move(label))) {}
    // The source goes on the loop, then the loop.
    ~SourceOnLoop() {
        onLoop([&] { source_.reset(); });
        common::endLoop(loop_);
    }
    SourceOnLoop(const SourceOnLoop&) = delete;
    SourceOnLoop& operator=(const SourceOnLoop&) = delete;

    common::IoLoop& loop() { return *loop_; }

    // Opens the source with `open(loop)` on this thread, as a stream's start
    // does; the failure when it cannot be opened.
    common::Status open(const std::function<Opened(common::IoLoop&)>& open) {
        auto opened = open(*loop_);
        if (!opened.ok()) return opened.status();
        source_ = std::move(*opened);
        return {};
    }
    // Takes over a source made on this loop.
    void adopt(std::unique_ptr<CompositorPictureSource> source) { source_ = std::move(source); }
    CompositorPictureSource* operator->() { return source_.get(); }
    CompositorPictureSource& operator*() { return *source_; }
    explicit operator bool() const { return source_ != nullptr; }

    // Runs `f` on the loop and waits for it.
    void onLoop(const std::function<void()>& f) {
        if (!loop_) return f();
        std::promise<void> done;
        loop_->post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // An ask as the stream makes it, answered on the loop; waits for the
    // answer.
    common::StatusOr<Next> ask(const CompositorPictureSource::Ask& ask, const CompositorPictureSource::Use& use) {
        std::unique_lock guard(mutex_);
        answer_.reset();
        if (std::exchange(woken_, false)) return Next::unchanged;
        asking_ = true;
        const std::uint64_t number = ++asked_;
        guard.unlock();
        loop_->post([this, ask, use, number] {
            source_->ask(ask, [this, use, number](const common::StatusOr<Next>& next,
                                                  const CompositorPictureSource::Picture& picture) {
                if (next.ok() && *next == Next::picture && use) use(picture);
                tell(number, next);
            });
        });
        guard.lock();
        answered_.wait(guard, [&] { return answer_.has_value(); });
        asking_ = false;
        return std::move(*answer_);
    }
    common::StatusOr<Next> next(Clock::time_point deadline, bool again, const CompositorPictureSource::Use& use) {
        CompositorPictureSource::Ask a;
        a.deadline = deadline;
        a.again = again;
        return ask(a, use);
    }
    common::StatusOr<Next> nextHeld(Clock::time_point freshFrom, Clock::time_point from, Clock::time_point deadline,
                                    const CompositorPictureSource::Use& use) {
        CompositorPictureSource::Ask a;
        a.deadline = deadline;
        a.freshFrom = freshFrom;
        a.from = from;
        return ask(a, use);
    }
    // Ends the ask under way with nothing new (the source's ask is
    // cancelled); with none under way, the next ask ends so at once. Any
    // thread.
    void wake() {
        {
            std::lock_guard guard(mutex_);
            if (!asking_) {
                woken_ = true;
                return;
            }
        }
        loop_->post([this] {
            std::uint64_t number = 0;
            {
                std::lock_guard guard(mutex_);
                if (!asking_ || answer_) return;
                number = asked_;
            }
            source_->cancel();
            tell(number, Next::unchanged);
        });
    }

private:
    // An answer to an ask that is no longer waited for is dropped.
    void tell(std::uint64_t number, const common::StatusOr<Next>& next) {
        {
            std::lock_guard guard(mutex_);
            if (number != asked_ || !asking_ || answer_) return;
            answer_ = next;
        }
        answered_.notify_all();
    }

    std::unique_ptr<common::IoLoop> loop_;
    std::unique_ptr<CompositorPictureSource> source_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<common::StatusOr<Next>> answer_;
    bool asking_ = false;
    bool woken_ = false;
    std::uint64_t asked_ = 0;
};

// `ask` asks `source`; `meanwhile` runs 100 ms into it. The answer's
// outcome, or "no answer" when none came within waitFor's limit (the ask is
// then woken, so that the asking thread ends).
inline std::string askWhile(SourceOnLoop& source, const std::function<common::StatusOr<CompositorPictureSource::Next>()>& ask,
                            const std::function<void()>& meanwhile) {
    std::optional<std::string> answer;
    std::mutex mutex;
    std::thread asking([&] {
        const auto next = outcome(ask());
        std::lock_guard guard(mutex);
        answer = next;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
    meanwhile();
    const bool answered = common::testing::waitFor([&] {
        std::lock_guard guard(mutex);
        return answer.has_value();
    });
    if (!answered) source.wake();
    asking.join();
    return answered ? *answer : std::string("no answer");
}

}  // namespace tolvane::platform::testing
