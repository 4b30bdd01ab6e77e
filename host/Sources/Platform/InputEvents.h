#pragma once
// Synthetic keyboard, pointer and scroll input. The engine describes each
// event once (keys as Linux names them, the held modifiers as flag bits,
// global display coordinates in points, scroll in pixels) and a backend posts
// it: the sim backend records it, the X11 backend sends it through XTEST (by
// keysym), the uinput backend writes it to virtual devices (by evdev code).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Geometry.h"
#include "Platform/Keymap.h"
#include "common/Status.h"

namespace tolvane::platform {

enum class EventType {
    mouseMoved,
    leftMouseDown,
    leftMouseUp,
    rightMouseDown,
    rightMouseUp,
    otherMouseDown,
    otherMouseUp,
    leftMouseDragged,
    rightMouseDragged,
    otherMouseDragged,
    scrollWheel,
    keyDown,
    keyUp,
    // A modifier key went down or up; `key` names it and `flags` holds the
    // modifiers held after it. A flag gone means both sides are up.
    flagsChanged,
};

struct SyntheticEvent {
    EventType type = EventType::mouseMoved;
    std::uint64_t flags = 0;

    // Pointer events.
    Point location;
    std::int64_t deltaX = 0;
    std::int64_t deltaY = 0;
    // 0 left, 1 right, 2 centre, 3 and 4 the side buttons.
    std::int64_t buttonNumber = 0;
    std::int64_t clickState = 0;

    // Scroll wheels, in pixels.
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::int32_t wheel3 = 0;

    // Keyboard events.
    LinuxKey key;
    bool autorepeat = false;
    // Characters the event types instead of its key's own.
    std::u16string text;
    // The event stands for its text alone; its key means nothing.
    bool textOnly = false;

    bool operator==(const SyntheticEvent&) const = default;
};

const char* name(EventType type);
// One line naming the event and the fields that matter for its type, for
// logs and transcripts: "leftMouseDown at 100,200 click 2 flags 0x100000".
std::string describe(const SyntheticEvent& event);

class InputEvents {
public:
    using Seconds = std::chrono::duration<double>;

    virtual ~InputEvents() = default;

    // Whether this process may post input at all.
    virtual bool isTrusted() const = 0;
    // Posts one event. A failure says why the event could not be made;
    // nothing was posted then. Success costs no allocation.
    virtual common::Status post(const SyntheticEvent& event) = 0;

    // Where the pointer is now, in global coordinates, when known.
    virtual std::optional<Point> pointerLocation() const = 0;
    // A display's bounds in global coordinates.
    virtual Rect displayBounds(std::uint32_t displayID) const = 0;

    // The user's settings for telling clicks apart and repeating held keys.
    virtual Seconds doubleClickInterval() const = 0;
    virtual Seconds keyRepeatDelay() const = 0;
    virtual Seconds keyRepeatInterval() const = 0;
};

}  // namespace tolvane::platform
