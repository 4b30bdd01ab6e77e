/*
 * Checks HostError through its public factories: the exact texts and codes, equality, the
 * conversion to a status and the use as a thrown exception. The first and third tests run tables
 * of ready-made errors through one loop, so covering another kind there means adding a row. The
 * texts are compared word for word, so a change of wording in the implementation has to be
 * repeated here.
 */
#include "HostCore/Core/HostError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvane {
namespace {

using T = HostError::Transport;

TEST(HostError, TextsAndCodesOfEveryCase) {
    const std::string retry = "Restart this computer. If it keeps happening, send feedback from the Korvel menu.";
    struct Case {
        const char* name;
        HostError error;
        std::string description;
        std::string suggestion;
        std::int32_t code;
    };
    // portInUse has two rows because the owner changes both of its sentences; the other nine kinds
    // have one each. Display 4294967295 is the largest 32-bit unsigned value and would print as -1
    // if it passed through a signed int. The bindFailed row expects the system's own wording for
    // EACCES, so it depends on the platform's message text.
    const Case cases[] = {
        {"portInUse without owner", HostError::portInUse(47989, T::tcp, std::nullopt),
         "Another app is using TCP port 47989, which Korvel needs.", "Quit it or restart this computer.", EADDRINUSE},
        {"portInUse with owner", HostError::portInUse(48111, T::udp, PortOwner{812, "node"}),
         "node (process 812) is using UDP port 48111, which Korvel needs.", "Quit node or restart this computer.",
         EADDRINUSE},
        {"listenFailed", HostError::listenFailed(47984, T::tcp, "Permission denied"),
         "Korvel couldn't listen on TCP port 47984: Permission denied.", retry, 10},
        {"bindFailed", HostError::bindFailed(47998, EACCES), "Korvel couldn't open UDP port 47998: Permission denied.",
         retry, EACCES},
        {"controlBindFailed", HostError::controlBindFailed(47999),
         "Korvel couldn't open UDP port 47999 for keyboard and mouse.", retry, 2},
        {"displayNotCapturable", HostError::displayNotCapturable(4294967295u),
         "Korvel can't capture display 4294967295.",
         "Check that the desktop lets Korvel share the screen, then connect again.", 1},
        {"encoderFailed", HostError::encoderFailed(-12902), "This computer's video encoder wouldn't start (error -12902).",
         "Quit apps that record or stream video, then connect again.", -12902},
        {"audioEncoderFailed", HostError::audioEncoderFailed("opus encoder", -3),
         "This computer's sound can't be sent: opus encoder (error -3).",
         "Connect again. If sound stays off, restart Korvel.", -3},
        {"saveFailed",
         HostError::saveFailed("the paired laptops", "/x/paired.json", "rename failed: No space left on device"),
         "Korvel couldn't save the paired laptops to /x/paired.json: rename failed: No space left on device.",
         "Check that the disk has free space and that the folder is yours to write to.", 11},
        {"readFailed", HostError::readFailed("the paired laptops", "/x/paired.json", "not a list"),
         "Korvel couldn't read the paired laptops at /x/paired.json: not a list.",
         "Korvel set the file aside and started fresh. Pair your laptops again if they're missing.", 12},
        {"noDisplayForAudio", HostError::noDisplayForAudio(), "There's no display to capture this computer's sound from.",
         "Connect again so Korvel can make its display, or wake a display on this computer.", 3},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the checks below share the same lines
        // for every row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(c.error.recoverySuggestion(), c.suggestion);
        // Built from the table's own strings, so this also catches a line rendered before its
        // fields were filled in.
        EXPECT_EQ(c.error.description(), c.description + " " + c.suggestion);
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(c.error.what(), (c.description + " " + c.suggestion).c_str());
        EXPECT_EQ(c.error.code(), c.code);
    }
    EXPECT_STREQ(HostError::domain, "Korvel");
}

TEST(HostError, EqualityComparesCaseAndValues) {
    // The base value: each of the next four inequalities changes one thing in it, namely the
    // owner's name, the process number, the owner's presence or the transport.
    const auto a = HostError::portInUse(1, T::udp, PortOwner{5, "x"});
    EXPECT_EQ(a, HostError::portInUse(1, T::udp, PortOwner{5, "x"}));
    EXPECT_NE(a, HostError::portInUse(1, T::udp, PortOwner{5, "y"}));
    EXPECT_NE(a, HostError::portInUse(1, T::udp, PortOwner{6, "x"}));
    EXPECT_NE(a, HostError::portInUse(1, T::udp, std::nullopt));
    EXPECT_NE(a, HostError::portInUse(1, T::tcp, PortOwner{5, "x"}));
    EXPECT_EQ(HostError::portInUse(1, T::udp, std::nullopt), HostError::portInUse(1, T::udp, std::nullopt));
    // Both hold port 1 and error number 0, which is also the default, so only the kind tells them
    // apart.
    EXPECT_NE(HostError::bindFailed(1, 0), HostError::controlBindFailed(1));
    EXPECT_NE(HostError::saveFailed("a", "b", "c"), HostError::readFailed("a", "b", "c"));
}

// As a status: a busy port may free up later, a missing display is not
// found, everything else is a plain failure; the message is the whole line.
TEST(HostError, AsAStatusKeepsItsLineUnderTheCaseCode) {
    using common::StatusCode;
    // The last three rows stand for the kinds that asStatus() handles in its default branch.
    const struct {
        HostError error;
        StatusCode code;
    } cases[] = {
        {HostError::portInUse(47989, T::tcp, std::nullopt), StatusCode::unavailable},
        {HostError::displayNotCapturable(3), StatusCode::notFound},
        {HostError::noDisplayForAudio(), StatusCode::notFound},
        {HostError::bindFailed(48000, EACCES), StatusCode::failed},
        {HostError::encoderFailed(-12902), StatusCode::failed},
        {HostError::saveFailed("the state", "/x", "full"), StatusCode::failed},
    };
    for (const auto& c : cases) {
        const common::Status status = c.error.asStatus();
        EXPECT_EQ(status.code(), c.code) << c.error.description();
        EXPECT_EQ(status.message(), c.error.description());
        // Matters most for the bindFailed row: its EACCES reaches the status only as words in the
        // message, not as a number.
        EXPECT_EQ(status.systemError(), 0) << c.error.description();
    }
}

TEST(HostError, IsThrownAndCaughtAsAnException) {
    try {
        throw HostError::controlBindFailed(47999);
    } catch (const std::exception& e) {
        // Caught by reference to the base class, so the virtual what() still reaches HostError's
        // line; catching by value would slice it off.
        EXPECT_STREQ(e.what(),
                     "Korvel couldn't open UDP port 47999 for keyboard and mouse. Restart this computer. If it keeps "
                     "happening, send feedback from the Korvel menu.");
    }
}

}  // namespace
}  // namespace tolvane
