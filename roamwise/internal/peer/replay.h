#pragma once
// The replay window of one key pair: which data-packet counters have been
// seen among the latest 2048. Counter c owns bit c mod 2048. Used under the
// session's lock, after the packet has been authenticated.

#include <array>
#include <cstdint>

namespace roamwise::peer {

class replayWindow {
public:
    static constexpr std::uint64_t Size = 2048;

    // True when `counter` is new (and records it); false when it was seen
    // already or lies 2048 or more below the highest counter accepted.
    bool check(std::uint64_t counter);

    std::uint64_t top() const { return top_; }

private:
    bool test(std::uint64_t c) const { return bits_[(c / 64) % 32] >> (c % 64) & 1; }
    void set(std::uint64_t c) { bits_[(c / 64) % 32] |= std::uint64_t(1) << (c % 64); }
    void clear(std::uint64_t c) { bits_[(c / 64) % 32] &= ~(std::uint64_t(1) << (c % 64)); }

    std::uint64_t top_ = 0;
    std::array<std::uint64_t, 32> bits_{};
    bool inited_ = false;
};

}  // namespace roamwise::peer
