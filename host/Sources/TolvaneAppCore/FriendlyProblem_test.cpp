/*
 * Checks the texts people see for each kind of failure, word for word where the wording matters.
 * Tables of inputs cover start-up errors, port numbers and remote-access messages, and single
 * cases cover administrator actions, cancellation and an absent pkexec. The expected summaries
 * spell out the product's name, so a change of `Brand::name` has to be followed here.
 */
#include "TolvaneAppCore/FriendlyProblem.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Kind = FriendlyProblem::Kind;

// Several texts are chosen to tell the rules apart: one holds both a port and a certificate
// phrase, one names port 80, which is too short to be quoted, and the empty text falls through to
// the last branch.
TEST(FriendlyProblem, StartupTextsAreClassedByTheFirstRuleThatMatches) {
    struct Case {
        const char* name;
        const char* text;
        Kind kind;
        const char* summary;
    } cases[] = {
        {"in use with port", "bind 0.0.0.0:47984: Address already in use", Kind::portInUse,
         "Another app is using a network port Korvel needs (port 47984)."},
        {"raw value 48, no port", "POSIXError(rawValue: 48) on 80", Kind::portInUse,
         "Another app is using a network port Korvel needs."},
        {"is using port", "Process mediad is using TCP port 48010", Kind::portInUse,
         "Another app is using a network port Korvel needs (port 48010)."},
        {"port beats certificate", "EADDRINUSE while loading certificate", Kind::portInUse,
         "Another app is using a network port Korvel needs."},
        {"screen recording", "The user declined TCCs", Kind::screenRecording,
         "Korvel wasn't allowed to show the screen."},
        {"no displays", "no displays", Kind::noDisplay, "Korvel couldn't find a display to share."},
        {"display not found", "Display not found", Kind::noDisplay, "Korvel couldn't find a display to share."},
        {"certificate", "could not read PEM", Kind::certificate, "Korvel couldn't set up its security certificate."},
        {"empty", "", Kind::other, "Something stopped Korvel from starting."},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, as the expectations below share the same source
        // lines for all rows.
        SCOPED_TRACE(c.name);
        const auto p = FriendlyProblem::startup(c.text);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.summary, c.summary);
        // The details must be the text as received, with its letter case, although matching works
        // on a lowered copy.
        EXPECT_EQ(p.details, c.text);
    }
    // The next step isn't in the table, so it is checked apart for the first branch and the last.
    EXPECT_EQ(FriendlyProblem::startup("Address already in use").nextStep,
              "Quit other screen sharing or game streaming apps, such as another game streaming host or a second copy "
              "of Korvel, then quit and reopen Korvel.");
    EXPECT_EQ(FriendlyProblem::startup("boom").nextStep,
              "Quit and reopen Korvel. If it happens again, open the log or send feedback with it attached.");
}

// The rows sit at the edges of the rule: 1023 and 65536 are just outside the range, 1024 and 65535
// just inside, and 80 and 123456 are too short and too long. The row starting with \xd9\xa4 mixes
// another script's digit into the run, which rules out the four ASCII digits after it.
TEST(FriendlyProblem, FirstPortTakesTheFirstRunOfFourOrFiveDigitsInRange) {
    struct Case {
        const char* text;
        std::optional<int> port;
    } cases[] = {
        {"0.0.0.0 port 47989", 47989}, {"80 and 123456", std::nullopt}, {"1023 then 1024", 1024},
        {"65536 65535", 65535},        {"port:48010.", 48010},          {"\xd9\xa4""7989 x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FriendlyProblem::firstPort(c.text), c.port);
    }
}

TEST(FriendlyProblem, RunningAdminAndLoginWindowTexts) {
    // Compares the whole struct through its defaulted equality, so kind, summary, next step and
    // details are all covered at once.
    EXPECT_EQ(FriendlyProblem::running("Port 47989 is busy"),
              (FriendlyProblem{Kind::portInUse, "Laptops may not reach this computer.", "Port 47989 is busy",
                               "Port 47989 is busy"}));
    EXPECT_EQ(FriendlyProblem::running("disk full").summary, "Something didn't save.");

    // Each text meets a different form of cancellation: the exact word, the number at the end, the
    // number in the middle, and the phrase without a number. Both administrator paths have to stay
    // silent for all of them.
    for (const char* cancel : {"Cancelled.", "User canceled. (-128)", "error -128 happened", "User canceled"}) {
        SCOPED_TRACE(cancel);
        EXPECT_EQ(FriendlyProblem::admin(cancel, "x"), std::nullopt);
        EXPECT_EQ(FriendlyProblem::loginWindow(cancel, true), std::nullopt);
    }
    const auto admin = FriendlyProblem::admin("exit 1", "turn on Wake-on-LAN");
    // Must stop the test here, as the lines below dereference the optional.
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->summary, "The system didn't turn on Wake-on-LAN.");
    EXPECT_EQ(admin->details, "exit 1");
    EXPECT_EQ(FriendlyProblem::loginWindow("nope", false)->summary, "Reach the Login Screen didn't turn off.");
    EXPECT_EQ(FriendlyProblem::loginWindow("nope", true)->summary, "Reach the Login Screen didn't turn on.");
}

// Without pkexec no administrator action can ask for the password: the next
// step names the package to install instead of asking for the password again.
TEST(FriendlyProblem, AMissingPkexecIsNamedWithItsDebianPackage) {
    // The administrator shell's own words when pkexec isn't there.
    const std::string missing = "Asking for an administrator needs pkexec (polkit), which isn't installed.";
    ASSERT_TRUE(FriendlyProblem::isMissingPkexec(missing));
    // Both administrator paths share the same advice, so they run through the same expectations.
    for (const auto& p : {FriendlyProblem::admin(missing, "turn on Wake-on-LAN"), FriendlyProblem::loginWindow(missing, true)}) {
        ASSERT_TRUE(p);
        EXPECT_NE(p->nextStep.find("Install the Debian package pkexec (sudo apt install pkexec)"), std::string::npos)
            << p->nextStep;
        // Asking for the password again would be useless advice here, so the ordinary next step
        // must not appear.
        EXPECT_EQ(p->nextStep.find("enter the password"), std::string::npos) << p->nextStep;
        EXPECT_EQ(p->details, missing);
    }
    EXPECT_EQ(FriendlyProblem::admin(missing, "turn on Wake-on-LAN")->summary, "The system didn't turn on Wake-on-LAN.");
    EXPECT_TRUE(FriendlyProblem::isMissingPkexec("/bin/sh: 1: pkexec: not found"));
    // pkexec that ran and failed is not a missing pkexec.
    EXPECT_FALSE(FriendlyProblem::isMissingPkexec("pkexec: authentication failed (status 127)"));
    // The counterpart: an ordinary failure keeps the advice to enter the password.
    EXPECT_NE(FriendlyProblem::admin("exit 1", "x")->nextStep.find("enter the password"), std::string::npos);
}

// The rows take the sentence rules one by one: trimming with a capital and a full stop, an end
// mark that is kept, a question mark with a raised first letter, and a capital made from a
// two-byte letter, C3 A9 to C3 89.
TEST(FriendlyProblem, RoamwiseMessageBecomesASentence) {
    const std::string tail =
        " Korvel keeps trying. If it doesn't come back, turn Roamwise off and on, or send feedback with the log "
        "attached.";
    struct Case {
        const char* message;
        std::string step;
    } cases[] = {
        {"  server unreachable \n", "Server unreachable." + tail},
        {"Relay down!", "Relay down!" + tail},
        {"why?", "Why?" + tail},
        {"\xc3\xa9tat", "\xc3\x89tat." + tail},
        {"   ", tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto p = FriendlyProblem::roamwise(c.message);
        EXPECT_EQ(p.nextStep, c.step);
        EXPECT_EQ(p.summary, "Roamwise isn't connected.");
        // The message is already part of the next step, so the details stay empty for this kind.
        EXPECT_EQ(p.details, "");
    }
}

}  // namespace
}  // namespace tolvane
