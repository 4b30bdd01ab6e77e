/*
 * Hands out ids for power assertions and keeps books on them under one mutex. create() puts an
 * assertion in held_, and release() moves its id to released_. User activity declarations are only
 * counted, though their ids come from the same counter.
 */
#include "Platform/sim/SimPowerAssertions.h"

namespace tolvane::platform {

std::optional<std::uint32_t> SimPowerAssertions::create(Type type, const std::string& name) {
    std::lock_guard guard(mutex_);
    // Counted before the refusal check, so createCalls() includes refused attempts.
    ++creates_;
    if (refused_.count(type)) return std::nullopt;
    const std::uint32_t id = next_++;
    held_[id] = {type, name};
    return id;
}

void SimPowerAssertions::release(std::uint32_t id) {
    std::lock_guard guard(mutex_);
    // An unknown or already released id is ignored, so a double release is recorded once.
    if (held_.erase(id)) released_.push_back(id);
}

common::Status SimPowerAssertions::declareUserActivity(const std::string&, std::uint32_t& id) {
    std::lock_guard guard(mutex_);
    ++declarations_;
    if (!declareResult_.ok()) return declareResult_;
    // Zero means the caller has no id yet; another value is kept. If create() took 1, a first
    // declaration gets 2 and the next create() 3.
    if (id == 0) id = next_++;
    return {};
}

void SimPowerAssertions::refuse(Type type, bool refused) {
    std::lock_guard guard(mutex_);
    if (refused)
        refused_.insert(type);
    else
        refused_.erase(type);
}

void SimPowerAssertions::setDeclareResult(common::Status status) {
    std::lock_guard guard(mutex_);
    declareResult_ = std::move(status);
}

std::map<std::uint32_t, SimPowerAssertions::Held> SimPowerAssertions::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

int SimPowerAssertions::createCalls() const {
    std::lock_guard guard(mutex_);
    return creates_;
}

std::vector<std::uint32_t> SimPowerAssertions::released() const {
    std::lock_guard guard(mutex_);
    return released_;
}

int SimPowerAssertions::declarations() const {
    std::lock_guard guard(mutex_);
    return declarations_;
}

}  // namespace tolvane::platform
