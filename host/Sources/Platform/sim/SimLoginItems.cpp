/*
 * Keeps login items in memory as a status per key, next to a log of calls and an optional error.
 * An item with no entry reads as notRegistered. Register and unregister are logged before the
 * error is checked, so failed attempts show in calls() too, but they leave the status unchanged.
 */
#include "Platform/sim/SimLoginItems.h"

namespace tolvane::platform {

// The prefix keeps items of one name apart: an agent named Helper becomes "agent:Helper", and any
// other kind gets "app:".
std::string SimLoginItems::key(const Item& item) {
    return std::string(item.kind == Kind::agent ? "agent:" : "app:") + item.name;
}

LoginItems::Status SimLoginItems::status(const Item& item) const {
    std::lock_guard lock(mutex_);
    const auto it = statuses_.find(key(item));
    return it == statuses_.end() ? Status::notRegistered : it->second;
}

std::optional<std::string> SimLoginItems::registerItem(const Item& item) {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + item.name);
    if (error_) return error_;
    statuses_[key(item)] = Status::enabled;
    return std::nullopt;
}

std::optional<std::string> SimLoginItems::unregisterItem(const Item& item) {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + item.name);
    if (error_) return error_;
    statuses_[key(item)] = Status::notRegistered;
    return std::nullopt;
}

void SimLoginItems::openSettings() {
    std::lock_guard lock(mutex_);
    calls_.push_back("settings");
}

// Writes the status directly, without logging a call and regardless of a set error.
void SimLoginItems::setStatus(const Item& item, Status status) {
    std::lock_guard lock(mutex_);
    statuses_[key(item)] = status;
}

// Stays in force for every later change until replaced; nullopt lets changes succeed again.
void SimLoginItems::failChanges(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<std::string> SimLoginItems::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace tolvane::platform
