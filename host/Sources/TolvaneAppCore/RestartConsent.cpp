/*
 * Builds the texts for one restart request, both the dialog shown at this computer and the replies
 * sent to the laptop. The same facts feed question, asking and restarting, so the two sides are
 * told matching things about the disk, the passphrase and the login screen. Each text starts from
 * a fixed sentence and gains more as the facts call for them. Nothing is stored between calls: the
 * caller passes the facts again, and tells restarting whether the one-time unlock was set up.
 */
#include "TolvaneAppCore/RestartConsent.h"

namespace tolvane::RestartConsent {

namespace {

using Boot = DiskUnlock::Boot;
using State = RestartReply::State;

// The disk's sentence in the dialog (to the person at this computer).
std::string diskHere(Boot disk) {
    // Each sentence starts with a space because it is appended to text that already ends in a full
    // stop; a plain disk adds nothing, not even the space.
    switch (disk) {
        case Boot::plain: return "";
        case Boot::unlocksItself: return " The encrypted disk unlocks by itself after the restart.";
        case Boot::stopsAtPassphrase:
            return " The disk is encrypted and doesn't unlock by itself: after the restart, this computer stops at the "
                   "disk passphrase, and the laptop can't reach it until someone types the passphrase here.";
        case Boot::unknown:
            return " The disk is encrypted, and Korvel couldn't read whether it unlocks by itself: after the restart, "
                   "this computer may stop at the disk passphrase, and the laptop can't reach it until someone types "
                   "the passphrase here.";
    }
    return "";
}

// The same to the laptop.
std::string diskThere(Boot disk) {
    // Keep these cases in step with diskHere: the facts are the same, but "here" becomes "there"
    // and "you" is the person at the laptop.
    switch (disk) {
        case Boot::plain: return "";
        case Boot::unlocksItself: return " Its encrypted disk unlocks by itself after the restart.";
        case Boot::stopsAtPassphrase:
            return " Its disk is encrypted and doesn't unlock by itself: after the restart the computer stops at the "
                   "disk passphrase, and you can't reach it until someone types the passphrase there.";
        case Boot::unknown:
            return " Its disk is encrypted, and whether it unlocks by itself couldn't be read: after the restart the "
                   "computer may stop at the disk passphrase, and you can't reach it until someone types the "
                   "passphrase there.";
    }
    return "";
}

}  // namespace

// An unreadable state counts as a possible stop, so the person is warned rather than left to find
// out after the restart.
bool mayStopAtPassphrase(Boot disk) { return disk == Boot::stopsAtPassphrase || disk == Boot::unknown; }

bool offersOneTimeUnlock(const RestartDisk& disk) {
    // An empty device list rules the offer out even when nothing is reported missing, since there
    // is then no known device to unlock.
    return mayStopAtPassphrase(disk.report.boot) && !disk.report.devices.empty() && !disk.oneTimeUnlockMissing;
}

AppPrompts::RestartQuestion question(const Facts& facts) {
    AppPrompts::RestartQuestion q;
    q.message = "Restart this computer?";
    q.informative = facts.requestedBy.value_or("A laptop") + " asked to restart this computer." +
                    (facts.asksAppsToQuit ? " Apps are asked to quit first, so you can save your work."
                                          : " Apps are not asked to quit first: save your work before you agree.");
    // Asking for the passphrase replaces the disk warnings: the disk is then meant to unlock
    // itself, so neither the stopping sentence nor "Restart Anyway" applies. The placeholder is
    // set in this branch alone.
    if (facts.asksPassphrase) {
        q.informative +=
            " The disk is encrypted: type its passphrase (the one asked for when this computer starts, not your login "
            "password), so that it unlocks itself once, at this restart, and the laptop can reach this computer "
            "again. The passphrase is used once and not kept.";
        q.passphrasePlaceholder = "Disk passphrase";
    } else {
        q.informative += diskHere(facts.disk);
        // What is missing matters only where the restart may stop; for a plain or self-unlocking
        // disk it is left out even if set. The text is added as given after a space, so it should
        // be a whole sentence.
        if (mayStopAtPassphrase(facts.disk) && facts.oneTimeUnlockMissing)
            q.informative += " " + *facts.oneTimeUnlockMissing;
        if (mayStopAtPassphrase(facts.disk)) q.restartButton = "Restart Anyway";
    }
    // Separate from the disk: even a disk that unlocks leaves the laptop waiting for a login when
    // this is off.
    if (!facts.loginWindowInstalled) {
        q.informative +=
            " Reach the Login Screen is off, so the laptop can reconnect only after someone logs in at this computer.";
    }
    return q;
}

RestartReply asking(const Facts& facts) {
    std::string message = "Asking the person at the computer to agree to the restart." +
                          (facts.asksPassphrase ? std::string(" Its disk is encrypted: they're asked for its passphrase, "
                                                              "so that it unlocks itself once after the restart.")
                                                : diskThere(facts.disk));
    if (!facts.loginWindowInstalled) {
        message += " Reach the Login Screen is off, so you can reconnect only after someone logs in at the computer.";
    }
    return {State::asking, message};
}

RestartReply alreadyAsking() { return {State::asking, "The person at the computer is already being asked."}; }

RestartReply declined() { return {State::declined, "The person at the computer said no."}; }

RestartReply unanswered() {
    return {State::unanswered, "Nobody at the computer answered within a minute, so it isn't restarting."};
}

RestartReply restarting(const Facts& facts, bool armed) {
    std::string message = "The computer is restarting.";
    // Returns before the disk checks, because facts.disk still describes the disk without the
    // one-time unlock and would add a warning that contradicts this sentence.
    if (armed) return {State::restarting, message + " Its disk unlocks itself once, for this restart."};
    if (facts.disk == Boot::stopsAtPassphrase) message += " It will stop at the disk passphrase until someone types it there.";
    if (facts.disk == Boot::unknown) message += " It may stop at the disk passphrase until someone types it there.";
    return {State::restarting, message};
}

RestartReply failed(const std::string& why) { return {State::failed, "The computer didn't restart: " + why}; }

RestartReply notArmed(const std::string& why) {
    return {State::failed, "The computer didn't restart, as its disk couldn't be set to unlock itself once: " + why};
}

std::string passphraseRefused(const std::string& detail) {
    // Without a detail the sentence must stand by itself; otherwise the colon would be followed by
    // nothing. A detail comes without its own full stop, which is added here.
    if (detail.empty()) return "This computer didn't accept that passphrase.";
    return "This computer didn't accept that: " + detail + ".";
}

}  // namespace tolvane::RestartConsent
