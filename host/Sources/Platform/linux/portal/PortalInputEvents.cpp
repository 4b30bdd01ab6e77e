#include "Platform/linux/portal/PortalInputEvents.h"

#include <systemd/sd-bus.h>

#include <atomic>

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

// The portal's remote-desktop session of this backend and its Notify calls.
class PortalInputEvents::SessionCalls final : public InputProtocol {
public:
    SessionCalls(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                 std::optional<std::string> busAddress)
        : grant_(std::move(grant)), displays_(std::move(displays)), busAddress_(std::move(busAddress)) {}

    common::Status open() override;
    common::Status check() override;
    void close() override { use(nullptr); }

    // Evdev codes, the portal session's Notify calls.
    bool press(std::uint32_t code, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    // A failure says which portal and what kind of failure it was
    // (portalFailureStatus's code).
    common::StatusOr<std::unique_ptr<PortalSession>> openSession(std::chrono::milliseconds answerLimit);
    // Takes `session` as the one events go to (none: closed).
    void use(std::unique_ptr<PortalSession> session);
    bool granted() const { return open_ || grant_->granted(); }
    bool isOpen() const { return open_; }

private:
    // Presses and releases the key that types `sym`.
    bool keysym(std::uint32_t sym);

    std::shared_ptr<PortalGrant> grant_;
    std::shared_ptr<DisplayConfiguration> displays_;
    std::optional<std::string> busAddress_;
    std::unique_ptr<PortalSession> session_;
    std::atomic<bool> open_{false};  // a session is there (read without the lock)
};

PortalInputEvents::PortalInputEvents(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                                     std::optional<std::string> busAddress)
    : InputHolder(std::make_unique<SessionCalls>(std::move(grant), displays, std::move(busAddress)),
                  {.dispatch = {.repeatsKeys = false},  // the desktop repeats a held key itself
                   .reaches = "the desktop",
                   .refuser = "the remote desktop portal",
                   .unreachable = "the remote desktop session is not open"},
                  displays),
      calls_(static_cast<SessionCalls&>(protocol())) {}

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

common::StatusOr<std::unique_ptr<PortalSession>> PortalInputEvents::SessionCalls::openSession(
    std::chrono::milliseconds answerLimit) {
    PortalSession::Options o;
    o.kind = PortalSession::Kind::remoteDesktop;
    o.busAddress = busAddress_;
    o.answerLimit = answerLimit;
    auto session = grant_->open(o);
    if (session.ok()) return session;
    const auto failed = portalFailureOf(session.status());
    return portalFailureStatus(failed, "the RemoteDesktop portal (" + std::string(portalFailureName(failed)) +
                                           "): " + session.status().text());
}

void PortalInputEvents::SessionCalls::use(std::unique_ptr<PortalSession> session) {
    session_ = std::move(session);
    open_ = session_ != nullptr;
}

common::Status PortalInputEvents::SessionCalls::open() {
    if (!grant_->granted())
        return common::Status::unavailable(
            "the RemoteDesktop portal has not been allowed yet (allow it once in the setup window)");
    auto session = openSession(kRestoreLimit);
    if (!session.ok()) return common::Status::unavailable(session.status().message());
    use(std::move(session).value());
    return {};
}

common::Status PortalInputEvents::SessionCalls::check() {
    if (session_->closed()) return common::Status::unavailable("the portal closed the remote-desktop session");
    return {};
}

common::Status PortalInputEvents::request() {
    if (calls_.isOpen()) return {};
    // The dialog waits for the person: events meanwhile are not held up by it.
    auto session = calls_.openSession(kDialogLimit);
    if (!session.ok()) {
        Log::warn(kPortalInputCategory, "keyboard and mouse not allowed: " + session.status().message());
        return session.status();
    }
    adopt([&] { calls_.use(std::move(session).value()); });
    Log::info(kPortalInputCategory, "keyboard and mouse allowed through the RemoteDesktop portal");
    return {};
}

bool PortalInputEvents::isTrusted() const {
    // Never waits for the portal: the setup window asks every second.
    return calls_.granted();
}

bool PortalInputEvents::SessionCalls::press(std::uint32_t code, bool down) {
    return session_->notify("NotifyKeyboardKeycode", "iu", std::int32_t(code), down ? kPressed : kReleased).ok();
}

bool PortalInputEvents::SessionCalls::keysym(std::uint32_t sym) {
    return session_->notify("NotifyKeyboardKeysym", "iu", std::int32_t(sym), kPressed).ok() &&
           session_->notify("NotifyKeyboardKeysym", "iu", std::int32_t(sym), kReleased).ok();
}

bool PortalInputEvents::SessionCalls::typeText(const std::u16string& text) {
    bool ok = true;
    for (char32_t c : keysyms::codePoints(text)) ok = keysym(std::uint32_t(keysyms::fromUnicode(c))) && ok;
    return ok;
}

std::optional<Point> PortalInputEvents::SessionCalls::moveTo(Point p) {
    const PortalStream& stream = session_->streams().front();
    const Rect b = displays_ ? displays_->bounds(displays_->mainDisplay()) : Rect{};
    if (b.width <= 0 || b.height <= 0) return std::nullopt;
    if (p.x < b.x || p.y < b.y || p.x >= b.x + b.width || p.y >= b.y + b.height) return std::nullopt;
    // The stream's space may be another size than the host's idea of the monitor.
    const double sx = stream.width > 0 ? stream.width / b.width : 1.0;
    const double sy = stream.height > 0 ? stream.height / b.height : 1.0;
    if (!session_->notify("NotifyPointerMotionAbsolute", "udd", stream.node, (p.x - b.x) * sx, (p.y - b.y) * sy).ok())
        return std::nullopt;
    return p;
}

bool PortalInputEvents::SessionCalls::button(PointerButton button, bool down) {
    return session_->notify("NotifyPointerButton", "iu", std::int32_t(evdevButton(button)), down ? kPressed : kReleased)
        .ok();
}

bool PortalInputEvents::SessionCalls::scroll(std::int32_t dx, std::int32_t dy) {
    // Whole wheel steps go as steps; anything finer as smooth scrolling.
    if (wholeWheelSteps(dx, dy)) {
        bool ok = true;
        if (dy != 0)
            ok = session_->notify("NotifyPointerAxisDiscrete", "ui", kPortalVerticalAxis, dy / pixelsPerWheelStep).ok();
        if (dx != 0)
            ok = session_->notify("NotifyPointerAxisDiscrete", "ui", kPortalHorizontalAxis, dx / pixelsPerWheelStep)
                     .ok() &&
                 ok;
        return ok;
    }
    return session_->notify("NotifyPointerAxis", "dd", double(dx), double(dy)).ok();
}

}  // namespace tolvane::platform
