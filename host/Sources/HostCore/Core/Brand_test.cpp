/*
 * Checks Brand::shown against a table of texts written for a Mac and the wording expected for them
 * on this system. The table mixes sentences that get a different message, sentences where just a
 * few words change, and texts that must come back unchanged. Each pair is independent of the
 * others, so a new text needs just a new row.
 */
#include "HostCore/Core/Brand.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Brand, ShownTextsNameWhatIsTrueOnThisSystem) {
    // The left side is the input, the right side the exact result. Swapped words follow their
    // surroundings: "this Mac" becomes "this computer", the title form "This Mac" becomes "This
    // Computer", and "your Mac" becomes "this computer" too. The firewall and disk encryption rows
    // expect a whole new sentence, so replacing single words would not satisfy them.
    const std::pair<std::string, std::string> cases[] = {
        {"Waiting for macOS\xE2\x80\xA6", "Waiting for the system\xE2\x80\xA6"},
        {"macOS didn't turn on Wake for network access.", "The system didn't turn on Wake-on-LAN."},
        {"FileVault is on. After this Mac restarts, someone has to log in at the Mac once before Korvel can show the "
         "screen. Mac minis mostly restart for updates.",
         "The disk is encrypted. After this computer restarts, someone has to type the disk's passphrase at the "
         "computer once before Korvel can show the screen."},
        {"After a restart, Korvel starts when someone logs in. Turn on automatic login in Users & Groups settings to "
         "skip that step.",
         "After a restart, Korvel starts when someone logs in. Turn on automatic login in the desktop's user settings "
         "to skip that step."},
        {"The firewall is on. If macOS asks whether Korvel may accept incoming connections, click Allow.",
         "The firewall is on, and only an administrator can read its rules. If laptops can't connect, let Korvel's "
         "ports in."},
        {"The firewall is blocking Korvel, so your laptop can't connect.",
         "The firewall doesn't let in every one of Korvel's ports, so your laptop can't connect."},
        {"Lock This Mac When a Session Ends", "Lock This Computer When a Session Ends"},
        {"Restart this Mac?", "Restart this computer?"},
        {"The Mac didn't accept that: no", "The computer didn't accept that: no"},
        {"The Mac's sound can't be sent.", "The computer's sound can't be sent."},
        {"Quit it or restart your Mac.", "Quit it or restart this computer."},
        {"The Korvel Microphone is ready. Mac apps list it as X until it's updated.",
         "The Korvel Microphone is ready. Apps on this computer list it as X until it's updated."},
        {"Open at Login (Allow in System Settings)", "Open at Login (Allow in the Desktop's Settings)"},
        {"Laptop mic: Mac's input", "Laptop mic: Computer's input"},
        // Names and words that only contain the letters stay.
        {"Office Mac Studio", "Office Mac Studio"},
        {"Macintosh HD on this Machine", "Macintosh HD on this Machine"},
        {"Korvel Roamwise", "Korvel Roamwise"},
        {"", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
    // printed to tell which row failed.
    for (const auto& [part, linux] : cases) EXPECT_EQ(Brand::shown(part), linux) << part;
}

}  // namespace
}  // namespace tolvane
