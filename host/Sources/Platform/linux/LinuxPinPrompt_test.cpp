/*
 * Runs LinuxPinPrompt against a pseudo-terminal, with the test typing on one end and the prompt's
 * loop reading and writing on the other. Each test shows a dialog, types or withdraws, and takes
 * the answer through a Waiter, because `done` normally runs on the loop's thread; a declined
 * request answers before show() returns, so a plain optional is enough there. The Pty and whatever
 * `done` refers to have to outlive the prompt's use of them. Where the system gives no
 * pseudo-terminals, the tests that need one are skipped.
 */
#include "Platform/linux/LinuxPinPrompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Answer = PinPrompt::Answer;
using Ending = PinPrompt::Ending;

// The dialog most tests show. Its cleaning keeps the first four digits and drops everything else,
// so "12a34" becomes "1234" and is valid, while "12" stays two characters long and is not.
PinPrompt::Dialog dialog(common::Duration timeout = 120s) {
    PinPrompt::Dialog d;
    d.message = "A laptop wants to pair";
    d.informativeText = "Type the 4-digit PIN the laptop shows.";
    d.placeholder = "PIN";
    d.confirmButton = "Pair";
    d.cancelButton = "Cancel";
    d.timeout = timeout;
    d.sanitize = [](std::string_view text) {
        std::string digits;
        for (char c : text) {
            if (c >= '0' && c <= '9' && digits.size() < 4) digits += c;
        }
        return digits;
    };
    d.isValid = [](std::string_view text) { return text.size() == 4; };
    return d;
}

// A pseudo-terminal: the prompt talks to its far end, the test types on the
// near end.
class Pty {
public:
    // path_ is set only when all three steps succeed, so an empty path is how ok() reports a
    // failure. O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
    // terminal.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path_ = ::ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A failed ASSERT in a helper leaves only the helper; the test that called it goes on, marked
    // as failed.
    void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // Drops what was typed and not yet read.
    void discardTyped() {
        // Unread typing waits in the input queue of the far end, so that end is opened briefly to
        // flush it.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
    // Everything the prompt wrote so far (and the echo of what was typed).
    std::string screen() {
        // Reads until the terminal has been silent for 50 ms. What is returned is used up, so the
        // next call gives only what was written since. The terminal turns the prompt's "\n" into
        // "\r\n", which is why the tests look for the latter.
        std::string out;
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // Once nobody has the far end open, poll() keeps reporting the hang-up and read()
            // fails; without this exit the loop would not end.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    std::string path_;
};

// Carries one answer from the loop's thread to the test. The function from done() points at this
// object, so the Waiter has to stay in place until the answer has come; a second answer would make
// set_value throw.
struct Waiter {
    std::promise<Answer> promise;
    std::future<Answer> future = promise.get_future();
    std::function<void(Answer)> done() {
        return [this](Answer a) { promise.set_value(a); };
    }
    Answer get() {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
};

TEST(LinuxPinPrompt, DeclinesAtOnceWithoutATerminal) {
    common::testing::TempDir tmp;
    Log::Capture log;
    // Nothing exists at this path, so opening the terminal fails and the answer is there as soon
    // as show() returns.
    LinuxPinPrompt prompt(tmp / "no-tty");
    std::optional<Answer> answer;
    prompt.show(dialog(), [&](Answer a) { answer = a; });
    EXPECT_EQ(answer, (Answer{Ending::cancelled, ""}));
    EXPECT_TRUE(log.contains("info [pair] no terminal to ask for the PIN on; pairing declined"));
}

TEST(LinuxPinPrompt, ReadsTheCleanedPinAndAsksAgainWhenItIsNotValid) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    LinuxPinPrompt prompt(pty.path());
    Waiter w;
    prompt.show(dialog(), w.done());
    // Both lines are typed without waiting: "12" is refused and asked again, then "12a34" is
    // cleaned to "1234" and ends the prompt.
    pty.type("12\n");
    pty.type("12a34\n");
    EXPECT_EQ(w.get(), (Answer{Ending::confirmed, "1234"}));
    const auto screen = pty.screen();
    EXPECT_NE(screen.find("A laptop wants to pair"), std::string::npos) << screen;
    EXPECT_NE(screen.find("PIN (Enter alone: Cancel): "), std::string::npos) << screen;
    EXPECT_NE(screen.find("That is not a valid PIN."), std::string::npos) << screen;
}

TEST(LinuxPinPrompt, EmptyLineCancelsAndOnlyOnePromptIsOpen) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    LinuxPinPrompt prompt(pty.path());
    Waiter first;
    prompt.show(dialog(), first.done());
    std::optional<Answer> second;
    // Declined on this thread, before the first prompt has been answered; the first one stays open
    // and still takes the empty line below.
    prompt.show(dialog(), [&](Answer a) { second = a; });
    EXPECT_EQ(second, (Answer{Ending::cancelled, ""}));
    pty.type("\n");
    EXPECT_EQ(first.get(), (Answer{Ending::cancelled, ""}));

    // The terminal is free again.
    Waiter third;
    // Shown right after the first answer arrived, so the prompt must already count as closed when
    // it calls `done`; otherwise this request would be declined too.
    prompt.show(dialog(), third.done());
    pty.type("4321\n");
    EXPECT_EQ(third.get(), (Answer{Ending::confirmed, "4321"}));
}

// The terminal names who asks and how long ago, offers the block, and tells
// how the pairing went.
TEST(LinuxPinPrompt, NamesTheRequesterTakesABlockAndTellsTheResult) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    LinuxPinPrompt prompt(pty.path());
    auto d = dialog();
    d.client = "\xE2\x80\x9CSam's Laptop\xE2\x80\x9D at 192.168.1.96";
    d.waited = [] { return std::string("asked 40 s ago"); };
    d.blockChoice = "Don't ask again for this laptop until Korvel quits";
    d.informativeText = "Type the PIN. If you didn't start pairing, click Cancel. It closes in 2 minutes.";
    Waiter blocked;
    prompt.show(d, blocked.done());
    // The spaces around the word must not matter. The third field of the expected answer is the
    // block, which comes with an ordinary cancel.
    pty.type(" block \n");
    EXPECT_EQ(blocked.get(), (Answer{Ending::cancelled, "", true}));
    auto screen = pty.screen();
    EXPECT_NE(screen.find("A laptop wants to pair: \xE2\x80\x9CSam's Laptop\xE2\x80\x9D at 192.168.1.96, asked 40 s "
                          "ago\r\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("PIN (Enter alone: Cancel; \"block\": Don't ask again for this laptop until Korvel "
                          "quits): "),
              std::string::npos)
        << screen;
    // No button to click on a terminal.
    EXPECT_NE(screen.find("\r\nType the PIN. If you didn't start pairing, press Enter alone. It closes in 2 "
                          "minutes.\r\n"),
              std::string::npos)
        << screen;

    Waiter typed;
    prompt.show(d, typed.done());
    pty.type("1234\n");
    EXPECT_EQ(typed.get(), (Answer{Ending::confirmed, "1234"}));
    // Throws away the second prompt's output, so the next capture holds only what report() writes.
    pty.screen();
    prompt.report({true, "Paired with \xE2\x80\x9CSam's Laptop\xE2\x80\x9D", "It can now stream.", "Sam's Laptop"});
    screen = pty.screen();
    EXPECT_NE(screen.find("Paired with \xE2\x80\x9CSam's Laptop\xE2\x80\x9D\r\nIt can now stream.\r\n"),
              std::string::npos)
        << screen;
}

TEST(LinuxPinPrompt, ClosesAtTheTimeoutOrWhenDestroyed) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    {
        LinuxPinPrompt prompt(pty.path());
        Waiter w;
        prompt.show(dialog(50ms), w.done());
        EXPECT_EQ(w.get(), (Answer{Ending::timedOut, ""}));
    }
    // Declared outside the block because the destructor answers the prompt through it.
    Waiter w;
    {
        LinuxPinPrompt prompt(pty.path());
        prompt.show(dialog(), w.done());
    }
    // A wait of zero shows that the destructor returned only after `done` had run.
    EXPECT_EQ(w.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(w.get(), (Answer{Ending::cancelled, ""}));
}

TEST(LinuxPinPrompt, WithdrawEndsOnlyThePromptThatIsOpen) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    LinuxPinPrompt prompt(pty.path());
    prompt.withdraw();  // nothing open: nothing happens, now or to the next prompt
    Waiter first;
    prompt.show(dialog(), first.done());
    // Without a newline this is no answer yet; it stays behind in the terminal when the prompt is
    // withdrawn.
    pty.type("12");
    prompt.withdraw();
    EXPECT_EQ(first.get(), (Answer{Ending::withdrawn, ""}));
    EXPECT_NE(pty.screen().find("The laptop stopped pairing."), std::string::npos);

    Waiter second;
    prompt.show(dialog(), second.done());
    EXPECT_EQ(second.future.wait_for(100ms), std::future_status::timeout) << "the next prompt closed at once";
    // The first newline completes the "12" left over from the withdrawn prompt. "12" is not valid,
    // so the prompt asks again and "4321" confirms; had the leftover been gone, the newline would
    // be an empty line and cancel.
    pty.type("\n4321\n");
    const Answer answer = second.get();
    EXPECT_EQ(answer, (Answer{Ending::confirmed, "4321"})) << "the typed line " << answer.text;
}

// A withdraw that meets the typed answer ends the prompt once, either way,
// and never the prompt shown after it.
TEST(LinuxPinPrompt, AWithdrawRacingTheAnswerEndsOnlyThatPrompt) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    LinuxPinPrompt prompt(pty.path());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> answers{0};
        Waiter first;
        prompt.show(dialog(), [&](Answer a) {
            // Counts every call but passes on only the first, so a second answer shows up in the
            // count below instead of throwing on the loop's thread.
            if (answers.fetch_add(1) == 0) first.promise.set_value(a);
        });
        pty.type("1234\n");
        prompt.withdraw();
        const Answer answer = first.get();
        EXPECT_TRUE(answer == (Answer{Ending::confirmed, "1234"}) || answer == (Answer{Ending::withdrawn, ""}))
            << "the answer " << answer.text;
        // When the withdrawal wins, "1234" may still lie unread and would answer the next prompt.
        pty.discardTyped();
        pty.screen();

        Waiter next;
        prompt.show(dialog(), next.done());
        EXPECT_EQ(next.future.wait_for(50ms), std::future_status::timeout) << "the next prompt closed at once";
        pty.type("4321\n");
        EXPECT_EQ(next.get(), (Answer{Ending::confirmed, "4321"}));
        // Checked after the next prompt has ended, so a late second answer to the first would have
        // been counted by now.
        EXPECT_EQ(answers.load(), 1);
    }
}

// An answer's completion may ask again at once, and the last one may drop
// the prompt.
TEST(LinuxPinPrompt, ACompletionMayAskAgainOrDropThePrompt) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    auto prompt = std::make_unique<LinuxPinPrompt>(pty.path());
    Waiter second;
    std::promise<void> dropped;
    prompt->show(dialog(), [&](Answer first) {
        EXPECT_EQ(first, (Answer{Ending::confirmed, "1234"}));
        // Runs inside the first answer's `done`, on the loop, so the first prompt must be closed
        // by then or this one would be declined.
        prompt->show(dialog(), [&](Answer a) {
            second.promise.set_value(a);
            // Destroys the prompt from its own loop's thread, while its `done` is still running.
            prompt.reset();
            dropped.set_value();
        });
    });
    pty.type("1234\n");
    // The second prompt asks once the first has closed.
    std::string screen;
    // The search starts at the echoed "1234", so the same message printed before it by the first
    // prompt does not count. Until the echo appears the inner find gives npos, and a search from
    // there finds nothing.
    for (int i = 0; i < 100 && screen.find("A laptop wants to pair", screen.find("1234")) == std::string::npos; ++i)
        screen += pty.screen();
    pty.type("4321\n");
    EXPECT_EQ(second.get(), (Answer{Ending::confirmed, "4321"}));
    // The second answer arrives before the prompt is dropped, so the test waits here too; the
    // completion still uses these local variables until then.
    EXPECT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvane::platform
