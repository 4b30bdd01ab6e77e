#pragma once
// Turns the laptop's input into synthetic input on this machine: pointer
// motion confined to the shown display's picture, buttons with click
// counting, wheel scrolling, keys with a host-side model of the modifier keys
// and host-side key repeat, media keys, typed text, and keys that carry their
// characters while the screen is locked.
//
// Keys arrive as the client's key codes (Windows virtual-key numbers) and
// leave as Linux keys (keysym and evdev code) through platform::Keymap; a
// key the table does not know is dropped and logged once.
//
// Event operations return at once and run in call order on the "input"
// sequence (on the global pool), where the key-repeat timer also fires; so
// do setPicture, setDisplayID and show, in order with the events, while
// displayID() and the settings act at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/InputEvents.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

class InputInjector {
public:
    // The client's button numbers.
    enum class MouseButton : int { left = 1, middle = 2, right = 3, x1 = 4, x2 = 5 };
    static std::optional<MouseButton> mouseButton(int clientNumber);

    // The characters a client key types with the given event flags in the
    // keyboard layout of the lock screen, or nothing.
    using KeyCharacters = std::function<std::optional<std::u16string>(std::uint8_t clientKey, std::uint64_t flags)>;

    struct ModifierKey {
        platform::LinuxKey key;
        std::uint64_t flag;
    };
    static const ModifierKey modifierKeys[8];
    static const ModifierKey primaryModifierKeys[4];

    // What the injector tells its owner, on the input sequence; an empty
    // call is not made.
    struct Observer {
        // Every press of a key that is neither a modifier nor a media key
        // (the client's key code and the flags held), before its key-down
        // is posted.
        std::function<void(std::uint16_t clientKey, std::uint64_t flags)> keyDown;
        // After every left-button release.
        std::function<void()> leftMouseUp;
    };

    InputInjector(std::uint32_t displayID, platform::InputEvents& events, Observer observer,
                  common::Clock& clock = common::systemClock(),
                  common::Scheduler& scheduler = common::systemScheduler());
    // Waits for posted work to finish; nothing it posted runs afterwards.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Whether this process may inject input at all.
    bool isTrusted() const { return events_.isTrusted(); }

    void mouseMoveAbsolute(int x, int y, int refWidth, int refHeight);
    void mouseMoveRelative(int dx, int dy);
    void mouseButton(MouseButton button, bool down);
    // In the client's wheel units (120 make 40 pixels).
    void scroll(int dy, int dx);
    // `clientKey`: the client's key code; `expected`: the modifiers the client
    // reports as held, in event flag bits (its Windows key as `command`).
    void key(std::uint8_t clientKey, bool down, std::optional<std::uint64_t> expected);
    void type(const std::string& text);
    void releaseAll();
    // Characters for keys while the screen is locked; nothing when unlocked.
    void setLockScreenTyping(KeyCharacters characters);
    // Shows another display and puts the pointer in its centre.
    void show(std::uint32_t display, platform::Rect picture);

    // Where the display's picture lies in the stream, in fractions of the
    // stream's width and height.
    void setPicture(platform::Rect picture);
    std::uint32_t displayID() const;
    // Also resets the picture to the whole stream.
    void setDisplayID(std::uint32_t display);

    // Off (the default): the laptop's Ctrl is Ctrl and its Windows key (a Mac
    // laptop's Command) is Super. On: the two exchange roles, so the Windows
    // or Command key makes the desktop's Ctrl shortcuts and Ctrl arrives as
    // Super; the expected modifiers of each key are exchanged the same way.
    std::atomic<bool> windowsKeyIsControl{false};

    // Waits until the work queued so far has run.
    void flush();

private:
    struct LastClick {
        double time;
        MouseButton button;
        std::int64_t count;
        platform::Point point;
    };
    // All below run on the sequence.
    void postMove(platform::Point to, std::int64_t dx, std::int64_t dy);
    void doMouseButton(MouseButton button, bool down);
    void doKey(std::uint8_t clientKey, bool down, std::optional<std::uint64_t> expected);
    void postFlagsChanged(platform::LinuxKey key);
    void postKey(std::uint8_t clientKey, bool down, bool autorepeat);
    void startRepeat(std::uint8_t clientKey);
    void scheduleRepeat(double seconds, bool periodic);
    void stopRepeat();
    void repeatFired(std::uint64_t generation, bool periodic);
    platform::Point pointerLocation() const;
    platform::Rect shownBounds() const;
    double uptime() const;

    platform::InputEvents& events_;
    const Observer observer_;
    common::Clock& clock_;
    common::Scheduler& scheduler_;

    // The shown display as last set, for displayID() on any thread.
    std::atomic<std::uint32_t> shownDisplayMirror_;

    // Sequence state.
    std::uint32_t shownDisplay_;
    platform::Rect picture_{0, 0, 1, 1};
    std::set<MouseButton> pressedButtons_;
    std::uint64_t flags_ = 0;
    std::set<std::uint8_t> heldKeys_;  // client keys
    std::set<std::uint8_t> loggedUnknown_;
    std::optional<LastClick> lastClick_;
    KeyCharacters lockScreenCharacters_;
    int lockScreenKeys_ = 0;
    std::optional<std::uint8_t> repeatingKey_;
    common::Timer repeatTimer_;
    std::uint64_t repeatGeneration_ = 0;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};

    // Declared last: destroyed first, after the destructor waited for what
    // was posted.
    common::Sequence queue_;
};

}  // namespace tolvane
