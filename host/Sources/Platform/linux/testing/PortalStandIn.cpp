/*
 * Plays the desktop portal's ScreenCast and RemoteDesktop interfaces on the bus of a test's own
 * PipeWire session. start() brings up the session, then a bus service with the handlers from
 * methods(). Portal requests go through request(), which records the call, picks the answer the
 * test has set, replies with a request path and then emits the Response signal. Input
 * notifications become lines of text that a test can compare. The settings and records are shared
 * by test code and handlers, and `mutex_` guards them.
 */
#include "Platform/linux/testing/PortalStandIn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace tolvane::platform::testing {

namespace {

// The object all the methods are served on; request and session paths are built beneath it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The options of a call: strings, numbers and booleans by key.
struct Options {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    // An absent key gives nullopt, which a test can tell apart from an option sent as an empty
    // string.
    std::optional<std::string> string(const char* key) const {
        auto it = strings.find(key);
        if (it == strings.end()) return std::nullopt;
        return it->second;
    }
    // Serves booleans too, stored as 0 or 1.
    std::optional<std::uint32_t> number(const char* key) const {
        auto it = numbers.find(key);
        if (it == numbers.end()) return std::nullopt;
        return it->second;
    }
};

// Reads a whole a{sv} argument and leaves the message just behind it, so that a caller can read
// the arguments that follow. Returns a negative error as sd-bus does; `out` may then be partly
// filled.
int readOptions(sd_bus_message* m, Options& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering yields 0 at the end of the array, which ends the loop normally; a negative result
    // ends it too and is returned below.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // Peeking tells the type inside the variant without consuming it, and the read has to name
        // that type.
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        if (!std::strcmp(contents, "s") || !std::strcmp(contents, "o")) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", contents, &value)) < 0) return r;
            // The message owns the text behind `key` and `value`, so the map takes copies.
            out.strings[key] = value;
        } else if (!std::strcmp(contents, "u")) {
            std::uint32_t value = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0) return r;
            out.numbers[key] = value;
        } else if (!std::strcmp(contents, "b")) {
            // sd-bus writes a boolean as an int, so the target must not be a C++ bool.
            int value = 0;
            if ((r = sd_bus_message_read(m, "v", "b", &value)) < 0) return r;
            out.numbers[key] = std::uint32_t(value);
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Turns the caller's unique bus name into a path element by dropping the colon and replacing dots:
// ":1.42" becomes "1_42". A message without a sender gives an empty string.
std::string senderPart(sd_bus_message* m) {
    std::string out;
    const char* sender = sd_bus_message_get_sender(m);
    for (const char* c = sender ? sender + 1 : ""; *c; ++c) out.push_back(*c == '.' ? '_' : *c);
    return out;
}

// %g drops trailing zeros, so 10.0 is written "10" and 1.5 "1.5", which keeps the recorded lines
// short. It keeps six significant digits.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

bool PortalStandIn::available() {
    return common::testing::PipeWireSession::available();
}

std::unique_ptr<PortalStandIn> PortalStandIn::start(std::string& why) {
    if (!available()) {
        why = "pipewire, wireplumber or dbus-daemon is not installed";
        return nullptr;
    }
    std::unique_ptr<PortalStandIn> portal(new PortalStandIn());
    // Comes first because the service needs the address of this session's bus.
    portal->session_ = common::testing::PipeWireSession::start(&why);
    if (!portal->session_) return nullptr;
    portal->service_ =
        BusService::start(portal->session_->busAddress(), {"org.freedesktop.portal.Desktop"}, portal->methods());
    if (!portal->service_) {
        why = "the stand-in portal did not start";
        return nullptr;
    }
    return portal;
}

PortalStandIn::~PortalStandIn() {
    // The service goes first: its handlers use this object's members, and its bus belongs to the
    // session.
    service_.reset();
}

// Holds for every later call of that method until it is set again. Only the method name counts, so
// "Start" covers both interfaces. A method never set here answers 0, and kSilent withholds the
// Response signal.
void PortalStandIn::respond(const std::string& method, std::uint32_t response) {
    std::lock_guard guard(mutex_);
    responses_[method] = response;
}

// Read when a Start is handled, so it has to be set before the client gets that far.
void PortalStandIn::shareNode(std::uint32_t node, int width, int height) {
    std::lock_guard guard(mutex_);
    node_ = node;
    width_ = width;
    height_ = height;
}

// Reported only in the answer to RemoteDesktop's Start.
void PortalStandIn::grantDevices(std::uint32_t devices) {
    std::lock_guard guard(mutex_);
    devices_ = devices;
}

void PortalStandIn::closeSessions() {
    std::vector<std::string> sessions;
    {
        std::lock_guard guard(mutex_);
        // Taking the list empties it, so a session is told of its closing once. The signals go out
        // after the lock is released.
        sessions.swap(sessions_);
    }
    for (const auto& s : sessions) service_->emit(s, "org.freedesktop.portal.Session", "Closed", nullptr);
}

std::vector<PortalStandIn::Call> PortalStandIn::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<std::string> PortalStandIn::notifications() const {
    std::lock_guard guard(mutex_);
    return notifications_;
}

// Clears only the calls and notifications. Granted tokens, open sessions and the token counter
// carry on.
void PortalStandIn::clearRecords() {
    std::lock_guard guard(mutex_);
    calls_.clear();
    notifications_.clear();
}

std::vector<std::string> PortalStandIn::tokensGiven() const {
    std::lock_guard guard(mutex_);
    return tokens_;
}

// One request: reads the call's arguments, replies with the Request
// object's path, then answers through its Response signal.
int PortalStandIn::request(sd_bus_message* m, const std::string& interface, const std::string& method) {
    int r = 0;
    const char* session = nullptr;
    // Every method but CreateSession names its session first. The path is read only to get past
    // it; it isn't checked against the sessions handed out.
    if (method != "CreateSession") r = sd_bus_message_read(m, "o", &session);
    // Start also passes a parent window, which is read and dropped.
    if (r >= 0 && method == "Start") r = sd_bus_message_read(m, "s", nullptr);
    Options options;
    if (r >= 0) r = readOptions(m, options);
    if (r < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
    const std::string sender = senderPart(m);
    // The portal convention lets a client work out this path in advance and subscribe before it
    // calls. Sender ":1.42" with handle_token "abc" gives ".../request/1_42/abc".
    const std::string requestPath =
        std::string(kPath) + "/request/" + sender + "/" + options.string("handle_token").value_or("t");
    std::uint32_t response = 0;
    std::string sessionPath, token;
    std::uint32_t node = 0, devices = 0;
    int width = 0, height = 0;
    {
        // All shared state is read and updated under one lock and copied to locals, so the reply
        // and the signal go out without holding it.
        std::lock_guard guard(mutex_);
        if (auto it = responses_.find(method); it != responses_.end()) response = it->second;
        if (method == "CreateSession") {
            sessionPath = std::string(kPath) + "/session/" + sender + "/" +
                          options.string("session_handle_token").value_or("s");
            // Only a session that was granted is remembered, so closeSessions() says nothing about
            // refused ones.
            if (response == 0) sessions_.push_back(sessionPath);
        } else {
            // CreateSession isn't recorded. Options the client left out are stored as nullopt, so
            // a test can check that they were absent.
            calls_.push_back({interface, method, options.string("restore_token"), options.number("persist_mode"),
                              options.number("types"), options.number("cursor_mode")});
        }
        if (method == "Start" && response == 0) {
            // Each granted Start gets a new token, "granted-1" first, even when the client sent
            // one to restore. A refused Start uses up no number.
            token = "granted-" + std::to_string(++counter_);
            tokens_.push_back(token);
        }
        node = node_;
        width = width_;
        height = height_;
        devices = devices_;
    }
    // The reply goes out before the signal, so the client has the request's path when the Response
    // arrives.
    r = sd_bus_reply_method_return(m, "o", requestPath.c_str());
    if (r < 0) return r;
    // The client has its reply but waits for a Response that doesn't come, as when a dialog is
    // left open. Returning 1 tells sd-bus that the call was handled.
    if (response == kSilent) return 1;
    const bool remote = interface == "RemoteDesktop";
    service_->emit(requestPath, kRequestInterface, "Response", [&](sd_bus_message* s) {
        // The body is a response code and a dictionary, which stays empty when the request was
        // refused. Each step runs only if the ones before it succeeded, so the first error is what
        // gets returned.
        int r = sd_bus_message_append(s, "u", response);
        if (r >= 0) r = sd_bus_message_open_container(s, 'a', "{sv}");
        if (r >= 0 && response == 0 && method == "CreateSession")
            r = sd_bus_message_append(s, "{sv}", "session_handle", "s", sessionPath.c_str());
        if (r >= 0 && response == 0 && method == "Start") {
            r = sd_bus_message_append(s, "{sv}", "restore_token", "s", token.c_str());
            if (r >= 0 && remote) r = sd_bus_message_append(s, "{sv}", "devices", "u", devices);
            // The streams entry is built by hand because its value nests: a dictionary entry holds
            // a variant, which holds an array with one struct, the shared node and its properties.
            if (r >= 0) r = sd_bus_message_open_container(s, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append(s, "s", "streams");
            if (r >= 0) r = sd_bus_message_open_container(s, 'v', "a(ua{sv})");
            if (r >= 0) r = sd_bus_message_open_container(s, 'a', "(ua{sv})");
            if (r >= 0) r = sd_bus_message_open_container(s, 'r', "ua{sv}");
            if (r >= 0)
                r = sd_bus_message_append(s, "ua{sv}", node, 3, "position", "(ii)", 0, 0, "size", "(ii)", width, height,
                                          "source_type", "u", 1u);
            // Closes the struct, the array, the variant and the entry opened above; the outer
            // dictionary is closed after this block.
            for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(s);
        }
        if (r >= 0) r = sd_bus_message_close_container(s);
        return r;
    });
    return 1;
}

std::vector<BusService::Method> PortalStandIn::methods() {
    std::vector<BusService::Method> out;
    for (const char* interface : {"ScreenCast", "RemoteDesktop"}) {
        const std::string full = std::string("org.freedesktop.portal.") + interface;
        for (const char* method : {"CreateSession", "SelectSources", "SelectDevices", "Start"}) {
            // Sources are selected only through ScreenCast and devices only through RemoteDesktop,
            // which leaves three methods on each interface.
            if (!std::strcmp(interface, "RemoteDesktop") && !std::strcmp(method, "SelectSources")) continue;
            if (!std::strcmp(interface, "ScreenCast") && !std::strcmp(method, "SelectDevices")) continue;
            // The names are captured as strings, so each handler has its own copy to pass on to
            // request().
            out.push_back({kPath, full, method, [this, interface = std::string(interface), method = std::string(method)](
                                                    sd_bus_message* m) { return request(m, interface, method); }});
        }
    }
    out.push_back({kPath, "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote", [this](sd_bus_message* m) {
                       sockaddr_un address{};
                       address.sun_family = AF_UNIX;
                       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", pipeWireSocket().c_str());
                       // Each call opens a new connection to the session's PipeWire, so clients
                       // don't share one.
                       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                       if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                           if (fd >= 0) ::close(fd);
                           return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "no PipeWire");
                       }
                       // sd-bus duplicates the descriptor into the reply, so this one is closed
                       // whether the reply succeeded or not.
                       const int r = sd_bus_reply_method_return(m, "h", fd);
                       ::close(fd);
                       return r;
                   }});
    out.push_back({kPath, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
                       const char* interface = nullptr;
                       const char* name = nullptr;
                       // The interface asked for isn't compared, so both portals give the same
                       // values.
                       if (sd_bus_message_read(m, "ss", &interface, &name) >= 0 &&
                           !std::strcmp(name, "AvailableCursorModes"))
                           return sd_bus_reply_method_return(m, "v", "u", 7u);
                       if (interface && name && !std::strcmp(name, "version"))
                           return sd_bus_reply_method_return(m, "v", "u", 2u);
                       return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no such property");
                   }});
    // Notify calls: the session, options, then each method's values.
    struct Notify {
        const char* method;
        const char* types;
    };
    // The letters are the D-Bus types of the values after the options: "udd" means an unsigned
    // number and then two doubles.
    for (const Notify n : {Notify{"NotifyKeyboardKeycode", "iu"}, Notify{"NotifyKeyboardKeysym", "iu"},
                           Notify{"NotifyPointerMotion", "dd"}, Notify{"NotifyPointerMotionAbsolute", "udd"},
                           Notify{"NotifyPointerButton", "iu"}, Notify{"NotifyPointerAxis", "dd"},
                           Notify{"NotifyPointerAxisDiscrete", "ui"}}) {
        // `n` is captured by value because the loop variable is gone by the time a call arrives.
        out.push_back({kPath, "org.freedesktop.portal.RemoteDesktop", n.method, [this, n](sd_bus_message* m) {
                           const char* session = nullptr;
                           Options options;
                           int r = sd_bus_message_read(m, "o", &session);
                           if (r >= 0) r = readOptions(m, options);
                           // The line is the method's name followed by its values, such as
                           // "NotifyPointerMotionAbsolute 42 10.5 20". The session and the options
                           // are left out.
                           std::string line = n.method;
                           for (const char* t = n.types; *t && r >= 0; ++t) {
                               if (*t == 'd') {
                                   double d = 0;
                                   r = sd_bus_message_read(m, "d", &d);
                                   line += " " + number(d);
                               } else if (*t == 'u') {
                                   std::uint32_t u = 0;
                                   r = sd_bus_message_read(m, "u", &u);
                                   line += " " + std::to_string(u);
                               } else {
                                   std::int32_t i = 0;
                                   r = sd_bus_message_read(m, "i", &i);
                                   line += " " + std::to_string(i);
                               }
                           }
                           // A call that can't be read in full gets an error and leaves no line
                           // behind.
                           if (r < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
                           {
                               std::lock_guard guard(mutex_);
                               // Recorded before the reply, so a client that has its answer can
                               // count on notifications() showing the line.
                               notifications_.push_back(line);
                           }
                           return sd_bus_reply_method_return(m, "");
                       }});
    }
    return out;
}

}  // namespace tolvane::platform::testing
