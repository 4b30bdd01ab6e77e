#pragma once
// The words of a laptop's restart request: the consent dialog at this
// computer and what the laptop that asked is told. Where the encrypted disk
// will stop at its passphrase (or whether it does can't be read) and this
// computer can have it unlock itself once, the dialog asks for the disk's
// passphrase (not the login password) and says why; where it can't, both say
// that the restart will stop there, the dialog says what it lacks, and its
// button is "Restart Anyway".

#include <optional>
#include <string>

#include "HostCore/Core/RestartReply.h"
#include "HostCore/System/DiskUnlock.h"
#include "TolvaneAppCore/AppSeams.h"

namespace tolvane::RestartConsent {

struct Facts {
    std::optional<std::string> requestedBy;
    DiskUnlock::Boot disk = DiskUnlock::Boot::plain;
    bool asksAppsToQuit = true;
    bool loginWindowInstalled = true;
    // The disk's passphrase is asked for, to have it unlock itself once.
    bool asksPassphrase = false;
    // What this computer lacks for that (RestartDisk), said where the
    // restart may stop at the passphrase.
    std::optional<std::string> oneTimeUnlockMissing;
};

// Whether the restart may leave this computer at the disk passphrase.
bool mayStopAtPassphrase(DiskUnlock::Boot disk);
// Whether the passphrase is asked for: the restart may stop there, the
// devices are known, and nothing is missing.
bool offersOneTimeUnlock(const RestartDisk& disk);

AppPrompts::RestartQuestion question(const Facts& facts);

// The laptop's replies.
RestartReply asking(const Facts& facts);
RestartReply alreadyAsking();
RestartReply declined();
RestartReply unanswered();
// `armed`: the disk unlocks itself once for this restart.
RestartReply restarting(const Facts& facts, bool armed = false);
RestartReply failed(const std::string& why);
// The one-time unlock wasn't set up, so the computer isn't restarting.
RestartReply notArmed(const std::string& why);

// The alert at this computer when the one-time unlock wasn't set up.
inline constexpr const char* notRestartedTitle = "This computer didn't restart";
// The passphrase was refused; `detail` says where (may be empty).
std::string passphraseRefused(const std::string& detail);

}  // namespace tolvane::RestartConsent
