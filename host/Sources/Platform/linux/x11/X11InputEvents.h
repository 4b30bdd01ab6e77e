#pragma once
// InputEvents on an X display, through the XTEST extension.
//
// Keys: an event's keysym is pressed with the key of the server's current
// keymap (XKB, current group) that types it, so a letter stays that letter on
// any layout; a keysym no key makes (a media key on a bare keymap) is bound to
// a free keycode. Modifier keys (flags-changed events) press Shift, Control,
// Alt and Super; the desktop applies them to the keys that follow. Text typed
// as text goes character by character: a character some key makes is typed
// with that key and the modifiers its level needs (Shift, AltGr); any other
// character (é on a US layout, CJK, emoji) is bound for the moment to a
// keycode that has no symbol — all of a text's such characters at once, when
// the first of them comes — and the keycode is emptied again ten seconds after
// its last use (not at once: a client reads the keymap when it handles the
// key, which may be later than the keystroke; and every change of the keymap
// makes the desktop's programs read it again, so a character typed again soon
// finds its key still bound). The keymap is read once and again only when
// someone else changes it.
//
// Pointer: locations are global coordinates, which are the root window's;
// display bounds come from the display configuration. Buttons 0-4 are X
// buttons 1, 3, 2, 8 (back) and 9 (forward). Scroll amounts in pixels are
// added up into wheel steps of 40 pixels (buttons 4-7); the rest waits for
// the next scroll in the same direction.
//
// A lost server drops events (logged once, category "input") and the
// connection is tried again at most once a second.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"
#include "Platform/linux/x11/X11Keyboard.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

union _XEvent;

namespace tolvane::platform {

class X11Connection;

class X11InputEvents final : public InputEvents, private InputSink {
public:
    static constexpr std::chrono::milliseconds spareKeyHold{10000};

    // `display`: the X display to drive (":0"); `displays` gives each
    // display's bounds.
    X11InputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays,
                   common::Scheduler& scheduler = common::systemScheduler());
    ~X11InputEvents() override;
    X11InputEvents(const X11InputEvents&) = delete;
    X11InputEvents& operator=(const X11InputEvents&) = delete;

    // Whether the display answers and has XTEST: events can really be sent.
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    // Keycodes bound to a character right now (emptied after `spareKeyHold`).
    std::vector<unsigned> boundSpareKeys() const;

    // Whether `display` can be opened and speaks XTEST.
    static bool usable(const std::string& display);

private:
    bool connect();
    bool keymapReady();
    bool ownChange(const _XEvent& event) const;
    static bool typable(char32_t c);
    void bindMissing(const std::u32string& characters, std::size_t from);
    bool typeCharacter(char32_t c);
    std::optional<X11Keymap::Stroke> strokeFor(char32_t c) const;
    std::optional<unsigned> boundKey(unsigned long keysym) const;
    std::optional<unsigned> bindSpare(unsigned long keysym);
    void restoreSpares(bool all);
    void scheduleRestore();
    bool clickButton(unsigned button, bool down);
    bool wheel(std::int32_t pixels, WheelSteps& steps, unsigned positive, unsigned negative);
    bool flush();
    // The server's key-repeat delay and interval in ms.
    std::optional<std::pair<unsigned, unsigned>> repeatRate() const;

    // InputSink: keycodes of the server's keymap, XTEST calls.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    std::uint32_t modifierCode(const LinuxKey& key) override;
    bool press(std::uint32_t keycode, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    std::string name_;
    std::shared_ptr<DisplayConfiguration> displays_;
    common::Scheduler& scheduler_;

    mutable std::mutex mutex_;
    std::unique_ptr<X11Connection> x_;
    std::unique_ptr<X11Keymap> keymap_;
    std::optional<common::SteadyTime> lastAttempt_;
    InputDropNotice drops_;
    InputDispatcher dispatch_{{}};  // holds keycodes down
    WheelSteps vertical_;
    WheelSteps horizontal_;
    struct Spare {
        unsigned long keysym = 0;
        common::SteadyTime lastUse{};
    };
    std::map<unsigned, Spare> bound_;  // spare keycode -> what it types now
    std::set<unsigned> ownKeys_;       // keycodes this backend has bound
    int xkbEventBase_ = -1;
    // The spare keys are emptied on the backend's own sequence; its timer is
    // the pending restore. The restore takes the lock, as the calls from the
    // threads that post input do.
    common::Sequence restorer_;
    common::Timer restoreTimer_;
    // Lets a restore that runs during destruction find nothing to do.
    struct Guard;
    std::shared_ptr<Guard> guard_;
};

}  // namespace tolvane::platform
