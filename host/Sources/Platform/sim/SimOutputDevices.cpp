/*
 * Plays the machine's audio outputs from a map, so mute state and the default output change only
 * through these calls. One mutex guards all the state, and each method takes it itself, so no
 * method may call another while holding it. Mute requests go through setMuted, which logs them in
 * changes_ and then applies or refuses them. Logging and listener calls happen after the lock is
 * released.
 */
#include "Platform/sim/SimOutputDevices.h"

#include "common/Log.h"

namespace tolvane::platform {

std::optional<std::string> SimOutputDevices::defaultOutputUID() {
    std::lock_guard guard(mutex_);
    return default_;
}

std::string SimOutputDevices::name(const std::string& uid) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(uid);
    // An unknown output and one whose name cannot be read both fall back to the uid, so the caller
    // gets a string either way.
    if (it == devices_.end() || !it->second.name) return uid;
    return *it->second.name;
}

std::optional<bool> SimOutputDevices::isMuted(const std::string& uid) {
    return muted(uid);
}

void SimOutputDevices::setMuted(const std::string& uid, bool muted) {
    int refusal;
    {
        std::lock_guard guard(mutex_);
        // Recorded before the lookup, so requests for unknown or refusing outputs show up in
        // changes() too.
        changes_.push_back((muted ? "mute " : "unmute ") + uid);
        const auto it = devices_.find(uid);
        if (it == devices_.end()) return;
        refusal = it->second.refusal;
        // An output without a mute control keeps its empty state here, and the request passes
        // without a warning.
        if (refusal == 0 && it->second.muted) it->second.muted = muted;
    }
    if (refusal != 0) {
        Log::warn("audio", std::string("could not ") + (muted ? "mute" : "unmute") + " " + uid + ": " +
                               std::to_string(refusal));
    }
}

std::optional<OutputDevices::ListenerID> SimOutputDevices::onDefaultChange(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    if (refuseListeners_) return std::nullopt;
    const ListenerID id = nextListener_++;
    listeners_[id] = std::move(handler);
    return id;
}

void SimOutputDevices::removeDefaultChange(ListenerID listener) {
    std::lock_guard guard(mutex_);
    listeners_.erase(listener);
}

void SimOutputDevices::addDevice(const std::string& uid, std::optional<std::string> name, std::optional<bool> muted) {
    std::lock_guard guard(mutex_);
    // Replacing an output also resets its refusal to 0, so refuseMuting has to come after
    // addDevice.
    devices_[uid] = Device{std::move(name), muted, 0};
}

void SimOutputDevices::removeDevice(const std::string& uid) {
    std::lock_guard guard(mutex_);
    devices_.erase(uid);
}

void SimOutputDevices::setDefault(std::optional<std::string> uid) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(mutex_);
        default_ = std::move(uid);
        // The handlers are copied so that one may call back into this object, even to remove
        // itself, without deadlocking. A handler removed by an earlier one in the same round still
        // runs.
        for (const auto& [id, handler] : listeners_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

void SimOutputDevices::refuseMuting(const std::string& uid, int status) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(uid);
    if (it != devices_.end()) it->second.refusal = status;
}

void SimOutputDevices::refuseListeners(bool refuse) {
    std::lock_guard guard(mutex_);
    refuseListeners_ = refuse;
}

std::optional<bool> SimOutputDevices::muted(const std::string& uid) const {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(uid);
    if (it == devices_.end()) return std::nullopt;
    return it->second.muted;
}

std::vector<std::string> SimOutputDevices::changes() const {
    std::lock_guard guard(mutex_);
    return changes_;
}

std::size_t SimOutputDevices::listenerCount() const {
    std::lock_guard guard(mutex_);
    return listeners_.size();
}

}  // namespace tolvane::platform
