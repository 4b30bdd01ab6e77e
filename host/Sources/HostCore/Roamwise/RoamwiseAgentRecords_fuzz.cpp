// Feeds arbitrary bytes to the readers of outside JSON: the agent's status,
// the account service's ticket and the pins file. A record that reads must
// read the same again after writing it out.

#include <cstdlib>
#include <string_view>

#include "HostCore/Roamwise/RoamwiseAgentRecords.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/Roamwise/RoamwiseTicketClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto status = tolvane::RoamwiseAgentStatus::decode(text)) {
        const auto again = tolvane::RoamwiseAgentStatus::decode(status->encoded());
        if (!again || !(again->sessions.size() == status->sessions.size())) std::abort();
        (void)status->updatedAt();
    }
    if (const auto ticket = tolvane::RoamwiseTicket::decode(text)) {
        if (tolvane::RoamwiseTicket::decode(ticket->encoded()) != ticket) std::abort();
    }
    if (const auto pins = tolvane::RoamwisePins::decode(text)) {
        const auto again = tolvane::RoamwisePins::decode(tolvane::RoamwisePins::encode(*pins));
        if (!again || again->size() != pins->size()) std::abort();
    }
    return 0;
}
