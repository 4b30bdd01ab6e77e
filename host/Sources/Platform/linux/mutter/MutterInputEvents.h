#pragma once
// InputEvents on GNOME (Wayland) through Mutter's remote-desktop service on
// the session bus: the shared remote-desktop session (MutterRemoteDesktop),
// whose cast of each active monitor lets the pointer be placed on a monitor
// (Mutter places it only in a cast's space).
//
// Keys go by keysym (NotifyKeyboardKeysym), so a key types what its keysym
// names on any layout; text goes character by character as the keysym of
// each character. Mutter presses the key of the session's layout that makes a
// keysym and drops a keysym no key makes: on GNOME a character outside the
// layout (é on a US layout, CJK, emoji) is not typed. Modifier keys press
// their keysym too. Pointer: a location goes to the monitor that
// holds it, in that monitor's coordinates; a move that carries deltas (the
// engine's relative motion) goes as relative motion (NotifyPointerMotionRelative),
// followed by an absolute move to the event's location when the step would
// have taken the pointer elsewhere (off the shown display); buttons 0-4 are BTN_LEFT,
// BTN_RIGHT, BTN_MIDDLE, BTN_SIDE and BTN_EXTRA; a scroll of whole wheel
// steps (40 pixels each) goes as steps (NotifyPointerAxisDiscrete), any other
// as smooth scrolling from a wheel (NotifyPointerAxis).
//
// Mutter counts the session's input as the user's: it starts Mutter's idle
// time again, so the screen does not blank or lock while the laptop is used.
//
// Events go only while a streaming session holds the session open; a
// session Mutter closes (or a Mutter that is gone) drops events, logged once
// (category "input"), and nothing opens it again here.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"

namespace tolvane::platform {

class MutterDisplays;
class MutterRemoteDesktop;

class MutterInputEvents final : public InputEvents, private InputSink {
public:
    MutterInputEvents(std::shared_ptr<MutterDisplays> displays, std::shared_ptr<MutterRemoteDesktop> remote);
    ~MutterInputEvents() override;
    MutterInputEvents(const MutterInputEvents&) = delete;
    MutterInputEvents& operator=(const MutterInputEvents&) = delete;

    // Whether a remote-desktop session is open or Mutter offers one.
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    // Where this backend last put the pointer.
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

private:
    bool connect();

    // InputSink: keysyms, the remote-desktop session's Notify calls.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    bool press(std::uint32_t keysym, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool moveBy(std::int64_t dx, std::int64_t dy) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    bool call(const char* method, const char* types, ...);

    std::shared_ptr<MutterDisplays> displays_;
    std::shared_ptr<MutterRemoteDesktop> remote_;
    mutable std::mutex mutex_;
    std::uint64_t session_ = 0;  // the remote-desktop session events go to
    InputDropNotice drops_;
    InputDispatcher dispatch_{{.movesRelative = true}};  // holds keysyms down
};

}  // namespace tolvane::platform
