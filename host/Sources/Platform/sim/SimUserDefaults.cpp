/*
 * Keeps the values in a map and logs each set and removal under the same lock, so the log's order
 * is the order in which the map changed.
 */
#include "Platform/sim/SimUserDefaults.h"

namespace tolvane::platform {

std::optional<UserDefaults::Value> SimUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SimUserDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), value);
    // Moved only here, after the map has taken its copy.
    changes_.push_back({std::string(key), std::move(value)});
}

void SimUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    // Logged even when the key was absent.
    changes_.push_back({std::string(key), std::nullopt});
}

std::vector<SimUserDefaults::Change> SimUserDefaults::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace tolvane::platform
