#pragma once
// What the Linux input backends share: an event decoded once into calls on a
// backend's own protocol (InputSink), and the state every backend keeps the
// same way (the keys it holds down, where it last put the pointer).
//
// Keys: a backend names each key by a code of its own (an evdev code, an X
// keycode, a keysym; never 0) and says how it presses one. A key held again
// repeats where the backend takes repeats (else the desktop repeats a held key
// itself and the repeat is left out); a release of a key this backend never
// pressed sends nothing. A modifier (flags-changed) event presses its key
// unless held; the flags name a kind, not a side, so with the kind gone both
// sides go up. Text typed as text goes to the backend on key down only.
//
// Pointer: moves, drags and clicks go to the event's location in global
// coordinates; buttons 0-4 are left, right, middle, back and forward (others
// are dropped). A move that carries deltas (the engine's relative motion)
// goes as relative motion where the backend has it, followed by an absolute
// move to the event's location when the step would have taken the pointer
// elsewhere (off the shown display). Scroll amounts go in pixels on axes that
// grow right and down (the event's wheels grow up and left); a scroll of
// nothing sends nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Platform/InputEvents.h"

namespace tolvane::platform {

// A wheel step is this many pixels of scrolling.
inline constexpr int pixelsPerWheelStep = 40;

enum class PointerButton : std::uint8_t { left, right, middle, back, forward };

// BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE or BTN_EXTRA.
std::uint16_t evdevButton(PointerButton button);

// Whether a scroll is made of whole wheel steps on both axes.
inline bool wholeWheelSteps(std::int32_t dx, std::int32_t dy) {
    return dx % pixelsPerWheelStep == 0 && dy % pixelsPerWheelStep == 0;
}

// Scroll amounts in pixels added up into wheel steps; what is left waits for
// the next scroll in the same direction (a turn of direction forgets it).
class WheelSteps {
public:
    // The whole steps `pixels` completes, signed as `pixels`.
    std::int32_t add(std::int32_t pixels);

private:
    std::int32_t rest_ = 0;
};

// A backend's protocol calls. Each returns false when the desktop did not
// take the call (or the backend cannot make it).
class InputSink {
public:
    // The code this backend presses `key` with on a press or release; 0 when
    // it has none. (Looking one up may bind a key: only on a press.)
    virtual std::uint32_t keyCode(const LinuxKey& key, bool down) = 0;
    // The code of a modifier key; by default its code on a press.
    virtual std::uint32_t modifierCode(const LinuxKey& key) { return keyCode(key, true); }
    virtual bool press(std::uint32_t code, bool down) = 0;
    virtual bool typeText(const std::u16string& text) = 0;

    // Moves the pointer to `location`; where it went, or nothing when it did not.
    virtual std::optional<Point> moveTo(Point location) = 0;
    // Relative motion; asked for only of a backend that moves relatively.
    virtual bool moveBy(std::int64_t dx, std::int64_t dy) {
        (void)dx;
        (void)dy;
        return false;
    }
    virtual bool button(PointerButton button, bool down) = 0;
    // Pixels on axes that grow right and down; never both 0.
    virtual bool scroll(std::int32_t dx, std::int32_t dy) = 0;

protected:
    ~InputSink() = default;
};

// Says once (category "input") that keyboard and mouse from the laptop are
// dropped, and once that they reach the desktop again.
class InputDropNotice {
public:
    void dropped(const std::string& why);
    // Events reach `where` ("Mutter") again.
    void reached(const std::string& where);
    // The next drop is said again.
    void rearm() { said_ = false; }

private:
    bool said_ = false;
};

class InputDispatcher {
public:
    struct Options {
        // Key repeats are pressed again (else left out, as the desktop repeats).
        bool repeatsKeys = true;
        // Moves that carry deltas go as relative motion.
        bool movesRelative = false;
    };

    explicit InputDispatcher(Options options);

    // Sends `event` through `sink`; false when a call was not taken or the
    // event means nothing here (no key, no such button).
    bool dispatch(const SyntheticEvent& event, InputSink& sink);

    bool held(std::uint32_t code) const { return held_.count(code) > 0; }
    const std::set<std::uint32_t>& heldKeys() const { return held_; }
    // The desktop no longer holds them (a new connection).
    void forgetHeldKeys() { held_.clear(); }

    std::optional<Point> pointer() const { return pointer_; }
    void setPointer(std::optional<Point> location) { pointer_ = location; }

private:
    bool key(const SyntheticEvent& event, InputSink& sink);
    bool modifier(const SyntheticEvent& event, InputSink& sink);
    bool press(InputSink& sink, std::uint32_t code, bool down);
    bool moveTo(Point location, InputSink& sink);
    bool moveBy(const SyntheticEvent& event, InputSink& sink);
    bool button(const SyntheticEvent& event, InputSink& sink);

    Options options_;
    std::set<std::uint32_t> held_;
    std::optional<Point> pointer_;
};

}  // namespace tolvane::platform
