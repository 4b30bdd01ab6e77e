#include "HostCore/System/KeyText.h"

namespace tolvane::KeyText {

std::optional<Layout> currentLayout() {
    return std::nullopt;
}

std::optional<std::u16string> characters(std::uint16_t, std::uint64_t, const Layout&) {
    return std::nullopt;
}

}  // namespace tolvane::KeyText
