/*
 * Tests the digit rules, the dialog's texts and the way an answer travels back, with a simulated
 * prompt in place of a real dialog. Time moves only when a test advances the manual clock, and
 * posted work runs only when it runs the loop. A typical test therefore scripts the person's
 * action, calls ask(), runs the loop and looks at what was shown or answered. For a timeout it
 * also advances the clock and drains the prompt before running the loop again. One test uses a
 * real thread instead, to check that the answer still arrives on the loop.
 */
#include "HostCore/Core/PinQuestion.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/sim/SimPinPrompt.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::SimPinPrompt;
// The 120 is PinQuestion::timeout in seconds, so this text must change along with it.
constexpr const char* kTimedOut = "info [pair] nobody typed a PIN within 120 s; pairing declined";

TEST(PinQuestion, SanitizeKeepsTheFirstFourAsciiDigits) {
    struct Case {
        const char* typed;
        const char* shown;
        bool valid;
    };
    // The last entry mixes scripts: only its ASCII 1, 2, 3 and 4 survive. It is split into
    // adjoining literals because a hex escape swallows any hex digits that follow, so "\xa2" and
    // "2" in one literal would be read as a single escape.
    const Case cases[] = {
        {"12a34", "1234", true},
        {"123456789", "1234", true},
        {"a1b2c3d4e5", "1234", true},
        {"123", "123", false},
        {"12 3", "123", false},
        {"", "", false},
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", "", false},                  // Arabic-Indic 1234
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "", false},  // full-width 1234
        {"1\xd9\xa2"
         "2\xef\xbc\x93"
         "34",
         "1234", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(PinQuestion::sanitize(c.typed), c.shown);
        EXPECT_EQ(PinQuestion::isValid(PinQuestion::sanitize(c.typed)), c.valid);
    }
    for (const char* text : {"1234", "0000", "9999"}) EXPECT_TRUE(PinQuestion::isValid(text)) << text;
    // Checked without sanitize() first. " 123" and the two Arabic-Indic digits are four bytes
    // long, so they pass the length test and fail on their content; the two full-width digits take
    // six bytes and fail on length.
    for (const char* text : {"123", "12345", "12a4", " 123", "\xd9\xa1\xd9\xa2", "\xef\xbc\x91\xef\xbc\x92"}) {
        EXPECT_FALSE(PinQuestion::isValid(text)) << text;
    }
}

// The members build on each other, clock to scheduler to prompt, so their order matters.
struct Prompting : ::testing::Test {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop loop;
    std::shared_ptr<SimPinPrompt> dialogs = std::make_shared<SimPinPrompt>(scheduler);
    std::vector<std::optional<std::string>> answers;
    bool answeredOnLoop = true;

    void ask() {
        PinQuestion::ask(
            dialogs,
            [this](std::optional<std::string> pin) {
                // Once false it stays false, so a single answer off the loop is still seen by a
                // check at the end of the test.
                answeredOnLoop = answeredOnLoop && loop.runsTasksInCurrentSequence();
                answers.push_back(std::move(pin));
            },
            loop);
    }
};

TEST_F(Prompting, TheDialogItShows) {
    dialogs->scriptCancel();
    ask();
    EXPECT_TRUE(dialogs->shown().empty());  // nothing happens until the loop runs
    loop.runPending();
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    const auto& d = shown[0];
    EXPECT_EQ(d.message, "A laptop wants to pair");
    // The default of one ask adds no sentence about repeated requests, and 120 s is shown as 2
    // minutes.
    EXPECT_EQ(d.informativeText,
              "Type the 4-digit PIN the laptop shows. If you didn't start pairing, click Cancel. "
              "This request closes in 2 minutes.");
    EXPECT_EQ(d.placeholder, "PIN");
    EXPECT_EQ(d.confirmButton, "Pair");
    EXPECT_EQ(d.cancelButton, "Cancel");
    EXPECT_EQ(d.timeout, common::Duration(120s));
    ASSERT_TRUE(d.sanitize && d.isValid);
    EXPECT_EQ(d.sanitize("12a34"), "1234");
    EXPECT_TRUE(d.isValid("1234"));
    EXPECT_FALSE(d.isValid("123"));
    EXPECT_EQ(d.blockChoice, "Don't ask again for this laptop until Korvel quits");
}

TEST(PinQuestion, HowLongTheRequestWaited) {
    // The values sit on both sides of each limit: 4.9 s rounds down to 4 and stays "just now", 119
    // s is the last value shown in seconds, and 10 min 59 s drops its odd seconds.
    struct Case {
        common::Duration waited;
        const char* text;
    } cases[] = {
        {0s, "asked just now"},       {4900ms, "asked just now"},  {5s, "asked 5 s ago"},
        {119s, "asked 119 s ago"},    {120s, "asked 2 min ago"},   {10min + 59s, "asked 10 min ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(PinQuestion::waitedText(c.waited), c.text);
    const auto d = PinQuestion::dialog("x", [] { return common::Duration(40s); });
    ASSERT_TRUE(d.waited);
    EXPECT_EQ(d.waited(), "asked 40 s ago");
    // Without a function there is no waiting time to show, so the field must stay empty.
    EXPECT_FALSE(PinQuestion::dialog("x").waited);
    // A laptop that keeps asking is pointed out.
    EXPECT_EQ(PinQuestion::dialog("x", {}, 1).informativeText, PinQuestion::dialog("x").informativeText);
    EXPECT_EQ(PinQuestion::dialog("x", {}, 4).informativeText,
              "This laptop has asked 4 times from one address in the last 5 minutes. Type the 4-digit PIN the laptop "
              "shows. If you didn't start pairing, click Cancel. This request closes in 2 minutes.");
    // 71 is the length of the added sentence with its trailing space, so the comparison ends just
    // before the usual text.
    EXPECT_EQ(PinQuestion::dialog("x", {}, 12, 9).informativeText.substr(0, 71),
              "This laptop has asked 12 times from 9 addresses in the last 5 minutes. ");
}

TEST_F(Prompting, EveryWayOutAnswersOnceOnTheMainLoop) {
    enum class Act { confirm, cancel, ignore, withdraw };
    struct Case {
        const char* name;
        Act act;
        const char* typed;
        std::optional<std::string> answer;
        bool timesOut;
    };
    // Confirming with "123" is expected to leave the dialog open until it times out. `typed`
    // reaches the script only for confirm and cancel; the other two actions ignore it.
    const Case cases[] = {
        {"pair with a valid PIN", Act::confirm, "12a34", "1234", false},
        {"cancel", Act::cancel, "1234", std::nullopt, false},
        {"pair stays disabled with three digits", Act::confirm, "123", std::nullopt, true},
        {"nobody answers", Act::ignore, "", std::nullopt, true},
        {"the laptop gives up", Act::withdraw, "12", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        switch (c.act) {
            case Act::confirm:
                dialogs->scriptConfirm(c.typed);
                break;
            case Act::cancel:
                dialogs->scriptCancel(c.typed);
                break;
            case Act::ignore:
            case Act::withdraw:
                dialogs->scriptIgnore();
                break;
        }
        // Made anew for each case, so the line count below covers this case alone.
        Log::Capture log;
        ask();
        // The first run shows the dialog; the second covers an answer posted back while it was
        // being shown.
        loop.runPending();
        loop.runPending();
        if (c.act == Act::withdraw) {
            EXPECT_TRUE(answers.empty());
            // Withdrawing takes the same two steps: one task closes the dialog, and its answer
            // comes back as another.
            PinQuestion::withdraw(dialogs, loop);
            loop.runPending();
            loop.runPending();
        }
        if (c.timesOut) {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(dialogs->openDialogs(), 1u);
            // One second short of the limit, so nothing may have been answered yet; the next
            // second reaches exactly 120 s.
            clock.advance(119s);
            dialogs->drain();
            loop.runPending();
            EXPECT_TRUE(answers.empty());
            clock.advance(1s);
            dialogs->drain();  // the timeout answers on the prompt's sequence
            loop.runPending();
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
        EXPECT_EQ(dialogs->openDialogs(), 0u);
        EXPECT_EQ(log.contains(kTimedOut), c.timesOut);
        // A timeout writes one line; pairing, cancelling and withdrawing write none.
        EXPECT_EQ(log.lines().size(), c.timesOut ? 1u : 0u);
        // Goes well past the time limit to show that a dialog already answered does not answer
        // again through its timeout.
        clock.advance(10min);
        dialogs->drain();
        loop.runPending();
        EXPECT_EQ(answers.size(), 1u);
    }
    EXPECT_TRUE(answeredOnLoop);
}

// A dialog that answers from a thread of its own, as a terminal prompt does.
struct ThreadedPrompt : platform::PinPrompt {
    std::thread thread;
    // Destroying a std::thread that is still joinable ends the program, so it is joined first.
    ~ThreadedPrompt() override {
        if (thread.joinable()) thread.join();
    }
    void show(Dialog, std::function<void(Answer)> done) override {
        // `done` is copied into the thread because show() returns without waiting for it.
        thread = std::thread([done] { done(Answer{Ending::confirmed, "4321"}); });
    }
    void withdraw() override {}
};

TEST_F(Prompting, AnAnswerFromAnotherThreadStillArrivesOnTheMainLoop) {
    auto threaded = std::make_shared<ThreadedPrompt>();
    std::optional<std::string> pin;
    bool onLoop = false;
    PinQuestion::ask(
        threaded,
        [&](std::optional<std::string> p) {
            pin = std::move(p);
            onLoop = loop.runsTasksInCurrentSequence();
        },
        loop);
    // The answer comes from a real thread at an unknown moment, so a single runPending() might run
    // too early. The loop is run until the PIN arrives, for at most 10 s.
    EXPECT_TRUE(loop.runUntil([&] { return pin.has_value(); }, 10s));
    EXPECT_EQ(pin, "4321");
    EXPECT_TRUE(onLoop);
}

TEST(PinQuestion, TheDialogNamesTheLaptopByWhatItsRequestSaid) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> address;
        std::string shown;
    };
    const std::string longName(80, 'x');
    // In the escape sequence case only the ESC byte is a control character, so the printable
    // "[31m" stays. In the last case the name is 66 bytes long and byte 64 is the second half of
    // "é", so the cut falls back to 63.
    const Case cases[] = {
        {"Sam's Surface", "192.168.1.96", "\xE2\x80\x9CSam's Surface\xE2\x80\x9D at 192.168.1.96"},
        {"Sam's Surface", std::nullopt, "\xE2\x80\x9CSam's Surface\xE2\x80\x9D"},
        {std::nullopt, "fe80::1", "A laptop at fe80::1"},
        {"", "10.0.0.2", "A laptop at 10.0.0.2"},
        {std::nullopt, std::nullopt, ""},
        // Control characters go; a name made only of them is no name.
        {"Sam\n\x1b[31m's\x7f", std::nullopt, "\xE2\x80\x9CSam[31m's\xE2\x80\x9D"},
        {"\r\n", "10.0.0.2", "A laptop at 10.0.0.2"},
        // A long name is cut to 64 bytes, never inside a character.
        {longName, std::nullopt, "\xE2\x80\x9C" + std::string(64, 'x') + "\xE2\x80\xA6\xE2\x80\x9D"},
        {std::string(63, 'x') + "\xC3\xA9z", std::nullopt,
         "\xE2\x80\x9C" + std::string(63, 'x') + "\xE2\x80\xA6\xE2\x80\x9D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(PinQuestion::clientText(c.name, c.address), c.shown);
    }
    // dialog() passes the client text through as it is; cleaning and quoting belong to
    // clientText().
    EXPECT_EQ(PinQuestion::dialog("\xE2\x80\x9CSam\xE2\x80\x9D").client, "\xE2\x80\x9CSam\xE2\x80\x9D");
}

TEST(PinQuestionMainLoop, WorkPostedWhileTheDialogIsOpenRunsBeforeItCloses) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    auto dialogs = std::make_shared<SimPinPrompt>(scheduler);
    dialogs->scriptIgnore();
    common::MainLoop main;
    std::vector<std::string> events;
    // Records a missing PIN as "declined", so answers and posted work share one ordered list.
    PinQuestion::ask(
        dialogs, [&](std::optional<std::string> pin) { events.push_back(pin ? *pin : "declined"); }, main);
    main.runPending();
    ASSERT_EQ(dialogs->openDialogs(), 1u);

    // Queued while the dialog is open and before the timeout's answer, so both must run first and
    // in this order.
    main.post([&] { events.push_back("block"); });
    main.post([&] { events.push_back("second block"); });
    main.runPending();
    EXPECT_EQ(dialogs->openDialogs(), 1u);
    // Reaches the limit exactly; the answer becomes an event only once the prompt is drained and
    // the loop runs again.
    clock.advance(PinQuestion::timeout);
    dialogs->drain();
    main.runPending();
    EXPECT_EQ(events, (std::vector<std::string>{"block", "second block", "declined"}));
}

}  // namespace
}  // namespace tolvane
