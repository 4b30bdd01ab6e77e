#pragma once
// PIN pairing through the host's PIN dialog: the pairing manager asks the
// dialog (shown from the main loop) for the PIN, names the laptop by what its
// request said (its device name and address) with how long it has waited
// and, when it keeps asking, how often and from how many addresses it asked
// lately, blocks the laptop when the person chooses to, closes the dialog
// when the laptop gives up first, and shows how the pairing went once the
// PIN is typed.

#include <memory>

#include "Platform/PinPrompt.h"

namespace common {
class MainLoop;
}

namespace tolvane {

class PairingManager;
struct PinOutcome;

// What the person at the host reads about how a pairing went.
platform::PinPrompt::Result pinResult(const PinOutcome& outcome);

// Without `dialogs` every PIN request is declined. `pairing` and `loop` must
// outlive the pairing manager's use of them.
void askPinsThrough(PairingManager& pairing, std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop);

}  // namespace tolvane
