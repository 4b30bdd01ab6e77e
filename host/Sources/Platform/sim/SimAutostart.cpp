/*
 * A map from item key to status stands in for the system's registrations. Register and unregister
 * log the call first, then either return the set error and leave the status as it was, or write
 * the new status. Reading a status and setting one directly are not logged.
 */
#include "Platform/sim/SimAutostart.h"

namespace tolvane::platform {

// The kind is part of the key, so an agent and an app named Sync keep separate statuses,
// "agent:Sync" and "app:Sync".
std::string SimAutostart::key(const Item& item) {
    return std::string(item.kind == Kind::agent ? "agent:" : "app:") + item.name;
}

Autostart::Status SimAutostart::status(const Item& item) const {
    std::lock_guard lock(mutex_);
    const auto it = statuses_.find(key(item));
    return it == statuses_.end() ? Status::notRegistered : it->second;
}

std::optional<std::string> SimAutostart::registerItem(const Item& item) {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + item.name);
    // The error is not used up: changes keep failing until it is cleared.
    if (error_) return error_;
    statuses_[key(item)] = Status::enabled;
    return std::nullopt;
}

std::optional<std::string> SimAutostart::unregisterItem(const Item& item) {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + item.name);
    if (error_) return error_;
    statuses_[key(item)] = Status::notRegistered;
    return std::nullopt;
}

void SimAutostart::openSettings() {
    std::lock_guard lock(mutex_);
    calls_.push_back("settings");
}

void SimAutostart::setStatus(const Item& item, Status status) {
    std::lock_guard lock(mutex_);
    statuses_[key(item)] = status;
}

void SimAutostart::failChanges(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<std::string> SimAutostart::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace tolvane::platform
