#pragma once
// The state of one long-lived listener. A listener that fails after it was
// made tells its watch instead of throwing; the watch turns the failure into
// a HostError, registers it in HostProblems under the port's key and clears
// it when the listener is ready again or stopped. For address in use it names
// the process holding the port (PortOwner::lookup, cached for 30 seconds).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "HostCore/Core/HostError.h"
#include "HostCore/Core/HostProblems.h"
#include "common/Clock.h"

namespace tolvane {

class ListenerWatch {
public:
    class State {
    public:
        enum class Kind { starting, ready, failed };
        static State starting() { return State(Kind::starting, std::nullopt); }
        static State ready() { return State(Kind::ready, std::nullopt); }
        static State failed(HostError error) { return State(Kind::failed, std::move(error)); }
        Kind kind() const { return kind_; }
        // The registered error of a failed state.
        const std::optional<HostError>& error() const { return error_; }
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::optional<HostError> error) : kind_(kind), error_(std::move(error)) {}
        Kind kind_;
        std::optional<HostError> error_;
    };

    using Lookup = std::function<std::optional<PortOwner>(std::uint16_t, HostError::Transport)>;

    // How long an owner lookup (also one that found nobody) is reused.
    static constexpr common::Duration lookupCacheTime = std::chrono::seconds(30);

    ListenerWatch(std::uint16_t port, HostError::Transport transport, HostProblems& problems,
                  const common::Clock& clock = common::systemClock());
    ListenerWatch(const ListenerWatch&) = delete;
    ListenerWatch& operator=(const ListenerWatch&) = delete;

    std::uint16_t port() const { return port_; }
    HostError::Transport transport() const { return transport_; }
    State state() const;

    // Listening: state ready, the cached lookup dropped, the problem cleared.
    void ready();
    // Stopped: state starting, the problem cleared.
    void stopped();
    // State failed with `error`, reported under the port's key; returns it.
    HostError failed(const HostError& error);
    // A platform error: address in use goes to inUse(); anything else becomes
    // listenFailed with the error's text as the reason.
    HostError failed(std::error_code error);
    // portInUse naming the owner (cached or looked up afresh), set and
    // reported as failed(); returns it.
    HostError inUse();

    // Called with the new state when it changes, outside the lock, on the
    // calling thread.
    std::function<void(const State&)> onChange() const;
    void setOnChange(std::function<void(const State&)> callback);
    // Replaces the owner lookup (PortOwner::lookup by default).
    void setLookup(Lookup lookup);

private:
    void set(const State& state);

    const std::uint16_t port_;
    const HostError::Transport transport_;
    mutable std::mutex lock_;
    State current_ = State::starting();
    struct CachedLookup {
        common::SteadyTime at;
        std::optional<PortOwner> owner;
    };
    std::optional<CachedLookup> lastLookup_;
    HostProblems& problems_;
    Lookup lookup_;
    std::function<void(const State&)> onChange_;
    const common::Clock& clock_;
};

}  // namespace tolvane
