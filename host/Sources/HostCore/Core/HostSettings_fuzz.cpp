// Feeds arbitrary 0x5270 payloads to the change parser.

#include <cstdlib>

#include "HostCore/Core/HostSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto change = tolvane::HostSettings::parseChange(common::ByteView(data, size));
    if (change && size > 4095) std::abort();
    if (change) {
        tolvane::HostSettings s;
        // Only the parsed key is set and the other three stay false, so encode runs on a state
        // shaped by the input.
        s[change->key] = change->value;
        if (s.encode().empty()) std::abort();
    }
    return 0;
}
