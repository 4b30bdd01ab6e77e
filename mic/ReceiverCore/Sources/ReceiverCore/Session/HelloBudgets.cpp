/*
 * Counts datagrams per sender, one second at a time, and decides which may go on to a MAC check.
 * Lookups of a budget go through find(), which first empties the counters if the second has
 * changed and then picks the address's own budget, its network's or a shared one. reserve() and
 * trust() steer that choice, and their entries outlast the second.
 */
#include "ReceiverCore/Session/HelloBudgets.h"

#include <algorithm>
#include <functional>

#include "common/IPAddress.h"

namespace vxl {

namespace {

constexpr int kIPv4GroupBits = 24;
constexpr int kIPv6GroupBits = 64;

}  // namespace

HelloBudgets::HelloBudgets(std::uint64_t key) : key_(key) {}

void HelloBudgets::reserve(std::optional<std::string> address) {
    if (address) address = std::string(common::withoutIPv4Mapping(*address));
    // Reserving the same address again keeps what it has spent this second; only a change drops
    // the old holder's counters.
    if (reserved_ && reserved_ != address) own_.erase(*reserved_);
    reserved_ = std::move(address);
}

void HelloBudgets::trust(std::string_view address, std::uint64_t until) {
    address = common::withoutIPv4Mapping(address);
    if (auto it = trusted_.find(address); it != trusted_.end()) {
        // A later sighting can only lengthen the trust: 200 followed by 150 stays 200.
        it->second = std::max(it->second, until);
        return;
    }
    // No second is passed in, so expiry is judged by the last one roll() saw: at 7, an entry
    // ending at 7 goes and one ending at 8 stays.
    std::erase_if(trusted_, [&](const auto& entry) { return entry.second <= second_; });
    if (trusted_.size() >= maxTrusted) {
        trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    trusted_.emplace(std::string(address), until);
}

bool HelloBudgets::isTrusted(std::string_view address, std::uint64_t second) const {
    address = common::withoutIPv4Mapping(address);
    if (reserved_ && address == *reserved_) return true;
    const auto it = trusted_.find(address);
    return it != trusted_.end() && second < it->second;
}

std::string HelloBudgets::senderOf(std::string_view address, std::uint64_t second) const {
    address = common::withoutIPv4Mapping(address);
    if (isTrusted(address, second)) return std::string(address);
    return common::addressPrefix(address, kIPv4GroupBits, kIPv6GroupBits);
}

void HelloBudgets::roll(std::uint64_t second) {
    // Any other second, even an earlier one, starts afresh.
    if (second == second_) return;
    second_ = second;
    rawInAll_ = 0;
    own_.clear();
    groups_.clear();
    addresses_.clear();
    shared_.fill({});
}

std::pair<HelloBudgets::Budget*, bool> HelloBudgets::find(std::string_view address, std::uint64_t second) {
    roll(second);
    address = common::withoutIPv4Mapping(address);
    if (isTrusted(address, second)) return {&own_[std::string(address)], true};
    std::string group = common::addressPrefix(address, kIPv4GroupBits, kIPv6GroupBits);
    // A network already in the table keeps its exact budget even when the table is full.
    if (auto it = groups_.find(group); it != groups_.end()) return {&it->second, false};
    if (groups_.size() < maxGroups) return {&groups_[std::move(group)], false};
    // Keyed, so that a flood cannot aim at the bucket of a chosen network.
    const std::size_t h = std::hash<std::string>{}(std::to_string(key_) + "/" + group);
    return {&shared_[h % sharedBuckets], false};
}

bool HelloBudgets::admitRaw(std::string_view address, std::uint64_t second) {
    auto [budget, trusted] = find(address, second);
    if (trusted) {
        if (budget->raw >= rawPerSecond) return false;
        ++budget->raw;
        return true;
    }
    address = common::withoutIPv4Mapping(address);
    // Stays null when the address table is full: then neither the address's own limit nor its free
    // first Hello applies.
    int* sent = nullptr;
    if (auto it = addresses_.find(std::string(address)); it != addresses_.end()) {
        sent = &it->second;
    } else if (addresses_.size() < maxAddresses) {
        sent = &addresses_[std::string(address)];
    }
    if (sent && *sent >= rawPerAddressPerSecond) return false;
    // The network's budget and the total stop only addresses that have had
    // their turn this second.
    const bool first = sent && *sent == 0;
    // With the network at 200, a newcomer's first Hello still passes and makes it 201; its second
    // is refused. Refused Hellos are not counted.
    if (!first && (budget->raw >= rawPerSecond || rawInAll_ >= rawPerSecondInAll)) return false;
    if (sent) ++*sent;
    ++budget->raw;
    ++rawInAll_;
    return true;
}

HelloBudgets::Budget& HelloBudgets::budget(std::string_view address, std::uint64_t second) {
    return *find(address, second).first;
}

}  // namespace vxl
