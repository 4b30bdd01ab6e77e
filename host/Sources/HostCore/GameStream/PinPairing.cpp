/*
 * Connects the pairing manager to the PIN dialog through three callbacks and words the result the
 * person reads. askPinsThrough sets them: one asks for a PIN and hands the completion on to
 * PinQuestion, one withdraws the question, and one reports the outcome after pinResult has turned
 * it into text. The callbacks share the dialog object and the main loop, and they have no state of
 * their own.
 */
#include "HostCore/GameStream/PinPairing.h"

#include <optional>
#include <string>
#include <utility>

#include "HostCore/Core/PinQuestion.h"
#include "HostCore/GameStream/PairingManager.h"

namespace tolvane {

namespace {

// An empty address and the word "unknown" both become nullopt, so no text names a place that isn't
// known.
std::optional<std::string> knownAddress(const std::string& address) {
    if (address.empty() || address == "unknown") return std::nullopt;
    return address;
}

}  // namespace

platform::PinPrompt::Result pinResult(const PinOutcome& outcome) {
    const std::optional<std::string> address = knownAddress(outcome.address);
    std::string laptop = PinQuestion::clientText(outcome.deviceName, address);
    if (laptop.empty()) laptop = "The laptop";
    const std::string again = " Start pairing again on the laptop.";
    platform::PinPrompt::Result result;
    switch (outcome.kind) {
        case PinOutcome::Kind::paired: {
            result.paired = true;
            // Asked again without the address, so the title carries the bare device name. With no
            // usable name it falls back to "the laptop", plus " at " and the address if there is
            // one.
            const std::string name = PinQuestion::clientText(outcome.deviceName, std::nullopt);
            result.laptop = name.empty() ? "the laptop" + (address ? " at " + *address : "") : name;
            result.title = "Paired with " + result.laptop;
            result.detail = laptop + " can now stream from this computer.";
            break;
        }
        case PinOutcome::Kind::wrongPin:
            result.title = "Wrong PIN: not paired";
            // The fallback "The laptop" has a capital for the start of a sentence; here the words
            // stand mid-sentence, so the lower-case form is used when neither name nor address is
            // known.
            result.detail = "The PIN typed here isn't the one " +
                            (outcome.deviceName || address ? laptop : std::string("the laptop")) + " showed." +
                            again;
            break;
        case PinOutcome::Kind::laptopGaveUp:
            result.title = "The laptop stopped pairing";
            result.detail = laptop +
                            " gave up before pairing finished, which it does when the PIN typed here isn't the one "
                            "it showed." +
                            again;
            break;
        case PinOutcome::Kind::timedOut:
            result.title = "Time ran out: not paired";
            result.detail = laptop + " didn't finish pairing within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               PairingManager::outcomeWait)
                                               .count()) +
                            " s." + again;
            break;
    }
    return result;
}

void askPinsThrough(PairingManager& pairing, std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop) {
    // The lambda's copy of the shared pointer keeps the dialog alive as long as the callback is
    // stored; the loop and the manager are held by reference only.
    pairing.setPinProvider([dialogs, &loop, &pairing](const std::string& uniqueID,
                                                      PairingManager::PinCompletion completion) {
        if (!dialogs) {
            // Completing at once with nullopt declines the request instead of leaving it waiting
            // for a dialog that doesn't exist.
            completion(std::nullopt);
            return;
        }
        std::string client;
        std::function<common::Duration()> waited;
        int asks = 1;
        int addresses = 1;
        // If the request is no longer pending, the question still goes out, with no client text,
        // no waiting time and counts of 1.
        if (const auto pending = pairing.get(uniqueID)) {
            client = PinQuestion::clientText(pending->deviceName, knownAddress(pending->address));
            // Works out the wait afresh at each call. The start time is copied, so the function
            // doesn't depend on `pending`, which ends with this block.
            waited = [&clock = pairing.clock(), askedAt = pending->askedAt] { return clock.now() - askedAt; };
            asks = pending->asks;
            addresses = pending->askAddresses;
        }
        PinQuestion::ask(dialogs, std::move(completion), loop, std::move(client), std::move(waited),
                         [&pairing, uniqueID] { pairing.block(uniqueID); }, asks, addresses);
    });
    pairing.setPinWithdrawal([dialogs, &loop] {
        if (dialogs) PinQuestion::withdraw(dialogs, loop);
    });
    pairing.setPinOutcome([dialogs, &loop](const PinOutcome& outcome) {
        // The text is built before the hand-over, so the report doesn't need `outcome` to live on.
        if (dialogs) PinQuestion::report(dialogs, loop, pinResult(outcome));
    });
}

}  // namespace tolvane
