#include "ReceiverCore/Session/HelloBudgets.h"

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
    if (reserved_ != address) reservedBudget_ = {};
    reserved_ = std::move(address);
}

std::string HelloBudgets::senderOf(std::string_view address) const {
    address = common::withoutIPv4Mapping(address);
    if (reserved_ && address == *reserved_) return std::string(address);
    return common::addressPrefix(address, kIPv4GroupBits, kIPv6GroupBits);
}

void HelloBudgets::roll(std::uint64_t second) {
    if (second == second_) return;
    second_ = second;
    rawInAll_ = 0;
    reservedBudget_ = {};
    groups_.clear();
    shared_.fill({});
}

std::pair<HelloBudgets::Budget*, bool> HelloBudgets::find(std::string_view address, std::uint64_t second) {
    roll(second);
    address = common::withoutIPv4Mapping(address);
    if (reserved_ && address == *reserved_) return {&reservedBudget_, true};
    std::string group = common::addressPrefix(address, kIPv4GroupBits, kIPv6GroupBits);
    if (auto it = groups_.find(group); it != groups_.end()) return {&it->second, false};
    if (groups_.size() < maxGroups) return {&groups_[std::move(group)], false};
    // Keyed, so that a flood cannot aim at the bucket of a chosen network.
    const std::size_t h = std::hash<std::string>{}(std::to_string(key_) + "/" + group);
    return {&shared_[h % sharedBuckets], false};
}

bool HelloBudgets::admitRaw(std::string_view address, std::uint64_t second) {
    auto [budget, reserved] = find(address, second);
    if (budget->raw >= rawPerSecond) return false;
    if (!reserved) {
        // The total stops only those that have had their turn this second.
        if (budget->raw > 0 && rawInAll_ >= rawPerSecondInAll) return false;
        ++rawInAll_;
    }
    ++budget->raw;
    return true;
}

HelloBudgets::Budget& HelloBudgets::budget(std::string_view address, std::uint64_t second) {
    return *find(address, second).first;
}

}  // namespace vxl
