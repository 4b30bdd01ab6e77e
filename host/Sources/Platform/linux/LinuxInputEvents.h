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
//
// The devices type into whichever session is in front of the seat, so they
// exist only while this process's session is that one: when the seat's
// active session changes to another, both are closed (and events dropped,
// said once), and they are made again only once this session is in front
// again. By default logind says which session is in front (sd-login, watched
// on the thread "input.seat"); a process outside any session (a system
// service) counts as in front.

#include <functional>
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
    // Whether this process's session is the one in front of its seat.
    using InFront = std::function<bool()>;
    // `inFront`: none for logind's answer, watched for changes; a test's own
    // answer is asked at start and at each seatChanged().
    explicit LinuxInputEvents(std::string uinputPath = "/dev/uinput", InFront inFront = {});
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

    // Asks again which session is in front and closes or makes the devices
    // to match. Any thread.
    void seatChanged();

    // The size of the first connected output as the kernel's DRM layer lists
    // it, or 1920 by 1080 when none is found.
    static Rect screenBounds(const std::string& drmRoot = "/sys/class/drm");

private:
    struct SeatWatch;
    bool write(int fd, const std::vector<EvdevEvent>& events);
    // Under mutex_.
    void openDevices();
    void closeDevices();

    const std::string uinputPath_;
    Rect screen_;
    InFront inFront_;
    mutable std::mutex mutex_;
    UinputTranslator translator_;
    int keyboard_ = -1;
    int pointer_ = -1;
    bool away_ = false;        // another session is in front; the devices are closed
    std::string unavailable_;  // why there are no devices
    InputDropNotice drops_;
    bool loggedText_ = false;
    std::unique_ptr<SeatWatch> seatWatch_;  // last: stopped first
};

}  // namespace tolvane::platform
