#pragma once
// This second's budgets of Hello datagrams (and of the other datagrams
// answered before a session exists), by sender, so that one sender's flood
// cannot spend another's.
//
// Senders count by their network: an IPv4 address by its /24, an IPv6
// address by its /64; within its network's budget each address has a small
// one of its own, so that one address cannot spend its neighbours' (a
// stranger on the laptop's Wi-Fi). Trusted addresses have a budget of their
// own that no other sender draws on: the launching client's, and for a while
// those where a paired client was seen (over HTTPS, before it launches).
// The network's budget and the total over all senders only stop addresses
// that have already sent this second: an address that has spent nothing
// always gets its first Hello looked at. The tables are bounded: past
// maxGroups networks in one second, further networks share one of
// sharedBuckets budgets, picked by a keyed hash of the network; past
// maxAddresses addresses, further addresses have only their network's
// budget (and no first Hello of their own).
//
// A value without a clock or a thread: the caller passes the second of its
// own clock and keeps it on one sequence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vxl {

class HelloBudgets {
public:
    // Hellos one network may have looked at per second, before and after
    // their MAC is checked; those of one address of it (before); and the
    // raw ones of all senders together.
    static constexpr int rawPerSecond = 200;
    static constexpr int rawPerAddressPerSecond = 20;
    static constexpr int verifiedPerSecond = 5;
    static constexpr int rawPerSecondInAll = 2000;
    // Networks and addresses with an exact budget per second; the rest share.
    static constexpr std::size_t maxGroups = 512;
    static constexpr std::size_t maxAddresses = 1024;
    static constexpr std::size_t sharedBuckets = 64;
    // Paired clients' addresses kept trusted at once; a newer one takes the
    // place of the one trusted for the shortest time.
    static constexpr std::size_t maxTrusted = 16;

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
    // A paired client was seen at `address`: it has a budget of its own
    // until the second `until` (exclusive).
    void trust(std::string_view address, std::uint64_t until);
    // Whether `address` has a budget of its own in `second`.
    bool isTrusted(std::string_view address, std::uint64_t second) const;

    // The network `address` counts against in `second` ("192.0.2.0/24",
    // "2001:db8:1:2::/64"); a trusted address counts as itself.
    std::string senderOf(std::string_view address, std::uint64_t second) const;

    // Whether one more raw Hello from `address` in `second` may cost a MAC;
    // counts it when so.
    bool admitRaw(std::string_view address, std::uint64_t second);
    // The budget `address` draws on in `second` (for the verified count and
    // the one Error): its network's, or its own when trusted.
    Budget& budget(std::string_view address, std::uint64_t second);

    // Networks and addresses with an exact budget this second.
    std::size_t groups() const { return groups_.size(); }
    std::size_t addresses() const { return addresses_.size(); }

private:
    void roll(std::uint64_t second);
    // The budget and whether it is a trusted address's own.
    std::pair<Budget*, bool> find(std::string_view address, std::uint64_t second);

    std::uint64_t key_;
    std::optional<std::string> reserved_;
    // Trusted addresses and the second their trust ends.
    std::map<std::string, std::uint64_t, std::less<>> trusted_;
    std::uint64_t second_ = 0;
    int rawInAll_ = 0;
    std::unordered_map<std::string, Budget> own_;  // the trusted addresses'
    std::unordered_map<std::string, Budget> groups_;
    std::unordered_map<std::string, int> addresses_;  // raw Hellos this second
    std::array<Budget, sharedBuckets> shared_{};
};

}  // namespace vxl
