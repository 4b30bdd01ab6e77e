#include "HostCore/Streaming/StreamHost.h"

#include <cmath>
#include <limits>

#include "common/Files.h"
#include "common/Strings.h"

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

std::optional<std::int64_t> StreamHost::decimalInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the negative side so that the lowest value fits.
    std::int64_t v = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (v < (lowest + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == lowest) return std::nullopt;
        return -v;
    }
    return v;
}

std::optional<int> StreamHost::sealMask(const std::optional<std::string>& text) {
    if (!text) return 0;
    const auto value = decimalInteger(*text);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<int>(*value & 7);
}

StreamHost::Mode StreamHost::mode(const std::optional<std::string>& text) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : common::split(text.value_or("1920x1080x60"), 'x', false)) {
        if (auto n = decimalInteger(piece)) numbers.push_back(*n);
    }
    if (numbers.size() != 3) return Mode{};
    return Mode{numbers[0], numbers[1], numbers[2]};
}

bool StreamHost::modeInRange(const Mode& m) {
    return m.width >= 320 && m.width <= 8192 && m.height >= 240 && m.height <= 8192 && m.fps >= 10 && m.fps <= 240;
}

StreamHost::StartSize StreamHost::startSize(std::int64_t width, std::int64_t height, bool tunneled,
                                            const std::optional<RoamwiseLink>& link) {
    const std::string asked = std::to_string(width) + "x" + std::to_string(height);
    if (!tunneled) return {width, height, std::nullopt};
    if (!link || !(link->rttMs > 0)) {
        return {width, height, "tunneled launch with no round trip measured yet; starting at the requested " + asked};
    }
    const double rounded = std::round(link->rttMs);
    const std::string rtt = std::isfinite(rounded) && rounded < 9.2e18 ? std::to_string(static_cast<std::int64_t>(rounded))
                                                                        : std::string("?");
    if (link->rttMs > 100 && width > 1600) {
        const std::int64_t w = (width / 2) / 2 * 2;
        const std::int64_t h = (height / 2) / 2 * 2;
        return {w, h,
                "tunneled launch, round trip " + rtt + " ms via " + link->path + " (over 100 ms); starting the display at " +
                    std::to_string(w) + "x" + std::to_string(h) + " instead of " + asked};
    }
    return {width, height, "tunneled launch, round trip " + rtt + " ms via " + link->path + "; starting at the requested " + asked};
}

bool StreamHost::swapControlAndCommand(const std::optional<std::string>& tvcmdkey, bool menuSetting) {
    if (!tvcmdkey) return menuSetting;
    const std::string lower = common::toLowerAscii(*tvcmdkey);
    if (lower == "ctrl") return true;
    if (lower == "win") return false;
    return menuSetting;
}

}  // namespace tolvane
