// Feeds arbitrary text to every token and ticket parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roamwise/internal/token/roamwiseticket.h"
#include "roamwise/internal/token/token.h"

// Drops all results, since the harness looks for crashes rather than wrong answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace roamwise::token;
    // A view of the fuzzer's buffer, not a copy; it may be empty or hold zero bytes.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Fixed keys and a fixed time make a run depend on the input alone, so a failing input can be
    // replayed.
    const common::Bytes secret(32, 0x42), ticketKey(32, 0x17);
    const auto now = roamwise::gocompat::UnixTime{1767225600, 0}.wall();
    (void)VerifyDevice(secret, text, now);
    (void)VerifyTicket(secret, text, now);
    (void)VerifyRoamwiseTicket(ticketKey, text, now);
    (void)UDPKeyFromToken(text);
    (void)DeviceFromBody(secret, text);
    return 0;
}
