/*
 * Asks KWin for the windows on screen by having it run a short script, and turns the JSON it sends
 * back into windows. `ask` drives a question from end to end: it connects, finds KWin's
 * connection, writes the script to a file, has KWin load and run it, then dispatches bus messages
 * until `onReport` has stored a report or time runs out. `readReport` then parses that text, and
 * `windows` and `windowAt` are thin callers that differ in how they show a failure. The connection
 * and the state of the question live in `Impl`, which `ask` uses under the mutex, one question at
 * a time.
 */
#include "Platform/linux/kwin/KWinWindows.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/linux/shared/SdBus.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Uuid.h"

namespace tolvane::platform {

using namespace kwinscript;

namespace {

constexpr const char* kCategory = "files";

// Lists the windows on the current desktop, front to back, and reports them
// to the host. Written for KWin 5.27 (clientList, a window's stackingOrder,
// numbered desktops) and KWin 6 (windowList, the workspace's stackingOrder,
// desktops as objects).
constexpr const char* kScriptBody = R"JS(
    var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
    var order = workspace.stackingOrder;
    function rank(w) {
        if (order && order.indexOf) {
            var i = order.indexOf(w);
            if (i >= 0) return i;
        }
        return typeof w.stackingOrder === "number" ? w.stackingOrder : 0;
    }
    function shown(w) {
        if (w.deleted || w.minimized || w.hidden) return false;
        if (w.onAllDesktops) return true;
        var current = workspace.currentDesktop;
        if (typeof current === "number") return w.desktop === current || w.desktop === -1;
        if (w.desktops && current) {
            for (var i = 0; i < w.desktops.length; ++i)
                if (w.desktops[i] && w.desktops[i].id === current.id) return true;
            return false;
        }
        return true;
    }
    var list = [];
    for (var i = 0; i < all.length; ++i) {
        var w = all[i];
        if (!shown(w)) continue;
        var g = w.frameGeometry;
        list.push({
            rank: rank(w),
            appId: String(w.desktopFileName || ""),
            resourceClass: String(w.resourceClass || ""),
            resourceName: String(w.resourceName || ""),
            caption: String(w.caption || ""),
            pid: Number(w.pid || 0),
            x: Math.round(g.x), y: Math.round(g.y), width: Math.round(g.width), height: Math.round(g.height),
            layer: typeof w.layer === "number" ? w.layer : null,
            desktopWindow: !!w.desktopWindow,
            dock: !!w.dock,
            keepAbove: !!w.keepAbove,
            xWindow: Number(w.windowId || 0)
        });
    }
    list.sort(function (a, b) { return b.rank - a.rank; });
    callDBus(host, path, iface, method, token, JSON.stringify(list));
)JS";

// A missing key or a value that is not a string reads as empty, so one odd field does not cost the
// whole entry. Longer text is cut to at most `maxTextBytes`, stepping back while the first byte to
// be dropped is a UTF-8 continuation byte. With 1023 letters and then a two-byte character, byte
// 1024 is the second half of that character, so the cut moves back to 1023 and the character goes
// whole.
std::string text(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return {};
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() <= KWinWindows::maxTextBytes) return s;
    // Cut at a character boundary.
    std::size_t end = KWinWindows::maxTextBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Goes through double so that integers and fractions share one range check before the cast, since
// casting a double outside T's range is undefined. A value out of range gives the fallback, not
// the nearest limit: 1e30 read as an int32 becomes 0, and so does -1 read as a uint32. The negated
// condition also turns away NaN, for which both comparisons are false.
template <typename T>
T number(const nlohmann::json& entry, const char* key, T fallback = 0) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    if (!(v >= double(std::numeric_limits<T>::lowest()) && v <= double(std::numeric_limits<T>::max()))) return fallback;
    return static_cast<T>(v);
}

bool flag(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// KWin's layers: 0 the desktop's, 1 below, 2 normal, 5 the active full-screen
// window's; the others (above, notifications, panels, pop-ups, on-screen
// displays) are kept above the programs' windows.
std::int64_t finderLayer(const nlohmann::json& entry) {
    // The desktop's own window goes to the back whatever layer it reports, so this comes before
    // the layer is looked at.
    if (flag(entry, "desktopWindow")) return -1;
    auto it = entry.find("layer");
    if (it != entry.end() && it->is_number_integer()) {
        const auto layer = it->get<std::int64_t>();
        if (layer == 0) return -1;
        if (layer == 1 || layer == 2 || layer == 5) return 0;
        return 1;
    }
    // Reached when the layer is absent or null, which the script sends when KWin gives no number.
    // The two flags then stand in for it: a dock or a window kept above others gets 1, the rest 0.
    return flag(entry, "dock") || flag(entry, "keepAbove") ? 1 : 0;
}

// A file of this question alone: a 0700 folder of its own holding the
// script, 0600; both removed when it goes.
class ScriptFile {
public:
    static common::StatusOr<std::unique_ptr<ScriptFile>> write(const std::string& body) {
        // Only an absolute path is taken from the environment; unset, empty or relative, it gives
        // way to the temporary folder.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string base = runtime && *runtime == '/' ? runtime : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/korvel-kwin-XXXXXX";
        // `mkdtemp` writes the chosen name over the X's in place, so `pattern` holds the real
        // folder from here on.
        if (!::mkdtemp(pattern.data())) return common::Status::fromErrno("could not make a folder for KWin's script");
        // Owned from here, before the script is written, so that a failed write removes the folder
        // too. The error is built from errno before the destructor's own calls can change it.
        std::unique_ptr<ScriptFile> file(new ScriptFile(pattern));
        // The folder is new and no one else's: nothing can stand in the script's place.
        if (!common::writeFile(file->path(), common::view(body), 0600))
            return common::Status::fromErrno("could not write KWin's script");
        return file;
    }
    // The script goes first, because `rmdir` removes only an empty folder.
    ~ScriptFile() {
        ::unlink(path().c_str());
        ::rmdir(folder_.c_str());
    }
    std::string path() const { return folder_ + "/windows.js"; }

private:
    explicit ScriptFile(std::string folder) : folder_(std::move(folder)) {}
    std::string folder_;
};

}  // namespace

// What outlives a single question (the connection and the report object on it) and the state of
// the one under way. `ask` holds the mutex for its whole length and `onReport` is dispatched from
// within it, so these fields need no lock of their own. The object must not move, since the bus
// keeps its address as the callback's data.
struct KWinWindows::Impl {
    std::optional<std::string> busAddress;
    std::chrono::milliseconds limit;
    sdbus::Bus bus;
    // The registration of the report object on `bus`. A slot holds a reference to its connection,
    // so it is released before the connection is given up, here and in `connect`.
    sd_bus_slot* slot = nullptr;
    // The question under way: who may report, with which token, and what came.
    bool asking = false;
    // KWin's unique name on the bus (such as :1.42), not its well-known one. Senders are compared
    // with it and calls go to it, so another program that takes over the well-known name midway
    // gets neither.
    std::string owner;
    std::string token;
    std::optional<std::string> report;
    // Limits the log to one warning a question, however many wrong reports come in.
    bool refusalLogged = false;

    ~Impl() { sd_bus_slot_unref(slot); }

    // Takes the report only while a question is under way, only once, only from KWin's connection
    // and only with the question's token. The sender is filled in by the bus daemon, so a caller
    // cannot choose it. Either check alone would not do: another program might learn the token,
    // and KWin's process runs other scripts as well.
    static int onReport(sd_bus_message* m, void* data, sd_bus_error* error) {
        auto* self = static_cast<Impl*>(data);
        const char* token = nullptr;
        const char* windows = nullptr;
        if (sd_bus_message_read(m, "ss", &token, &windows) < 0)
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "expected a token and the windows");
        const char* sender = sd_bus_message_get_sender(m);
        const bool fromKWin = self->asking && !self->report && sender && self->owner == sender;
        if (!fromKWin || self->token != token) {
            if (self->asking && !self->refusalLogged) {
                self->refusalLogged = true;
                Log::warn(kCategory, "refused a report of KWin's windows from " +
                                         Log::clipped(sender ? sender : "?", 64) + ", which is not this question's");
            }
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not the report asked of KWin");
        }
        // Copied into the string, because `windows` points into the message and goes with it.
        self->report = windows;
        return sd_bus_reply_method_return(m, nullptr);
    }

    common::Status connect() {
        // An open connection is kept from one question to the next, with the report object still
        // on it. One that has closed is dropped and built anew, so a restarted session bus costs
        // nothing beyond the questions that met it down.
        if (bus && sd_bus_is_open(bus.get()) > 0) return {};
        if (slot) slot = sd_bus_slot_unref(slot);
        bus.reset();
        auto opened = sdbus::open(sdbus::Which::session, busAddress);
        if (!opened.ok()) return common::Status::unavailable(opened.status().text());
        // Static because sd-bus goes on using the table for as long as the slot lives. The
        // unprivileged flag leaves it to `onReport` to decide who may report.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD(kReportMethod, "ss", "", &Impl::onReport, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        const int r = sd_bus_add_object_vtable(opened->get(), &slot, kReportPath, kReportInterface, vtable, this);
        if (r < 0) return common::Status::fromErrno("could not offer KWin's script a way back", -r);
        // Stored only once the report object is in place. Had that failed, `bus` would stay empty
        // and the next question would start over, rather than reuse a connection no report could
        // reach.
        bus = std::move(*opened);
        return {};
    }

    // Never less than 1 ms, even past the deadline: 5 ms too late still gives 1000 microseconds.
    // `ask` casts the result to an unsigned number for `sd_bus_wait`, where a negative one would
    // become an enormous wait.
    std::chrono::microseconds left(std::chrono::steady_clock::time_point deadline) const {
        const auto d = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        return std::max(d, std::chrono::microseconds(1000));
    }

    // Calls `member` of `destination` at `path`, waiting at most `timeout`;
    // `read` takes the reply.
    common::Status call(const char* destination, const char* path, const char* interface, const char* member,
                        std::chrono::microseconds timeout, const std::function<int(sd_bus_message*)>& append,
                        const std::function<int(sd_bus_message*)>& read, std::string* errorName = nullptr) {
        const auto called = sdbus::call(bus.get(), destination, path, interface, member, timeout, append, read);
        if (called.ok()) return {};
        if (errorName && !called.errorName.empty()) *errorName = called.errorName;
        return common::Status::unavailable(std::string(member) + ": " + called.text);
    }
    common::Status callKWin(const char* path, const char* interface, const char* member,
                            std::chrono::microseconds timeout, const std::function<int(sd_bus_message*)>& append,
                            const std::function<int(sd_bus_message*)>& read, std::string* errorName = nullptr) {
        auto status = call(owner.c_str(), path, interface, member, timeout, append, read, errorName);
        if (status.ok()) return status;
        return common::Status::unavailable("KWin did not answer " + status.message());
    }

    // KWin's connection, when it is this user's.
    common::Status findKWin(std::chrono::microseconds timeout) {
        constexpr const char* bus = "org.freedesktop.DBus";
        constexpr const char* busPath = "/org/freedesktop/DBus";
        auto found = call(
            bus, busPath, bus, "GetNameOwner", timeout,
            [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kKWin); },
            [&](sd_bus_message* reply) {
                const char* name = nullptr;
                const int r = sd_bus_message_read(reply, "s", &name);
                // The name lies in the reply's memory, so it is copied before the reply goes.
                if (r >= 0 && name) owner = name;
                return r;
            });
        if (!found.ok()) return common::Status::unavailable("KWin is not on the session bus: " + found.message());
        std::uint32_t uid = 0;
        auto whose = call(
            bus, busPath, bus, "GetConnectionUnixUser", timeout,
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", owner.c_str()); },
            [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", &uid); });
        if (!whose.ok()) return common::Status::unavailable("could not tell whose KWin answers: " + whose.message());
        // Checked before any script is written or the token leaves this process, so another user's
        // KWin is sent nothing.
        if (uid != ::getuid())
            return common::Status::permissionDenied("the KWin on the session bus is another user's (uid " +
                                                    std::to_string(uid) + ")");
        return {};
    }
};

KWinWindows::KWinWindows(std::optional<std::string> busAddress, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->busAddress = std::move(busAddress);
    impl_->limit = limit;
}

KWinWindows::~KWinWindows() = default;

std::string KWinWindows::script(std::string_view host, std::string_view token) {
    auto literal = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
    return "// The host's question to KWin: the windows on screen, front to back.\n(function () {\n"
           "    var host = " + literal(host) + ", token = " + literal(token) + ";\n"
           "    var path = " + literal(kReportPath) + ", iface = " + literal(kReportInterface) +
           ", method = " + literal(kReportMethod) + ";\n" + kScriptBody + "})();\n";
}

common::StatusOr<std::vector<DesktopWindows::Window>> KWinWindows::readReport(std::string_view json) {
    if (json.size() > maxReportBytes)
        return common::Status::invalidArgument("KWin's report of its windows is larger than " +
                                               std::to_string(maxReportBytes) + " bytes");
    // Parsed without exceptions: bad JSON comes back as a discarded value. The size was checked
    // first, so an oversized report is never parsed.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return common::Status::invalidArgument("KWin's report of its windows is not a list");
    std::vector<Window> out;
    for (const auto& entry : parsed) {
        // Counts windows kept, not entries seen, so entries passed over use up none of the limit.
        // The report's order is kept as it came, front first, so what is left out past the limit
        // lies furthest back.
        if (out.size() == maxWindows) break;
        if (!entry.is_object()) continue;
        Window w;
        const std::string appId = text(entry, "appId");
        const std::string resourceClass = text(entry, "resourceClass");
        const std::string resourceName = text(entry, "resourceName");
        // The class stands in only for an empty application id, while the file manager check below
        // tries all three names, as a program may be recognised by any one of them.
        w.window.program = !appId.empty() ? appId : resourceClass;
        w.window.fileManager =
            isFileManager(appId) || isFileManager(resourceClass) || isFileManager(resourceName);
        w.window.title = text(entry, "caption");
        w.window.pid = number<std::int32_t>(entry, "pid");
        w.window.bounds = {double(number<std::int32_t>(entry, "x")), double(number<std::int32_t>(entry, "y")),
                           double(number<std::int32_t>(entry, "width")), double(number<std::int32_t>(entry, "height"))};
        // Also drops entries with no size at all, or one out of range, since those read as 0.
        if (w.window.bounds.width <= 0 || w.window.bounds.height <= 0) continue;
        w.window.layer = finderLayer(entry);
        w.xWindow = number<std::uint32_t>(entry, "xWindow");
        w.window.id = w.xWindow;
        out.push_back(std::move(w));
    }
    return out;
}

common::StatusOr<std::vector<DesktopWindows::Window>> KWinWindows::ask() {
    // Taken before the deadline is set, so time spent waiting for another thread's question does
    // not count against this one.
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + s.limit;
    // The last quarter of the question is kept for unloading the script,
    // whatever came before: a KWin that runs it reports within
    // milliseconds. A script left loaded (KWin did not answer in time) ran
    // once and does nothing more; the next question loads one of another name.
    const auto unloadAllowance = std::chrono::duration_cast<std::chrono::microseconds>(s.limit) / 4;
    // With the default limit of 2000 ms, 500 ms are kept for unloading and the report must be in
    // by 1500 ms. The steps up to the report share this deadline, each getting what the earlier
    // ones left.
    const auto reportDeadline = deadline - unloadAllowance;
    if (auto connected = s.connect(); !connected.ok()) return connected;
    // Done while `asking` is still false, so a late report from an earlier question that is
    // dispatched here is refused without a warning and cannot answer this one.
    sdbus::drain(s.bus.get());
    if (auto found = s.findKWin(s.left(reportDeadline)); !found.ok()) return found;
    const char* unique = nullptr;
    // The script calls back to this unique name, as the host claims no well-known one for it.
    if (sd_bus_get_unique_name(s.bus.get(), &unique) < 0 || !unique)
        return common::Status::unavailable("the session bus gave this program no name");
    s.token = common::uuidLower();
    // KWin is handed a path, not the text, so the file has to last until the question is over. It
    // is removed as `ask` returns, by whichever way.
    auto file = ScriptFile::write(script(unique, s.token));
    if (!file.ok()) return file.status();
    const std::string plugin = "korvel-windows-" + s.token;

    // Set before the script is loaded, because the report may arrive ahead of the reply to `run`.
    s.asking = true;
    s.report.reset();
    s.refusalLogged = false;
    // Closes the question on every way out. It is declared after the lock and so runs before the
    // lock is released: no other question can have begun when it clears the state.
    struct Done {
        Impl& s;
        ~Done() {
            s.asking = false;
            s.token.clear();
        }
    } done{s};

    // Starts below zero, the value that counts as a refusal; a script KWin accepts has an id of 0
    // or more.
    std::int32_t id = -1;
    auto loaded = s.callKWin(
        kScriptingPath, kScripting, "loadScript", s.left(reportDeadline),
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", (*file)->path().c_str(), plugin.c_str()); },
        [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "i", &id); });
    if (!loaded.ok()) return loaded;
    if (id < 0) return common::Status::permissionDenied("KWin refused the host's script");
    // Takes what is left of the whole limit, but at most a quarter of it: after a quick report
    // some 1980 of 2000 ms may remain, and still no more than 500 are spent here.
    auto unload = [&] {
        // How the unloading went does not change the answer: a script left
        // loaded ran once and does nothing more (above).
        (void)s.callKWin(kScriptingPath, kScripting, "unloadScript", std::min(s.left(deadline), unloadAllowance),
                         [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", plugin.c_str()); }, {});
    };
    // KWin 6 keeps a loaded script at /Scripting/Script<id>, KWin 5 at /<id>.
    std::string errorName;
    auto ran = s.callKWin(("/Scripting/Script" + std::to_string(id)).c_str(), kScript, "run", s.left(reportDeadline),
                          {}, {}, &errorName);
    // Only errors saying that nothing is there lead to the second path. After a timeout the script
    // may well have started, and running it again would be a second run of the same question.
    if (!ran.ok() && (errorName == SD_BUS_ERROR_UNKNOWN_OBJECT || errorName == SD_BUS_ERROR_UNKNOWN_METHOD ||
                      errorName == SD_BUS_ERROR_UNKNOWN_INTERFACE)) {
        ran = s.callKWin(("/" + std::to_string(id)).c_str(), kScript, "run", s.left(reportDeadline), {}, {});
    }
    if (!ran.ok()) {
        unload();
        return ran;
    }
    // `onReport` runs inside `sd_bus_process`, on this thread, which is how `report` gets filled.
    // A positive result means something was handled and more may be queued, so it is called again
    // at once; only at 0 does the loop sleep, until the bus has something or the time for the
    // report is up.
    while (!s.report && std::chrono::steady_clock::now() < reportDeadline) {
        const int r = sd_bus_process(s.bus.get(), nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        sd_bus_wait(s.bus.get(), std::uint64_t(s.left(reportDeadline).count()));
    }
    unload();
    if (!s.report)
        return common::Status::timedOut(
            "KWin's script did not report within " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.limit - unloadAllowance).count()) +
            " ms");
    return readReport(*s.report);
}

// A failure looks the same as a screen without windows, and the reason is dropped without a log
// line. Callers that must tell the two apart use `ask` or `windowAt`.
std::vector<DesktopWindows::Window> KWinWindows::windows() {
    return ask().valueOr({});
}

// Keeps failure apart from an answer: when KWin does not tell, the kind is `unknown` and the
// reason is logged, so the caller does not take the point for empty.
DesktopWindows::At KWinWindows::windowAt(Point point) {
    auto listed = ask();
    if (!listed.ok()) {
        Log::warn(kCategory, "KWin did not tell which window is under the pointer (" + listed.status().text() +
                                 "); what lies there is not known");
        return {At::Kind::unknown, {}};
    }
    return frontOf(std::move(*listed), point);
}

}  // namespace tolvane::platform
