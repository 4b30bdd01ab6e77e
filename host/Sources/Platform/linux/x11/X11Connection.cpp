#include "Platform/linux/x11/X11Connection.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <chrono>
#include <mutex>

#include "common/Log.h"
#include "common/Files.h"

namespace tolvane::platform {

namespace {

thread_local X11ErrorTrap* currentTrap = nullptr;

int onProtocolError(Display* display, XErrorEvent* event) {
    if (currentTrap) {
        currentTrap->record(event->error_code, event->request_code);
        return 0;
    }
    // An error nobody waits for: log it, at most once a second.
    static std::mutex mutex;
    static auto last = std::chrono::steady_clock::time_point{};
    static int skipped = 0;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) {
        ++skipped;
        return 0;
    }
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::string line = std::string("X error ") + text + " (request " + std::to_string(event->request_code) + ")";
    if (skipped) line += ", " + std::to_string(skipped) + " more since the last";
    Log::warn("x11", line);
    last = now;
    skipped = 0;
    return 0;
}

int onConnectionLost(Display*) {
    // Returning lets the per-connection exit handler below run instead of exit().
    return 0;
}

void onConnectionLostExit(Display* display, void* user) {
    auto* broken = static_cast<std::atomic<bool>*>(user);
    if (!broken->exchange(true)) {
        Log::warn("x11", std::string("lost the connection to X display ") + DisplayString(display));
    }
}

// Held by a server grab for its whole length and by XOpenDisplay: the two
// never overlap within this process.
std::mutex& grabOrOpen() {
    static std::mutex mutex;
    return mutex;
}

void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onProtocolError);
        XSetIOErrorHandler(onConnectionLost);
    });
}

}  // namespace

common::StatusOr<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
    installHandlersOnce();
    const char* requested = name.empty() ? nullptr : name.c_str();
    Display* display = nullptr;
    {
        std::lock_guard noGrab(grabOrOpen());
        display = XOpenDisplay(requested);
    }
    if (!display) {
        const std::string shown = name.empty() ? common::environment("DISPLAY").value_or("") : name;
        return common::Status::unavailable(shown.empty() ? "no X display is named (DISPLAY is not set)"
                                                         : "couldn't open X display " + shown);
    }
    std::unique_ptr<X11Connection> connection(new X11Connection());
    connection->display_ = display;
    connection->name_ = DisplayString(display);
    XSetIOErrorExitHandler(display, onConnectionLostExit, connection->broken_.get());
    return connection;
}

X11Connection::~X11Connection() {
    if (!display_) return;
    // Xlib may keep a lost connection locked by the thread that found it
    // lost, and XCloseDisplay would wait for that lock for ever: Xlib's small
    // state is left behind then, socket included. Closing the socket alone
    // would hand its number to the next connection while the old state
    // still names it.
    if (broken()) return;
    XCloseDisplay(display_);
}

int X11Connection::fd() const { return ConnectionNumber(display_); }

bool X11Connection::hasExtension(const char* extension) const {
    int opcode = 0, event = 0, err = 0;
    return XQueryExtension(display_, extension, &opcode, &event, &err) == True;
}

bool X11Connection::isLocal() const {
    // ":N", "unix:N" and "/path/to/socket:N" are on this machine.
    const auto colon = name_.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = name_.substr(0, colon);
    return host.empty() || host == "unix" || host.front() == '/';
}

X11ServerGrab::X11ServerGrab(_XDisplay* display) : display_(display) {
    grabOrOpen().lock();
    XGrabServer(display_);
}

X11ServerGrab::~X11ServerGrab() {
    XUngrabServer(display_);
    // Until the ungrab is on its way, a connection opened elsewhere would
    // still wait on the grabbed server.
    XFlush(display_);
    grabOrOpen().unlock();
}

X11ErrorTrap::X11ErrorTrap(_XDisplay* display) : display_(display), previous_(currentTrap) {
    installHandlersOnce();
    currentTrap = this;
}

X11ErrorTrap::~X11ErrorTrap() { currentTrap = previous_; }

int X11ErrorTrap::check() {
    if (display_) XSync(display_, False);
    return code_;
}

void X11ErrorTrap::record(int code, int request) {
    if (code_ == 0) {
        code_ = code;
        request_ = request;
    }
}

std::string X11ErrorTrap::text() const {
    if (code_ == 0) return {};
    char text[128] = {};
    if (display_) XGetErrorText(display_, code_, text, sizeof text);
    return std::string(text) + " (request " + std::to_string(request_) + ")";
}

std::optional<std::string> hostXDisplayName(const std::optional<std::string>& configured) {
    if (configured && !configured->empty()) return configured;
    auto env = common::environment("DISPLAY");
    if (env && !env->empty()) return env;
    return std::nullopt;
}

}  // namespace tolvane::platform
