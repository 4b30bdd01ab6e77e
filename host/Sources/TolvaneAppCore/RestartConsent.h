#pragma once
// The words of a laptop's restart request: the consent dialog at this
// computer and what the laptop that asked is told. Where the encrypted disk
// will stop at its passphrase (or whether it does can't be read), both say
// so, and the dialog's button is "Restart Anyway"; the dialog never asks for
// a password.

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
};

// Whether the restart may leave this computer at the disk passphrase.
bool mayStopAtPassphrase(DiskUnlock::Boot disk);

AppPrompts::RestartQuestion question(const Facts& facts);

// The laptop's replies.
RestartReply asking(const Facts& facts);
RestartReply alreadyAsking();
RestartReply declined();
RestartReply unanswered();
RestartReply restarting(const Facts& facts);
RestartReply failed(const std::string& why);

}  // namespace tolvane::RestartConsent
