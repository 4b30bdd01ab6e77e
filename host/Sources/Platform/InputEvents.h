#pragma once
// Synthetic keyboard, pointer and scroll input. The engine describes each
// event the way the Mac's event system takes it (Mac virtual key codes, event
// flag bits, global display coordinates in points, scroll in pixels) and a
// backend posts it: the sim backend records it, the Linux backend writes it to
// a uinput device.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Geometry.h"

namespace tolvane::platform {

// Modifier bits of an event's flags.
namespace EventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace EventFlags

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
    flagsChanged,
    // A system-defined event; subtype 8 carries a media key in data1:
    // key type << 16 | 0xA00 (press) or 0xB00 (release).
    systemDefined,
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
    std::uint16_t keyCode = 0;
    bool autorepeat = false;
    // Characters the event types instead of its key's own.
    std::u16string text;
    // The event stands for its text alone; its key code means nothing.
    bool textOnly = false;

    // System-defined events.
    std::int16_t subtype = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;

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
    // Posts one event. False when the event could not be made; nothing was
    // posted then.
    virtual bool post(const SyntheticEvent& event) = 0;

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
