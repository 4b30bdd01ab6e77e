#pragma once
// Events as the engine posts them, for the input backends' tests.

#include <cstdint>
#include <string>

#include "Platform/InputEvents.h"

namespace tolvane::platform::testing {

// A key of the table by its client code: a modifier goes as flagsChanged
// with `flags` the modifiers held after it.
inline SyntheticEvent sentKey(std::uint8_t clientKey, bool down, std::uint64_t flags = 0) {
    const auto* entry = Keymap::find(clientKey);
    SyntheticEvent e;
    e.type = entry->kind == Keymap::Kind::modifier ? EventType::flagsChanged
             : down                                ? EventType::keyDown
                                                   : EventType::keyUp;
    e.key = entry->key;
    e.flags = flags;
    return e;
}

inline SyntheticEvent sentText(const std::u16string& characters) {
    SyntheticEvent e;
    e.type = EventType::keyDown;
    e.text = characters;
    e.textOnly = true;
    return e;
}

inline SyntheticEvent sentPointer(EventType type, Point at, std::int64_t button = 0) {
    SyntheticEvent e;
    e.type = type;
    e.location = at;
    e.buttonNumber = button;
    return e;
}

// Relative motion as the engine posts it: the deltas the client sent and
// where they take the pointer, kept on the shown display.
inline SyntheticEvent sentRelative(Point to, std::int64_t dx, std::int64_t dy) {
    SyntheticEvent e;
    e.type = EventType::mouseMoved;
    e.location = to;
    e.deltaX = dx;
    e.deltaY = dy;
    return e;
}

inline SyntheticEvent sentWheel(std::int32_t vertical, std::int32_t horizontal) {
    SyntheticEvent e;
    e.type = EventType::scrollWheel;
    e.wheel1 = vertical;
    e.wheel2 = horizontal;
    return e;
}

}  // namespace tolvane::platform::testing
