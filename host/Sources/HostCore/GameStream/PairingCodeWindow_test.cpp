/*
 * Drives the pairing code window on a clock that moves only when a test moves it, so the limit of
 * five attempts, the 3 s grace and the 600 s lifetime are checked without real waiting. Apart from
 * the last test, which checks the static code helpers, each one opens a window, makes the calls a
 * pairing attempt would make, and compares the code on show with the events gathered through the
 * callback. The expiry and grace checks run on the window's own sequence, so a test that moves the
 * clock waits for that sequence before it looks.
 */
#include "HostCore/GameStream/PairingCodeWindow.h"

#include <gtest/gtest.h>

#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Event = PairingCodeWindow::Event;
using Reason = PairingCodeWindow::CloseReason;

// Declaration order matters: the scheduler is built on the clock, and the window keeps a reference
// to the clock, so the clock comes first and is destroyed last. The callback captures `this`, so a
// fixture must stay where it was built.
struct PairingCodeWindowFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<PairingCodeWindow> window = std::make_shared<PairingCodeWindow>(clock, scheduler);
    std::vector<Event> events;
    PairingCodeWindowFixture() {
        window->setOnChange([this](const Event& e) { events.push_back(e); });
    }
    // Moves the clock on and waits for the checks that fell due.
    void advance(common::Duration by) {
        clock.advance(by);
        common::waitForPosted(window->runner());
    }
};

TEST(PairingCodeWindow, FixedCodeStaysAndFiveAttemptsAreAllowed) {
    PairingCodeWindowFixture f;
    // Opening with expires = false gives the code no deadline, which is why the opened event below
    // carries none.
    EXPECT_EQ(f.window->open("042042", false), "042042");
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(f.window->beginAttempt(), "042042") << i;
        f.window->attemptFailed();
        if (i < 5) {
            EXPECT_EQ(f.window->current(), "042042") << i;
        }
    }
    // The fifth failure closed the window.
    EXPECT_EQ(f.window->current(), std::nullopt);
    EXPECT_EQ(f.window->beginAttempt(), std::nullopt);
    EXPECT_EQ(f.window->refusalMessage(), "too many wrong codes: choose Pair a laptop on your Linux computer for a new code");
    // Just two events: failures one to four neither replace a fixed code nor announce anything.
    EXPECT_EQ(f.events, (std::vector<Event>{Event::opened("042042", std::nullopt),
                                            Event::closed(Reason::tooManyAttempts())}));
}

TEST(PairingCodeWindow, RandomCodeRotatesAfterEachFailure) {
    PairingCodeWindowFixture f;
    Log::Capture log;
    std::string code = f.window->open();
    EXPECT_TRUE(PairingCodeWindow::isValid(code));
    // The manual clock hasn't moved since open(), so this is the exact deadline. Each replacement
    // must carry it unchanged: a failed attempt changes the code but doesn't buy more time.
    const auto expiresAt = f.clock.now() + PairingCodeWindow::lifetime;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.window->beginAttempt(), code);
        f.window->attemptFailed();
        ASSERT_EQ(f.events.back().kind, Event::Kind::replaced);
        // Holds only if a new code is never the same as the one it replaces.
        EXPECT_NE(f.events.back().code, code);
        EXPECT_EQ(f.events.back().expiresAt, expiresAt);
        code = f.events.back().code;
        EXPECT_EQ(f.window->current(), code);
    }
    EXPECT_EQ(f.window->attemptsUsed(), 3);
    EXPECT_EQ(log.count("info [pair] a pairing attempt didn't pair; showing a new code"), 3u);
    EXPECT_TRUE(log.contains("info [pair] pairing code window open"));
}

TEST(PairingCodeWindow, AttemptsLeftOpenCountAsFailed) {
    PairingCodeWindowFixture f;
    const std::string first = f.window->open();

    // Not concluded within 3 s: failed, and the code changes.
    EXPECT_EQ(f.window->beginAttempt(), first);
    // 2.9 s is still inside the 3 s grace; the 100 ms that follow reach it exactly, and that
    // already counts as failed.
    f.advance(2900ms);
    EXPECT_EQ(f.window->current(), first);
    f.advance(100ms);
    const auto second = f.window->current();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    // A late success with the old code leaves the window open.
    f.window->pairingSucceeded(first, "Laptop");
    EXPECT_EQ(f.window->current(), second);

    // A second attempt while one is open rotates first; the first attempt's
    // grace check then does nothing.
    EXPECT_EQ(f.window->beginAttempt(), second);
    // The second attempt began at 3 s, so its check is due at 6 s. The third begins at 4 s and may
    // stay open until 7 s. Moving on by 2 s afterwards reaches 6 s, where only the older check is
    // due.
    f.advance(1s);
    const auto third = f.window->beginAttempt();
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *second);
    EXPECT_EQ(f.events.back(), Event::replaced(*third, f.window->expiry()));
    f.advance(2s);  // the first grace check is due and finds another attempt open
    EXPECT_EQ(f.window->current(), third);

    Log::Capture log;
    f.window->pairingSucceeded(*third, "Studio Laptop");
    EXPECT_EQ(f.window->current(), std::nullopt);
    EXPECT_EQ(f.events.back(), Event::closed(Reason::paired("Studio Laptop")));
    EXPECT_TRUE(log.contains("info [pair] pairing code window closed: paired (Studio Laptop)"));
    f.advance(10s);  // pending grace checks find the window closed
    EXPECT_EQ(f.events.back(), Event::closed(Reason::paired("Studio Laptop")));
}

TEST(PairingCodeWindow, CodeRunsOut) {
    common::ManualClock clock;
    common::ManualScheduler timers(clock);
    auto window = std::make_shared<PairingCodeWindow>(clock, timers);
    std::vector<Event> events;
    window->setOnChange([&](const Event& e) { events.push_back(e); });

    window->open();
    clock.advance(599s);
    common::waitForPosted(window->runner());
    EXPECT_TRUE(window->current());
    clock.advance(1s);  // the expiry timer closes it
    common::waitForPosted(window->runner());
    EXPECT_EQ(events.back(), Event::closed(Reason::expired()));
    EXPECT_EQ(window->refusalMessage(), "the code ran out: choose Pair a laptop on your Linux computer for a new code");

    // Without the timer, asking for the code closes an expired window too.
    common::ManualClock other;
    // This scheduler follows a clock that never moves, so no timer of the lazy window falls due,
    // while the window itself reads the clock that does move.
    common::ManualScheduler idle(other);
    auto lazy = std::make_shared<PairingCodeWindow>(clock, idle);
    std::vector<Event> lazyEvents;
    lazy->setOnChange([&](const Event& e) { lazyEvents.push_back(e); });
    lazy->open();
    clock.advance(600s);
    EXPECT_EQ(lazy->current(), std::nullopt);
    EXPECT_EQ(lazyEvents.back(), Event::closed(Reason::expired()));
    EXPECT_EQ(lazy->beginAttempt(), std::nullopt);
    // Opened and closed only: the refused attempt after the expiry announces nothing.
    EXPECT_EQ(lazyEvents.size(), 2u);

    // Reopening makes the old window's timer stale; without expiry the code stays.
    window->open("111111", false);
    clock.advance(3600s);
    common::waitForPosted(window->runner());
    EXPECT_EQ(window->current(), "111111");
    EXPECT_EQ(window->expiry(), std::nullopt);
}

TEST(PairingCodeWindow, CancelAndRefusals) {
    PairingCodeWindowFixture f;
    EXPECT_EQ(f.window->refusalMessage(), "open Korvel on your Linux computer and choose Pair a laptop");
    f.window->open();
    f.window->close();
    f.window->close();  // a closed window ignores it
    f.window->attemptFailed();
    EXPECT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events.back(), Event::closed(Reason::cancelled()));
    EXPECT_EQ(f.window->refusalMessage(), "open Korvel on your Linux computer and choose Pair a laptop");
    EXPECT_EQ(f.window->beginAttempt(), std::nullopt);
}

TEST(PairingCodeWindow, CodeForms) {
    EXPECT_TRUE(PairingCodeWindow::isValid("000123"));
    // The escaped entry is twelve bytes without one ASCII digit, so counting characters or
    // accepting other scripts' digits would wrongly let it through.
    for (const char* bad : {"12345", "1234567", "12a456", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", ""}) {
        EXPECT_FALSE(PairingCodeWindow::isValid(bad)) << bad;
    }
    EXPECT_EQ(PairingCodeWindow::spaced("123456"), "123 456");
    EXPECT_EQ(PairingCodeWindow::spaced("1234"), "1234");
    // The gap goes after the third character, not the third byte. The literal is split because a
    // hex escape would otherwise swallow the letters "def" as further digits.
    EXPECT_EQ(PairingCodeWindow::spaced("ab\xC3\xA9" "def"), "ab\xC3\xA9 def");
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(PairingCodeWindow::isValid(PairingCodeWindow::randomCode()));
}

}  // namespace
}  // namespace tolvane
