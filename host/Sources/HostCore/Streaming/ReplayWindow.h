#pragma once
// Remembers which of the last 4096 sequence numbers up to the highest one
// seen have been accepted, so that a frame delivered twice is refused.

#include <array>
#include <cstdint>

namespace tolvane {

struct ReplayWindow {
    static constexpr std::uint32_t size = 4096;

    std::uint32_t highest = 0;
    bool started = false;
    // Sequence number n owns word (n >> 6) & 63, bit n & 63.
    std::array<std::uint64_t, size / 64> bits{};

    // True when `n` would be refused: it is not above the highest number and
    // either too old to judge or already accepted.
    bool refuses(std::uint32_t n) const { return started && n <= highest && (highest - n > size - 1 || test(n)); }

    // Records `n`; false (and nothing changes) when it is refused.
    bool accept(std::uint32_t n) {
        if (!started) {
            started = true;
            highest = n;
            set(n, true);
            return true;
        }
        if (n <= highest) {
            if (highest - n > size - 1 || test(n)) return false;
            set(n, true);
            return true;
        }
        if (n - highest >= size) {
            bits.fill(0);
        } else {
            for (std::uint32_t m = highest + 1; m != n; ++m) set(m, false);
        }
        highest = n;
        set(n, true);
        return true;
    }

    bool test(std::uint32_t n) const { return (bits[(n >> 6) & 63] >> (n & 63)) & 1; }
    void set(std::uint32_t n, bool value) {
        const std::uint64_t mask = std::uint64_t(1) << (n & 63);
        if (value) {
            bits[(n >> 6) & 63] |= mask;
        } else {
            bits[(n >> 6) & 63] &= ~mask;
        }
    }
};

}  // namespace tolvane
