#include "Platform/linux/mutter/MutterInputEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/BusService.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "Platform/linux/testing/RelativeMotionCases.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "common/testing/MutterSession.h"
#include "common/Log.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::MutterSession;
using common::testing::waitFor;
using testing::WaylandInputRecorder;
using testing::sentKey;
using testing::sentPointer;
using testing::sentText;
using testing::sentWheel;
using Lines = std::vector<std::string>;

// One headless Mutter with a window of a test program that has the focus.
class MutterInputTest : public testing::CompositorSuite<MutterInputTest, MutterSession, MutterDisplays> {
public:
    static std::unique_ptr<MutterSession> startSession(std::string& why) { return MutterSession::start({1280, 720}, &why); }
    static std::shared_ptr<MutterDisplays> openDisplays(MutterSession& session, std::string& why) {
        return testing::openMutterDisplays(session, why);
    }

protected:
    void SetUp() override {
        CompositorSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A streaming session opens the remote-desktop session.
        remote_ = MutterRemoteDesktop::make(displays_);
        ASSERT_TRUE(beginSession());
        input_ = std::make_unique<MutterInputEvents>(displays_, remote_);
        ASSERT_TRUE(input_->isTrusted());
        openRecorder();
    }

    // A test program's window with the keyboard's and the pointer's focus.
    void openRecorder() {
        std::string why;
        recorder_ = WaylandInputRecorder::open(session_->waylandDisplay(), why);
        ASSERT_TRUE(recorder_) << why;
        focusRecorder();
    }

    void focusRecorder() {
        // A click gives the window the keyboard.
        ASSERT_TRUE(waitFor([&] {
            input_->post(sentPointer(EventType::leftMouseDown, {7, 7})).ignore();
            input_->post(sentPointer(EventType::leftMouseUp, {7, 7})).ignore();
            recorder_->pump();
            return recorder_->keyboardFocus() && recorder_->pointerFocus();
        })) << "keyboard " << recorder_->keyboardFocus() << " pointer " << recorder_->pointerFocus();
        // Mutter grows a window it maps out of the middle of the screen (a
        // quarter of a second, longer when it is slow): till it is done, the
        // pointer's place on the window is off, by a pixel's fraction near
        // the end (7,7 comes as 6.996: a line "motion 6,6"), and the
        // window's edge passing the resting pointer tells the window of the
        // pointer again, at such a place, on a frame of Mutter's own. And
        // clicks posted above may still be coming after the line of a move
        // (Mutter takes a click's move and its button on frames apart).
        ASSERT_TRUE(recorder_->settlePointer([&](int at) {
            input_->post(sentPointer(EventType::mouseMoved, {double(at), double(at)})).ignore();
        }, std::chrono::seconds(20))) << ::testing::PrintToString(recorder_->lines()) << " at "
                                      << ::testing::PrintToString(recorder_->pointerPosition());
    }

    // Waits until the test window's seat has lost its keyboard and pointer
    // (the session that made them ended).
    ::testing::AssertionResult seatGone() {
        if (waitFor([&] {
                recorder_->pump();
                return !recorder_->hasKeyboard() && !recorder_->hasPointer();
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "keyboard " << recorder_->hasKeyboard() << " pointer "
                                             << recorder_->hasPointer();
    }
    // Waits until the window has the keyboard's focus and the pointer's
    // again (a session began).
    ::testing::AssertionResult focusBack() {
        if (waitFor([&] {
                recorder_->pump();
                return recorder_->keyboardFocus() && recorder_->pointerFocus();
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "keyboard " << recorder_->keyboardFocus() << " pointer "
                                             << recorder_->pointerFocus();
    }

    // A streaming session's begin and end of the remote-desktop session.
    bool beginSession() {
        auto hold = remote_->begin(nullptr);
        if (hold.ok()) hold_ = *hold;
        return hold.ok();
    }
    void endSession() { remote_->end(hold_); }

    Lines received(const std::vector<SyntheticEvent>& events, std::size_t count) {
        recorder_->clear();
        for (const auto& e : events) EXPECT_TRUE(input_->post(e).ok()) << describe(e);
        return recorder_->await(count);
    }

    std::shared_ptr<MutterRemoteDesktop> remote_;
    DesktopSharing::Hold hold_ = 0;
    std::unique_ptr<MutterInputEvents> input_;
    std::unique_ptr<WaylandInputRecorder> recorder_;
};

TEST_F(MutterInputTest, KeysTextPointerAndWheelArriveAsSent) {
    using namespace EventFlags;
    using E = EventType;
    SyntheticEvent typed;
    typed.type = E::keyDown;
    typed.textOnly = true;
    typed.text = u"Hi, you!";
    SyntheticEvent stepUp;
    stepUp.type = E::scrollWheel;
    stepUp.wheel1 = 40;
    struct Case {
        const char* what;
        std::vector<SyntheticEvent> sent;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"a letter", {sentKey(0x41, true), sentKey(0x41, false)}, {"key a 'a'", "up a"}},
        {"Shift and a letter",
         {sentKey(0xA0, true, shift), sentKey(0x41, true, shift), sentKey(0x41, false, shift), sentKey(0xA0, false)},
         {"key Shift_L", "key A 'A' shift", "up A", "up Shift_L"}},
        {"a move", {sentPointer(E::mouseMoved, {100, 200})}, {"motion 100,200"}},
        {"another move", {sentPointer(E::mouseMoved, {1000, 600})}, {"motion 1000,600"}},
        {"left and back buttons",
         {sentPointer(E::leftMouseDown, {100, 200}), sentPointer(E::leftMouseUp, {100, 200}),
          sentPointer(E::otherMouseDown, {100, 200}, 3), sentPointer(E::otherMouseUp, {100, 200}, 3)},
         {"motion 100,200", "button 272 down", "motion 100,200", "button 272 up", "motion 100,200",
          "button 275 down", "motion 100,200", "button 275 up"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received(c.sent, c.expected.size()), c.expected) << c.what;
    }
    recorder_->clear();
    ASSERT_TRUE(input_->post(typed).ok());
    // Typed, and every key up again (the posts answer before Mutter takes them).
    waitFor([&] {
        recorder_->pump();
        const auto& lines = recorder_->lines();
        const auto count = [&](const char* prefix) {
            return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        };
        return recorder_->typed().size() >= std::strlen("Hi, you!") && count("key ") == count("up ");
    });
    EXPECT_EQ(recorder_->typed(), "Hi, you!");
    const auto wheel = received({stepUp}, 1);
    EXPECT_NE(std::find(wheel.begin(), wheel.end(), "steps v -1"), wheel.end()) << ::testing::PrintToString(wheel);
    const auto smooth = received({sentWheel(0, -10)}, 1);
    EXPECT_NE(std::find(smooth.begin(), smooth.end(), "axis h 10"), smooth.end()) << ::testing::PrintToString(smooth);
}

// A program that locks the pointer reads relative motion; the pointer itself
// goes where the engine put it, also where a step would leave the display.
TEST_F(MutterInputTest, RelativeMotionArrivesAsRelativeMotion) {
    testing::expectRelativeMotion(*input_, *recorder_);
}

// A Mutter that stalls (busy, or stopped here for a second) takes the events
// sent meanwhile once it goes on, in the order sent: a post does not wait for
// its answer, so none is reported refused and none holds up the next.
TEST_F(MutterInputTest, EventsPostedWhileMutterStallsArriveInOrderWhenItGoesOn) {
    using E = EventType;
    const std::vector<SyntheticEvent> sent = {
        sentKey(0x41, true), sentKey(0x41, false), sentPointer(E::rightMouseDown, {300, 200}),
        sentPointer(E::rightMouseUp, {300, 200}), sentKey(0x42, true), sentKey(0x42, false)};
    const Lines expected = {"key a 'a'", "up a", "motion 300,200", "button 273 down", "motion 300,200",
                            "button 273 up", "key b 'b'", "up b"};
    recorder_->clear();
    MutterSession::Stall stall(*session_);
    ASSERT_TRUE(stall.stopped());
    // (A post that waited for Mutter's answer would wait until Mutter goes on,
    // after the last post, or fail at its limit.)
    for (const auto& e : sent) {
        const auto posted = input_->post(e);
        EXPECT_TRUE(posted.ok()) << describe(e) << ": " << posted.text();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stall.goOn();
    EXPECT_EQ(recorder_->await(expected.size()), expected);
}

// A call that waits for Mutter's answer (one of the clipboard's, or the
// opening of a session) holds up no input while Mutter stalls: posts made
// meanwhile answer at once, and a session's events reach Mutter in order when
// it goes on. (Posts held behind the call would answer only after it.)
TEST_F(MutterInputTest, InputIsNotHeldBehindACallThatWaitsForAStalledMutter) {
    using E = EventType;
    const std::vector<SyntheticEvent> sent = {sentKey(0x41, true), sentKey(0x41, false),
                                              sentPointer(E::mouseMoved, {300, 200}), sentKey(0x42, true),
                                              sentKey(0x42, false)};
    const Lines expected = {"key a 'a'", "up a", "motion 300,200", "key b 'b'", "up b"};
    struct Case {
        const char* what;
        std::function<void()> before;  // while Mutter goes
        std::function<bool()> waits;   // on a thread of its own while Mutter is stopped
        bool sessionOpen;              // whether the posts meanwhile find a session
    };
    const std::vector<Case> cases = {
        {"an answer waited for", {}, [&] { return remote_->ping(std::chrono::seconds(30)) == MutterRemoteDesktop::Presence::answers; }, true},
        {"the session's opening", [&] { endSession(); }, [&] { return beginSession(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        recorder_->clear();
        MutterSession::Stall stall(*session_);
        ASSERT_TRUE(stall.stopped());
        std::atomic<bool> answered{false};
        std::thread waiter([&] {
            EXPECT_TRUE(c.waits());
            answered = true;
        });
        // The call is under way (and cannot be answered before Mutter goes on).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const auto& e : sent) {
            const auto posted = input_->post(e);
            EXPECT_EQ(posted.ok(), c.sessionOpen) << describe(e) << ": " << posted.text();
        }
        EXPECT_EQ(remote_->isOpen(), c.sessionOpen);
        EXPECT_FALSE(answered) << "the posts waited for the call";
        stall.goOn();
        waiter.join();
        if (c.sessionOpen) {
            EXPECT_EQ(recorder_->await(expected.size()), expected);
        } else {
            // The session opened meanwhile takes the next events, to the
            // program that had them before.
            ASSERT_TRUE(remote_->isOpen());
            focusRecorder();
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(received(sent, expected.size()), expected);
        }
    }
}

// Each streaming session opens a remote-desktop session of its own, and
// Mutter makes its keyboard and pointer anew in it: the seat loses both when
// a session ends and has them again in the next, from its opening (a program
// asks for them when it hears of them, so the first key or click typed
// after the opening reaches it too). A program that was running all along
// (opened here before any session) takes input in the first session and
// again in each next one, with the keyboard's focus it had, unclicked.
TEST_F(MutterInputTest, AProgramRunningAcrossSessionsTakesInputInEach) {
    using E = EventType;
    const std::vector<SyntheticEvent> sent = {sentKey(0x41, true), sentKey(0x41, false),
                                              sentPointer(E::mouseMoved, {300, 200}),
                                              sentPointer(E::leftMouseDown, {300, 200}),
                                              sentPointer(E::leftMouseUp, {300, 200})};
    const Lines expected = {"key a 'a'", "up a", "motion 300,200", "button 272 down", "motion 300,200",
                            "button 272 up"};
    // (The click goes to its place after the move there, and Mutter tells a
    // program of every move, also of one to where the pointer is: the two
    // moves are counted as one here.)
    const auto moves = [&](Lines lines) {
        lines.erase(std::unique(lines.begin(), lines.end(),
                                [](const auto& a, const auto& b) { return a == b && a.starts_with("motion "); }),
                    lines.end());
        return lines;
    };
    // What the program hears of `sent`, read until as many lines as expected
    // came with the two moves counted as one: it hears a line more than
    // expected, and reading only as many lines could stop before the last
    // (the button's release), which the next session's check would then find.
    const auto receivedAll = [&] {
        recorder_->clear();
        for (const auto& e : sent) EXPECT_TRUE(input_->post(e).ok()) << describe(e);
        waitFor([&] {
            recorder_->pump();
            return moves(recorder_->lines()).size() >= expected.size();
        }, std::chrono::seconds(5));
        recorder_->pump();
        return moves(recorder_->lines());
    };
    endSession();
    std::string why;
    recorder_ = WaylandInputRecorder::open(session_->waylandDisplay(), why);
    ASSERT_TRUE(recorder_) << why;
    ASSERT_TRUE(beginSession());
    focusRecorder();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(receivedAll(), expected) << "the first session";
    for (const char* which : {"the second session", "the third session"}) {
        SCOPED_TRACE(which);
        recorder_->clear();
        endSession();
        ASSERT_TRUE(seatGone());
        ASSERT_TRUE(beginSession());
        // Nothing typed or clicked yet: the seat has both, and the window
        // the keyboard's focus and the pointer's, and hears of no event.
        ASSERT_TRUE(focusBack());
        recorder_->pump();
        // (Mutter may tell of the new pointer's place twice as it comes.)
        EXPECT_EQ(moves(recorder_->lines()), (Lines{"motion 300,200"})) << "the pointer's coming, where it was";
        EXPECT_EQ(receivedAll(), expected);
    }
}

// A streaming session that ends with a button and a key down, or just after
// letting go of them, leaves nothing pressed in the program: it hears every
// release before the seat loses its pointer and keyboard, none in the next
// session. Also when Mutter takes the end together with the input before it
// (stopped while both are sent): the releases waiting in its queue go first,
// and what is still held Mutter lets go of as the session's devices go.
TEST_F(MutterInputTest, ASessionsEndLeavesNothingPressed) {
    using E = EventType;
    struct Case {
        const char* what;
        bool letGo;    // the releases are sent before the end
        bool stalled;  // Mutter takes the input and the end together
    };
    const std::vector<Case> cases = {
        {"let go just before the end", true, false},
        {"let go just before the end, Mutter stopped", true, true},
        {"held at the end", false, false},
        {"held at the end, Mutter stopped", false, true},
    };
    // Presses and releases, in order (without moves).
    const auto pressing = [](Lines lines) {
        std::erase_if(lines, [](const auto& l) { return l.starts_with("motion "); });
        return lines;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_->clear();
        std::vector<SyntheticEvent> sent = {sentPointer(E::leftMouseDown, {300, 200}), sentKey(0x41, true)};
        if (c.letGo) {
            sent.push_back(sentPointer(E::leftMouseUp, {300, 200}));
            sent.push_back(sentKey(0x41, false));
        }
        std::optional<MutterSession::Stall> stall;
        if (c.stalled) {
            stall.emplace(*session_);
            ASSERT_TRUE(stall->stopped());
        }
        for (const auto& e : sent) EXPECT_TRUE(input_->post(e).ok()) << describe(e);
        endSession();
        if (stall) stall->goOn();
        ASSERT_TRUE(seatGone());
        EXPECT_EQ(pressing(recorder_->lines()), (Lines{"button 272 down", "key a 'a'", "button 272 up", "up a"}));
        recorder_->clear();
        ASSERT_TRUE(beginSession());
        ASSERT_TRUE(focusBack());
        recorder_->pump();
        EXPECT_EQ(pressing(recorder_->lines()), Lines{}) << "held over into the next session";
        // (Or with the new session's first input.)
        EXPECT_EQ(received({sentKey(0x42, true), sentKey(0x42, false)}, 2), (Lines{"key b 'b'", "up b"}))
            << "in the next session";
    }
}

// Streaming sessions that overlap (the next begins before the last has
// ended) share the remote-desktop session: the first one's end leaves the
// next one's input going, and the session closes with the last. Mutter's
// closing it ends every hold, each handler hearing why once.
TEST_F(MutterInputTest, OverlappingStreamingSessionsShareTheSession) {
    auto next = remote_->begin(nullptr);
    ASSERT_TRUE(next.ok());
    const auto generation = remote_->generation();
    endSession();
    EXPECT_TRUE(remote_->isOpen());
    EXPECT_EQ(remote_->generation(), generation);
    EXPECT_EQ(received({sentKey(0x41, true), sentKey(0x41, false)}, 2), (Lines{"key a 'a'", "up a"}));
    remote_->end(*next);
    EXPECT_FALSE(remote_->isOpen());
    EXPECT_EQ(input_->post(sentKey(0x42, true)).code(), common::StatusCode::unavailable);

    std::mutex mutex;
    std::vector<std::string> heard;
    const auto hearing = [&](const char* who) {
        return [&, who](const common::Status& why) {
            std::lock_guard guard(mutex);
            heard.push_back(std::string(who) + ": " + why.message());
        };
    };
    const auto told = [&] {
        std::lock_guard guard(mutex);
        return heard;
    };
    auto first = remote_->begin(hearing("first"));
    auto second = remote_->begin(hearing("second"));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    remote_->endedByDesktop("the person at the computer stopped sharing the screen");
    EXPECT_FALSE(remote_->isOpen());
    // (Told from the session's thread.)
    EXPECT_TRUE(waitFor([&] { return told().size() == 2; })) << ::testing::PrintToString(told());
    EXPECT_EQ(told(), (std::vector<std::string>{"first: the person at the computer stopped sharing the screen",
                                                "second: the person at the computer stopped sharing the screen"}));
    // Their ends come after and change nothing.
    remote_->end(*first);
    remote_->end(*second);
    EXPECT_EQ(told().size(), 2u);
}

// Where nothing keeps the session through a lock (no extension), the
// desktop's end of the sharing closes it at once: whether the screen locked
// (which closes the casts too) is asked of the screen shield on the
// session's thread, again while it is down, and the hold hears why only
// then. Meanwhile nothing waits for the shell: the next streaming session
// opens a session of its own, which the decision leaves alone.
TEST_F(MutterInputTest, TheDesktopsEndWaitsForNothingWhileTheScreenShieldIsAsked) {
    endSession();
    struct Case {
        const char* what;
        int upFrom;  // the asking from which the shield is up; 0: never
        common::StatusCode code;
        const char* why;
    };
    const Case cases[] = {
        {"the screen did not lock", 0, common::StatusCode::cancelled,
         "the person at the computer stopped sharing the screen"},
        {"the screen locked", 2, common::StatusCode::permissionDenied, mutter::kLockedScreenReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> asked{0};
        auto shield = testing::BusService::start(
            session_->busAddress(), {"org.gnome.Shell.ScreenShield"},
            {{"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive", [&](sd_bus_message* m) {
                  const int n = ++asked;
                  return sd_bus_reply_method_return(m, "b", int(c.upFrom != 0 && n >= c.upFrom));
              }}});
        ASSERT_TRUE(shield);
        testing::Ended ended, next;
        auto hold = remote_->begin(ended.handler());
        ASSERT_TRUE(hold.ok()) << hold.status().text();
        const auto generation = remote_->generation();
        remote_->endedByDesktop("the person at the computer stopped sharing the screen");
        EXPECT_FALSE(ended.wait().has_value()) << "the shield was waited for";
        EXPECT_FALSE(remote_->isOpen());

        auto again = remote_->begin(next.handler());
        ASSERT_TRUE(again.ok()) << again.status().text();
        EXPECT_EQ(remote_->generation(), generation + 1);
        ASSERT_TRUE(ended.wait(std::chrono::seconds(10)).has_value());
        EXPECT_EQ(ended.wait()->code(), c.code) << ended.wait()->text();
        EXPECT_EQ(ended.wait()->message(), c.why);
        EXPECT_GE(asked.load(), 2) << "the shield was asked once";
        EXPECT_TRUE(remote_->isOpen());
        EXPECT_FALSE(next.wait().has_value()) << next.wait()->text();
        remote_->end(*again);
        remote_->end(*hold);
    }
}

// A session lost again before the end handlers of the one lost before it
// ran (they wait behind a handler still running, of a session lost earlier
// still): each hold hears why its own session went.
TEST_F(MutterInputTest, EachHoldHearsWhyItsOwnSessionEnded) {
    endSession();
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, letGo = false;
    std::vector<std::string> heard;
    auto hearing = [&](const char* who) {
        return [&, who](const common::Status& why) {
            std::lock_guard guard(mutex);
            heard.push_back(std::string(who) + ": " + why.message());
        };
    };
    // The desktop's ends come on threads of their own: each calls the
    // handlers, and waits behind the blocking one.
    std::vector<std::thread> enders;
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        {
            std::lock_guard guard(mutex);
            letGo = true;
        }
        changed.notify_all();
        for (auto& t : std::exchange(enders, {})) t.join();
    }};
    const auto endByDesktop = [&](const char* reason) {
        enders.emplace_back([&, reason] { remote_->endedByDesktop(reason); });
        return waitFor([&] { return !remote_->isOpen(); });
    };

    auto blocking = remote_->begin([&](const common::Status&) {
        std::unique_lock guard(mutex);
        running = true;
        changed.notify_all();
        changed.wait(guard, [&] { return letGo; });
    });
    ASSERT_TRUE(blocking.ok()) << blocking.status().text();
    ASSERT_TRUE(endByDesktop("the blocking session's reason"));
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return running; }));
    }
    auto first = remote_->begin(hearing("first"));
    ASSERT_TRUE(first.ok()) << first.status().text();
    ASSERT_TRUE(endByDesktop("the first session's reason"));
    auto second = remote_->begin(hearing("second"));
    ASSERT_TRUE(second.ok()) << second.status().text();
    ASSERT_TRUE(endByDesktop("the second session's reason"));
    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(heard.empty()) << ::testing::PrintToString(heard);
    }
    release.run();
    const auto told = [&] {
        std::lock_guard guard(mutex);
        return heard;
    };
    EXPECT_TRUE(waitFor([&] { return told().size() == 2; })) << ::testing::PrintToString(told());
    EXPECT_EQ(told(), (std::vector<std::string>{"first: the first session's reason",
                                                "second: the second session's reason"}));
}

// What Mutter refuses after the post answered is logged, once per kind in a
// session and with Mutter's reason; the events after it still arrive.
TEST_F(MutterInputTest, AnEventMutterRefusesLaterIsLoggedOncePerKind) {
    Log::Capture log;
    recorder_->clear();
    // An axis Mutter does not have: refused by Mutter, not here.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(remote_->send("NotifyPointerAxisDiscrete", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ui", std::uint32_t(7), std::int32_t(1));
        }, "input").ok());
    }
    EXPECT_EQ(received({sentKey(0x41, true), sentKey(0x41, false)}, 2), (Lines{"key a 'a'", "up a"}));
    ASSERT_TRUE(waitFor([&] { return log.count("WARN [input] Mutter did not take NotifyPointerAxisDiscrete: ") > 0; }))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(remote_->ping(std::chrono::seconds(2)), MutterRemoteDesktop::Presence::answers);
    EXPECT_EQ(log.count("Mutter did not take"), 1u) << ::testing::PrintToString(log.lines());
    // The next session's is news again.
    endSession();
    ASSERT_TRUE(beginSession());
    EXPECT_TRUE(remote_->send("NotifyPointerAxisDiscrete", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ui", std::uint32_t(7), std::int32_t(1));
    }, "input").ok());
    EXPECT_TRUE(waitFor([&] { return log.count("Mutter did not take NotifyPointerAxisDiscrete: Invalid axis value") == 2; }))
        << ::testing::PrintToString(log.lines());
}

// How long Mutter has seen no input (its idle monitor), in milliseconds.
std::optional<std::uint64_t> idleTime(const MutterSession& session) {
    auto bus = sdbus::open(sdbus::Which::session, session.busAddress()).valueOr(nullptr);
    if (!bus) return std::nullopt;
    sd_bus_message* reply = nullptr;
    std::uint64_t idle = 0;
    int r = sd_bus_call_method(bus.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                               "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, &reply, "");
    if (r >= 0) r = sd_bus_message_read(reply, "t", &idle);
    sd_bus_message_unref(reply);
    if (r < 0) return std::nullopt;
    return idle;
}

// Input through the remote-desktop session is the user's to Mutter: it
// starts the idle time again.
TEST_F(MutterInputTest, InputResetsMuttersIdleTime) {
    struct Case {
        const char* what;
        std::function<bool()> act;
    };
    const std::vector<Case> cases = {
        {"a move", [&] { return input_->post(sentPointer(EventType::mouseMoved, {300, 300})).ok(); }},
        {"a key", [&] { return input_->post(sentKey(0xA0, true, EventFlags::shift)).ok() && input_->post(sentKey(0xA0, false)).ok(); }},
        {"a wheel step", [&] { return input_->post(sentWheel(40, 0)).ok(); }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(waitFor([&] { return idleTime(*session_).value_or(0) >= 1000; }, std::chrono::seconds(5))) << c.what;
        ASSERT_TRUE(c.act()) << c.what;
        std::optional<std::uint64_t> idle;
        EXPECT_TRUE(waitFor([&] {
            idle = idleTime(*session_);
            return idle && *idle < 500;
        }, std::chrono::seconds(2))) << c.what << ": idle " << idle.value_or(0) << " ms";
    }
}

TEST(MutterInputEvents, AMutterThatIsGoneDropsEventsWithoutHanging) {
    std::string why;
    auto session = MutterSession::start({640, 480}, &why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openMutterDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    auto remote = MutterRemoteDesktop::make(displays);
    MutterInputEvents input(displays, remote);
    ASSERT_TRUE(input.isTrusted());
    // Nothing goes before a streaming session opens the session.
    EXPECT_EQ(input.post(sentPointer(EventType::mouseMoved, {10, 10})).code(), common::StatusCode::unavailable);
    ASSERT_TRUE(remote->begin(nullptr).ok());
    EXPECT_TRUE(input.post(sentPointer(EventType::mouseMoved, {10, 10})).ok());
    // A point on no monitor has nowhere to go.
    const auto nowhere = input.post(sentPointer(EventType::mouseMoved, {5000, 10}));
    EXPECT_EQ(nowhere.code(), common::StatusCode::failed);
    EXPECT_EQ(nowhere.message().rfind("Mutter did not take mouseMoved to 5000,10", 0), 0u) << nowhere.text();
    EXPECT_TRUE(nowhere.message().ends_with(": the point is on no monitor of the remote-desktop session"))
        << nowhere.text();
    session->killMutter();
    // Gone once the bus says so: events go to Mutter without waiting for its
    // answer, and the session hears of the loss from the bus (an event sent
    // before that is refused later, in the log).
    auto bus = sdbus::open(sdbus::Which::session, session->busAddress()).valueOr(nullptr);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(waitFor([&] { return !sdbus::hasOwner(bus.get(), mutter::kRemoteDesktop); }));
    EXPECT_FALSE(input.post(sentPointer(EventType::mouseMoved, {10, 10})).ok());
    EXPECT_FALSE(input.post(sentKey(0x41, true)).ok());
}

// A session that is lost while it opens: Mutter stops answering (it is
// stopped) as the opening waits for it, then either goes away, which fails
// the opening at once (not at the bus's limit), leaves no session open and
// calls no end handler, or goes on, which opens the session as usual.
TEST(MutterInputEvents, ASessionLostWhileItOpensIsNotOpened) {
    struct Case {
        const char* what;
        bool killed;
    };
    for (const Case c : {Case{"Mutter gone", true}, Case{"Mutter back", false}}) {
        SCOPED_TRACE(c.what);
        std::string why;
        auto session = MutterSession::start({640, 480}, &why);
        if (!session) GTEST_SKIP() << why;
        auto displays = testing::openMutterDisplays(*session, why);
        ASSERT_TRUE(displays) << why;
        auto remote = MutterRemoteDesktop::make(displays);
        MutterInputEvents input(displays, remote);
        Log::Capture log;
        MutterSession::Stall stall(*session);
        ASSERT_TRUE(stall.stopped());
        std::atomic<bool> ended{false};
        std::atomic<bool> returned{false};
        common::StatusOr<DesktopSharing::Hold> opened = common::Status::failed("not yet");
        std::thread opener([&] {
            opened = remote->begin([&](const common::Status&) { ended = true; });
            returned = true;
        });
        // The opening waits for Mutter's first answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(returned);
        EXPECT_FALSE(remote->isOpen());
        EXPECT_EQ(input.post(sentPointer(EventType::mouseMoved, {10, 10})).code(), common::StatusCode::unavailable);
        const auto now = std::chrono::steady_clock::now();
        if (c.killed) {
            session->killMutter();
        } else {
            stall.goOn();
        }
        opener.join();
        EXPECT_LT(std::chrono::steady_clock::now() - now, std::chrono::seconds(5));
        EXPECT_EQ(opened.ok(), !c.killed) << opened.status().text();
        EXPECT_EQ(remote->isOpen(), !c.killed);
        EXPECT_EQ(input.post(sentPointer(EventType::mouseMoved, {10, 10})).ok(), !c.killed);
        if (c.killed) {
            EXPECT_EQ(opened.status().code(), common::StatusCode::unavailable);
            EXPECT_EQ(opened.status().message().rfind("Mutter made no remote-desktop session: ", 0), 0u)
                << opened.status().text();
            EXPECT_EQ(log.count("Mutter made no remote-desktop session"), 1u)
                << ::testing::PrintToString(log.lines());
        }
        EXPECT_FALSE(ended);
        if (opened.ok()) remote->end(*opened);
    }
}

}  // namespace
}  // namespace tolvane::platform
