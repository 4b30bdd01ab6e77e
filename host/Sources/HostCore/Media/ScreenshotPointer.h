#pragma once
// Shows the pointer in the captured picture while a screenshot shortcut is
// in use, in a session that hides it. This build does not watch for the
// shortcuts yet: it never shows the pointer by itself.

#include <cstdint>
#include <functional>

namespace tolvane {

class ScreenshotPointer {
public:
    // `show(true)`: the picture needs the pointer; `show(false)`: back to the
    // session's own choice.
    explicit ScreenshotPointer(std::function<void(bool)> show) : show_(std::move(show)) {}

    // An injected key press (Mac key code and event flags).
    void keyDown(std::uint16_t, std::uint64_t) {}
    // An injected left-button release.
    void leftMouseUp() {}
    // Whether a screenshot shortcut makes the pointer visible now.
    bool active() const { return false; }
    // Ends screenshot mode.
    void stop() {}

private:
    [[maybe_unused]] std::function<void(bool)> show_;
};

}  // namespace tolvane
