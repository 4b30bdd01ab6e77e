/*
 * Chooses an input backend from what the desktop offers, and carries synthetic events to a
 * RemoteDesktop portal session. post() holds the mutex while connect() makes sure of a live
 * session and send() turns the event into Notify calls. Sessions come from connect(), which
 * restores an earlier grant, or from request(), which may wait for a dialog; both go through
 * open() and are installed by use(). The set of held keys follows what the portal accepted, so
 * that releases match presses and nothing stays down at the end.
 */
#include "Platform/linux/PortalInputEvents.h"

#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>

#include "Platform/Keymap.h"
#include "Platform/linux/MutterDisplays.h"
#include "Platform/linux/X11Keyboard.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kPortalInputCategory = "input";
// NotifyPointerAxisDiscrete axes; key and button states.
constexpr std::uint32_t kPortalVerticalAxis = 0;
constexpr std::uint32_t kPortalHorizontalAxis = 1;
constexpr std::uint32_t kReleased = 0;
constexpr std::uint32_t kPressed = 1;
// A kept grant restores at once; a revoked one shows the dialog again,
// which costs input this long at most.
constexpr auto kRestoreLimit = std::chrono::seconds(10);
constexpr auto kDialogLimit = std::chrono::minutes(5);

}  // namespace

// The first match wins, from the most direct route to the last resort. On a portal desktop with
// the portal present but not granted, a writable /dev/uinput is chosen; without it the portal is
// chosen anyway, to be allowed later. With neither portal nor uinput, control falls through to the
// X display test below.
InputDecision chooseInputBackend(const InputProbe& probe) {
    const bool wayland = probe.desktop == DesktopBackend::wlroots || probe.desktop == DesktopBackend::mutter;
    if (wayland && probe.compositorTakesInput) return {InputBackendChoice::compositor, "through the compositor"};
    if (probe.desktop == DesktopBackend::portal) {
        if (probe.remoteDesktopPortal && probe.portalGranted)
            return {InputBackendChoice::portal, "through the RemoteDesktop portal (allowed earlier)"};
        if (probe.uinputWritable) {
            return {InputBackendChoice::uinput, probe.remoteDesktopPortal
                                                    ? "through /dev/uinput (the RemoteDesktop portal is not allowed yet)"
                                                    : "through /dev/uinput (the compositor serves no RemoteDesktop portal)"};
        }
        if (probe.remoteDesktopPortal) {
            return {InputBackendChoice::portal,
                    "through the RemoteDesktop portal, once the person allows it in the setup window"};
        }
    }
    // An X display is taken even with XTEST unusable when uinput is not writable either. The
    // uinput answer below therefore means "nowhere" only when there is no X display as well.
    if (probe.xDisplay && (probe.xtestUsable || !probe.uinputWritable)) {
        return {InputBackendChoice::xtest, probe.desktop == DesktopBackend::x11 || probe.desktop == DesktopBackend::none
                                               ? "through the X display (XTEST)"
                                               : "through XWayland (XTEST), which reaches only X programs"};
    }
    return {InputBackendChoice::uinput, probe.uinputWritable ? "through /dev/uinput"
                                                             : "nowhere: /dev/uinput is not writable and no desktop takes input"};
}

PortalInputEvents::PortalInputEvents(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                                     std::optional<std::string> busAddress)
    : grant_(std::move(grant)), displays_(std::move(displays)), busAddress_(std::move(busAddress)) {}

PortalInputEvents::~PortalInputEvents() {
    std::lock_guard lock(mutex_);
    // Keys still held go up, or the desktop would repeat them.
    if (session_ && !session_->closed()) {
        for (auto code : held_) session_->notify("NotifyKeyboardKeycode", nullptr, "iu", std::int32_t(code), kReleased);
    }
}

// Asks over a connection of its own that is closed before returning. A failed read or a version of
// 0 both count as not served.
bool PortalInputEvents::served(const std::optional<std::string>& busAddress) {
    std::string why;
    sd_bus* bus = openSessionBus(busAddress, why);
    if (!bus) return false;
    std::uint32_t version = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.RemoteDesktop", "version", &error, 'u', &version);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && version > 0;
}

// Logs the first reason of an outage only, since this can run for every event. use() clears the
// flag once a session is in place.
void PortalInputEvents::dropped(const std::string& why) {
    if (loggedDrop_) return;
    loggedDrop_ = true;
    Log::warn(kPortalInputCategory, "keyboard and mouse from the laptop are dropped: " + why);
}

// Works without the mutex and leaves the current session alone, so request() can wait in it while
// events go on. The failure is written on success too, so it means something only when null comes
// back.
std::unique_ptr<PortalSession> PortalInputEvents::open(std::chrono::milliseconds answerLimit, std::string& why,
                                                       PortalSession::Failure* failure) {
    PortalSession::Options o;
    o.kind = PortalSession::Kind::remoteDesktop;
    o.busAddress = busAddress_;
    o.answerLimit = answerLimit;
    PortalSession::Failure failed = PortalSession::Failure::failed;
    auto session = grant_->open(o, why, &failed);
    if (!session) why = "the RemoteDesktop portal (" + std::string(portalFailureName(failed)) + "): " + why;
    if (failure) *failure = failed;
    return session;
}

// The caller holds the mutex. Held keys belong to the session that pressed them, so the set starts
// empty with each new one; null marks the session as gone. The separate open flag lets request()
// and isTrusted() look without taking the mutex.
void PortalInputEvents::use(std::unique_ptr<PortalSession> session) {
    session_ = std::move(session);
    open_ = session_ != nullptr;
    held_.clear();
    if (session_ && loggedDrop_) Log::info(kPortalInputCategory, "keyboard and mouse reach the desktop again");
    if (session_) loggedDrop_ = false;
}

// Called with the mutex held, before each event. After true, the session pointer is set, which
// send() and its helpers rely on.
bool PortalInputEvents::connect() {
    if (session_ && !session_->closed()) return true;
    if (session_) {
        use(nullptr);
        dropped("the portal closed the remote-desktop session");
        loggedDrop_ = false;  // say so again if it cannot be opened anew
    }
    if (!grant_->granted()) {
        dropped("the RemoteDesktop portal has not been allowed yet (allow it once in the setup window)");
        return false;
    }
    const auto at = std::chrono::steady_clock::now();
    // Starts at most one attempt a second, counted from the start of the last one, because opening
    // blocks the event being posted. If an attempt at 0 s fails at 0.2 s, events up to 1 s are
    // turned away without asking the portal.
    if (lastAttempt_ && at - *lastAttempt_ < std::chrono::seconds(1)) return false;
    lastAttempt_ = at;
    std::string why;
    auto session = open(kRestoreLimit, why);
    if (!session) {
        dropped(why);
        return false;
    }
    use(std::move(session));
    return true;
}

common::Status PortalInputEvents::request() {
    if (open_) return {};
    // The dialog waits for the person: events meanwhile are not held up by it.
    std::string why;
    PortalSession::Failure failure = PortalSession::Failure::failed;
    auto session = open(kDialogLimit, why, &failure);
    if (!session) {
        Log::warn(kPortalInputCategory, "keyboard and mouse not allowed: " + why);
        return portalFailureStatus(failure, why);
    }
    {
        std::lock_guard lock(mutex_);
        use(std::move(session));
    }
    Log::info(kPortalInputCategory, "keyboard and mouse allowed through the RemoteDesktop portal");
    return {};
}

bool PortalInputEvents::isTrusted() const {
    // Never waits for the portal: the setup window asks every second.
    return open_ || grant_->granted();
}

common::Status PortalInputEvents::post(const SyntheticEvent& e) {
    // Held across both calls so that the session cannot be swapped between the check and the
    // sending, and events keep their order.
    std::lock_guard lock(mutex_);
    if (!connect()) return common::Status::unavailable("the remote desktop session is not open");
    if (!send(e)) return common::Status::failed("the remote desktop portal did not take " + describe(e));
    return {};
}

bool PortalInputEvents::send(const SyntheticEvent& e) {
    auto isPress = [](EventType t) {
        return t == EventType::leftMouseDown || t == EventType::rightMouseDown || t == EventType::otherMouseDown;
    };
    switch (e.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            return moveTo(e.location);
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::otherMouseDown:
        case EventType::otherMouseUp: {
            // Indexed by button number: 0 left, 1 right, 2 middle, 3 side, 4 extra. Left and right
            // events set their own number below, so the event's field counts only for the other
            // buttons: 3 gives BTN_SIDE, 5 is refused.
            static constexpr std::int32_t buttons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
            std::int64_t number = e.buttonNumber;
            if (e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp) number = 0;
            if (e.type == EventType::rightMouseDown || e.type == EventType::rightMouseUp) number = 1;
            if (number < 0 || number > 4) return false;
            // The move goes first so that the button acts at the event's position; if the move
            // fails, no button is sent.
            return moveTo(e.location) && button(buttons[number], isPress(e.type));
        }
        case EventType::scrollWheel:
            return scroll(e);
        case EventType::keyDown:
        case EventType::keyUp:
            if (e.textOnly) {
                // The key-down already typed the whole text, press and release, so the key-up has
                // nothing left to send.
                if (e.type == EventType::keyUp) return true;
                bool ok = true;
                // The call stands before "&& ok" so that one refused character does not stop the
                // rest from being typed; the result still reports the failure.
                for (char32_t c : x11keys::codePoints(e.text)) ok = keysym(std::uint32_t(x11keys::fromUnicode(c))) && ok;
                return ok;
            }
            // The desktop repeats a held key itself.
            if (e.autorepeat) return true;
            // A release of a key this backend never pressed has nothing to do.
            if (e.type == EventType::keyUp && !held_.count(e.key.evdev)) return e.key.evdev != 0;
            return e.key.evdev != 0 && key(e.key.evdev, e.type == EventType::keyDown);
        case EventType::flagsChanged:
            return postModifier(e);
    }
    return false;
}

// The held set changes only after the portal took the call. A release that failed thus stays
// recorded, and a later release or the destructor can send it again.
bool PortalInputEvents::key(std::uint16_t code, bool down) {
    if (!session_->notify("NotifyKeyboardKeycode", nullptr, "iu", std::int32_t(code), down ? kPressed : kReleased))
        return false;
    if (down) {
        held_.insert(code);
    } else {
        held_.erase(code);
    }
    return true;
}

// Sends a complete press and release, so the held set is not involved. The release is skipped when
// the press was refused.
bool PortalInputEvents::keysym(std::uint32_t sym) {
    return session_->notify("NotifyKeyboardKeysym", nullptr, "iu", std::int32_t(sym), kPressed) &&
           session_->notify("NotifyKeyboardKeysym", nullptr, "iu", std::int32_t(sym), kReleased);
}

bool PortalInputEvents::postModifier(const SyntheticEvent& e) {
    const std::uint64_t flag = Keymap::modifierFlag(e.key);
    const auto sides = Keymap::modifierSides(flag);
    if (!sides || e.key.evdev == 0) return false;
    // A modifier already held counts as done and is not pressed twice. With left Shift and then
    // right Shift, the flag is set both times and each key goes down once; when the flag clears,
    // the loop below releases both.
    if (e.flags & flag) return held_.count(e.key.evdev) || key(e.key.evdev, true);
    // The flags name a kind, not a side: with the kind gone, both sides are up.
    bool ok = true;
    for (const auto& side : {sides->first, sides->second}) {
        if (held_.count(side.evdev)) ok = key(side.evdev, false) && ok;
    }
    return ok;
}

// Only the first stream is used, and it is matched to the main display: points outside that
// display are refused, its right and bottom edges included. With no display configuration the
// bounds are empty and every move fails.
bool PortalInputEvents::moveTo(Point p) {
    const PortalStream& stream = session_->streams().front();
    const Rect b = displays_ ? displays_->bounds(displays_->mainDisplay()) : Rect{};
    if (b.width <= 0 || b.height <= 0) return false;
    if (p.x < b.x || p.y < b.y || p.x >= b.x + b.width || p.y >= b.y + b.height) return false;
    // The stream's space may be another size than the host's idea of the monitor.
    const double sx = stream.width > 0 ? stream.width / b.width : 1.0;
    // For a display at x 1920 that is 1920 wide and a stream 3840 wide, the scale is 2, so x 2400
    // becomes (2400 - 1920) * 2 = 960. A stream that gives no size is taken at scale 1.
    const double sy = stream.height > 0 ? stream.height / b.height : 1.0;
    if (!session_->notify("NotifyPointerMotionAbsolute", nullptr, "udd", stream.node, (p.x - b.x) * sx,
                          (p.y - b.y) * sy))
        return false;
    pointer_ = p;
    return true;
}

bool PortalInputEvents::button(std::int32_t code, bool down) {
    return session_->notify("NotifyPointerButton", nullptr, "iu", code, down ? kPressed : kReleased);
}

bool PortalInputEvents::scroll(const SyntheticEvent& e) {
    // Positive amounts scroll up and left; the portal's axes grow down and right.
    const std::int32_t dx = -e.wheel2;
    const std::int32_t dy = -e.wheel1;
    if (dx == 0 && dy == 0) return true;
    // Whole wheel steps go out as discrete clicks, anything else as a smooth scroll in one call.
    // Both axes must be whole steps: a fraction on one sends both smoothly. A first wheel amount
    // of two steps becomes -2 on the vertical axis.
    if (dx % pixelsPerWheelStep == 0 && dy % pixelsPerWheelStep == 0) {
        bool ok = true;
        if (dy != 0)
            ok = session_->notify("NotifyPointerAxisDiscrete", nullptr, "ui", kPortalVerticalAxis,
                                  dy / pixelsPerWheelStep);
        if (dx != 0)
            ok = session_->notify("NotifyPointerAxisDiscrete", nullptr, "ui", kPortalHorizontalAxis,
                                  dx / pixelsPerWheelStep) &&
                 ok;
        return ok;
    }
    return session_->notify("NotifyPointerAxis", nullptr, "dd", double(dx), double(dy));
}

std::optional<Point> PortalInputEvents::pointerLocation() const {
    std::lock_guard lock(mutex_);
    // The last position the portal accepted from here, not where a local mouse has moved the
    // pointer since; empty until the first move. It outlasts a change of session.
    return pointer_;
}

Rect PortalInputEvents::displayBounds(std::uint32_t displayID) const {
    return displays_ ? displays_->bounds(displayID) : Rect{};
}

InputEvents::Seconds PortalInputEvents::doubleClickInterval() const {
    // This and the two values below are fixed, not read from the desktop's settings. The repeat
    // interval of 0.033 s comes to about 30 repeats a second.
    return Seconds(0.4);
}
InputEvents::Seconds PortalInputEvents::keyRepeatDelay() const {
    return Seconds(0.5);
}
InputEvents::Seconds PortalInputEvents::keyRepeatInterval() const {
    return Seconds(0.033);
}

}  // namespace tolvane::platform
