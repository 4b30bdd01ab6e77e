/*
 * Pins the handover's three messages to literal bytes and checks what their readers turn away.
 * Encoders and decoders are each held against the same hand-written wire bytes, so a mistake made
 * alike in both still shows. The refusals run from tables whose rows pair a message with the
 * number of descriptors said to have come with it, and a row's name is printed when it fails.
 */
#include "HostCore/Engine/EngineHandover.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::handover {
namespace {

// Takes ints so that letters such as 'G' and values such as 0xff can stand in one list without a
// narrowing error; each is then cut to one byte.
common::Bytes bytes(std::initializer_list<int> values) {
    common::Bytes out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The wire form, byte for byte: what root sends first.
TEST(EngineHandover, GreetingOnTheWire) {
    struct Case {
        const char* name;
        Greeting greeting;
        common::Bytes wire;
    };
    // In the first row the flags byte is 7, that is 1 (display) + 2 (authority) + 4 (paired list),
    // so two descriptors go with it. The second holds the highest display, 65535, as 0 0 0xff
    // 0xff.
    const Case cases[] = {
        {"an X display with its authority and the paired list",
         {Desktop::x11, 3, 0, true, true},
         bytes({'G', 1, 1, 7, 0, 0, 0, 3, 0, 0, 0, 0})},
        {"an X display without authority", {Desktop::x11, 65535, 0, false, false},
         bytes({'G', 1, 1, 1, 0, 0, 0xff, 0xff, 0, 0, 0, 0})},
        {"a Wayland greeter of uid 125", {Desktop::wayland, std::nullopt, 125, false, true},
         bytes({'G', 1, 2, 4, 0, 0, 0, 0, 0, 0, 0, 125})},
        {"no login screen", {Desktop::none, std::nullopt, 0, false, false}, bytes({'G', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.greeting.encode(), c.wire) << c.name;
        // The count handed in is the greeting's own (2, 0, 1 and 0 down the table), since decode
        // refuses a message whose flags promise another number.
        EXPECT_EQ(Greeting::decode(c.wire, c.greeting.descriptors()), c.greeting) << c.name;
    }
}

// Anything else is refused whole: a value that does not fit its kind, a
// field the kind has no use for, descriptors that don't match.
TEST(EngineHandover, GreetingsThatDoNotAgreeAreRefused) {
    struct Case {
        const char* name;
        common::Bytes wire;
        std::size_t descriptors;
    };
    // Where a row is about its values, the descriptor count agrees with the flags, so that the
    // count can't be what refuses it: an authority for Wayland comes with its one descriptor.
    // Flags 9 is 1 + 8, and 8 is no flag; display bytes 0 1 0 0 are 65536, one past maxDisplay.
    const Case cases[] = {
        {"one descriptor short", bytes({'G', 1, 1, 7, 0, 0, 0, 3, 0, 0, 0, 0}), 1},
        {"one descriptor too many", bytes({'G', 1, 1, 1, 0, 0, 0, 3, 0, 0, 0, 0}), 1},
        {"another version", bytes({'G', 2, 1, 1, 0, 0, 0, 3, 0, 0, 0, 0}), 0},
        {"another kind", bytes({'R', 1, 1, 1, 0, 0, 0, 3, 0, 0, 0, 0}), 0},
        {"a byte short", bytes({'G', 1, 1, 1, 0, 0, 0, 3, 0, 0, 0}), 0},
        {"a byte over", bytes({'G', 1, 1, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0}), 0},
        {"an unknown desktop", bytes({'G', 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"an unknown flag", bytes({'G', 1, 1, 9, 0, 0, 0, 3, 0, 0, 0, 0}), 0},
        {"X without a display", bytes({'G', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"a display past the last", bytes({'G', 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 0},
        {"a display number without its flag", bytes({'G', 1, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0}), 0},
        {"a display for Wayland", bytes({'G', 1, 2, 1, 0, 0, 0, 3, 0, 0, 0, 7}), 0},
        {"an X authority for Wayland", bytes({'G', 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 7}), 1},
        {"an X authority without a login screen", bytes({'G', 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
        {"a greeter's user for X", bytes({'G', 1, 1, 1, 0, 0, 0, 3, 0, 0, 0, 7}), 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Greeting::decode(c.wire, c.descriptors), std::nullopt) << c.name;
}

// What root reads from the engine, and what it answers.
TEST(EngineHandover, RequestsAndAnswers) {
    EXPECT_EQ(Request{Connection::sessionBus}.encode(), bytes({'R', 1, 1}));
    EXPECT_EQ(Request{Connection::pipeWire}.encode(), bytes({'R', 1, 2}));
    EXPECT_EQ(Request{Connection::wayland}.encode(), bytes({'R', 1, 3}));
    EXPECT_EQ(Request::decode(bytes({'R', 1, 2}), 0), Request{Connection::pipeWire});
    EXPECT_EQ(Request::decode(bytes({'R', 1, 3}), 0), Request{Connection::wayland});
    // Ties the two name functions together: a name changed in one of them alone fails here.
    for (const Connection c : {Connection::sessionBus, Connection::pipeWire, Connection::wayland})
        EXPECT_EQ(connectionNamed(socketName(c)), c) << socketName(c);
    // Near misses: another final digit, and a known name with a path before it. A name has to
    // match whole.
    EXPECT_EQ(connectionNamed("wayland-1"), std::nullopt);
    EXPECT_EQ(connectionNamed("../bus"), std::nullopt);
    struct Bad {
        const char* name;
        common::Bytes wire;
        std::size_t descriptors;
    };
    // Connections run from 1 to 3, so 0 and 4 are the values just outside on either side.
    const Bad requests[] = {
        {"an unknown connection", bytes({'R', 1, 0}), 0},
        {"another unknown connection", bytes({'R', 1, 4}), 0},
        {"with a descriptor", bytes({'R', 1, 1}), 1},
        {"a byte over", bytes({'R', 1, 1, 0}), 0},
        {"another version", bytes({'R', 0, 1}), 0},
        {"an answer", bytes({'A', 1, 0, 0, 0, 0}), 0},
    };
    for (const auto& c : requests) EXPECT_EQ(Request::decode(c.wire, c.descriptors), std::nullopt) << c.name;

    EXPECT_EQ(Answer{0}.encode(), bytes({'A', 1, 0, 0, 0, 0}));
    EXPECT_EQ(Answer{13}.encode(), bytes({'A', 1, 0, 0, 0, 13}));
    // Error 0 promises one descriptor, hence the 1; the refusal below carries none. Its bytes 0x0f
    // 0xff are 4095, the highest error accepted.
    EXPECT_EQ(Answer::decode(bytes({'A', 1, 0, 0, 0, 0}), 1), Answer{0});
    EXPECT_EQ(Answer::decode(bytes({'A', 1, 0, 0, 0x0f, 0xff}), 0), Answer{4095});
    // 0x10 0 is 4096, one past maxError, and comes with no descriptor as a refusal should, which
    // leaves the range as the reason. The short message likewise has the one descriptor a grant
    // needs.
    const Bad answers[] = {
        {"granted without the socket", bytes({'A', 1, 0, 0, 0, 0}), 0},
        {"refused with a socket", bytes({'A', 1, 0, 0, 0, 13}), 1},
        {"granted with two", bytes({'A', 1, 0, 0, 0, 0}), 2},
        {"an error past errno's range", bytes({'A', 1, 0, 0, 0x10, 0}), 0},
        {"a byte short", bytes({'A', 1, 0, 0, 0}), 1},
    };
    for (const auto& c : answers) EXPECT_EQ(Answer::decode(c.wire, c.descriptors), std::nullopt) << c.name;
}

}  // namespace
}  // namespace tolvane::handover
