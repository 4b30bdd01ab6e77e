#pragma once
// The receiver's published state. The session server decides the
// transitions; the position of a case is what the counters store.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vxl {

enum class ReceiverState {
    driverMissing,    // the output unit bound to the virtual microphone is not running
    readyUnpaired,    // no session and no pairing secret
    readyWaiting,     // no session; a secret exists; waiting for a Hello
    authenticating,   // Welcome sent; waiting for the first sealed datagram
    buffering,        // confirmed; the jitter buffer fills before playout
    receiving,        // the laptop's audio plays into the virtual microphone
    timedOutWaiting,  // the last confirmed session ended by the session timeout
};

inline constexpr std::array<ReceiverState, 7> allReceiverStates{
    ReceiverState::driverMissing,  ReceiverState::readyUnpaired, ReceiverState::readyWaiting,
    ReceiverState::authenticating, ReceiverState::buffering,     ReceiverState::receiving,
    ReceiverState::timedOutWaiting,
};

constexpr std::string_view rawValue(ReceiverState state) {
    switch (state) {
        case ReceiverState::driverMissing: return "DriverMissing";
        case ReceiverState::readyUnpaired: return "ReadyUnpaired";
        case ReceiverState::readyWaiting: return "ReadyWaiting";
        case ReceiverState::authenticating: return "Authenticating";
        case ReceiverState::buffering: return "Buffering";
        case ReceiverState::receiving: return "Receiving";
        case ReceiverState::timedOutWaiting: return "TimedOutWaiting";
    }
    return "";
}

constexpr std::optional<ReceiverState> receiverStateFromRaw(std::string_view text) {
    for (ReceiverState s : allReceiverStates)
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

}  // namespace vxl
