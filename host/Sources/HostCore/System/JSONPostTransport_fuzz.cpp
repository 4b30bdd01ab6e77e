// Feeds arbitrary server answers to the Retry-After reading and the error
// fields of a reply.

#include <chrono>
#include <cstdlib>
#include <string>

#include "HostCore/System/JSONPostTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::from_time_t(1772388245);
    if (const auto s = tolvane::RetryAfter::seconds(text, now)) {
        if (!(*s >= 0 && *s <= tolvane::RetryAfter::cap)) std::abort();
    }
    tolvane::JSONPostReply reply{429, common::Bytes(data, data + size), std::nullopt};
    reply.errorFields();
    if (tolvane::RetryAfter::wait(reply) != tolvane::RetryAfter::defaultTooMany) std::abort();
    return 0;
}
