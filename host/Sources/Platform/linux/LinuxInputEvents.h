#pragma once
// InputEvents on Linux: a virtual keyboard and a virtual absolute pointer made
// through uinput. Without a writable /dev/uinput every event is dropped, and
// that is logged once (category "input").
//
// What does not carry over from the Mac's event system: typed text that is not
// a key (dropped, logged once), key repeat (the desktop repeats held keys
// itself, so repeat events are not written), click counts and event flags on
// pointer events (the desktop counts clicks and tracks modifiers from the key
// events it has seen). Keys are written by their evdev codes; the keyboard
// offers every key of the Keymap.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"

namespace tolvane::platform {

// One evdev event as uinput takes it.
struct EvdevEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const EvdevEvent&) const = default;
};

// Turns posted events into the evdev events of the two devices; keeps what
// it has pressed and where it put the pointer.
class UinputTranslator final : private InputSink {
public:
    struct Output {
        std::vector<EvdevEvent> keyboard;
        std::vector<EvdevEvent> pointer;
        bool droppedText = false;
    };

    // The absolute axes span `screen`.
    explicit UinputTranslator(Rect screen);

    Output translate(const SyntheticEvent& event);
    Point pointer() const { return *dispatch_.pointer(); }

private:
    // InputSink: evdev codes, events added to `out_`.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    bool press(std::uint32_t code, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    Rect screen_;
    InputDispatcher dispatch_{{.repeatsKeys = false}};
    Output* out_ = nullptr;  // during translate()
    std::int32_t verticalRest_ = 0;
    std::int32_t horizontalRest_ = 0;
};

class LinuxInputEvents final : public InputEvents {
public:
    explicit LinuxInputEvents(std::string uinputPath = "/dev/uinput");
    ~LinuxInputEvents() override;
    LinuxInputEvents(const LinuxInputEvents&) = delete;
    LinuxInputEvents& operator=(const LinuxInputEvents&) = delete;

    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    std::optional<Point> pointerLocation() const override;
    // There is one screen; every display identifier names it.
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    // The size of the first connected output as the kernel's DRM layer lists
    // it, or 1920 by 1080 when none is found.
    static Rect screenBounds(const std::string& drmRoot = "/sys/class/drm");

private:
    bool write(int fd, const std::vector<EvdevEvent>& events);

    Rect screen_;
    mutable std::mutex mutex_;
    UinputTranslator translator_;
    int keyboard_ = -1;
    int pointer_ = -1;
    std::string unavailable_;  // why there are no devices
    InputDropNotice drops_;
    bool loggedText_ = false;
};

}  // namespace tolvane::platform
