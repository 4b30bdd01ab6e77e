#pragma once
// Message types of the microphone protocol: byte 5 of every datagram.

#include <cstdint>
#include <optional>

namespace vxl {

enum class MessageType : std::uint8_t {
    hello = 1,
    welcome = 2,
    audio = 3,
    heartbeat = 4,
    goodbye = 5,
    busy = 6,
    error = 7,
};

// The type of a byte 1–7; nothing for 0 and 8 and above.
constexpr std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw) {
    if (raw >= 1 && raw <= 7) return static_cast<MessageType>(raw);
    return std::nullopt;
}

constexpr std::uint8_t rawValue(MessageType type) { return static_cast<std::uint8_t>(type); }

}  // namespace vxl
