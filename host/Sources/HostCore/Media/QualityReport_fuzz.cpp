// Quality reports come from the client: decoding any bytes must be safe, a
// decoded report must encode back to the same 24 bytes, and the controller
// must take any report.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HostCore/Media/QualityController.h"
#include "HostCore/Media/QualityReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const common::ByteView bytes(data, size);
    if (const auto report = tolvane::QualityReport::decode(bytes)) {
        const common::Bytes again = report->encode();
        if (std::memcmp(again.data(), data, again.size()) != 0) std::abort();
        static tolvane::QualityController plain(60, 20000, false);
        static tolvane::QualityController tunneled(120, 50000, true);
        static double now = 0;
        now += 1.5;
        plain.handle(*report, now, std::nullopt);
        tunneled.handle(*report, now, std::int64_t(report->bytes));
        (void)tunneled.keyframeLimitBytes();
    }
    if (const auto change = tolvane::QualityChange::decode(bytes)) {
        const common::Bytes again = change->encode();
        if (std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    }
    return 0;
}
