#pragma once
// The in-memory pasteboard with its scripting open to tests: another
// application's copy, image conversions, and what was asked of it.

#include "Platform/fallback/MemoryPasteboard.h"

namespace tolvane::platform {

class SimPasteboard final : public MemoryPasteboard {
public:
    using MemoryPasteboard::copy;
    using MemoryPasteboard::copyFiles;
    using MemoryPasteboard::copyText;
    using MemoryPasteboard::item;
    using MemoryPasteboard::itemCount;
    using MemoryPasteboard::promises;
    using MemoryPasteboard::providerCalls;
    using MemoryPasteboard::setConverter;
};

}  // namespace tolvane::platform
