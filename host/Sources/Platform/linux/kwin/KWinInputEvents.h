#pragma once
// InputEvents on KDE Plasma (Wayland) through KWin's fake input
// (org_kde_kwin_fake_input, version 4), which KWin offers only to programs
// its desktop file allows (X-KDE-Wayland-Interfaces), as it does its screen
// casts. The connection authenticates itself first: KWin drops what an
// unauthenticated device sends.
//
// Keys go by their evdev codes through KWin's own keyboard, so they type what
// the session's layout types there and KWin keeps the modifier state itself.
// Text typed as text goes character by character on the key of the session's
// layout (the keymap KWin gives its programs, WaylandKeymap) that types it,
// with Shift or AltGr pressed around it when that key's level needs them:
// fake input cannot bring a keymap of its own, so a character the layout has
// no key for (é on a US layout, CJK, emoji) is not typed.
//
// Pointer: locations are global coordinates, which are KWin's; they go as
// absolute motion, except a move that carries deltas (the engine's relative
// motion): that goes as relative motion, followed by an absolute move to the
// event's location when the step would have taken the pointer elsewhere.
// Buttons 0-4 are BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE (back) and
// BTN_EXTRA (forward). Scroll amounts in pixels go as KWin's axis values.
//
// A KWin that goes away (or refuses fake input) drops events, logged once
// (category "input"); the connection is tried again at most once a second.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"

namespace tolvane::platform {

class KWinInputEvents final : public InputEvents, private InputSink {
public:
    // `display`: KWin's socket (a name in XDG_RUNTIME_DIR or a path);
    // `displays` gives each display's bounds.
    KWinInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays);
    ~KWinInputEvents() override;
    KWinInputEvents(const KWinInputEvents&) = delete;
    KWinInputEvents& operator=(const KWinInputEvents&) = delete;

    // Whether KWin answers and allows this program its fake input.
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    // Where this backend last put the pointer.
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    struct Connection;

private:
    bool connect();
    bool finish();
    void key(std::uint32_t evdev, bool down);

    // InputSink: evdev codes, fake input requests.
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
    std::unique_ptr<Connection> c_;
    std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
    InputDropNotice drops_;
    InputDispatcher dispatch_{{.movesRelative = true}};  // holds evdev codes down
};

}  // namespace tolvane::platform
