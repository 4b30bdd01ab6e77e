#include "Platform/linux/mutter/MutterInputEvents.h"

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "Platform/Keymap.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/shared/Keysyms.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kInputRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kInputRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kInputRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kInputScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kInputScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kInputScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
// NotifyPointerAxis flags: the scroll comes from a wheel.
constexpr std::uint32_t kAxisSourceWheel = 1u << 1;
constexpr std::uint32_t kVerticalAxis = 0;
constexpr std::uint32_t kHorizontalAxis = 1;
constexpr std::uint64_t kCallLimitUsec = 500'000;

}  // namespace

struct MutterInputEvents::Session {
    sd_bus* bus = nullptr;
    std::string path;  // the remote-desktop session
    sd_bus_slot* closedSlot = nullptr;
    bool closed = false;
    struct Cast {
        Rect bounds;
        std::string stream;
    };
    std::vector<Cast> casts;

    ~Session() {
        if (bus && !path.empty() && !closed)
            sd_bus_call_method(bus, kInputRemoteDesktop, path.c_str(), kInputRemoteDesktopSession, "Stop", nullptr, nullptr, "");
        if (closedSlot) sd_bus_slot_unref(closedSlot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Session*>(data)->closed = true;
        return 0;
    }

    // Reads what the bus has without waiting; false once the session is gone.
    bool alive() {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        return !closed && sd_bus_is_open(bus) > 0;
    }

    bool call(const char* method, std::string* why, const char* types, ...) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kInputRemoteDesktop, path.c_str(), kInputRemoteDesktopSession, method);
        if (r >= 0) {
            va_list args;
            va_start(args, types);
            r = sd_bus_message_appendv(m, types, args);
            va_end(args);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // A Mutter that stalls costs an event half a second, not the bus's 25.
        if (r >= 0) r = sd_bus_call(bus, m, kCallLimitUsec, &error, nullptr);
        if (r < 0 && why) *why = std::string(method) + ": " + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(m);
        return r >= 0;
    }
};

MutterInputEvents::MutterInputEvents(std::shared_ptr<MutterDisplays> displays) : displays_(std::move(displays)) {}

MutterInputEvents::~MutterInputEvents() {
    std::lock_guard lock(mutex_);
    // Keys still held go up, or the desktop would repeat them.
    if (s_ && s_->alive()) {
        for (auto sym : dispatch_.heldKeys()) s_->call("NotifyKeyboardKeysym", nullptr, "ub", sym, 0);
    }
    s_.reset();
}

bool MutterInputEvents::connect() {
    if (s_ && s_->alive()) return true;
    if (s_) {
        s_.reset();
        dispatch_.forgetHeldKeys();
        drops_.dropped("Mutter closed the remote-desktop session");
    }
    const auto at = std::chrono::steady_clock::now();
    if (lastAttempt_ && at - *lastAttempt_ < std::chrono::seconds(1)) return false;
    lastAttempt_ = at;
    if (!displays_) return false;
    std::string why;
    auto s = std::make_unique<Session>();
    s->bus = openSessionBus(displays_->busAddress(), why);
    if (!s->bus) {
        drops_.dropped(why);
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    auto fail = [&](const std::string& what, int r) {
        drops_.dropped(what + ": " + (error.message ? error.message : std::strerror(-r)));
        sd_bus_error_free(&error);
        if (reply) sd_bus_message_unref(reply);
        return false;
    };
    const char* path = nullptr;
    int r = sd_bus_call_method(s->bus, kInputRemoteDesktop, kInputRemoteDesktopPath, kInputRemoteDesktop, "CreateSession", &error,
                               &reply, "");
    if (r < 0 || (r = sd_bus_message_read(reply, "o", &path)) < 0) return fail("Mutter made no remote-desktop session", r);
    s->path = path;
    reply = sd_bus_message_unref(reply);
    char* sessionId = nullptr;
    r = sd_bus_get_property_string(s->bus, kInputRemoteDesktop, s->path.c_str(), kInputRemoteDesktopSession, "SessionId", &error,
                                   &sessionId);
    if (r < 0) return fail("Mutter's remote-desktop session has no id", r);
    const std::string id = sessionId;
    std::free(sessionId);
    r = sd_bus_call_method(s->bus, kInputScreenCast, kInputScreenCastPath, kInputScreenCast, "CreateSession", &error, &reply, "a{sv}",
                           1, "remote-desktop-session-id", "s", id.c_str());
    if (r < 0 || (r = sd_bus_message_read(reply, "o", &path)) < 0) return fail("Mutter made no screen-cast session", r);
    const std::string cast = path;
    reply = sd_bus_message_unref(reply);
    // A cast of each monitor gives the pointer a place on it.
    for (auto display : displays_->activeDisplays()) {
        const auto connector = displays_->connector(display);
        if (!connector) continue;
        r = sd_bus_call_method(s->bus, kInputScreenCast, cast.c_str(), kInputScreenCastSession, "RecordMonitor", &error, &reply,
                               "sa{sv}", connector->c_str(), 1, "cursor-mode", "u", std::uint32_t(0));
        if (r < 0 || (r = sd_bus_message_read(reply, "o", &path)) < 0) return fail("Mutter refused to cast " + *connector, r);
        s->casts.push_back({displays_->bounds(display), path});
        reply = sd_bus_message_unref(reply);
    }
    r = sd_bus_match_signal(s->bus, &s->closedSlot, kInputRemoteDesktop, s->path.c_str(), kInputRemoteDesktopSession, "Closed",
                            &Session::onClosed, s.get());
    if (r < 0) return fail("couldn't listen to Mutter's remote-desktop session", r);
    r = sd_bus_call_method(s->bus, kInputRemoteDesktop, s->path.c_str(), kInputRemoteDesktopSession, "Start", &error, nullptr, "");
    if (r < 0) return fail("Mutter did not start the remote-desktop session", r);
    s_ = std::move(s);
    dispatch_.forgetHeldKeys();
    drops_.reached("Mutter");
    return true;
}

bool MutterInputEvents::isTrusted() const {
    std::lock_guard lock(mutex_);
    return const_cast<MutterInputEvents*>(this)->connect();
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
    return s_->call("NotifyKeyboardKeysym", nullptr, "ub", keysym, int(down));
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
    const Session::Cast* on = nullptr;
    for (const auto& cast : s_->casts) {
        const Rect& b = cast.bounds;
        if (p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height) on = &cast;
    }
    if (!on || !s_->call("NotifyPointerMotionAbsolute", nullptr, "sdd", on->stream.c_str(), p.x - on->bounds.x,
                         p.y - on->bounds.y))
        return std::nullopt;
    return p;
}

bool MutterInputEvents::moveBy(std::int64_t dx, std::int64_t dy) {
    return s_->call("NotifyPointerMotionRelative", nullptr, "dd", double(dx), double(dy));
}

bool MutterInputEvents::button(PointerButton button, bool down) {
    return s_->call("NotifyPointerButton", nullptr, "ib", std::int32_t(evdevButton(button)), int(down));
}

bool MutterInputEvents::scroll(std::int32_t dx, std::int32_t dy) {
    // Whole wheel steps go as steps; anything finer as smooth scrolling.
    if (wholeWheelSteps(dx, dy)) {
        bool ok = true;
        if (dy != 0) ok = s_->call("NotifyPointerAxisDiscrete", nullptr, "ui", kVerticalAxis, dy / pixelsPerWheelStep);
        if (dx != 0)
            ok = s_->call("NotifyPointerAxisDiscrete", nullptr, "ui", kHorizontalAxis, dx / pixelsPerWheelStep) && ok;
        return ok;
    }
    return s_->call("NotifyPointerAxis", nullptr, "ddu", double(dx), double(dy), kAxisSourceWheel);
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
