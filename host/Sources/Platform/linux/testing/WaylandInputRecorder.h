#pragma once
// What a Wayland program receives from the seat, for tests: a
// WaylandPainter window that notes each keyboard and pointer event as a
// line. Keys are read as a program reads them, through the keymap and the
// modifier state the compositor sends:
//   "key a 'a'", "key A 'A' shift", "key Control_L ctrl", "up a"
//   "motion 100,200", "button 272 down", "axis v -40", "steps v -1",
//   "relative 5,-3" (relative motion, once listenToRelativeMotion() is called)
// (pointer positions are the window's; axis "v" or "h"; a key's line names
// the modifiers in effect when it went down: shift, ctrl, alt, super).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandPainter.h"

namespace tolvane::platform::testing {

class WaylandInputRecorder {
public:
    // Opens a window on `display` that listens to the seat from before it
    // shows, so that it sees the focus come to it.
    static std::unique_ptr<WaylandInputRecorder> open(const std::string& display, std::string& why);
    ~WaylandInputRecorder();

    // Records relative motion too (as a program that locks the pointer
    // sees it); false when the compositor does not offer it.
    bool listenToRelativeMotion();
    // Reads what the compositor sent so far.
    void pump();
    // Reads until `count` lines came (5 s at most) and returns them all.
    const std::vector<std::string>& await(std::size_t count);
    // Whether the window has the keyboard's focus and the pointer's.
    bool keyboardFocus() const;
    bool pointerFocus() const;
    // Whether the seat has a keyboard and a pointer now (the program asks
    // for new ones when they come back after going).
    bool hasKeyboard() const;
    bool hasPointer() const;
    const std::vector<std::string>& lines() const;
    // Where the pointer is on the window as the compositor said last (to
    // 1/256 pixel, where a line shows whole pixels); nothing before it said.
    std::optional<std::pair<double, double>> pointerPosition() const;
    // Moves the pointer with `moveTo` (a move to x,x, for x 9 and 10 in
    // turn: let the clicks that brought the focus go elsewhere) until two
    // moves in a row each arrive alone and exactly where they went: the
    // window is where the screen is, no longer scaled or moved in (a
    // compositor animates a window it maps), and nothing sent before is
    // still coming. False when that took longer than `limit`.
    bool settlePointer(const std::function<void(int x)>& moveTo, std::chrono::milliseconds limit);
    // The characters typed, in order.
    std::string typed() const;
    void clear();

    struct Impl;

private:
    WaylandInputRecorder() = default;
    std::unique_ptr<Impl> impl_;
};

// A row of an input table: what is sent, and the lines the recorder receives.
struct SentCase {
    const char* what;
    std::vector<SyntheticEvent> sent;
    std::vector<std::string> expected;
};

// The rows every Wayland input backend passes alike: a letter, and the
// modifiers held with it (Shift on both sides going up with its flag).
inline std::vector<SentCase> modifierKeyCases() {
    using namespace EventFlags;
    return {
        {"a letter", {sentKey(0x41, true), sentKey(0x41, false)}, {"key a 'a'", "up a"}},
        {"Shift and a letter",
         {sentKey(0xA0, true, shift), sentKey(0x41, true, shift), sentKey(0x41, false, shift), sentKey(0xA0, false)},
         {"key Shift_L", "key A 'A' shift", "up A", "up Shift_L"}},
        {"Control and c",
         {sentKey(0xA2, true, control), sentKey(0x43, true, control), sentKey(0x43, false, control), sentKey(0xA2, false)},
         {"key Control_L", "key c ctrl", "up c", "up Control_L"}},
        {"Shift held on both sides goes up with its flag",
         {sentKey(0xA0, true, shift), sentKey(0xA1, true, shift), sentKey(0xA0, false), sentKey(0x31, true), sentKey(0x31, false)},
         {"key Shift_L", "key Shift_R shift", "up Shift_L", "up Shift_R", "key 1 '1'", "up 1"}},
    };
}

}  // namespace tolvane::platform::testing
