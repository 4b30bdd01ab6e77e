#pragma once
// InputEvents on a Wayland compositor that takes input only through the
// desktop portal (org.freedesktop.portal.RemoteDesktop: KDE Plasma and
// others). One remote-desktop session of the backend's own, with keyboard
// and pointer and the shared monitor (the portal places the pointer only in a
// shared stream's space), persisted: the person allows it once in the
// portal's dialog (request(), from the setup window) and the kept grant
// (PortalGrant) brings it back without one. Without a kept grant no dialog is
// raised in the middle of a session: events are dropped and that is logged
// once (category "input").
//
// Keys go by their evdev codes (NotifyKeyboardKeycode), so the desktop's own
// layout applies; text goes character by character as keysyms
// (NotifyKeyboardKeysym; a character the layout has no key for may be dropped
// by the compositor). The pointer: a location on the main display, scaled to
// the shared stream (NotifyPointerMotionAbsolute); buttons 0-4 are BTN_LEFT,
// BTN_RIGHT, BTN_MIDDLE, BTN_SIDE and BTN_EXTRA; whole 40-pixel wheel steps
// go as steps (NotifyPointerAxisDiscrete), any other scroll as smooth
// scrolling (NotifyPointerAxis). A session the portal closes is opened again
// with the kept grant, at most once a second.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"
#include "Platform/linux/portal/PortalSession.h"

namespace tolvane::platform {

class PortalInputEvents final : public InputEvents, private InputSink {
public:
    PortalInputEvents(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                      std::optional<std::string> busAddress = std::nullopt);
    ~PortalInputEvents() override;
    PortalInputEvents(const PortalInputEvents&) = delete;
    PortalInputEvents& operator=(const PortalInputEvents&) = delete;

    // Whether the portal serves RemoteDesktop on that bus.
    static bool served(const std::optional<std::string>& busAddress);

    // Whether a grant is kept (input can start without a dialog).
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    // Asks the person in the portal's dialog; blocks until they answer. A
    // failure says why input is not allowed (cancelled when the person
    // dismissed the dialog).
    common::Status request();
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

private:
    bool connect();
    std::unique_ptr<PortalSession> open(std::chrono::milliseconds answerLimit, std::string& why,
                                        PortalSession::Failure* failure = nullptr);
    // Takes `session` as the one events go to (none: the portal closed it).
    void use(std::unique_ptr<PortalSession> session);
    // Presses and releases the key that types `sym`.
    bool keysym(std::uint32_t sym);

    // InputSink: evdev codes, the portal session's Notify calls.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    bool press(std::uint32_t code, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    std::shared_ptr<PortalGrant> grant_;
    std::shared_ptr<DisplayConfiguration> displays_;
    std::optional<std::string> busAddress_;
    mutable std::mutex mutex_;
    std::unique_ptr<PortalSession> session_;
    std::atomic<bool> open_{false};  // a session is there (read without the lock)
    std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
    InputDropNotice drops_;
    // Holds evdev codes down; the desktop repeats a held key itself.
    InputDispatcher dispatch_{{.repeatsKeys = false}};
};

}  // namespace tolvane::platform
