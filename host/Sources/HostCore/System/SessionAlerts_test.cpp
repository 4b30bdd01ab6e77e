/*
 * Drives SessionAlerts with neither real waiting nor a real screen. A fixture replaces the delay
 * function with a list, so a test decides when the 3 s check or the 30 s wait runs, while fakes
 * count lock requests and keep the notices. Tests feed in connected and left, run the stored work
 * by hand, then compare requests, notices and captured log lines. One test holds a check half-way
 * on a second thread to see how long the object lives. The rest cover laptop names, stored
 * settings and the locker over the simulated platform.
 */
#include "HostCore/System/SessionAlerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/sim/SimScreenLock.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Log.h"
#include "common/MainLoop.h"

namespace tolvane {
namespace {

using Notice = platform::Notifications::Notice;

// The switches set what SessionAlerts sees. With lockTakesEffect false a request is counted but
// the screen stays unlocked, which is how the tests reach the second request and the failure
// notice.
class FakeLocker final : public ScreenLocking {
public:
    bool locked = false;
    bool can = true;
    bool lockTakesEffect = true;
    int requests = 0;
    bool isLockedOrAtLoginWindow() const override { return locked; }
    bool canLock() const override { return can; }
    void lockScreen() override {
        ++requests;
        if (lockTakesEffect) locked = true;
    }
};

class Poster final : public NoticePosting {
public:
    // Kept in posting order, so tests can address a notice by index or take the newest with
    // back().
    std::vector<Notice> posted;
    void post(const Notice& n) override { posted.push_back(n); }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& n : posted) out.push_back(n.identifier);
        return out;
    }
};

// Holds its own references to the locker and poster, so both can still be inspected after `alerts`
// is reset.
struct SessionAlertsFixture {
    std::shared_ptr<FakeLocker> locker = std::make_shared<FakeLocker>();
    std::shared_ptr<Poster> poster = std::make_shared<Poster>();
    std::shared_ptr<SessionAlerts> alerts;
    // Delay in seconds and the work, oldest first. Nothing in here runs until a test calls
    // runNext.
    std::vector<std::pair<double, std::function<void()>>> delayed;

    // Locking is on by default here, unlike in SessionAlertSettings itself, where it is off.
    explicit SessionAlertsFixture(bool lock = true, bool notify = true) {
        alerts = std::make_shared<SessionAlerts>(SessionAlertSettings(lock, notify), locker, poster);
        // The function keeps a pointer to this fixture, so the fixture has to stay where it was
        // built: a copy would leave the work going to the old one's list.
        alerts->setAfter([this](double s, std::function<void()> work) { delayed.emplace_back(s, std::move(work)); });
    }
    // Runs the oldest delayed work; answers its delay.
    double runNext() {
        // Taken out and erased before it runs, because the work may plan more work and so grow the
        // vector it came from. The list must not be empty; tests that are unsure check its size
        // first.
        auto [s, work] = std::move(delayed.front());
        delayed.erase(delayed.begin());
        work();
        return s;
    }
};

// Two sessions are live, so the first to leave gives a notice but no lock request; only the second
// one, which empties the set, locks. The later part changes the end hint between connections and
// shows that each notice uses the hint in force when it is posted.
TEST(SessionAlerts, SecondLaptopLeavingLocks) {
    SessionAlertsFixture f;
    Log::Capture capture;
    f.alerts->connected(1, "Ana's laptop");
    f.alerts->connected(2, std::nullopt);
    f.alerts->left(1, "Ana's laptop", SessionEnd::clean);
    EXPECT_EQ(f.locker->requests, 0);
    EXPECT_TRUE(capture.contains("info [lock] Ana's laptop left, but another laptop is still connected; not locking"));
    f.alerts->left(2, std::nullopt, SessionEnd::clientDropped);
    EXPECT_EQ(f.locker->requests, 1);
    EXPECT_TRUE(capture.contains("info [lock] A laptop left and no laptop is connected; locking this computer"));
    EXPECT_EQ(f.poster->ids(), (std::vector<std::string>{"laptop-connected", "laptop-connected",
                                                         "laptop-disconnected", "laptop-disconnected"}));
    EXPECT_EQ(f.poster->posted[0].title, "Ana's laptop connected");
    EXPECT_EQ(f.poster->posted[0].body,
              "It can see and control this computer. To end the session, click Disconnect in Korvel's panel.");
    EXPECT_EQ(f.poster->posted[3], (Notice{"laptop-disconnected", "A laptop disconnected", "The session ended."}));
    // Where the disconnect button is, as the host that runs says it.
    f.alerts->setEndHint("To end the session, click Disconnect here or in Korvel's window.");
    f.alerts->connected(3, "Ana's laptop");
    EXPECT_EQ(f.poster->posted.back().body,
              "It can see and control this computer. To end the session, click Disconnect here or in Korvel's window.");
    f.alerts->setEndHint("");
    f.alerts->connected(4, "Ana's laptop");
    EXPECT_EQ(f.poster->posted.back().body, "It can see and control this computer.");
    // Restarting is a reason that doesn't lock, so these two departures plan no work. The list
    // therefore still holds just the check planned when session 2 left.
    f.alerts->left(3, "Ana's laptop", SessionEnd::restarting);
    f.alerts->left(4, "Ana's laptop", SessionEnd::restarting);
    // The check 3 s later finds it locked: nothing more.
    ASSERT_EQ(f.delayed.size(), 1u);
    EXPECT_EQ(f.runNext(), 3);
    EXPECT_TRUE(f.delayed.empty());
}

TEST(SessionAlerts, NoticesAndLockingByEndReason) {
    struct Case {
        SessionEnd why;
        bool notice;
        bool locks;
        const char* line;
    };
    const Case cases[] = {
        {SessionEnd::clean, true, true, "x left and no laptop is connected; locking this computer"},
        {SessionEnd::disconnectedOnMac, true, true, "x left and no laptop is connected; locking this computer"},
        {SessionEnd::hostFailure, true, true, "x left and no laptop is connected; locking this computer"},
        // Quitting ends the session as a Disconnect does: told, not left connected.
        {SessionEnd::hostQuitting, true, true, "x left and no laptop is connected; locking this computer"},
        {SessionEnd::sessionChanged, false, false, "x left because this computer's user session is changing; not locking"},
        {SessionEnd::restarting, false, false, "x left because this computer is restarting; not locking"},
        {SessionEnd::replacedByOtherDevice, true, false,
         "x was replaced by a new launch; not locking unless it never starts"},
        {SessionEnd::replacedBySameDevice, false, false,
         "x was replaced by a new launch; not locking unless it never starts"},
    };
    // A new fixture per case keeps one reason's requests and notices out of the next one's counts.
    for (const auto& c : cases) {
        SessionAlertsFixture f;
        Log::Capture capture;
        f.alerts->connected(9, "x");
        f.alerts->left(9, "x", c.why);
        // The connect notice is always in the count: 2 means connect and disconnect, 1 means the
        // departure was silent.
        EXPECT_EQ(f.poster->posted.size(), c.notice ? 2u : 1u) << name(c.why);
        // For the two replaced reasons this is 0 because the 30 s wait is stored but not run here.
        EXPECT_EQ(f.locker->requests, c.locks ? 1 : 0) << name(c.why);
        EXPECT_TRUE(capture.contains(std::string("info [lock] ") + c.line)) << name(c.why);
    }
}

TEST(SessionAlerts, ReplacedSessionLocksOnlyWhenTheNewLaunchNeverStreams) {
    {
        SessionAlertsFixture f;
        f.alerts->connected(1, "Mo");
        f.alerts->left(1, "Mo", SessionEnd::replacedBySameDevice);
        f.alerts->connected(2, "Mo");
        // The second session leaves again for a reason that doesn't lock, so no laptop is live
        // when the wait ends. The 0 requests below then show that a connection during the wait is
        // enough to cancel the lock, even if it is over by then.
        f.alerts->left(2, "Mo", SessionEnd::sessionChanged);
        ASSERT_EQ(f.delayed.size(), 1u);
        EXPECT_EQ(f.runNext(), 30);
        EXPECT_EQ(f.locker->requests, 0);  // a connection in the meantime cancels it
    }
    SessionAlertsFixture f;
    Log::Capture capture;
    f.alerts->connected(1, "Mo");
    f.alerts->left(1, "Mo", SessionEnd::replacedByOtherDevice);
    // Nothing connected during the wait, so its end makes the request that left held back.
    EXPECT_EQ(f.runNext(), 30);
    EXPECT_EQ(f.locker->requests, 1);
    EXPECT_TRUE(
        capture.contains("info [lock] the launch that replaced Mo never started streaming; locking this computer"));
    // The setting is read again when the wait ends.
    SessionAlertsFixture g;
    g.alerts->connected(1, "Mo");
    g.alerts->left(1, "Mo", SessionEnd::replacedByOtherDevice);
    // Turned off after the wait was planned but before it runs: the pending work must respect the
    // new value.
    g.alerts->setLockWhenSessionEnds(false);
    g.runNext();
    EXPECT_EQ(g.locker->requests, 0);
}

// Runs the whole failure path twice. canLock changes just the wording of the last log line and
// notice; the two requests go out either way.
TEST(SessionAlerts, LockThatDoesNotTakeEffectIsAskedOnceMoreThenNoticed) {
    for (const bool can : {true, false}) {
        SessionAlertsFixture f;
        f.locker->lockTakesEffect = false;
        f.locker->can = can;
        Log::Capture capture;
        f.alerts->connected(1, "A");
        f.alerts->left(1, "A", SessionEnd::clean);
        // This is the 3 s check. left made request 1, the check finds the screen unlocked and
        // makes request 2, then plans one last look.
        f.runNext();
        EXPECT_EQ(f.locker->requests, 2);
        EXPECT_TRUE(capture.contains("WARN [lock] the screen didn't lock within 3 s; asking again"));
        // The last look makes no third request and plans nothing more, so a screen that can't be
        // locked doesn't cause endless retries. It ends with the failure notice.
        f.runNext();
        EXPECT_TRUE(f.delayed.empty());
        EXPECT_EQ(f.locker->requests, 2);
        EXPECT_TRUE(capture.contains(can ? "WARN [lock] the screen still isn't locked"
                                         : "WARN [lock] the screen still isn't locked: loginctl isn't there"));
        EXPECT_EQ(f.poster->posted.back(), SessionAlerts::lockFailedRequest(can));
    }
    EXPECT_NE(SessionAlerts::lockFailedRequest(false).body.find("loginctl (systemd) isn't there"), std::string::npos);
}

TEST(SessionAlerts, AlreadyLockedOrReconnectedMeansNoShortcut) {
    SessionAlertsFixture f;
    // Locked before the laptop leaves, so left logs the reason and makes no request.
    f.locker->locked = true;
    Log::Capture capture;
    f.alerts->connected(1, "A");
    f.alerts->left(1, "A", SessionEnd::clean);
    EXPECT_EQ(f.locker->requests, 0);
    EXPECT_TRUE(capture.contains(
        "info [lock] A left and no laptop is connected, but the screen is already locked or at the login screen"));

    SessionAlertsFixture g;
    g.locker->lockTakesEffect = false;
    g.alerts->connected(1, "A");
    g.alerts->left(1, "A", SessionEnd::clean);
    // B arrives between the lock request and its check. The check must give up rather than ask
    // again, or it would lock the screen under a laptop in use: requests stay at 1 and no further
    // look is planned.
    g.alerts->connected(2, "B");
    Log::Capture capture2;
    g.runNext();
    EXPECT_TRUE(capture2.contains("info [lock] a laptop connected before the screen locked; leaving it unlocked"));
    EXPECT_TRUE(g.delayed.empty());
    EXPECT_EQ(g.locker->requests, 1);
}

TEST(SessionAlerts, SettingsOffAndUnknownSessions) {
    SessionAlertsFixture f(false, false);
    Log::Capture capture;
    f.alerts->connected(1, "A");
    f.alerts->left(1, "A", SessionEnd::clean);
    // Session 5 never went through connected, so there is no live entry for it to remove.
    f.alerts->left(5, "never streamed", SessionEnd::clean);
    EXPECT_TRUE(f.poster->posted.empty());
    EXPECT_EQ(f.locker->requests, 0);
    EXPECT_TRUE(capture.lines().empty());
    // Without a poster locking works the same.
    SessionAlertsFixture g;
    // A null poster is allowed: notices are dropped and the departure still goes on to lock.
    g.alerts->setNotices(nullptr);
    g.alerts->connected(1, "A");
    g.alerts->left(1, "A", SessionEnd::clean);
    EXPECT_EQ(g.locker->requests, 1);
}

TEST(SessionAlerts, DelayedWorkDoesNothingOnceTheObjectIsGone) {
    SessionAlertsFixture f;
    f.alerts->connected(1, "A");
    f.alerts->left(1, "A", SessionEnd::replacedBySameDevice);
    // Drops the last owner while the 30 s wait is pending. The stored function outlives the object
    // and must be harmless to call.
    f.alerts.reset();
    f.runNext();
    EXPECT_EQ(f.locker->requests, 0);
}

// A locker whose look at the screen can be held, to stop a delayed check
// half-way on another thread.
class HeldLocker final : public ScreenLocking {
public:
    // Atomic because the checker thread changes these while the test thread sets or reads them.
    std::atomic<int> requests{0};
    mutable std::atomic<bool> hold{false};
    mutable std::promise<void> entered;
    std::shared_future<void> release;
    bool isLockedOrAtLoginWindow() const override {
        // The exchange makes the hold work once: the first look after it is set stops here and
        // later looks pass through. A second set_value on the same promise would throw.
        if (hold.exchange(false)) {
            entered.set_value();
            release.wait();
        }
        return false;  // the lock never takes effect
    }
    bool canLock() const override { return true; }
    void lockScreen() override {
        // The second request is the one made by the held check. Noting here whether the object was
        // already destroyed catches a check that runs on after its object has gone.
        if (++requests == 2) goneAtSecondRequest = gone && gone->load();
    }
    // Points at the test's flag, which has to outlive this locker's last request; null means
    // nothing is tracked.
    const std::atomic<bool>* gone = nullptr;
    std::atomic<bool> goneAtSecondRequest{false};
};

// Says when it is destroyed.
struct TrackedAlerts final : SessionAlerts {
    TrackedAlerts(std::shared_ptr<ScreenLocking> locker, std::atomic<bool>& gone)
        : SessionAlerts(SessionAlertSettings(true, false), std::move(locker), nullptr), gone_(gone) {}
    // Runs before the base class destructor, so the flag is already true when the SessionAlerts
    // part starts to go.
    ~TrackedAlerts() override { gone_ = true; }
    std::atomic<bool>& gone_;
};

// The last owner lets go while the 3 s check runs on another thread: the
// check finishes on a live object (asks for the lock once more and plans the
// last look), and the object goes when the check returns.
TEST(SessionAlerts, ACheckUnderWayWhenTheLastOwnerLetsGoFinishesFirst) {
    auto locker = std::make_shared<HeldLocker>();
    std::promise<void> open;
    locker->release = open.get_future().share();
    std::atomic<bool> gone{false};
    locker->gone = &gone;
    std::shared_ptr<SessionAlerts> alerts(new TrackedAlerts(locker, gone));
    std::mutex delayedMutex;
    std::vector<std::function<void()>> delayed;
    // Called on the test thread by left and on the checker thread by the check, hence the mutex
    // around the list.
    alerts->setAfter([&](double, std::function<void()> work) {
        std::lock_guard lock(delayedMutex);
        delayed.push_back(std::move(work));
    });
    alerts->connected(1, "A");
    alerts->left(1, "A", SessionEnd::clean);
    ASSERT_EQ(locker->requests, 1);
    ASSERT_EQ(delayed.size(), 1u);
    // Moved out of the list first, so the check can add its follow-up work without touching the
    // function being run.
    std::function<void()> check = std::move(delayed[0]);
    delayed.clear();

    // Set only now, because left also looks at the screen before it locks and would have blocked
    // the test thread on a promise nobody had fulfilled.
    locker->hold = true;
    std::thread checker(check);
    // Once this returns the checker is inside its look at the screen, so the reset below surely
    // falls in the middle of the check.
    locker->entered.get_future().wait();
    alerts.reset();  // while the check is under way
    open.set_value();
    // After the join the check has returned and let go of the object, so `gone` must be true.
    checker.join();
    EXPECT_EQ(locker->requests, 2);
    EXPECT_FALSE(locker->goneAtSecondRequest);
    EXPECT_TRUE(gone);
    std::lock_guard lock(delayedMutex);
    ASSERT_EQ(delayed.size(), 1u);
    delayed[0]();  // the last look: its object is gone
    EXPECT_EQ(locker->requests, 2);
}

// Blank names become "A laptop", outer spaces go and a line break inside becomes a space. The
// limit is 60 characters, not bytes: 61 letters become 59 plus an ellipsis, while exactly 60 stay
// whole. The last case puts a two-byte letter at place 61, so the cut must not leave half of it.
TEST(SessionAlerts, DisplayNames) {
    const std::string sixty(60, 'n');
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "A laptop"},
        {"", "A laptop"},
        {"   \t", "A laptop"},
        {"  Ana's\nMacBook ", "Ana's MacBook"},
        {sixty, sixty},
        {sixty + "x", std::string(59, 'n') + "\u2026"},
        {std::string(60, 'a') + "\u00e9", std::string(59, 'a') + "\u2026"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SessionAlerts::displayName(in), out) << in.value_or("(none)");
}

TEST(SessionAlertSettings, DefaultsAndSaving) {
    platform::SimUserDefaults defaults;
    EXPECT_EQ(SessionAlertSettings(defaults), SessionAlertSettings(false, true));
    // Text where a boolean belongs is ignored, so the default (false) stands.
    defaults.set("lockWhenSessionEnds", std::string("yes"));
    EXPECT_FALSE(SessionAlertSettings(defaults).lockWhenSessionEnds);
    SessionAlertSettings(true, false).save(defaults);
    EXPECT_EQ(defaults.boolean("lockWhenSessionEnds"), true);
    EXPECT_EQ(defaults.boolean("notifyWhenLaptopConnects"), false);
    EXPECT_EQ(SessionAlertSettings(defaults), SessionAlertSettings(true, false));
}

// No session at all counts as locked. With a session, the first fact being true or the second
// being false is enough on its own, and two unknown facts count as not locked, so missing
// knowledge doesn't suppress a lock request.
TEST(ShortcutScreenLocker, LockStateFromTheConsoleSession) {
    using Session = platform::ScreenLockState::Session;
    auto state = std::make_shared<platform::SimScreenLockState>();
    auto sim = std::make_shared<platform::SimScreenLocker>();
    common::MainLoop loop;
    ShortcutScreenLocker locker(state, sim, loop);
    struct Case {
        std::optional<Session> session;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, true},          {Session{true, true}, true},     {Session{false, false}, true},
        {Session{false, true}, false}, {Session{std::nullopt, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        state->setSession(c.session);
        EXPECT_EQ(locker.isLockedOrAtLoginWindow(), c.expected);
    }
    sim->setCanLock(false);
    EXPECT_FALSE(locker.canLock());
}

TEST(ShortcutScreenLocker, RequestGoesOutOnTheMainLoop) {
    auto state = std::make_shared<platform::SimScreenLockState>();
    auto sim = std::make_shared<platform::SimScreenLocker>();
    sim->setLocks(state);
    common::MainLoop loop;
    ShortcutScreenLocker locker(state, sim, loop);
    // Called from a second thread, so the request has to cross over to the loop that this thread
    // runs. The 5 s limit turns a lost request into a failed test instead of a hang.
    std::thread caller([&] { locker.lockScreen(); });
    // The caller posts the request to the main loop, which runs it.
    loop.runUntil([&] { return sim->requests() == 1; }, std::chrono::seconds(5));
    caller.join();
    EXPECT_EQ(sim->requests(), 1);
    EXPECT_TRUE(locker.isLockedOrAtLoginWindow());
}

}  // namespace
}  // namespace tolvane
