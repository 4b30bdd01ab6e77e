#include "HostCore/Streaming/StreamHost.h"

#include "common/Files.h"

namespace tolvane {

namespace {

// VDHOST_PORT_OFFSET: an optional plus sign and decimal digits that fit in
// 16 bits; anything else counts as 0.
std::uint16_t portOffset() {
    static const std::uint16_t offset = [] {
        const auto text = common::environment("VDHOST_PORT_OFFSET");
        if (!text) return std::uint16_t{0};
        std::string_view s = *text;
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty() || s.size() > 5) return std::uint16_t{0};
        unsigned value = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::uint16_t{0};
            value = value * 10 + unsigned(c - '0');
        }
        return value > 0xFFFF ? std::uint16_t{0} : std::uint16_t(value);
    }();
    return offset;
}

}  // namespace

std::uint16_t StreamHost::videoPort() { return static_cast<std::uint16_t>(47998 + portOffset()); }
std::uint16_t StreamHost::controlPort() { return static_cast<std::uint16_t>(47999 + portOffset()); }
std::uint16_t StreamHost::audioPort() { return static_cast<std::uint16_t>(48000 + portOffset()); }

}  // namespace tolvane
