/*
 * Checks that a context keeps its first end reason, runs callbacks once, and passes cancellation
 * down through several generations. A manual clock makes the deadline case exact.
 */
#include "roamwise/internal/gocompat/context.h"

#include <gtest/gtest.h>

namespace roamwise::gocompat {
namespace {

using namespace std::chrono_literals;

TEST(Context, EndsOnceWithTheFirstReason) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    auto root = Context::Background();
    auto parent = Context::WithCancel(root);
    auto timed = Context::WithTimeout(parent, 2s, scheduler);
    int calls = 0;
    timed->Done().onRaise([&] { ++calls; });
    EXPECT_FALSE(timed->Err());
    // One millisecond short of the 2 s deadline, so the next step lands exactly on it.
    clock.advance(1999ms);
    EXPECT_FALSE(timed->done());
    clock.advance(1ms);
    EXPECT_EQ(timed->Err(), DeadlineExceeded);
    parent->cancel();  // too late to change the reason
    EXPECT_EQ(timed->Err(), DeadlineExceeded);
    EXPECT_EQ(calls, 1);
    int late = 0;
    timed->Done().onRaise([&] { ++late; });  // already ended: runs at once
    EXPECT_EQ(late, 1);
}

TEST(Context, ParentsEndReachesChildren) {
    auto parent = Context::WithCancel(Context::Background());
    // The hour-long timeout on the system scheduler leaves the parent's cancel as the cause of the
    // end.
    auto child = Context::WithTimeout(parent, 1h);
    auto grandchild = Context::WithCancel(child);
    parent->cancel();
    EXPECT_EQ(child->Err(), Canceled);
    EXPECT_EQ(grandchild->Err(), Canceled);
    // A zero wait still reports an event that was raised earlier.
    EXPECT_TRUE(grandchild->Done().waitFor(0ms));
    EXPECT_FALSE(Context::Background()->done());
}

}  // namespace
}  // namespace roamwise::gocompat
