/*
 * Keeps the computer or its display awake by asking up to three services for an inhibition: logind
 * on the system bus, and the desktop portal and the screen saver on the session bus. create()
 * gathers what it can get into one record under a new id, and release() or the destructor gives it
 * all back through letGo(). An assertion counts as held when at least one service agreed. Declared
 * user activity is a separate single call that holds nothing. One mutex covers the records and
 * both bus connections, and stays locked during the calls, so callers wait for one another.
 */
#include "Platform/linux/LinuxPowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kPowerAssertionsCategory = "power";
constexpr const char* kWho = "Korvel";


constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInhibit = "org.freedesktop.portal.Inhibit";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
// Flag bits of the portal's Inhibit call: 4 holds off suspend, 8 holds off the idle state.
constexpr std::uint32_t kPortalSuspend = 4;
constexpr std::uint32_t kPortalIdle = 8;

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr std::chrono::microseconds kActivityCallLimit = std::chrono::seconds(1);

}  // namespace

struct LinuxPowerAssertions::Impl {
    // What one assertion holds. Each field has its own "not held" value, -1 or an empty optional,
    // and letGo() undoes only the fields that are set.
    struct Held {
        // The lock lasts as long as this descriptor is open.
        int logindLock = -1;
        // Object path of the portal's request; ending the inhibition means calling Close on that
        // object.
        std::optional<std::string> portalRequest;
        // Optional rather than a plain number, so that a cookie of 0 still counts as held.
        std::optional<std::uint32_t> screenSaverCookie;
    };

    Buses buses;
    // Public methods lock it and the Impl functions expect it locked, since an sd-bus connection
    // must not be used by two threads at once. Mutable because holders() is const.
    mutable std::mutex mutex;
    sdbus::Bus system, session;
    bool systemTried = false, sessionTried = false;
    std::map<std::uint32_t, Held> held;
    std::uint32_t next = 1;

    // Each bus is opened once, on first need; a missing bus is said once.
    sd_bus* bus(sdbus::Which which) {
        auto& slot = which == sdbus::Which::system ? system : session;
        auto& tried = which == sdbus::Which::system ? systemTried : sessionTried;
        if (!slot && !tried) {
            // Set before the attempt, so a bus that fails to open is not tried again and later
            // calls get null at once.
            tried = true;
            auto opened = sdbus::open(which, which == sdbus::Which::system ? buses.system : buses.session);
            if (opened.ok()) {
                slot = std::move(*opened);
            } else {
                Log::info(kPowerAssertionsCategory, "keeping awake without it: " + opened.status().text());
            }
        }
        return slot.get();
    }

    // Returns a descriptor the caller owns, or -1 without a system bus, on refusal or when the
    // reply holds no descriptor. Keeping the system awake locks both sleep and idle; keeping the
    // display awake locks idle only.
    int takeLogindLock(Type type, const std::string& name) {
        auto* bus = this->bus(sdbus::Which::system);
        if (!bus) return -1;
        const char* what = type == Type::preventUserIdleSystemSleep ? "sleep:idle" : "idle";
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus, sdbus::kLogin, sdbus::kLoginPath, sdbus::kLoginManager, "Inhibit", &error, &reply, "ssss",
                                         what, kWho, name.c_str(), "block");
        int own = -1;
        if (r < 0) {
            Log::info(kPowerAssertionsCategory, "logind refused the " + std::string(what) + " lock: " + sdbus::errorText(error, r));
        } else {
            int fd = -1;
            // The descriptor read from the reply belongs to the message and is closed with it,
            // hence the duplicate. It is close-on-exec because a child that inherited it would
            // keep the lock after release(), and numbered from 3 up to stay clear of the standard
            // streams.
            if (sd_bus_message_read(reply, "h", &fd) >= 0) own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sdbus::drain(bus);
        return own;
    }

    std::optional<std::string> portalInhibit(Type type, const std::string& name) {
        auto* bus = this->bus(sdbus::Which::session);
        // Checks that the service is running before calling it, so a desktop without a portal is
        // passed over without a log line.
        if (!bus || !sdbus::hasOwner(bus, kPortal)) return std::nullopt;
        const std::uint32_t flags = type == Type::preventUserIdleSystemSleep ? kPortalSuspend : kPortalIdle;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The 1 is the number of entries in the options dictionary; the key "reason", its type "s"
        // and the text after it form that entry.
        const int r = sd_bus_call_method(bus, kPortal, kPortalPath, kPortalInhibit, "Inhibit", &error, &reply,
                                         "sua{sv}", "", flags, 1, "reason", "s", name.c_str());
        std::optional<std::string> handle;
        const char* path = nullptr;
        if (r < 0) {
            Log::info(kPowerAssertionsCategory, "the inhibit portal refused: " + sdbus::errorText(error, r));
        } else if (sd_bus_message_read(reply, "o", &path) >= 0 && path) {
            // Copies the path, which points into the reply and is gone after the unref below.
            handle = path;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sdbus::drain(bus);
        return handle;
    }

    // The fallback for a display assertion the portal did not take. The service answers with a
    // cookie, which UnInhibit needs later.
    std::optional<std::uint32_t> screenSaverInhibit(const std::string& name) {
        auto* bus = this->bus(sdbus::Which::session);
        if (!bus || !sdbus::hasOwner(bus, kScreenSaver)) return std::nullopt;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus, kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", &error, &reply,
                                         "ss", kWho, name.c_str());
        std::optional<std::uint32_t> cookie;
        std::uint32_t value = 0;
        if (r < 0) {
            Log::info(kPowerAssertionsCategory, "the screen saver refused: " + sdbus::errorText(error, r));
        } else if (sd_bus_message_read(reply, "u", &value) >= 0) {
            cookie = value;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sdbus::drain(bus);
        return cookie;
    }

    // Where the session's screen saver takes it (KDE Plasma, Xfce, LXQt),
    // declared activity starts its idle time again. GNOME's stand-in service
    // lacks the method; there input through Mutter's remote desktop is the
    // user's own already.
    bool screenSaverTakesActivity = true;

    // Having no session bus or no screen saver is success, as there is no idle time to restart.
    common::Status simulateActivity() {
        if (!screenSaverTakesActivity) return {};
        auto* bus = this->bus(sdbus::Which::session);
        if (!bus || !sdbus::hasOwner(bus, kScreenSaver)) return {};
        // Declarations come from the control thread: a stalled screen saver
        // costs it a second at most.
        const auto called =
            sdbus::call(bus, kScreenSaver, kScreenSaverPath, kScreenSaver, "SimulateUserActivity", kActivityCallLimit);
        common::Status status;
        // These three errors mean the service has no such method, so it is not asked again and the
        // caller sees success. Other failures, such as a timeout, are returned, and the next
        // declaration tries again.
        if (called.errorName == SD_BUS_ERROR_UNKNOWN_METHOD || called.errorName == SD_BUS_ERROR_UNKNOWN_OBJECT ||
            called.errorName == SD_BUS_ERROR_UNKNOWN_INTERFACE) {
            screenSaverTakesActivity = false;
        } else if (!called.ok()) {
            status = common::Status::fromErrno(
                "the screen saver refused the activity" + (called.errorName.empty() ? "" : ": " + called.text),
                -called.r);
        }
        sdbus::drain(bus);
        return status;
    }

    // Gives back whatever is held. Failures of the bus calls are only logged, and the record is
    // emptied either way, so a second call finds nothing to undo. It uses `session` directly: a
    // portal request or cookie exists only if that bus was opened.
    void letGo(Held& h) {
        if (h.logindLock >= 0) ::close(h.logindLock);
        h.logindLock = -1;
        if (h.portalRequest && session) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int r = sd_bus_call_method(session.get(), kPortal, h.portalRequest->c_str(), kPortalRequest, "Close",
                                             &error, nullptr, "");
            if (r < 0) Log::info(kPowerAssertionsCategory, "closing the portal's inhibition: " + sdbus::errorText(error, r));
            sd_bus_error_free(&error);
        }
        if (h.screenSaverCookie && session) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int r = sd_bus_call_method(session.get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit",
                                             &error, nullptr, "u", *h.screenSaverCookie);
            if (r < 0) Log::info(kPowerAssertionsCategory, "ending the screen saver's inhibition: " + sdbus::errorText(error, r));
            sd_bus_error_free(&error);
        }
        if (session) sdbus::drain(session.get());
        h = {};
    }

    // Names the holders joined by "+", as in "logind+portal". An empty text means that nothing is
    // held, which create() relies on.
    static std::string describe(const Held& h) {
        std::string text;
        auto add = [&](const char* what) { text += (text.empty() ? "" : "+") + std::string(what); };
        if (h.logindLock >= 0) add("logind");
        if (h.portalRequest) add("portal");
        if (h.screenSaverCookie) add("screensaver");
        return text;
    }
};

// Only keeps the addresses; no bus is opened until an assertion or activity needs it.
LinuxPowerAssertions::LinuxPowerAssertions(Buses buses) : impl_(std::make_unique<Impl>()) {
    impl_->buses = std::move(buses);
}

LinuxPowerAssertions::~LinuxPowerAssertions() {
    // The guard is gone at the end of this body, before impl_ and the mutex in it are destroyed.
    std::lock_guard guard(impl_->mutex);
    for (auto& [id, h] : impl_->held) impl_->letGo(h);
}

std::optional<std::uint32_t> LinuxPowerAssertions::create(Type type, const std::string& name) {
    std::lock_guard guard(impl_->mutex);
    Impl::Held h;
    h.logindLock = impl_->takeLogindLock(type, name);
    h.portalRequest = impl_->portalInhibit(type, name);
    // The screen saver is asked only for a display assertion the portal did not take; logind's
    // lock does not count here, so both may be held.
    if (!h.portalRequest && type == Type::preventUserIdleDisplaySleep) {
        h.screenSaverCookie = impl_->screenSaverInhibit(name);
    }
    const auto holders = Impl::describe(h);
    // Nobody agreed, so there is nothing to give back and no id is used up.
    if (holders.empty()) return std::nullopt;
    const std::uint32_t id = impl_->next++;
    Log::info(kPowerAssertionsCategory, "assertion " + std::to_string(id) + " held by " + holders);
    impl_->held[id] = std::move(h);
    return id;
}

void LinuxPowerAssertions::release(std::uint32_t id) {
    std::lock_guard guard(impl_->mutex);
    auto it = impl_->held.find(id);
    // An unknown id, or one already released, is ignored.
    if (it == impl_->held.end()) return;
    impl_->letGo(it->second);
    impl_->held.erase(it);
}

// Neither the name nor the id is used, and the caller's id is left as it was: activity is a single
// event with nothing to release.
common::Status LinuxPowerAssertions::declareUserActivity(const std::string&, std::uint32_t&) {
    std::lock_guard guard(impl_->mutex);
    return impl_->simulateActivity();
}

// Empty for an unknown id only, since create() stores no assertion without a holder.
std::string LinuxPowerAssertions::holders(std::uint32_t id) const {
    std::lock_guard guard(impl_->mutex);
    auto it = impl_->held.find(id);
    return it == impl_->held.end() ? std::string() : Impl::describe(it->second);
}

}  // namespace tolvane::platform
