#pragma once
// InputEvents on Linux: a virtual keyboard and a virtual absolute pointer made
// through uinput. Without a writable /dev/uinput every event is dropped, and
// that is logged once (category "input"); events try to make the devices
// again at most once a second.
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
// again. By default logind says which session is in front (sd-login, its
// changes watched on the I/O loop "input.seat", which lives as long as this);
// a process outside any session (a system service) counts as in front.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

class LoginMonitor;

// One evdev event as uinput takes it.
struct EvdevEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const EvdevEvent&) const = default;
};

// Turns the holder's calls into the evdev events of the two devices.
class UinputTranslator : public InputProtocol {
public:
    struct Output {
        std::vector<EvdevEvent> keyboard;
        std::vector<EvdevEvent> pointer;
        bool droppedText = false;
    };

    // The absolute axes span `screen`.
    explicit UinputTranslator(Rect screen);
    // What a holder of the devices of `screen` keeps: keys not repeated (the
    // desktop repeats them), the pointer first in the middle.
    static InputHolder::Settings holding(Rect screen);

    // The translator alone writes nowhere: it has nothing to open.
    common::Status open() override { return {}; }
    // What the calls since the last take made; each device's events end with
    // a SYN_REPORT.
    Output take();

    // Evdev codes, events added to the output.
    bool press(std::uint32_t code, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

protected:
    const Rect screen_;

private:
    Output out_;
    std::int32_t verticalRest_ = 0;
    std::int32_t horizontalRest_ = 0;
};

class LinuxInputEvents final : public InputHolder {
public:
    // Whether this process's session is the one in front of its seat.
    using InFront = std::function<bool()>;
    // `inFront`: none for logind's answer, watched for changes; a test's own
    // answer is asked at start and at each seatChanged(), and with
    // `followLogind` also at each change logind makes to its sessions and
    // seats (for a test under a logind state of its own).
    explicit LinuxInputEvents(std::string uinputPath = "/dev/uinput", InFront inFront = {}, bool followLogind = false);
    ~LinuxInputEvents() override;

    // Whether the devices exist, or wait for this session to come in front.
    bool isTrusted() const override;
    // There is one screen; every display identifier names it.
    Rect displayBounds(std::uint32_t displayID) const override;

    // Asks again which session is in front and closes or makes the devices
    // to match. Any thread (logind's changes call it on "input.seat").
    void seatChanged();

    // The size of the first connected output as the kernel's DRM layer lists
    // it, or 1920 by 1080 when none is found.
    static Rect screenBounds(const std::string& drmRoot = "/sys/class/drm");

private:
    class Devices;

    LinuxInputEvents(std::string uinputPath, InFront inFront, bool followLogind, Rect screen);

    Rect screen_;
    InFront inFront_;
    Devices& devices_;                      // the holder's protocol
    std::unique_ptr<LoginMonitor> seatWatch_;  // last: stopped first
};

}  // namespace tolvane::platform
