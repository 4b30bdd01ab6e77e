#pragma once
// Shows the pointer in the captured picture while a screenshot shortcut is
// in use, in a session that hides it: Command-Shift-4 or -5 among the
// injected keys begins screenshot mode (show(true)); it ends (show(false))
// once the system's screenshot interface has come and gone, on Escape or a
// left-button release before that interface appeared, on stop(), or at the
// first probe 60 s or more after the last shortcut. Every state change runs
// on the serial queue "screenshot-pointer"; while the mode is on a probe runs
// there every 0.25 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Scheduler.h"

namespace tolvane {

class ScreenshotPointer {
public:
    // The client's key codes and the event flags that make the shortcuts.
    static constexpr std::uint16_t key4 = 0x34;
    static constexpr std::uint16_t key5 = 0x35;
    static constexpr std::uint16_t escape = 0x1B;
    static constexpr std::uint64_t commandFlag = 0x100000;
    static constexpr std::uint64_t optionFlag = 0x80000;
    static constexpr std::uint64_t shiftFlag = 0x20000;

    // `show(true)`: the picture needs the pointer; `show(false)`: back to the
    // session's own choice. `show` runs on the pointer's queue and must not
    // call back into this object synchronously. `uiOnScreen` defaults to
    // screenshotUIOnScreen(); `now` (seconds) to the scheduler's clock.
    explicit ScreenshotPointer(std::function<void(bool)> show, std::function<bool()> uiOnScreen = {},
                               std::function<double()> now = {},
                               common::Scheduler& scheduler = common::systemScheduler());
    ~ScreenshotPointer();
    ScreenshotPointer(const ScreenshotPointer&) = delete;
    ScreenshotPointer& operator=(const ScreenshotPointer&) = delete;

    // An injected key press (the client's key code and the event flags);
    // returns at once.
    void keyDown(std::uint16_t keyCode, std::uint64_t flags);
    // An injected left-button release; returns at once.
    void leftMouseUp();
    // Whether a screenshot shortcut makes the pointer visible now; waits for
    // the queue (not to be called from it).
    bool active() const;
    // Ends screenshot mode when it is on; waits for the queue.
    void stop();

    // Whether the system's screenshot interface is on screen. This host has
    // no list of other programs' windows, so it never sees one: screenshot
    // mode then ends on Escape, a click, stop() or after 60 s.
    static bool screenshotUIOnScreen();
    // Whether one of these window owners is the screenshot interface.
    static bool screenshotUIAmong(const std::vector<std::string>& windowOwners);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvane
