/*
 * Talks over the session bus to the host's GNOME Shell extension: its version, keeping remote
 * access allowed, and the window at a point. Each public call takes the mutex and goes through
 * callLocked(), which connects if needed, so a lost connection is replaced by the next call.
 * Connecting also asks for the host's bus name and remembers in heldBy_ who has it instead, which
 * summary() reports. MutterShellWindows turns the window answers into hit-test results.
 */
#include "Platform/linux/mutter/MutterShellExtension.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Log.h"

namespace tolvane::platform {

using namespace gnomeshell;

// Asks the bus for the process id behind the name. No result means that this process holds the
// name or that the holder could not be found out, so callers cannot tell these two apart.
std::optional<std::string> gnomeshell::nameHeldByAnother(sd_bus* bus) {
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus, kHostName, SD_BUS_CREDS_PID, &creds) < 0) return std::nullopt;
    pid_t pid = 0;
    const int r = sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    if (r < 0 || pid == ::getpid()) return std::nullopt;
    std::error_code ec;
    // The link may be unreadable, for instance for another user's process; the text then says "a
    // program" and still gives the pid.
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return (ec ? std::string("a program") : program.string()) + " (pid " + std::to_string(pid) + ")";
}

MutterShellExtension::MutterShellExtension(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

MutterShellExtension::~MutterShellExtension() = default;

// The caller holds mutex_. An open connection is kept; otherwise a new one is made and the name
// asked for again, as a name belongs to the connection that requested it.
common::Status MutterShellExtension::connectLocked() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) {
        sdbus::drain(bus_.get());
        return {};
    }
    bus_.reset();
    auto opened = sdbus::open(sdbus::Which::session, busAddress_);
    if (!opened.ok()) return common::Status::unavailable(opened.status().text());
    sdbus::Bus bus = std::move(*opened);
    // Another process holding the name is not replaced: this one waits in
    // line for it, and says who holds it. The extension answers this
    // program all the same.
    const int r = sd_bus_request_name(bus.get(), kHostName, SD_BUS_NAME_QUEUE);
    // sd-bus returns a negative errno on failure, 0 when the request was queued behind another
    // holder and a positive number when the name is ours. None of these fails the connection,
    // since the extension can be called without the name.
    if (r < 0) {
        Log::warn("display", std::string("couldn't ask for the bus name ") + kHostName + ": " + std::strerror(-r));
    } else if (r == 0) {
        heldBy_ = nameHeldByAnother(bus.get());
        if (heldBy_) {
            Log::warn("display", std::string("the bus name ") + kHostName + " is held by " + *heldBy_ +
                                     ", not by this program: another program stands in for Korvel there; GNOME "
                                     "Shell's extension answers only Korvel's program all the same");
        }
    } else {
        heldBy_.reset();
    }
    bus_ = std::move(bus);
    return {};
}

common::Status MutterShellExtension::callLocked(const char* method,
                                                const std::function<int(sd_bus_message*)>& append,
                                                const std::function<int(sd_bus_message*)>& read) {
    if (auto connected = connectLocked(); !connected.ok()) return connected;
    const auto called = sdbus::call(bus_.get(), kShell, kPath, kInterface, method, callLimit, append, read);
    if (called.ok()) return {};
    const std::string text =
        std::string("GNOME Shell's extension ") + kUuid + " did not answer " + method + ": " + called.text;
    // A refusal by the extension keeps a code of its own, so that callers can tell it from an
    // extension that is absent or silent.
    return called.errorName == SD_BUS_ERROR_ACCESS_DENIED ? common::Status::permissionDenied(text)
                                                          : common::Status::unavailable(text);
}

common::StatusOr<std::string> MutterShellExtension::version() {
    std::lock_guard lock(mutex_);
    std::string version;
    auto status = callLocked("GetVersion", {}, [&](sd_bus_message* reply) {
        const char* text = nullptr;
        const int r = sd_bus_message_read(reply, "s", &text);
        // The string belongs to the reply and goes with it, so it is copied here.
        if (r >= 0) version = text;
        return r;
    });
    if (!status.ok()) return status;
    return version;
}

common::Status MutterShellExtension::keepRemoteAccess(bool keep) {
    std::lock_guard lock(mutex_);
    return callLocked(
        "KeepRemoteAccess", [keep](sd_bus_message* m) { return sd_bus_message_append(m, "b", int(keep)); }, {});
}

// Three outcomes: an error when the extension did not answer, an empty optional when it answered
// with no properties, and otherwise a window put together from the properties, which may come in
// any order.
common::StatusOr<std::optional<DesktopWindows::Window>> MutterShellExtension::windowAt(Point point) {
    std::lock_guard lock(mutex_);
    DesktopWindows::Window found;
    bool any = false;
    bool desktop = false;
    std::string appId, desktopId, wmClass;
    auto status = callLocked(
        "GetWindowAt",
        [point](sd_bus_message* m) {
            return sd_bus_message_append(m, "ii", std::int32_t(point.x), std::int32_t(point.y));
        },
        [&](sd_bus_message* reply) {
            const bool read = sdbus::readProperties(reply, [&](const std::string& key) {
                sd_bus_message* v = reply;
                auto text = [&](std::string& out) {
                    const char* s = nullptr;
                    // Each value is wrapped in a variant; the type after "v" is the one it must
                    // contain, and a different one makes the read fail.
                    const int r = sd_bus_message_read(v, "v", "s", &s);
                    if (r >= 0 && s) out = s;
                    return r >= 0;
                };
                auto number = [&](auto& out) {
                    std::int32_t n = 0;
                    const int r = sd_bus_message_read(v, "v", "i", &n);
                    if (r >= 0) out = n;
                    return r >= 0;
                };
                // One property of whatever name is enough to count as a window; an empty
                // dictionary leaves this false.
                any = true;
                auto& w = found.window;
                if (key == "app-id") return text(appId);
                if (key == "desktop-id") return text(desktopId);
                if (key == "wm-class") return text(wmClass);
                if (key == "title") return text(w.title);
                if (key == "object-path") return text(found.objectPath);
                if (key == "pid") return number(w.pid);
                if (key == "x") return number(w.bounds.x);
                if (key == "y") return number(w.bounds.y);
                if (key == "width") return number(w.bounds.width);
                if (key == "height") return number(w.bounds.height);
                // Layer 0 becomes -1, layers 1 and 2 become 0, and 3 or more becomes 1. A value
                // that does not read leaves 0 and so gives -1.
                if (key == "layer") {
                    std::int32_t layer = 0;
                    const bool ok = number(layer);
                    // Mutter's layers: 0 desktop, 2 normal, above that docks
                    // and windows kept on top.
                    w.layer = layer == 0 ? -1 : layer <= 2 ? 0 : 1;
                    return ok;
                }
                if (key == "desktop") {
                    // sd-bus writes a boolean as an int, so a bool variable here would be too
                    // small for it.
                    int b = 0;
                    const int r = sd_bus_message_read(v, "v", "b", &b);
                    desktop = b != 0;
                    return r >= 0;
                }
                if (key == "x-window") {
                    std::uint32_t x = 0;
                    const int r = sd_bus_message_read(v, "v", "u", &x);
                    found.xWindow = x;
                    return r >= 0;
                }
                return false;
            });
            return read ? 0 : -EBADMSG;
        });
    if (!status.ok()) return status;
    if (!any) return std::optional<DesktopWindows::Window>{};
    auto& w = found.window;
    // The program: the Wayland app id, else the desktop file's id (without
    // ".desktop"), else the X class.
    std::string program = !appId.empty() ? appId : desktopId;
    // The suffix has 8 characters: "foo.desktop" (11) is cut to "foo", while a name that is
    // nothing but the suffix is left as it is, so the program does not become empty.
    if (program.size() > 8 && program.ends_with(".desktop")) program.resize(program.size() - 8);
    if (program.empty()) program = wmClass;
    w.program = program;
    w.fileManager = isFileManager(program) || isFileManager(wmClass);
    // Applied after the whole reply is read, so the desktop flag wins over the layer whichever of
    // them came first.
    if (desktop) w.layer = -1;
    return std::optional<DesktopWindows::Window>{std::move(found)};
}

std::string MutterShellExtension::summary() {
    // version() takes the mutex itself, so it has to return before the lock below is taken. It
    // also makes the connection, which brings heldBy_ up to date for the last part of the text.
    auto v = version();
    std::string text;
    if (v.ok() && *v == kVersion) {
        text = std::string("GNOME Shell extension ") + kUuid + " " + *v + " is enabled";
    } else if (v.ok()) {
        text = std::string("GNOME Shell extension ") + kUuid + " is of version " + *v + ", not " + kVersion +
               " (a locked screen ends the stream)";
    } else {
        text = std::string("GNOME Shell extension ") + kUuid + " is not enabled (a locked screen ends the stream): " +
               v.status().message();
    }
    std::lock_guard lock(mutex_);
    if (heldBy_) text += std::string("; the bus name ") + kHostName + " is held by " + *heldBy_;
    return text;
}

std::vector<DesktopWindows::Window> MutterShellWindows::windows() {
    // The extension is asked about single points, so there is no list to give.
    return {};
}

DesktopWindows::At MutterShellWindows::windowAt(Point point) {
    auto found = extension_->windowAt(point);
    if (!found.ok()) return {At::Kind::unknown, {}};
    // No window and the desktop's own window (layer -1) get the same answer, a default At, whereas
    // a failed call is reported as unknown above.
    if (!*found || (*found)->window.layer < 0) return {};
    // This program's own windows are passed over: what lies under them is
    // not known.
    if ((*found)->window.pid == ::getpid()) return {At::Kind::unknown, {}};
    return {At::Kind::window, std::move(**found)};
}

}  // namespace tolvane::platform
