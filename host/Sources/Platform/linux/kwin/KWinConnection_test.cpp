// The connection's loop against a headless KWin: how it ends while it tells
// of a change, and from inside one.

#include "Platform/linux/kwin/KWinConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using namespace std::chrono_literals;

std::unique_ptr<KWinSession> startKWin(std::string& why) {
    KWinSession::Options options;
    options.width = 640;
    options.height = 480;
    return KWinSession::start(options, &why);  // permission checks off: the screen casts too
}

// KWin's connection once it lists an output (a moment after its socket
// opens).
std::unique_ptr<KWinConnection> connect(const KWinSession& session, const std::function<void()>& changed,
                                        std::string& why) {
    std::unique_ptr<KWinConnection> connection;
    waitFor([&] {
        auto opened = KWinConnection::open(session.waylandDisplay(), changed);
        if (!opened.ok()) why = opened.status().text();
        connection = std::move(opened).valueOr(nullptr);
        return connection && connection->outputs() && !connection->outputs()->empty();
    }, 20s);
    return connection;
}

// Dropped while `changed` runs (here: KWin exited), the connection waits for
// it to return, and tells of nothing afterwards.
TEST(KWinConnection, DroppedWhileItTellsOfAChangeWaitsForIt) {
    std::string why;
    auto session = startKWin(why);
    if (!session) GTEST_SKIP() << why;
    std::atomic<bool> hold{false};
    std::atomic<int> told{0};
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto connection = connect(
        *session,
        [&] {
            ++told;
            if (hold.exchange(false)) {
                entered.set_value();
                released.wait();
            }
        },
        why);
    ASSERT_TRUE(connection) << why;

    hold = true;
    session->killKWin();
    ASSERT_EQ(entered.get_future().wait_for(15s), std::future_status::ready);
    std::atomic<bool> dropped{false};
    std::thread dropping([&] {
        connection.reset();
        dropped = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(dropped) << "the connection went while its change was being told";
    const int before = told.load();
    release.set_value();
    dropping.join();
    EXPECT_TRUE(dropped);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told.load(), before);
}

// The owner may drop the connection from `changed` (on the connection's
// loop) when KWin is gone; a cast it made outlives it, closed. What `changed`
// uses is shared with it: the loop finishes the call (unlocks the mutex,
// returns from the promise) after this thread is told, and may be still in
// it when the test returns.
TEST(KWinConnection, MayBeDroppedFromItsOwnChangeAndItsCastOutlivesIt) {
    std::string why;
    auto session = startKWin(why);
    if (!session) GTEST_SKIP() << why;
    struct Owner {
        std::mutex mutex;
        std::unique_ptr<KWinConnection> connection;  // under mutex; dropped on the loop
        std::promise<void> dropped;
    };
    auto owner = std::make_shared<Owner>();
    auto made = connect(
        *session,
        [weak = std::weak_ptr<Owner>(owner)] {
            const auto o = weak.lock();
            if (!o) return;
            std::lock_guard lock(o->mutex);
            if (o->connection && !o->connection->outputs()) {
                o->connection.reset();
                o->dropped.set_value();
            }
        },
        why);
    ASSERT_TRUE(made) << why;
    {
        std::lock_guard lock(owner->mutex);
        owner->connection = std::move(made);
    }
    // Until KWin goes only this thread changes `connection`.
    const auto name = owner->connection->outputs()->front().connector;
    auto streamed = owner->connection->streamOutput(name, false);
    ASSERT_TRUE(streamed.ok()) << streamed.status().text();
    auto cast = std::move(*streamed);
    EXPECT_NE(cast->nodeId(), 0u);
    EXPECT_FALSE(cast->closed());

    session->killKWin();
    ASSERT_EQ(owner->dropped.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(cast->closed());
    cast.reset();
}

}  // namespace
}  // namespace tolvane::platform
