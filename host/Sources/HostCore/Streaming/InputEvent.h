#pragma once
// One input event of the laptop, parsed from a control-stream input message
// (ControlStream::parseInput). The meaning of key codes, modifier bits, button
// numbers and scroll amounts on the host belongs to InputInjector and Keymap.

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace tolvane {

namespace input {

// vk: the Windows virtual-key code; modifiers: the client's modifier bits.
struct Key {
    std::uint8_t vk = 0;
    bool down = false;
    std::uint8_t modifiers = 0;
    bool operator==(const Key&) const = default;
};
struct MouseRelative {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const MouseRelative&) const = default;
};
// A position within a reference rectangle of refWidth by refHeight.
struct MouseAbsolute {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t refWidth = 0;
    std::int16_t refHeight = 0;
    bool operator==(const MouseAbsolute&) const = default;
};
// id: the client's button number.
struct MouseButton {
    std::uint8_t id = 0;
    bool down = false;
    bool operator==(const MouseButton&) const = default;
};
struct ScrollVertical {
    std::int16_t amount = 0;
    bool operator==(const ScrollVertical&) const = default;
};
struct ScrollHorizontal {
    std::int16_t amount = 0;
    bool operator==(const ScrollHorizontal&) const = default;
};
// Well-formed UTF-8 without zero bytes, never empty.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};

}  // namespace input

using InputEvent = std::variant<input::Key, input::MouseRelative, input::MouseAbsolute, input::MouseButton,
                                input::ScrollVertical, input::ScrollHorizontal, input::Text>;

// "key(vk:65 down:true modifiers:2)" and the like, for logs and test output.
std::string describe(const InputEvent& event);

namespace input {
// Lets test frameworks print each kind of event.
template <class T>
requires std::is_constructible_v<InputEvent, const T&> std::ostream& operator<<(std::ostream& os, const T& event) {
    return os << describe(InputEvent(event));
}
}  // namespace input

}  // namespace tolvane
