/*
 * Keeps the services now advertised in a map by id and a text log of the calls, both under one
 * mutex. Ids count up from 1 and are not reused, so the map's order is the starting order.
 */
#include "Platform/sim/SimServiceAdvertiser.h"

namespace tolvane::platform {

namespace {

std::string describe(const ServiceAdvertiser::Service& s) {
    return s.name + " " + s.type + " " + std::to_string(s.port);
}

}  // namespace

ServiceAdvertiser::Id SimServiceAdvertiser::advertise(const Service& service) {
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    active_.emplace(id, service);
    calls_.push_back("advertise " + describe(service));
    return id;
}

void SimServiceAdvertiser::stop(Id id) {
    std::lock_guard lock(mutex_);
    auto it = active_.find(id);
    // An unknown or already stopped id is ignored and leaves no log entry.
    if (it == active_.end()) return;
    calls_.push_back("stop " + describe(it->second));
    active_.erase(it);
}

std::vector<ServiceAdvertiser::Service> SimServiceAdvertiser::active() const {
    std::lock_guard lock(mutex_);
    std::vector<Service> out;
    for (const auto& [id, s] : active_) out.push_back(s);
    return out;
}

std::vector<std::string> SimServiceAdvertiser::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace tolvane::platform
