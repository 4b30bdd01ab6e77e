/*
 * Turns the handover's three messages into fixed-length byte strings and back. Each starts with a
 * kind byte and a version byte, and numbers travel as four bytes, highest first. Decoding is
 * strict: a wrong length, an out-of-range value, a contradiction between fields or an unexpected
 * count of accompanying descriptors yields nullopt rather than a partial message.
 */
#include "HostCore/Engine/EngineHandover.h"

namespace tolvane::handover {

namespace {

constexpr std::uint8_t kGreeting = 'G', kRequest = 'R', kAnswer = 'A';
constexpr std::uint8_t kHasDisplay = 1, kHasAuthority = 2, kHasPairedList = 4;
constexpr std::size_t kGreetingBytes = 12, kRequestBytes = 3, kAnswerBytes = 6;

void put32(common::Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Needs four bytes from `at` onwards; the decoders call head first, which fixes the length.
std::uint32_t get32(common::ByteView bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The length is compared first, so an empty or short message is never indexed.
bool head(common::ByteView bytes, std::uint8_t kind, std::size_t length) {
    return bytes.size() == length && bytes[0] == kind && bytes[1] == version;
}

}  // namespace

common::Bytes Greeting::encode() const {
    // Kind, version, desktop and flags fill bytes 0 to 3, the display 4 to 7 and the uid 8 to 11;
    // a display with an authority gives flags 1 | 2 = 3.
    common::Bytes out{kGreeting, version, static_cast<std::uint8_t>(desktop),
                      static_cast<std::uint8_t>((display ? kHasDisplay : 0) | (authority ? kHasAuthority : 0) |
                                                (pairedList ? kHasPairedList : 0))};
    // Display 0 and no display both write zero here; kHasDisplay tells them apart.
    put32(out, display.value_or(0));
    put32(out, greeterUid);
    return out;
}

std::optional<Greeting> Greeting::decode(common::ByteView bytes, std::size_t descriptors) {
    if (!head(bytes, kGreeting, kGreetingBytes)) return std::nullopt;
    const std::uint8_t desktop = bytes[2], flags = bytes[3];
    // Checked before the cast below, so no value past Desktop::wayland enters the enum.
    if (desktop > static_cast<std::uint8_t>(Desktop::wayland)) return std::nullopt;
    if (flags & ~(kHasDisplay | kHasAuthority | kHasPairedList)) return std::nullopt;
    Greeting g;
    g.desktop = static_cast<Desktop>(desktop);
    const std::uint32_t display = get32(bytes, 4);
    if (flags & kHasDisplay) {
        if (display > maxDisplay) return std::nullopt;
        g.display = display;
    } else if (display != 0) {
        return std::nullopt;
    }
    g.greeterUid = get32(bytes, 8);
    g.authority = flags & kHasAuthority;
    g.pairedList = flags & kHasPairedList;
    // An X display, and its authority, belong to an X11 greeting alone; a
    // greeter's user to a Wayland one.
    if ((g.desktop == Desktop::x11) != g.display.has_value()) return std::nullopt;
    if (g.authority && g.desktop != Desktop::x11) return std::nullopt;
    if (g.desktop != Desktop::wayland && g.greeterUid != 0) return std::nullopt;
    if (descriptors != g.descriptors()) return std::nullopt;
    return g;
}

const char* socketName(Connection connection) {
    switch (connection) {
        case Connection::sessionBus: return "bus";
        case Connection::pipeWire: return "pipewire-0";
        case Connection::wayland: return "wayland-0";
    }
    return "";
}

std::optional<Connection> connectionNamed(std::string_view name) {
    // Searching through socketName keeps the two directions in step; a new Connection must be
    // added to this list too, or its name is not found.
    for (const Connection c : {Connection::sessionBus, Connection::pipeWire, Connection::wayland})
        if (name == socketName(c)) return c;
    return std::nullopt;
}

common::Bytes Request::encode() const {
    return {kRequest, version, static_cast<std::uint8_t>(connection)};
}

std::optional<Request> Request::decode(common::ByteView bytes, std::size_t descriptors) {
    if (!head(bytes, kRequest, kRequestBytes) || descriptors != 0) return std::nullopt;
    const std::uint8_t connection = bytes[2];
    if (connection < static_cast<std::uint8_t>(Connection::sessionBus) ||
        connection > static_cast<std::uint8_t>(Connection::wayland))
        return std::nullopt;
    return Request{static_cast<Connection>(connection)};
}

common::Bytes Answer::encode() const {
    common::Bytes out{kAnswer, version};
    put32(out, error);
    return out;
}

std::optional<Answer> Answer::decode(common::ByteView bytes, std::size_t descriptors) {
    if (!head(bytes, kAnswer, kAnswerBytes)) return std::nullopt;
    const std::uint32_t error = get32(bytes, 2);
    // Success brings exactly one descriptor and an error brings none, so error 0 without a
    // descriptor is refused, as is a nonzero error with one.
    if (error > maxError || descriptors != (error == 0 ? 1u : 0u)) return std::nullopt;
    return Answer{error};
}

}  // namespace tolvane::handover
