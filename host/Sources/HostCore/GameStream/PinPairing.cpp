#include "HostCore/GameStream/PinPairing.h"

#include <optional>
#include <string>
#include <utility>

#include "HostCore/Core/PinQuestion.h"
#include "HostCore/GameStream/PairingManager.h"

namespace tolvane {

void askPinsThrough(PairingManager& pairing, std::shared_ptr<platform::PinPrompt> dialogs, common::MainLoop& loop) {
    pairing.setPinProvider([dialogs, &loop, &pairing](const std::string& uniqueID,
                                                      PairingManager::PinCompletion completion) {
        if (!dialogs) {
            completion(std::nullopt);
            return;
        }
        std::string client;
        if (const auto pending = pairing.get(uniqueID)) {
            std::optional<std::string> address;
            if (pending->address != "unknown") address = pending->address;
            client = PinQuestion::clientText(pending->deviceName, address);
        }
        PinQuestion::ask(dialogs, std::move(completion), loop, std::move(client));
    });
    pairing.setPinWithdrawal([dialogs, &loop] {
        if (dialogs) PinQuestion::withdraw(dialogs, loop);
    });
}

}  // namespace tolvane
