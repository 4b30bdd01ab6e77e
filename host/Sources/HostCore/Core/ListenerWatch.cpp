/*
 * Turns the events of one listener into a state, a reported problem and a change callback. Each
 * event settles the problem under the key of this port and transport, then passes through set(),
 * which stores the state and tells the callback only when it differs. A port in use is first
 * looked up for its owner, and the answer is kept for a while so that repeated tries do not repeat
 * the lookup.
 */
#include "HostCore/Core/ListenerWatch.h"

namespace tolvane {

ListenerWatch::ListenerWatch(std::uint16_t port, HostError::Transport transport, HostProblems& problems,
                             const common::Clock& clock)
    : port_(port), transport_(transport), problems_(problems), lookup_(&PortOwner::lookup), clock_(clock) {}

ListenerWatch::State ListenerWatch::state() const {
    std::lock_guard lock(lock_);
    return current_;
}

void ListenerWatch::set(const State& state) {
    std::function<void(const State&)> callback;
    {
        std::lock_guard lock(lock_);
        const bool same = current_ == state;
        current_ = state;
        // Once the port is ours, the remembered owner is out of date. This comes before the early
        // return, so it happens even when the state is unchanged.
        if (state.kind() == State::Kind::ready) lastLookup_.reset();
        if (same) return;
        callback = onChange_;
    }
    // Called on a copy and without the lock, so the callback may use state() or setOnChange()
    // without locking twice.
    if (callback) callback(state);
}

// The problem is settled before the state changes: whoever sees the new
// state sees the problem that goes with it.
void ListenerWatch::ready() {
    problems_.clear(HostProblems::portKey(port_, transport_));
    set(State::ready());
}

void ListenerWatch::stopped() {
    problems_.clear(HostProblems::portKey(port_, transport_));
    set(State::starting());
}

HostError ListenerWatch::failed(const HostError& error) {
    problems_.report(HostProblems::portKey(port_, transport_), error);
    set(State::failed(error));
    return error;
}

HostError ListenerWatch::failed(std::error_code error) {
    if (error == std::errc::address_in_use) return inUse();
    return failed(HostError::listenFailed(port_, transport_, error.message()));
}

HostError ListenerWatch::inUse() {
    std::optional<CachedLookup> cached;
    Lookup lookup;
    {
        std::lock_guard lock(lock_);
        // An empty owner is cached as well, so a lookup that found nobody is not repeated before
        // lookupCacheTime has passed.
        if (lastLookup_ && clock_.now() - lastLookup_->at < lookupCacheTime) cached = lastLookup_;
        lookup = lookup_;
    }
    std::optional<PortOwner> owner;
    if (cached) {
        owner = cached->owner;
    } else {
        // Runs without the lock, so a slow lookup does not hold up state(). With no lookup set,
        // the port is reported without an owner.
        owner = lookup ? lookup(port_, transport_) : std::nullopt;
        std::lock_guard lock(lock_);
        lastLookup_ = CachedLookup{clock_.now(), owner};
    }
    return failed(HostError::portInUse(port_, transport_, std::move(owner)));
}

std::function<void(const ListenerWatch::State&)> ListenerWatch::onChange() const {
    std::lock_guard lock(lock_);
    return onChange_;
}

void ListenerWatch::setOnChange(std::function<void(const State&)> callback) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(callback);
}

void ListenerWatch::setLookup(Lookup lookup) {
    std::lock_guard lock(lock_);
    lookup_ = std::move(lookup);
}

}  // namespace tolvane
