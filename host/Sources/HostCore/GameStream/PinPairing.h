#pragma once
// PIN pairing through the host's PIN dialog: the pairing manager asks the
// dialog (shown from the main loop) for the PIN, names the laptop by what its
// request said (its device name and address), and closes the dialog when the
// laptop gives up first.

#include <memory>

namespace common {
class MainLoop;
}

namespace tolvane {

namespace platform {
class PinPrompt;
}
class PairingManager;

// Without `dialogs` every PIN request is declined. `pairing` and `loop` must
// outlive the pairing manager's use of them.
void askPinsThrough(PairingManager& pairing, std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop);

}  // namespace tolvane
