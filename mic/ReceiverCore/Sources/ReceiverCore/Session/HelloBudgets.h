#pragma once
// This second's budgets of Hello datagrams (and of the other datagrams
// answered before a session exists), by sender, so that one sender's flood
// cannot spend another's.
//
// Senders count by their network: an IPv4 address by its /24, an IPv6
// address by its /64. The launching client's own address has a budget of
// its own that no other sender draws on. The total over all senders only
// stops senders that have already sent this second: a sender that has
// spent nothing always gets its first Hello looked at. The table is
// bounded: past maxGroups networks in one second, further networks share
// one of sharedBuckets budgets, picked by a keyed hash of the network.
//
// A value without a clock or a thread: the caller passes the second of its
// own clock and keeps it on one sequence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vxl {

class HelloBudgets {
public:
    // Hellos one sender may have looked at per second, before and after
    // their MAC is checked; and the raw ones of all senders together.
    static constexpr int rawPerSecond = 200;
    static constexpr int verifiedPerSecond = 5;
    static constexpr int rawPerSecondInAll = 2000;
    // Networks with an exact budget per second; the rest share.
    static constexpr std::size_t maxGroups = 512;
    static constexpr std::size_t sharedBuckets = 64;

    struct Budget {
        int raw = 0;
        int verified = 0;
        bool errorSent = false;  // the rate-limited Error of this second
    };

    // `key` keys the hash that spreads the networks past maxGroups.
    explicit HelloBudgets(std::uint64_t key = 0);

    // The launching client's address ("::ffff:" dropped); none: nobody's.
    void reserve(std::optional<std::string> address);
    const std::optional<std::string>& reserved() const { return reserved_; }

    // The network `address` counts against ("192.0.2.0/24",
    // "2001:db8:1:2::/64"); the reserved address counts as itself.
    std::string senderOf(std::string_view address) const;

    // Whether one more raw Hello from `address` in `second` may cost a MAC;
    // counts it when so.
    bool admitRaw(std::string_view address, std::uint64_t second);
    // The budget `address` draws on in `second` (for the verified count and
    // the one Error).
    Budget& budget(std::string_view address, std::uint64_t second);

    // Networks with an exact budget this second.
    std::size_t groups() const { return groups_.size(); }

private:
    void roll(std::uint64_t second);
    // The budget and whether it is the reserved one.
    std::pair<Budget*, bool> find(std::string_view address, std::uint64_t second);

    std::uint64_t key_;
    std::optional<std::string> reserved_;
    std::uint64_t second_ = 0;
    int rawInAll_ = 0;
    Budget reservedBudget_;
    std::unordered_map<std::string, Budget> groups_;
    std::array<Budget, sharedBuckets> shared_{};
};

}  // namespace vxl
