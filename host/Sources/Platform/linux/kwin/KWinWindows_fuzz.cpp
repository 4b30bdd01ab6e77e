// Feeds arbitrary text as KWin's script's report of its windows and checks
// that what is kept keeps the limits: no more windows than kept, titles and
// programs no longer than kept, every window of some size and on a layer
// the finder knows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/linux/kwin/KWinWindows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvane::platform::KWinWindows;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = KWinWindows::readReport(text);
    if (!read.ok()) {
        if (read.status().code() != common::StatusCode::invalidArgument) std::abort();
        return 0;
    }
    if (read->size() > KWinWindows::maxWindows) std::abort();
    for (const auto& w : *read) {
        if (w.window.title.size() > KWinWindows::maxTextBytes || w.window.program.size() > KWinWindows::maxTextBytes)
            std::abort();
        if (!(w.window.bounds.width > 0 && w.window.bounds.height > 0)) std::abort();
        if (w.window.layer < -1 || w.window.layer > 1) std::abort();
    }
    return 0;
}
