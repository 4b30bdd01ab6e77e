#include "Platform/linux/portal/PortalSession.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string_view>

#include "Platform/UserDefaults.h"
#include "Platform/linux/shared/SdBus.h"

namespace tolvane::platform {

namespace {

constexpr const char* kDesktopPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kDesktopPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";
// SelectSources: a monitor, one of them; cursor modes.
constexpr std::uint32_t kPortalSourceMonitor = 1;
constexpr std::uint32_t kPortalCursorHidden = 1;
constexpr std::uint32_t kPortalCursorEmbedded = 2;
// Until the person revokes it.
constexpr std::uint32_t kPortalPersistUntilRevoked = 2;
constexpr std::uint64_t kPortalNotifyLimitUsec = 500'000;
constexpr std::uint64_t kPortalCloseLimitUsec = 1'000'000;
// What the log and errors call the Start request.
constexpr const char* kStartRequest = "start";

// A fresh token for a request or session object's name.
std::string newPortalToken(const char* what) {
    static std::atomic<unsigned> counter{0};
    return std::string("tolvane_") + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Reads a variant holding `type` (a basic type, or "(ii)") into `out...`;
// false when it holds something else.
template <typename... Out>
bool readPortalVariant(sd_bus_message* m, const char* type, Out*... out) {
    const char* contents = nullptr;
    char kind = 0;
    if (sd_bus_message_peek_type(m, &kind, &contents) < 0 || kind != 'v' || !contents || std::strcmp(contents, type) != 0)
        return false;
    if (sd_bus_message_enter_container(m, 'v', type) < 0) return false;
    const bool ok = sd_bus_message_read(m, type, out...) >= 0;
    sd_bus_message_exit_container(m);
    return ok;
}

int readPortalStreams(sd_bus_message* m, std::vector<PortalStream>& streams) {
    int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        PortalStream s;
        if ((r = sd_bus_message_read(m, "u", &s.node)) < 0) return r;
        const bool read = sdbus::readProperties(m, [&](const std::string& key) {
            if (key == "position") return readPortalVariant(m, "(ii)", &s.x, &s.y);
            if (key == "size") return readPortalVariant(m, "(ii)", &s.width, &s.height);
            return false;
        });
        if (!read) return -EBADMSG;
        streams.push_back(s);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

PortalSession::StartResults PortalSession::readStartResults(sd_bus_message* results) {
    StartResults out;
    sdbus::readProperties(results, [&](const std::string& key) {
        const char* token = nullptr;
        if (key == "streams") return readPortalStreams(results, out.streams) >= 0;
        if (key == "devices") return readPortalVariant(results, "u", &out.devices);
        if (key == "restore_token" && readPortalVariant(results, "s", &token)) {
            if (token && *token) out.restoreToken = token;
            return true;
        }
        return false;
    });
    return out;
}

const char* portalFailureName(PortalSession::Failure failure) {
    switch (failure) {
        case PortalSession::Failure::unreachable: return "unreachable";
        case PortalSession::Failure::refused: return "refused";
        case PortalSession::Failure::cancelled: return "cancelled";
        case PortalSession::Failure::failed: return "failed";
    }
    return "failed";
}

common::Status portalFailureStatus(PortalSession::Failure failure, std::string message) {
    switch (failure) {
        case PortalSession::Failure::unreachable: return common::Status::unavailable(std::move(message));
        case PortalSession::Failure::refused: return common::Status::permissionDenied(std::move(message));
        case PortalSession::Failure::cancelled: return common::Status::cancelled(std::move(message));
        case PortalSession::Failure::failed: break;
    }
    return common::Status::failed(std::move(message));
}

PortalSession::Failure portalFailureOf(const common::Status& status) {
    switch (status.code()) {
        case common::StatusCode::unavailable: return PortalSession::Failure::unreachable;
        case common::StatusCode::permissionDenied: return PortalSession::Failure::refused;
        case common::StatusCode::cancelled: return PortalSession::Failure::cancelled;
        default: return PortalSession::Failure::failed;
    }
}

struct PortalSession::Impl {
    Options options;
    sd_bus* bus = nullptr;
    std::string sender;   // our unique name as the portal writes it in request paths
    std::string session;  // the session's object path
    sd_bus_slot* closedSlot = nullptr;
    bool closed = false;
    // Once watched: the bus served on that loop, and who hears the close.
    std::unique_ptr<sdbus::LoopBus> served;
    std::function<void()> tell;
    std::vector<PortalStream> streams;
    std::uint32_t devices = 0;
    std::optional<std::string> restoreToken;

    ~Impl() {
        served.reset();
        if (bus && !session.empty() && !closed) {
            sd_bus_call_method(bus, kDesktopPortal, session.c_str(), kPortalSessionInterface, "Close", nullptr, nullptr, "");
        }
        if (closedSlot) sd_bus_slot_unref(closedSlot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->close();
        return 0;
    }
    void close() {
        closed = true;
        if (auto told = std::exchange(tell, nullptr)) told();
    }

    // The answer of one request.
    struct Answer {
        bool came = false;
        std::uint32_t response = 2;
        sd_bus_message* results = nullptr;  // positioned at the a{sv}
        ~Answer() {
            if (results) sd_bus_message_unref(results);
        }
    };

    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* answer = static_cast<Answer*>(data);
        if (answer->came) return 0;
        if (sd_bus_message_read(m, "u", &answer->response) < 0) answer->response = 2;
        answer->results = sd_bus_message_ref(m);
        answer->came = true;
        return 0;
    }

    // Calls `method` of `interface` with the arguments `head` appends
    // (sd-bus's append form, may be empty) and then the options: a
    // handle_token and what `options` adds. Waits for the request's
    // Response; why not (portalFailureStatus's kinds) when it fails, else
    // `answer` holds the results.
    using Append = std::function<int(sd_bus_message*)>;
    common::Status request(const char* interface, const char* method, const Append& head, const char* what,
                           const Append& options, Answer& answer) {
        const std::string token = newPortalToken("request");
        const std::string expected = std::string(kDesktopPortalPath) + "/request/" + sender + "/" + token;
        sd_bus_slot* slot = nullptr;
        // Listen before calling: the answer may come right after the reply.
        int r = sd_bus_match_signal(bus, &slot, kDesktopPortal, expected.c_str(), kDesktopPortalRequest, "Response", &onResponse, &answer);
        sd_bus_message* call = nullptr;
        if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, kDesktopPortal, kDesktopPortalPath, interface, method);
        if (r >= 0 && head) r = head(call);
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
        if (r >= 0 && options) r = options(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
        sd_bus_message_unref(call);
        const char* handle = nullptr;
        std::string path = expected;
        if (r >= 0 && sd_bus_message_read(reply, "o", &handle) >= 0 && handle && expected != handle) {
            // An old portal names the request otherwise: listen there too.
            path = handle;
            sd_bus_slot_unref(slot);
            slot = nullptr;
            r = sd_bus_match_signal(bus, &slot, kDesktopPortal, handle, kDesktopPortalRequest, "Response", &onResponse, &answer);
        }
        if (reply) sd_bus_message_unref(reply);
        if (r < 0) {
            const Failure failure =
                error.name && !std::strcmp(error.name, SD_BUS_ERROR_ACCESS_DENIED) ? Failure::refused
                : error.name && (!std::strcmp(error.name, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                 !std::strcmp(error.name, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                                 !std::strcmp(error.name, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                                 !std::strcmp(error.name, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                    ? Failure::unreachable
                    : Failure::failed;
            auto refused =
                portalFailureStatus(failure, std::string("the portal refused its ") + what + ": " + sdbus::errorText(error, r));
            sd_bus_error_free(&error);
            if (slot) sd_bus_slot_unref(slot);
            return refused;
        }
        return waitFor(slot, path, answer, what);
    }

    // Closes a request the portal did not answer (its dialog goes), waiting
    // at most a second for the portal.
    void closeRequest(const std::string& path) {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, kDesktopPortal, path.c_str(), kDesktopPortalRequest, "Close") < 0)
            return;
        sd_bus_call(bus, call, kPortalCloseLimitUsec, nullptr, nullptr);
        sd_bus_message_unref(call);
    }

    std::optional<std::uint32_t> cursorModes() {
        std::uint32_t modes = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(bus, kDesktopPortal, kDesktopPortalPath, kPortalScreenCast, "AvailableCursorModes",
                                                  &error, 'u', &modes);
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        return modes;
    }

    // Opens the session through the portal's dialogs; why not
    // (portalFailureStatus's kinds).
    common::Status open() {
        auto opened = sdbus::open(sdbus::Which::session, options.busAddress);
        if (!opened.ok()) return portalFailureStatus(Failure::unreachable, opened.status().text());
        bus = opened->release();
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique || unique[0] != ':') {
            return portalFailureStatus(Failure::unreachable, "no name on the session bus");
        }
        for (const char* c = unique + 1; *c; ++c) sender.push_back(*c == '.' ? '_' : *c);
        const bool remote = options.kind == Kind::remoteDesktop;
        const char* main = remote ? kPortalRemoteDesktop : kPortalScreenCast;
        const std::string sessionToken = newPortalToken("session");

        Answer created;
        if (auto made = request(main, "CreateSession", nullptr, "session request", [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
            }, created); !made.ok())
            return made;
        // The session's path comes as a string (or, from newer portals, an object path).
        sdbus::readProperties(created.results, [&](const std::string& key) {
            const char* path = nullptr;
            if (key != "session_handle") return false;
            if (readPortalVariant(created.results, "s", &path) || readPortalVariant(created.results, "o", &path)) session = path ? path : "";
            return !session.empty();
        });
        if (session.empty()) return portalFailureStatus(Failure::failed, "the portal named no session");
        if (sd_bus_match_signal(bus, &closedSlot, kDesktopPortal, session.c_str(), kPortalSessionInterface, "Closed", &onClosed, this) < 0) {
            return portalFailureStatus(Failure::failed, "couldn't listen to the portal's session");
        }
        auto withSession = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); };
        // A grant that lasts until revoked; the earlier grant's token brings it back.
        auto persist = [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPortalPersistUntilRevoked);
            if (r >= 0 && options.restoreToken && !options.restoreToken->empty())
                r = sd_bus_message_append(m, "{sv}", "restore_token", "s", options.restoreToken->c_str());
            return r;
        };
        if (remote) {
            Answer selected;
            if (auto chosen = request(kPortalRemoteDesktop, "SelectDevices", withSession, "choice of devices", [&](sd_bus_message* m) {
                    int r = sd_bus_message_append(m, "{sv}", "types", "u", keyboard | pointer);
                    return r < 0 ? r : persist(m);
                }, selected); !chosen.ok())
                return chosen;
        }
        const auto modes = cursorModes();
        std::optional<std::uint32_t> cursorMode;
        const std::uint32_t wanted = options.cursor ? kPortalCursorEmbedded : kPortalCursorHidden;
        if (modes && (*modes & wanted)) cursorMode = wanted;
        Answer sources;
        if (auto chosen = request(kPortalScreenCast, "SelectSources", withSession, "choice of monitor", [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kPortalSourceMonitor);
                if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
                if (r >= 0 && cursorMode) r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", *cursorMode);
                // A remote-desktop session persists through its devices' choice.
                if (r >= 0 && !remote) r = persist(m);
                return r;
            }, sources); !chosen.ok())
            return chosen;
        Answer started;
        // Start(o session, s parent_window, a{sv} options): no window to be the dialog's parent.
        if (auto begun = request(main, "Start", [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "os", session.c_str(), "");
            }, kStartRequest, nullptr, started); !begun.ok())
            return begun;
        auto results = readStartResults(started.results);
        streams = std::move(results.streams);
        devices = results.devices;
        if (results.restoreToken) restoreToken = std::move(results.restoreToken);
        if (streams.empty()) return portalFailureStatus(Failure::failed, "the portal shared no monitor");
        if (remote && (devices & (keyboard | pointer)) == 0) {
            return portalFailureStatus(Failure::refused, "the portal granted neither keyboard nor pointer");
        }
        return {};
    }

    // Waits for the request's Response; why there is none, or what it
    // refused (portalFailureStatus's kinds). When the portal did not answer
    // in time the request at `path` is closed, which takes away a dialog the
    // portal shows for it, and the start (where the portal asks in its
    // dialog) says so as timedOut, the other requests as failed.
    common::Status waitFor(sd_bus_slot* slot, const std::string& path, Answer& answer, const char* what) {
        const auto end = std::chrono::steady_clock::now() + options.answerLimit;
        while (!answer.came && !closed) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            if (r == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
                sd_bus_wait(bus, std::uint64_t(std::min<long long>(left, 100'000)));
            }
        }
        sd_bus_slot_unref(slot);
        if (!answer.came) {
            if (closed)
                return portalFailureStatus(Failure::cancelled,
                                           std::string("the portal closed the session during its ") + what);
            closeRequest(path);
            const std::string late = std::string("the portal did not answer its ") + what + " in time";
            if (what == std::string_view(kStartRequest)) return common::Status::timedOut(late);
            return portalFailureStatus(Failure::failed, late);
        }
        if (answer.response == 1) {
            return portalFailureStatus(Failure::refused,
                                       std::string("the portal's ") + what + " was refused (the person said no)");
        }
        if (answer.response != 0) {
            return portalFailureStatus(Failure::cancelled, std::string("the portal's ") + what + " was cancelled");
        }
        return {};
    }
};

PortalSession::PortalSession() : impl_(std::make_unique<Impl>()) {}
PortalSession::~PortalSession() = default;

common::StatusOr<std::unique_ptr<PortalSession>> PortalSession::open(const Options& options) {
    std::unique_ptr<PortalSession> session(new PortalSession());
    session->impl_->options = options;
    if (auto opened = session->impl_->open(); !opened.ok()) return opened;
    return session;
}

const std::vector<PortalStream>& PortalSession::streams() const {
    return impl_->streams;
}

std::uint32_t PortalSession::devices() const {
    return impl_->devices;
}

const std::optional<std::string>& PortalSession::restoreToken() const {
    return impl_->restoreToken;
}

common::StatusOr<int> PortalSession::openPipeWireRemote() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(impl_->bus, kDesktopPortal, kDesktopPortalPath, kPortalScreenCast, "OpenPipeWireRemote", &error, &reply,
                               "oa{sv}", impl_->session.c_str(), 0);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the message: keep a copy of our own.
    if (r >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    common::StatusOr<int> remote = fd;
    if (r < 0 || fd < 0)
        remote = common::Status::failed("the portal gave no PipeWire connection: " +
                                        sdbus::errorText(error, r < 0 ? r : -errno));
    sd_bus_error_free(&error);
    if (reply) sd_bus_message_unref(reply);
    return remote;
}

bool PortalSession::closed() {
    while (!impl_->closed && sd_bus_process(impl_->bus, nullptr) > 0) {
    }
    return impl_->closed || sd_bus_is_open(impl_->bus) <= 0;
}

void PortalSession::whenClosed(common::IoLoop& loop, std::function<void()> closed) {
    if (impl_->closed || sd_bus_is_open(impl_->bus) <= 0) {
        if (closed) closed();
        return;
    }
    impl_->tell = std::move(closed);
    // What the bus queued so far is handled at once, a Closed signal among
    // it; a bus that breaks ends the session as well.
    Impl* impl = impl_.get();
    impl_->served = std::make_unique<sdbus::LoopBus>(loop, impl_->bus, std::weak_ptr<void>(),
                                                     [impl](int) { impl->close(); });
}

common::Status PortalSession::notify(const char* method, const char* types, ...) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(impl_->bus, &m, kDesktopPortal, kDesktopPortalPath, kPortalRemoteDesktop, method);
    if (r >= 0) r = sd_bus_message_append(m, "oa{sv}", impl_->session.c_str(), 0);
    if (r >= 0) {
        va_list args;
        va_start(args, types);
        r = sd_bus_message_appendv(m, types, args);
        va_end(args);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A portal that stalls costs an event half a second, not the bus's 25.
    if (r >= 0) r = sd_bus_call(impl_->bus, m, kPortalNotifyLimitUsec, &error, nullptr);
    common::Status status;
    if (r < 0) status = common::Status::failed(std::string(method) + ": " + sdbus::errorText(error, r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return status;
}

}  // namespace tolvane::platform

namespace tolvane::platform {

PortalGrant::PortalGrant(std::shared_ptr<UserDefaults> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

std::optional<std::string> PortalGrant::token() const {
    if (!defaults_) return std::nullopt;
    auto token = defaults_->string(key_);
    if (token && token->empty()) token.reset();
    return token;
}

void PortalGrant::keep(const std::optional<std::string>& token) {
    if (!defaults_) return;
    if (token && !token->empty()) {
        defaults_->set(key_, *token);
    } else {
        defaults_->remove(key_);
    }
}

common::StatusOr<std::unique_ptr<PortalSession>> PortalGrant::open(PortalSession::Options options) {
    std::lock_guard guard(opening_);
    options.restoreToken = token();
    auto session = PortalSession::open(options);
    if (session.ok()) {
        // The portal gives a new token for every session; without one the
        // grant does not persist and the next session asks again.
        keep((*session)->restoreToken());
        return session;
    }
    // The person said no: a kept grant is no longer one. Nor is one whose
    // start the portal did not answer in time: it does not bring the choice
    // back (the portal asks in its dialog, which the timeout took away), and
    // the next session would raise that dialog again.
    if (portalFailureOf(session.status()) == PortalSession::Failure::refused ||
        (options.restoreToken && session.status().code() == common::StatusCode::timedOut))
        keep(std::nullopt);
    return session;
}

}  // namespace tolvane::platform
