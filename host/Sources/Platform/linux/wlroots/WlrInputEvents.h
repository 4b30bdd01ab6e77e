#pragma once
// InputEvents on a wlroots compositor (sway): a virtual keyboard and a
// virtual pointer on the compositor's seat.
//
// Keys go by their evdev codes. The keyboard's keymap is the session's: the
// one the compositor gives its programs (WaylandKeymap), read on each
// connection, so keys type what the desktop's own keyboard types there; a
// compositor that gives none, or one that does not compile, leaves the
// default XKB layout (XKB_DEFAULT_LAYOUT and its kin, else "us"), logged once.
// A key of the key table that the layout leaves empty types the table's
// keysym. Text typed as text goes character by character: a
// character the layout types on a key without modifiers goes on that key;
// any other (é on a US layout, CJK, emoji) goes on a key the layout leaves
// empty, bound to the character in a new keymap uploaded with the keys (all
// of a text's new characters at once). A binding stays until its key is
// needed for another character, so a character typed again soon costs no new
// keymap. The compositor takes the modifier state from the keyboard rather
// than working it out from the keys, so the backend follows its own keys with
// xkbcommon and reports the state whenever a key changes it.
//
// Pointer: locations are global coordinates, which are the compositor's
// layout coordinates; motion is absolute in the box of all active displays,
// except a move that carries deltas (the engine's relative motion): that goes
// as relative motion, followed by an absolute move to the event's location
// when the step would have taken the pointer elsewhere (off the shown display).
// Buttons 0-4 are BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE (back) and
// BTN_EXTRA (forward). Scroll amounts in pixels go on as smooth scrolling
// from a wheel, with a wheel step counted each 40 pixels in one direction.
//
// A compositor that goes away (or refuses the keymap) drops events, logged
// once (category "input"); the connection is tried again at most once a
// second.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"
#include "common/Status.h"

namespace tolvane::platform {

class WlrInputEvents final : public InputEvents, private InputSink {
public:
    // `display`: the compositor's socket (a name in XDG_RUNTIME_DIR or a
    // path); `displays` gives each display's bounds.
    WlrInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays);
    ~WlrInputEvents() override;
    WlrInputEvents(const WlrInputEvents&) = delete;
    WlrInputEvents& operator=(const WlrInputEvents&) = delete;

    // Whether the compositor answers and offers both virtual devices.
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    // Where this backend last put the pointer (the compositor does not say
    // where other devices moved it).
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    // Keycodes (XKB numbering) bound to a character now.
    std::vector<unsigned> boundSpareKeys() const;

private:
    struct Connection;
    struct Keyboard;

    bool connect();
    // `changesState`: the key goes down or up in the keymap's state (not a
    // repeat of a held key).
    bool pressKey(std::uint32_t evdev, bool down, bool changesState);
    void axis(std::int32_t pixels, WheelSteps& steps, std::uint32_t axis);
    void followLayout(const common::StatusOr<std::string>& session);
    bool upload();
    void sendModifiers();
    bool finish();

    // InputSink: evdev codes, virtual keyboard and pointer requests.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    bool press(std::uint32_t evdev, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool moveBy(std::int64_t dx, std::int64_t dy) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    std::string name_;
    std::shared_ptr<DisplayConfiguration> displays_;

    mutable std::mutex mutex_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Connection> c_;
    std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
    InputDropNotice drops_;
    std::string layoutNote_;  // the last word on which layout keys follow
    InputDispatcher dispatch_{{.movesRelative = true}};  // holds evdev codes down
    WheelSteps vertical_;
    WheelSteps horizontal_;
};

}  // namespace tolvane::platform
