#include "Platform/linux/portal/PortalInputEvents.h"

#include <systemd/sd-bus.h>

#include "Platform/Keymap.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/shared/Keysyms.h"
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

PortalInputEvents::PortalInputEvents(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                                     std::optional<std::string> busAddress)
    : grant_(std::move(grant)), displays_(std::move(displays)), busAddress_(std::move(busAddress)) {}

PortalInputEvents::~PortalInputEvents() {
    std::lock_guard lock(mutex_);
    // Keys still held go up, or the desktop would repeat them.
    if (session_ && !session_->closed()) {
        for (auto code : dispatch_.heldKeys())
            session_->notify("NotifyKeyboardKeycode", nullptr, "iu", std::int32_t(code), kReleased);
    }
}

bool PortalInputEvents::served(const std::optional<std::string>& busAddress) {
    sdbus::Bus owned = sdbus::open(sdbus::Which::session, busAddress).valueOr(nullptr);
    sd_bus* bus = owned.get();
    if (!bus) return false;
    std::uint32_t version = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.RemoteDesktop", "version", &error, 'u', &version);
    sd_bus_error_free(&error);
    return r >= 0 && version > 0;
}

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

void PortalInputEvents::use(std::unique_ptr<PortalSession> session) {
    session_ = std::move(session);
    open_ = session_ != nullptr;
    dispatch_.forgetHeldKeys();
    if (session_) drops_.reached("the desktop");
}

bool PortalInputEvents::connect() {
    if (session_ && !session_->closed()) return true;
    if (session_) {
        use(nullptr);
        drops_.dropped("the portal closed the remote-desktop session");
        drops_.rearm();  // say so again if it cannot be opened anew
    }
    if (!grant_->granted()) {
        drops_.dropped("the RemoteDesktop portal has not been allowed yet (allow it once in the setup window)");
        return false;
    }
    const auto at = std::chrono::steady_clock::now();
    if (lastAttempt_ && at - *lastAttempt_ < std::chrono::seconds(1)) return false;
    lastAttempt_ = at;
    std::string why;
    auto session = open(kRestoreLimit, why);
    if (!session) {
        drops_.dropped(why);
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
    std::lock_guard lock(mutex_);
    if (!connect()) return common::Status::unavailable("the remote desktop session is not open");
    if (!dispatch_.dispatch(e, *this))
        return common::Status::failed("the remote desktop portal did not take " + describe(e));
    return {};
}

std::uint32_t PortalInputEvents::keyCode(const LinuxKey& key, bool) {
    return key.evdev;
}

bool PortalInputEvents::press(std::uint32_t code, bool down) {
    return session_->notify("NotifyKeyboardKeycode", nullptr, "iu", std::int32_t(code), down ? kPressed : kReleased);
}

bool PortalInputEvents::keysym(std::uint32_t sym) {
    return session_->notify("NotifyKeyboardKeysym", nullptr, "iu", std::int32_t(sym), kPressed) &&
           session_->notify("NotifyKeyboardKeysym", nullptr, "iu", std::int32_t(sym), kReleased);
}

bool PortalInputEvents::typeText(const std::u16string& text) {
    bool ok = true;
    for (char32_t c : keysyms::codePoints(text)) ok = keysym(std::uint32_t(keysyms::fromUnicode(c))) && ok;
    return ok;
}

std::optional<Point> PortalInputEvents::moveTo(Point p) {
    const PortalStream& stream = session_->streams().front();
    const Rect b = displays_ ? displays_->bounds(displays_->mainDisplay()) : Rect{};
    if (b.width <= 0 || b.height <= 0) return std::nullopt;
    if (p.x < b.x || p.y < b.y || p.x >= b.x + b.width || p.y >= b.y + b.height) return std::nullopt;
    // The stream's space may be another size than the host's idea of the monitor.
    const double sx = stream.width > 0 ? stream.width / b.width : 1.0;
    const double sy = stream.height > 0 ? stream.height / b.height : 1.0;
    if (!session_->notify("NotifyPointerMotionAbsolute", nullptr, "udd", stream.node, (p.x - b.x) * sx,
                          (p.y - b.y) * sy))
        return std::nullopt;
    return p;
}

bool PortalInputEvents::button(PointerButton button, bool down) {
    return session_->notify("NotifyPointerButton", nullptr, "iu", std::int32_t(evdevButton(button)),
                            down ? kPressed : kReleased);
}

bool PortalInputEvents::scroll(std::int32_t dx, std::int32_t dy) {
    // Whole wheel steps go as steps; anything finer as smooth scrolling.
    if (wholeWheelSteps(dx, dy)) {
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
    return dispatch_.pointer();
}

Rect PortalInputEvents::displayBounds(std::uint32_t displayID) const {
    return displays_ ? displays_->bounds(displayID) : Rect{};
}

InputEvents::Seconds PortalInputEvents::doubleClickInterval() const {
    return Seconds(0.4);
}
InputEvents::Seconds PortalInputEvents::keyRepeatDelay() const {
    return Seconds(0.5);
}
InputEvents::Seconds PortalInputEvents::keyRepeatInterval() const {
    return Seconds(0.033);
}

}  // namespace tolvane::platform
