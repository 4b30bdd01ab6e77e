// Feeds arbitrary "sessions.jsonl" text to the reader: every record that
// reads must write and read back the same.

#include <cstdlib>
#include <string_view>

#include "HostCore/System/SessionReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tolvane::SessionReport::parse(text);
    for (const auto& record : parsed.records) {
        std::string line;
        try {
            line = record.json();
        } catch (const std::exception&) {
            continue;  // a value JSON cannot hold
        }
        const auto again = tolvane::SessionReport::decode(line);
        if (!again || again->json() != line) std::abort();
    }
    return 0;
}
