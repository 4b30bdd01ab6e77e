#include "Platform/linux/mutter/MutterInputEvents.h"

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "Platform/Keymap.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/Keysyms.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

// NotifyPointerAxis flags: the scroll comes from a wheel.
constexpr std::uint32_t kAxisSourceWheel = 1u << 1;
constexpr std::uint32_t kVerticalAxis = 0;
constexpr std::uint32_t kHorizontalAxis = 1;
// A Mutter that stalls costs an event half a second, not the bus's 25.
constexpr std::chrono::microseconds kCallLimit{500'000};

}  // namespace

MutterInputEvents::MutterInputEvents(std::shared_ptr<MutterDisplays> displays,
                                     std::shared_ptr<MutterRemoteDesktop> remote)
    : displays_(std::move(displays)), remote_(std::move(remote)) {}

MutterInputEvents::~MutterInputEvents() {
    std::lock_guard lock(mutex_);
    // Keys still held go up, or the desktop would repeat them.
    if (session_ != 0 && remote_->isOpen() && remote_->generation() == session_) {
        for (auto sym : dispatch_.heldKeys()) call("NotifyKeyboardKeysym", "ub", sym, 0);
    }
}

bool MutterInputEvents::call(const char* method, const char* types, ...) {
    va_list args;
    va_start(args, types);
    va_list copy;
    va_copy(copy, args);
    const bool ok = remote_->call(method, kCallLimit, nullptr, [&](sd_bus_message* m) {
        return sd_bus_message_appendv(m, types, copy);
    });
    va_end(copy);
    va_end(args);
    return ok;
}

bool MutterInputEvents::connect() {
    const bool open = remote_->isOpen();
    if (open && remote_->generation() == session_) return true;
    if (session_ != 0) {
        session_ = 0;
        dispatch_.forgetHeldKeys();
        if (!open) drops_.dropped("Mutter's remote-desktop session is closed");
    }
    // The session is opened with a streaming session, never here.
    if (!open) {
        drops_.dropped("no streaming session has opened Mutter's remote-desktop session");
        return false;
    }
    session_ = remote_->generation();
    dispatch_.forgetHeldKeys();
    drops_.reached("Mutter");
    return true;
}

bool MutterInputEvents::isTrusted() const {
    return remote_->isOpen() || remote_->reachable();
}

common::Status MutterInputEvents::post(const SyntheticEvent& e) {
    std::lock_guard lock(mutex_);
    if (!connect()) return common::Status::unavailable("Mutter's remote desktop cannot be reached");
    if (!dispatch_.dispatch(e, *this)) return common::Status::failed("Mutter did not take " + describe(e));
    return {};
}

std::uint32_t MutterInputEvents::keyCode(const LinuxKey& key, bool) {
    return key.keysym;
}

bool MutterInputEvents::press(std::uint32_t keysym, bool down) {
    return call("NotifyKeyboardKeysym", "ub", keysym, int(down));
}

bool MutterInputEvents::typeText(const std::u16string& text) {
    bool ok = true;
    for (char32_t c : keysyms::codePoints(text)) {
        const auto sym = std::uint32_t(keysyms::fromUnicode(c));
        ok = press(sym, true) && press(sym, false) && ok;
    }
    return ok;
}

std::optional<Point> MutterInputEvents::moveTo(Point p) {
    const auto on = remote_->castAt(p);
    if (!on || !call("NotifyPointerMotionAbsolute", "sdd", on->first.c_str(), on->second.x, on->second.y))
        return std::nullopt;
    return p;
}

bool MutterInputEvents::moveBy(std::int64_t dx, std::int64_t dy) {
    return call("NotifyPointerMotionRelative", "dd", double(dx), double(dy));
}

bool MutterInputEvents::button(PointerButton button, bool down) {
    return call("NotifyPointerButton", "ib", std::int32_t(evdevButton(button)), int(down));
}

bool MutterInputEvents::scroll(std::int32_t dx, std::int32_t dy) {
    // Whole wheel steps go as steps; anything finer as smooth scrolling.
    if (wholeWheelSteps(dx, dy)) {
        bool ok = true;
        if (dy != 0) ok = call("NotifyPointerAxisDiscrete", "ui", kVerticalAxis, dy / pixelsPerWheelStep);
        if (dx != 0)
            ok = call("NotifyPointerAxisDiscrete", "ui", kHorizontalAxis, dx / pixelsPerWheelStep) && ok;
        return ok;
    }
    return call("NotifyPointerAxis", "ddu", double(dx), double(dy), kAxisSourceWheel);
}

std::optional<Point> MutterInputEvents::pointerLocation() const {
    std::lock_guard lock(mutex_);
    return dispatch_.pointer();
}

Rect MutterInputEvents::displayBounds(std::uint32_t displayID) const {
    return displays_ ? displays_->bounds(displayID) : Rect{};
}

InputEvents::Seconds MutterInputEvents::doubleClickInterval() const {
    return Seconds(0.4);
}
InputEvents::Seconds MutterInputEvents::keyRepeatDelay() const {
    return Seconds(0.5);
}
InputEvents::Seconds MutterInputEvents::keyRepeatInterval() const {
    return Seconds(0.033);
}

}  // namespace tolvane::platform
