#pragma once
// Shows the pointer in the captured picture while a screenshot is being
// taken, in a session that hides it: the Print key among the injected keys,
// alone or with Shift, Alt, Ctrl or Super (the desktops' screenshot keys:
// the whole screen, an area, a window, to the clipboard), begins screenshot
// mode (show(true)); it ends (show(false)) once the desktop's screenshot
// tool has come and gone, on Escape or a left-button release before that
// tool appeared, on stop(), or at the first probe 60 s or more after the
// last screenshot key. The tool is known by its window's class (WM_CLASS)
// among the on-screen windows that `uiOnScreen` looks at; a tool without a
// window of its own (a shell's built-in screenshot interface) is never seen,
// so the mode then ends on the click that takes the shot, Escape or after
// 60 s. Every state change runs on the sequence "screenshot-pointer" (on the
// global pool); while the mode is on, a timer of that sequence probes every
// 0.25 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Finder.h"
#include "common/Scheduler.h"

namespace tolvane {

class ScreenshotPointer {
public:
    // The client's key codes: Print Screen, the Print key, Escape.
    static constexpr std::uint16_t printScreen = 0x2C;
    static constexpr std::uint16_t printKey = 0x2A;
    static constexpr std::uint16_t escape = 0x1B;
    // How long screenshot mode lasts at most after the last screenshot key.
    static constexpr double timeLimit = 60;

    // `show(true)`: the picture needs the pointer; `show(false)`: back to the
    // session's own choice. `show` runs on the pointer's sequence and must not
    // call back into this object synchronously. `uiOnScreen` says whether a
    // screenshot tool's window is on screen (see screenshotUIAmong); without
    // one nothing is ever seen. `now` (seconds) defaults to the scheduler's clock.
    explicit ScreenshotPointer(std::function<void(bool)> show, std::function<bool()> uiOnScreen = {},
                               std::function<double()> now = {},
                               common::Scheduler& scheduler = common::systemScheduler());
    ~ScreenshotPointer();
    ScreenshotPointer(const ScreenshotPointer&) = delete;
    ScreenshotPointer& operator=(const ScreenshotPointer&) = delete;

    // An injected key press (the client's key code and the event flags held);
    // returns at once.
    void keyDown(std::uint16_t keyCode, std::uint64_t flags);
    // An injected left-button release; returns at once.
    void leftMouseUp();
    // Whether a screenshot shortcut makes the pointer visible now: the mode
    // as the sequence last set it (a key still on its way to the sequence
    // reports its change through `show`).
    bool active() const;
    // Ends screenshot mode when it is on; returns at once.
    void stop();
    // Waits until the sequence has run what was posted to it (for tests).
    void drain();

    // Whether one of these window classes (WM_CLASS, any case) is a desktop's
    // screenshot tool: GNOME's, KDE's Spectacle, Xfce's, MATE's, Flameshot,
    // Shutter or ksnip.
    static bool screenshotUIAmong(const std::vector<std::string>& windowClasses);
    // A `uiOnScreen` that looks among `finder`'s on-screen windows.
    static std::function<bool()> toolWindowOnScreen(std::shared_ptr<platform::Finder> finder);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvane
