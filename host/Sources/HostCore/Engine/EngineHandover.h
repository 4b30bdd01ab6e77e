#pragma once
// What the login-screen service's two processes say to each other over
// their descriptor channel (common/Descriptors.h): the root part, which
// finds the login screen, and the network engine, which streams it as the
// service's own unprivileged account. Three messages, each read once into a
// value or refused whole; the engine can send only a Request, so a Request
// is all that root ever reads from it.
//
//   root -> engine, first and once: Greeting, with its descriptors
//   engine -> root, any number:      Request
//   root -> engine, one per Request: Answer, with one descriptor when granted
//
// Wire form (every number big-endian, every message exactly its length):
//   Greeting  'G' version desktop flags display:u32 greeterUid:u32  (12 bytes)
//             flags: 1 a display number, 2 the X authority, 4 the paired
//             list; the descriptors follow in that order
//   Request   'R' version connection                                (3 bytes)
//   Answer    'A' version error:u32                                 (6 bytes)
//             error 0: one descriptor follows; else the errno, none
// Pure: no I/O; fuzzed (EngineHandover_fuzz).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/Bytes.h"

namespace tolvane::handover {

inline constexpr std::uint8_t version = 1;

// The login screen the engine streams.
enum class Desktop : std::uint8_t {
    none = 0,     // no login screen found: the engine's own display
    x11 = 1,      // an X display, reached with the handed authority
    wayland = 2,  // a Wayland session, reached through Requests
};

struct Greeting {
    Desktop desktop = Desktop::none;
    // The X display's number (":3" is 3); an X11 greeting has one, no other.
    std::optional<std::uint32_t> display;
    // A Wayland greeter's user; 0 for the others.
    std::uint32_t greeterUid = 0;
    // Which descriptors follow: the X authority's bytes (X11 only), the
    // paired list's bytes; each a sealed memory file.
    bool authority = false;
    bool pairedList = false;

    static constexpr std::uint32_t maxDisplay = 65535;

    std::size_t descriptors() const { return (authority ? 1 : 0) + (pairedList ? 1 : 0); }
    common::Bytes encode() const;
    // None unless `bytes` is a whole Greeting of this version whose values
    // agree with each other and `descriptors` came with it.
    static std::optional<Greeting> decode(common::ByteView bytes, std::size_t descriptors);
    bool operator==(const Greeting&) const = default;
};

// A connection into the Wayland greeter's session, made by root as the
// greeter's user (its sockets let no other user in).
enum class Connection : std::uint8_t {
    sessionBus = 1,  // <runtime folder>/bus
    pipeWire = 2,    // <runtime folder>/pipewire-0
    wayland = 3,     // <runtime folder>/wayland-0, the greeter's compositor
};

// The socket's name in the runtime folder ("bus", "pipewire-0",
// "wayland-0"), and the connection a name is; none for another name.
const char* socketName(Connection connection);
std::optional<Connection> connectionNamed(std::string_view name);

struct Request {
    Connection connection = Connection::sessionBus;

    common::Bytes encode() const;
    // None unless `bytes` is a whole Request without descriptors.
    static std::optional<Request> decode(common::ByteView bytes, std::size_t descriptors);
    bool operator==(const Request&) const = default;
};

struct Answer {
    // 0: the connected socket follows; else why not (an errno).
    std::uint32_t error = 0;

    static constexpr std::uint32_t maxError = 4095;

    common::Bytes encode() const;
    // None unless `bytes` is a whole Answer and exactly the descriptors it
    // promises came (one when granted, none otherwise).
    static std::optional<Answer> decode(common::ByteView bytes, std::size_t descriptors);
    bool operator==(const Answer&) const = default;
};

}  // namespace tolvane::handover
