/*
 * These tests run the simulated capture on a manual clock and collect what its handlers receive on
 * a real serial queue. Each one moves the clock, flushes, and then compares the deliveries and end
 * reasons gathered so far. Between them they cover the timing and shape of each layout, scripted
 * start failures, stopping, and an end made by the system.
 */
#include "Platform/sim/SimSystemAudioCapture.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/SerialQueue.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Layout = SimSystemAudioCapture::Layout;
using SamplesDelivery = SystemAudioCapture::Delivery;

// The declaration order matters: the scheduler is built on the clock and the capture on the
// scheduler. The handlers run on the queue's thread and append under `mutex`; tests read the lists
// after flush().
struct SimSystemAudioCaptureFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    SimSystemAudioCapture capture{scheduler};
    common::SerialQueue queue{"test.capture"};
    std::mutex mutex;
    std::vector<SamplesDelivery> got;
    std::vector<std::string> ends;

    common::StatusOr<std::unique_ptr<SystemAudioCapture::Stream>> start(int rate = 48000) {
        SystemAudioCapture::Request r;
        r.sampleRate = rate;
        return capture.start(
            r, queue,
            [this](const SamplesDelivery& d) {
                std::lock_guard guard(mutex);
                got.push_back(d);
            },
            [this](const std::string& reason) {
                std::lock_guard guard(mutex);
                ends.push_back(reason);
            });
    }
    // The deliveries that fell due reach the queue, then the queue runs them.
    void flush() {
        // This order is needed: syncing the queue first could miss deliveries that the capture's
        // sequence had yet to post.
        capture.drain();
        queue.sync([] {});
    }
};

TEST(SimSystemAudioCapture, PlaysTheToneInTimedDeliveriesOfEachLayout) {
    struct Case {
        Layout layout;
        std::size_t buffers;
        std::size_t floatsPerBuffer;
    };
    // A chunk is 480 frames, so two interleaved channels make 960 floats.
    const Case cases[] = {{Layout::interleaved, 1, 960}, {Layout::mono, 1, 480}, {Layout::planar, 2, 480}};
    for (const auto& c : cases) {
        SimSystemAudioCaptureFixture f;
        f.capture.setLayout(c.layout);
        auto stream = f.start().value();
        // Just short of the first 10 ms period, so nothing may be due.
        f.clock.advance(9ms);
        f.flush();
        EXPECT_TRUE(f.got.empty());
        f.clock.advance(11ms);  // 20 ms: two deliveries of 10 ms
        f.flush();
        ASSERT_EQ(f.got.size(), 2u);
        for (const auto& d : f.got) {
            EXPECT_EQ(d.frames, 480u);
            ASSERT_EQ(d.buffers.size(), c.buffers);
            for (const auto& b : d.buffers) EXPECT_EQ(b.size(), c.floatsPerBuffer);
        }
        // The second delivery goes on where the first ended.
        const auto& second = f.got[1].buffers;
        // Frame 7 of the right channel: index 15 when interleaved, index 7 of the second buffer
        // when planar. For mono the value is read but not compared.
        const float right = c.layout == Layout::planar ? second[1][7] : second[0][2 * 7 + 1];
        EXPECT_EQ(second[0][0], SimSystemAudioCapture::toneSample(480, 0, 48000));
        if (c.layout != Layout::mono) {
            EXPECT_EQ(right, SimSystemAudioCapture::toneSample(487, 1, 48000));
        }
    }
}

TEST(SimSystemAudioCapture, StopEndsDeliveriesAndFailuresAreScripted) {
    SimSystemAudioCaptureFixture f;
    f.capture.failStarts("no sound here");
    EXPECT_EQ(f.start().status(), common::Status::failed("no sound here"));
    EXPECT_EQ(f.capture.running(), 0);
    f.capture.failStarts(std::nullopt);
    // At 24000 Hz a chunk lasts 20 ms. The clock stands still until after the stop, so no timed
    // chunk falls due and the delivery made by hand is the only one.
    auto stream = f.start(24000).value();
    EXPECT_EQ(f.capture.running(), 1);
    EXPECT_TRUE(f.capture.deliver(SamplesDelivery{3, {{1, 2, 3}}, true}));
    stream->stop();
    stream->stop();
    EXPECT_EQ(f.capture.running(), 0);
    EXPECT_FALSE(f.capture.deliver(SamplesDelivery{}));
    EXPECT_FALSE(f.capture.end("late"));
    f.clock.advance(100ms);
    f.flush();
    EXPECT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.capture.requests().size(), 2u);
    EXPECT_EQ(f.capture.requests()[1].sampleRate, 24000);

    // The stream has to be kept in a variable, since destroying it would stop the capture before
    // end() is called.
    auto again = f.start().value();
    EXPECT_TRUE(f.capture.end("the server went away"));
    f.clock.advance(100ms);
    f.flush();
    EXPECT_EQ(f.ends, std::vector<std::string>{"the server went away"});
    // Still the one from before: the second capture ended at the instant it started.
    EXPECT_EQ(f.got.size(), 1u);
}

}  // namespace
}  // namespace tolvane::platform
