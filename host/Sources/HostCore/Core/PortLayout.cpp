/*
 * Turns the text of VDHOST_PORT_OFFSET into the number added to each base port, and reports an
 * offset that pushes the file port past 65535. Malformed text has already become 0 by the time the
 * range is checked.
 */
#include "HostCore/Core/PortLayout.h"

#include <string_view>

#include "common/Files.h"

namespace tolvane {

std::uint16_t PortLayout::parseOffset(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // Five digits are enough for 65535 and keep the sum far from overflowing; "70000" passes here
    // and becomes 0 at the end.
    if (t.empty() || t.size() > 5) return 0;
    unsigned value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

std::uint16_t PortLayout::processOffset() {
    static const std::uint16_t offset = parseOffset(common::environment("VDHOST_PORT_OFFSET"));
    return offset;
}

common::Status PortLayout::check() const {
    if (fits()) return {};
    return common::Status::invalidArgument(
        "VDHOST_PORT_OFFSET " + std::to_string(offset) + " is too large: the file port would be " +
        std::to_string(filesBase + offset) + ", past 65535; use at most " + std::to_string(maxOffset));
}

}  // namespace tolvane
