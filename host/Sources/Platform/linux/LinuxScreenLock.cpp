#include "Platform/linux/LinuxScreenLock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);
constexpr const char* kLinuxScreenLockCategory = "lock";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::optional<bool> yesNo(std::string_view v) {
    if (v == "yes") return true;
    if (v == "no") return false;
    return std::nullopt;
}

}  // namespace

std::string loginSession() {
    auto id = common::environment("XDG_SESSION_ID");
    if (id && !id->empty()) return *id;
    return "auto";
}

// The session's properties as logind tells them, on a system bus connection
// of their own. Used under the state's lock only: the signals are taken off
// the connection by the caller that asks.
struct LinuxScreenLockState::Watch {
    sdbus::Bus bus;
    std::string id;    // the session's id, once found
    std::string path;  // its object, once found
    sd_bus_slot* changed = nullptr;
    sd_bus_slot* removed = nullptr;
    sd_bus_slot* owner = nullptr;
    std::optional<Session> known;  // nothing: read them again
    bool forget = false;           // the session or logind went: find it again

    explicit Watch(sdbus::Bus b) : bus(std::move(b)) {}
    ~Watch() { drop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void drop() {
        if (changed) changed = sd_bus_slot_unref(changed);
        if (removed) removed = sd_bus_slot_unref(removed);
        if (owner) owner = sd_bus_slot_unref(owner);
        id.clear();
        path.clear();
        known.reset();
        forget = false;
    }

    // Handles the signals that came since the last look; false when the
    // connection is lost.
    bool takeSignals() {
        int r = 0;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (forget) drop();
        return r >= 0;
    }

    // Finds the session's object and starts following it; false (with the
    // session unknown) when logind does not answer.
    bool find() {
        std::string wanted = loginSession();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (wanted == "auto") {
            // "auto" stands for a session only in calls: its signals come from
            // the session's own object, found by its id.
            char* real = nullptr;
            const int r = sd_bus_get_property_string(bus.get(), sdbus::kLogin, "/org/freedesktop/login1/session/auto",
                                                     kLoginSession, "Id", &error, &real);
            sd_bus_error_free(&error);
            if (r < 0 || !real) return false;
            wanted = real;
            std::free(real);
        }
        sd_bus_message* reply = nullptr;
        const char* object = nullptr;
        int r = sd_bus_call_method(bus.get(), sdbus::kLogin, sdbus::kLoginPath, sdbus::kLoginManager, "GetSession",
                                   &error, &reply, "s", wanted.c_str());
        sd_bus_error_free(&error);
        if (r >= 0) r = sd_bus_message_read(reply, "o", &object);
        if (r >= 0) path = object;
        sd_bus_message_unref(reply);
        // Followed before the properties are read, so no change falls between.
        if (r >= 0) {
            r = sd_bus_match_signal(bus.get(), &changed, sdbus::kLogin, path.c_str(), kProperties, "PropertiesChanged",
                                    &Watch::onChanged, this);
        }
        if (r >= 0) {
            r = sd_bus_match_signal(bus.get(), &removed, sdbus::kLogin, sdbus::kLoginPath, sdbus::kLoginManager,
                                    "SessionRemoved", &Watch::onRemoved, this);
        }
        if (r >= 0) {
            r = sd_bus_add_match(bus.get(), &owner,
                                 "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                 "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                                 &Watch::onOwner, this);
        }
        if (r < 0) {
            drop();
            return false;
        }
        id = wanted;
        return true;
    }

    // Asks logind for the session's properties.
    std::optional<Session> read() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus.get(), sdbus::kLogin, path.c_str(), kProperties, "GetAll", &error, &reply, "s",
                                   kLoginSession);
        sd_bus_error_free(&error);
        std::optional<Session> read;
        if (r >= 0) {
            Session s;
            if (sdbus::readProperties(reply, [&](const std::string& key) { return take(reply, key, s); })) read = s;
        }
        sd_bus_message_unref(reply);
        return read;
    }

    // Reads the variant of `key` into `s` when it is one of the two facts.
    static bool take(sd_bus_message* m, const std::string& key, Session& s) {
        std::optional<bool>* fact = key == "LockedHint" ? &s.screenIsLocked : key == "Active" ? &s.onConsole : nullptr;
        if (!fact) return false;
        int value = 0;
        if (sd_bus_message_read(m, "v", "b", &value) >= 0) {
            *fact = value != 0;
        } else {
            // Not a boolean: unknown, and the variant is left behind.
            *fact = std::nullopt;
            if (sd_bus_message_skip(m, "v") < 0) return true;
        }
        return true;
    }

    static int onChanged(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Watch*>(data);
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, kLoginSession) != 0) return 0;
        Session now = self->known.value_or(Session{});
        if (!sdbus::readProperties(m, [&](const std::string& key) { return take(m, key, now); })) {
            self->known.reset();
            return 0;
        }
        bool invalidated = false;
        if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
            const char* name = nullptr;
            while (sd_bus_message_read(m, "s", &name) > 0) {
                if (std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0) invalidated = true;
            }
            sd_bus_message_exit_container(m);
        }
        // Without a first reading a change says nothing about the other fact.
        if (invalidated || !self->known) {
            self->known.reset();
        } else {
            self->known = now;
        }
        return 0;
    }

    static int onRemoved(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Watch*>(data);
        const char* removedId = nullptr;
        if (sd_bus_message_read(m, "s", &removedId) >= 0 && removedId && self->id == removedId) self->forget = true;
        return 0;
    }

    static int onOwner(sd_bus_message*, void* data, sd_bus_error*) {
        // logind went or came back: what it said before may be out of date.
        static_cast<Watch*>(data)->forget = true;
        return 0;
    }
};

LinuxScreenLockState::LinuxScreenLockState(std::optional<std::string> loginctl, std::optional<std::string> busAddress)
    : loginctl_(loginctl ? loginctl : common::findProgram("loginctl")), busAddress_(std::move(busAddress)) {}

LinuxScreenLockState::~LinuxScreenLockState() = default;

std::optional<ScreenLockState::Session> LinuxScreenLockState::parse(std::string_view output) {
    Session s;
    bool any = false;
    std::size_t from = 0;
    while (from <= output.size()) {
        auto end = output.find('\n', from);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(from, end - from);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            const auto key = line.substr(0, eq);
            const auto value = line.substr(eq + 1);
            if (key == "LockedHint") s.screenIsLocked = yesNo(value), any = true;
            if (key == "Active") s.onConsole = yesNo(value), any = true;
        }
        from = end + 1;
    }
    if (!any) return std::nullopt;
    return s;
}

std::optional<ScreenLockState::Session> LinuxScreenLockState::currentSession() const {
    std::unique_lock guard(lock_);
    if (watch_ && !watch_->takeSignals()) {
        Log::info(kLinuxScreenLockCategory, "lost the system bus; the lock state is read again");
        watch_.reset();
    }
    if (!watch_) {
        auto bus = sdbus::open(sdbus::Which::system, busAddress_);
        if (!bus.ok()) {
            if (!toldFallback_) {
                toldFallback_ = true;
                Log::info(kLinuxScreenLockCategory, "the lock state is read with loginctl: " + bus.status().text());
            }
            // loginctl too speaks to logind over the system bus: once it had
            // no answer, it is not started again every poll for nothing.
            if (loginctlFailed_) return std::nullopt;
            guard.unlock();
            auto read = askLoginctl();
            if (!read) {
                guard.lock();
                loginctlFailed_ = true;
            }
            return read;
        }
        loginctlFailed_ = false;
        // A logind that hangs holds a poll no longer than loginctl did.
        sd_bus_set_method_call_timeout(bus->get(), std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
        watch_ = std::make_unique<Watch>(std::move(*bus));
    }
    auto& watch = *watch_;
    if (watch.path.empty() && !watch.find()) return std::nullopt;
    if (!watch.known) {
        watch.known = watch.read();
        // The session may have gone without a word: found again next time.
        if (!watch.known) watch.drop();
    }
    return watch.known;
}

std::optional<ScreenLockState::Session> LinuxScreenLockState::askLoginctl() const {
    if (!loginctl_) return std::nullopt;
    common::ProcessOptions options;
    options.argv = {*loginctl_, "show-session", loginSession(), "-p", "LockedHint", "-p", "Active"};
    options.stderrMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, kTimeout);
    if (!result.succeeded()) return std::nullopt;
    return parse(result.out);
}

LinuxScreenLocker::LinuxScreenLocker(std::optional<std::string> loginctl)
    : loginctl_(loginctl ? loginctl : common::findProgram("loginctl")) {}

void LinuxScreenLocker::lockScreen() {
    if (!loginctl_) return;
    common::ProcessOptions options;
    options.argv = {*loginctl_, "lock-session", loginSession()};
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, kTimeout);
    if (!result.succeeded()) {
        Log::warn("lock", "loginctl lock-session failed: " + std::string(common::trim(result.err)));
    }
}

}  // namespace tolvane::platform
