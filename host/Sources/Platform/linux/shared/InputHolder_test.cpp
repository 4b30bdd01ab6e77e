/*
 * Runs InputHolder against a scripted protocol and a hand-moved clock, and checks three things:
 * the calls that reach the protocol, the status each post returns, and the lines written to the
 * log. The test and the protocol share one script, so a test can change the desktop's answers
 * while a connection is open. The clock stands still unless a test advances it, so posts made
 * without an advance fall into the same retry interval.
 */
#include "Platform/linux/shared/InputHolder.h"

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/Log.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// A protocol that writes down every call and answers as the test says.
class FakeProtocol final : public InputProtocol {
public:
    // Held by the test and the protocol together, so `calls` can still be read after the backend
    // and its protocol are destroyed.
    struct Script {
        common::Status open;
        common::Status check;
        common::Status flush;
        // What check() says once a flush failed.
        common::Status lostBy;
        // Why a button call fails, when it does.
        common::Status button;
        Calls calls;
    };
    explicit FakeProtocol(std::shared_ptr<Script> script) : s_(std::move(script)) {}

    // The call is noted before the answer is given, so a refused open is listed too. check() and
    // flush() note nothing, which keeps the expected lists to opens, closes and input calls.
    common::Status open() override { return note("open"), s_->open; }
    common::Status check() override { return s_->check; }
    common::Status flush() override {
        // With `lostBy` set, a failed flush also makes the following check() fail, as when the
        // connection went with the event. Without it the flush fails but the connection stays.
        if (!s_->flush.ok() && !s_->lostBy.ok()) s_->check = s_->lostBy;
        return s_->flush;
    }
    void close() override { note("close"); }

    std::uint32_t keyCode(const LinuxKey& key, bool) override { return key.evdev; }
    bool press(std::uint32_t code, bool down) override {
        return note("key " + std::to_string(code) + (down ? " down" : " up")), true;
    }
    bool typeText(const std::u16string&) override { return note("text"), true; }
    std::optional<Point> moveTo(Point p) override { return note("move"), p; }
    bool button(PointerButton, bool) override {
        note("button");
        // The reason has to be given while the call is running, because the holder keeps it only
        // for the event under way.
        if (!s_->button.ok()) refused(s_->button);
        return s_->button.ok();
    }
    bool scroll(std::int32_t, std::int32_t) override { return note("scroll"), true; }

private:
    void note(std::string call) { s_->calls.push_back(std::move(call)); }
    std::shared_ptr<Script> s_;
};

// The holder as a backend derives from it.
class FakeBackend final : public InputHolder {
public:
    // With `early` the connection opens during construction, so the first post finds it open and
    // the retry interval counts from that moment.
    FakeBackend(std::shared_ptr<FakeProtocol::Script> script, const common::Clock& clock, bool early = false)
        : InputHolder(std::make_unique<FakeProtocol>(std::move(script)),
                      {.reaches = "the fake desktop", .refuser = "the fake desktop", .unreachable = "no fake desktop"},
                      nullptr, clock) {
        if (early) connectNow();
    }
    void seatChanged() { reopen(); }
};

// The keysym is the same for every key made here; the tests tell keys apart by their evdev code.
SyntheticEvent keyDown(std::uint16_t evdev) {
    SyntheticEvent e;
    e.type = EventType::keyDown;
    e.key.evdev = evdev;
    e.key.keysym = 0x61;
    return e;
}

// Only the start of the line: counted alone it finds a drop for any reason, and with a reason
// appended only drops for that one.
constexpr const char* kDropped = "WARN [input] keyboard and mouse from the laptop are dropped: ";
constexpr const char* kReached = "info [input] keyboard and mouse reach the fake desktop again";

class InputHolderTest : public ::testing::Test {
protected:
    common::ManualClock clock;
    std::shared_ptr<FakeProtocol::Script> script = std::make_shared<FakeProtocol::Script>();
    Log::Capture log;
};

TEST_F(InputHolderTest, AFailedOpenIsTriedAgainOncePerRetryInterval) {
    script->open = common::Status::unavailable("the fake desktop refused");
    FakeBackend backend(script, clock);
    // The posts fail with the `unreachable` text of the settings, not with the reason the open
    // gave; that reason goes to the log.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backend.post(keyDown(30)), common::Status::unavailable("no fake desktop"));
    EXPECT_FALSE(backend.isTrusted());
    // One open, closed again; nothing sent.
    EXPECT_EQ(script->calls, (Calls{"open", "close"}));
    // One millisecond short of the default retry of 1000 ms, so the call count must stay at 2. The
    // next millisecond makes an open due.
    clock.advance(999ms);
    EXPECT_FALSE(backend.post(keyDown(30)).ok());
    EXPECT_EQ(script->calls.size(), 2u);
    clock.advance(1ms);
    script->open = {};
    ASSERT_TRUE(backend.post(keyDown(30)).ok());
    EXPECT_EQ(script->calls, (Calls{"open", "close", "open", "key 30 down"}));
    EXPECT_EQ(log.count(std::string(kDropped) + "the fake desktop refused"), 1u);
    EXPECT_EQ(log.count(kReached), 1u);
}

TEST_F(InputHolderTest, TheDropNoticeIsSaidOnceUntilEventsReachTheDesktopAgain) {
    FakeBackend backend(script, clock, true);
    ASSERT_TRUE(backend.post(keyDown(30)).ok());
    EXPECT_EQ(log.lines().size(), 0u) << "a first connection is not news";

    // The connection goes after an event: said at once, with the loss's reason.
    script->flush = common::Status::fromErrno("the fake desktop hung up", EPIPE);
    script->lostBy = common::Status::unavailable("the fake desktop closed the connection");
    const auto failed = backend.post(keyDown(31));
    // The failed flush decides the event's status: the message names only the event, while the
    // errno of the flush is carried along.
    EXPECT_EQ(failed.code(), common::StatusCode::failed);
    EXPECT_EQ(failed.message(), "the fake desktop did not take " + describe(keyDown(31)));
    EXPECT_EQ(failed.systemError(), EPIPE);
    script->open = common::Status::unavailable("the fake desktop is gone");
    script->flush = {};
    script->lostBy = {};
    // The failed flush left check() answering with `lostBy`; this clears it so that a later
    // connection is not found gone.
    script->check = {};
    for (int i = 0; i < 5; ++i) {
        // A full interval passes before each post, so each one may try an open and is refused.
        // Five refusals still add no second notice, and the one notice keeps the reason of the
        // loss.
        clock.advance(1s);
        EXPECT_FALSE(backend.post(keyDown(32)).ok());
    }
    EXPECT_EQ(log.count(kDropped), 1u);
    EXPECT_EQ(log.count(std::string(kDropped) + "the fake desktop closed the connection"), 1u);

    // Back, then gone again before an event: the next drop is said again.
    script->open = {};
    clock.advance(1s);
    ASSERT_TRUE(backend.post(keyDown(32)).ok());
    script->check = common::Status::unavailable("the fake desktop closed the connection");
    script->open = common::Status::unavailable("the fake desktop is gone");
    // The interval is over, so the holder tries to replace the lost connection at once. That open
    // fails too, and the notice gives its reason instead of the one from check().
    clock.advance(1s);
    EXPECT_FALSE(backend.post(keyDown(33)).ok());
    EXPECT_EQ(log.count(kDropped), 2u);
    EXPECT_EQ(log.count(std::string(kDropped) + "the fake desktop is gone"), 1u);
    EXPECT_EQ(log.count(kReached), 1u);
}

TEST_F(InputHolderTest, AConnectionFoundGoneIsOpenedAgainAtOnceWithNoKeyHeld) {
    FakeBackend backend(script, clock, true);
    ASSERT_TRUE(backend.post(keyDown(30)).ok());
    // Longer than the retry interval since the opening, so the connection found gone can be
    // replaced within the same post.
    clock.advance(2s);
    script->check = common::Status::unavailable("the fake desktop restarted");
    script->calls.clear();
    // The new connection does not hold the key: its release sends nothing.
    SyntheticEvent up = keyDown(30);
    up.type = EventType::keyUp;
    EXPECT_TRUE(backend.post(up).ok());
    EXPECT_EQ(script->calls, (Calls{"close", "open"}));
    EXPECT_EQ(log.count(kDropped), 0u) << "no event was dropped";
    // Found gone again within the interval: the loss is what is said.
    script->calls.clear();
    // check() still fails, but the last open was at this same instant, so the holder closes
    // without opening and the event is dropped.
    EXPECT_FALSE(backend.post(keyDown(31)).ok());
    EXPECT_EQ(script->calls, (Calls{"close"}));
    EXPECT_EQ(log.count(std::string(kDropped) + "the fake desktop restarted"), 1u);
}

// The clock never moves here, so each open after the first comes from reopen(), which does not
// wait for the retry interval.
TEST_F(InputHolderTest, HeldKeysGoUpWithTheBackendAndAReopenSaysTheNextDrop) {
    {
        FakeBackend backend(script, clock, true);
        ASSERT_TRUE(backend.post(keyDown(30)).ok());
        ASSERT_TRUE(backend.post(keyDown(42)).ok());
        script->open = common::Status::unavailable("another session is in front");
        backend.seatChanged();
        EXPECT_EQ(backend.post(keyDown(30)), common::Status::unavailable("no fake desktop"));
        script->open = {};
        backend.seatChanged();
        ASSERT_TRUE(backend.post(keyDown(44)).ok());
        script->open = common::Status::unavailable("another session is in front");
        backend.seatChanged();
        script->open = {};
        backend.seatChanged();
        // The same reason is logged twice because a reopen starts the notice anew; without that
        // the second refusal would go unsaid.
        EXPECT_EQ(log.count(std::string(kDropped) + "another session is in front"), 2u);
        ASSERT_TRUE(backend.post(keyDown(45)).ok());
        // Leaves only what the destructor does to be compared after the scope ends.
        script->calls.clear();
    }
    // Keys 30, 42 and 44 were pressed on connections since replaced, so only 45, pressed on the
    // last one, is released, and that before the close.
    EXPECT_EQ(script->calls, (Calls{"key 45 up", "close"}));
}

// A call the protocol fails fails the event with the protocol's reason; the
// next event's failure is its own.
TEST_F(InputHolderTest, AnEventACallFailedFailsWithTheCallsReason) {
    FakeBackend backend(script, clock, true);
    SyntheticEvent down;
    down.type = EventType::leftMouseDown;
    down.location = {5, 5};
    script->button = common::Status::fromErrno("the fake desktop's socket is full", EAGAIN);
    const auto refused = backend.post(down);
    EXPECT_EQ(refused.code(), common::StatusCode::failed);
    EXPECT_EQ(refused.message(), "the fake desktop did not take " + describe(down) + ": the fake desktop's socket is full");
    EXPECT_EQ(refused.systemError(), EAGAIN);
    script->button = {};
    // The same event passes once the button call works, so the earlier refusal does not stick.
    EXPECT_TRUE(backend.post(down).ok());
    SyntheticEvent keyless = keyDown(0);
    // keyDown() sets a keysym as well, so the whole key is emptied to leave nothing to press. No
    // call gives a reason for this, and the expected message ends after the event with no trace of
    // the earlier one.
    keyless.key = {};
    const auto unknown = backend.post(keyless);
    EXPECT_EQ(unknown, common::Status::failed("the fake desktop did not take " + describe(keyless))) << unknown.text();
}

TEST_F(InputHolderTest, ABackendWhoseOpenFailsSendsNothingAndClosesNothingOpen) {
    script->open = common::Status::permissionDenied("the fake desktop does not allow this program");
    {
        FakeBackend backend(script, clock, true);
        EXPECT_FALSE(backend.isTrusted());
        SyntheticEvent move;
        move.location = {5, 5};
        EXPECT_EQ(backend.post(move).code(), common::StatusCode::unavailable);
        // The settings give no starting point and no move reached the protocol, so there is no
        // location to report.
        EXPECT_FALSE(backend.pointerLocation());
    }
    // Checked after destruction: the failed open was closed once already, and the destructor adds
    // neither a second close nor a key release.
    EXPECT_EQ(script->calls, (Calls{"open", "close"}));
}

}  // namespace
}  // namespace tolvane::platform
