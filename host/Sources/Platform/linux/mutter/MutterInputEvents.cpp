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
constexpr const char* kInputCategory = "input";

}  // namespace

// The shared remote-desktop session's Notify calls; a connection is the
// session a streaming session opened (its generation), never opened here.
class MutterInputEvents::RemoteDesktopCalls final : public InputProtocol {
public:
    explicit RemoteDesktopCalls(std::shared_ptr<MutterRemoteDesktop> remote) : remote_(std::move(remote)) {}

    common::Status open() override;
    common::Status check() override;
    void close() override { session_ = 0; }

    // Keysyms, the remote-desktop session's Notify calls.
    std::uint32_t keyCode(const LinuxKey& key, bool) override { return key.keysym; }
    bool press(std::uint32_t keysym, bool down) override {
        return call("NotifyKeyboardKeysym", "ub", keysym, int(down));
    }
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool moveBy(std::int64_t dx, std::int64_t dy) override {
        return call("NotifyPointerMotionRelative", "dd", double(dx), double(dy));
    }
    bool button(PointerButton button, bool down) override {
        return call("NotifyPointerButton", "ib", std::int32_t(evdevButton(button)), int(down));
    }
    bool scroll(std::int32_t dx, std::int32_t dy) override;

private:
    bool call(const char* method, const char* types, ...);

    std::shared_ptr<MutterRemoteDesktop> remote_;
    std::uint64_t session_ = 0;  // the remote-desktop session events go to
};

MutterInputEvents::MutterInputEvents(std::shared_ptr<MutterDisplays> displays,
                                     std::shared_ptr<MutterRemoteDesktop> remote)
    : InputHolder(std::make_unique<RemoteDesktopCalls>(remote),
                  {.dispatch = {.movesRelative = true},
                   .retry = std::chrono::milliseconds(0),
                   .reaches = "Mutter",
                   .refuser = "Mutter",
                   .unreachable = "Mutter's remote desktop cannot be reached"},
                  std::move(displays)),
      remote_(std::move(remote)) {}

// Sent without waiting for Mutter's answer: a Mutter that is busy (setting
// up a screen cast, say) takes the events later, in order, and holds up none
// of the events after them. What it refuses later is logged by the session.
bool MutterInputEvents::RemoteDesktopCalls::call(const char* method, const char* types, ...) {
    va_list args;
    va_start(args, types);
    auto sent =
        remote_->send(method, [&](sd_bus_message* m) { return sd_bus_message_appendv(m, types, args); }, kInputCategory);
    va_end(args);
    if (!sent.ok()) refused(std::move(sent));
    return sent.ok();
}

// The session is opened with a streaming session, never here.
common::Status MutterInputEvents::RemoteDesktopCalls::open() {
    if (!remote_->isOpen())
        return common::Status::unavailable("no streaming session has opened Mutter's remote-desktop session");
    session_ = remote_->generation();
    return {};
}

common::Status MutterInputEvents::RemoteDesktopCalls::check() {
    if (!remote_->isOpen()) return common::Status::unavailable("Mutter's remote-desktop session is closed");
    // Another streaming session's: the keys held in the last one are not held in it.
    if (remote_->generation() != session_)
        return common::Status::unavailable("Mutter's remote-desktop session was replaced");
    return {};
}

bool MutterInputEvents::isTrusted() const {
    return remote_->isOpen() || remote_->reachable();
}

bool MutterInputEvents::RemoteDesktopCalls::typeText(const std::u16string& text) {
    bool ok = true;
    for (char32_t c : keysyms::codePoints(text)) {
        const auto sym = std::uint32_t(keysyms::fromUnicode(c));
        ok = press(sym, true) && press(sym, false) && ok;
    }
    return ok;
}

std::optional<Point> MutterInputEvents::RemoteDesktopCalls::moveTo(Point p) {
    const auto on = remote_->castAt(p);
    if (!on) {
        refused(common::Status::failed("the point is on no monitor of the remote-desktop session"));
        return std::nullopt;
    }
    if (!call("NotifyPointerMotionAbsolute", "sdd", on->first.c_str(), on->second.x, on->second.y)) return std::nullopt;
    return p;
}

bool MutterInputEvents::RemoteDesktopCalls::scroll(std::int32_t dx, std::int32_t dy) {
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

}  // namespace tolvane::platform
