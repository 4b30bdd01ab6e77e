/*
 * Reads the monitor layout from Mutter's DisplayConfig, applies new arrangements to it and makes
 * virtual monitors out of screen casts. read() turns one D-Bus reply into outputs and keeps the
 * serial, connectors, mode ids and scales that arrange() must send back, so an arrangement can
 * only name displays and modes from the last successful reading. Calls share one connection under
 * busMutex, while the remembered reading has its own lock. Change signals arrive on a second
 * connection, served by a loop of its own, and lead to refresh().
 */
#include "Platform/linux/mutter/MutterDisplays.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "Platform/linux/mutter/MutterCast.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/shared/ScreenCasts.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

constexpr const char* kMutterDisplaysCategory = "display";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr std::uint32_t kTemporaryMethod = 1;
// In this layout mode sizes are counted in scaled points, so read() divides pixels by the scale;
// in other modes pixels and points are the same.
constexpr std::uint32_t kLogicalLayout = 1;

struct MonitorMode {
    std::string id;
    DisplayMode mode;
    bool current = false;
};

struct Monitor {
    std::string connector, vendor, product, serial, displayName;
    std::vector<MonitorMode> modes;
};

}  // namespace

// Holds both connections and the last reading. busMutex guards the call connection and knownMutex
// the reading; read() and arrange() hold only one of them at a time, so looking up a connector
// does not wait for a D-Bus call.
struct MutterDisplays::State {
    std::optional<std::string> address;
    std::string pipeWireSocket;
    std::mutex busMutex;
    sd_bus* bus = nullptr;  // calls; under busMutex

    // What ApplyMonitorsConfig needs beyond the outputs: the serial of the
    // last reading and, per display, its connector, modes and scale.
    struct Known {
        std::string connector;
        std::vector<MonitorMode> modes;
        double scale = 1;
        std::uint32_t transform = 0;
    };
    std::mutex knownMutex;
    std::uint32_t serial = 0;
    // Keyed by the output id that read() hands out; replaced whole by each successful reading.
    std::map<std::uint32_t, Known> known;
    std::uint32_t layoutMode = kLogicalLayout;

    // MonitorsChanged, heard on "mutter.events" on a connection of its own.
    struct Events {
        sd_bus* bus = nullptr;
        sd_bus_slot* match = nullptr;
        std::function<void()> changed;
        std::unique_ptr<sdbus::LoopBus> served;  // on the loop
        common::SequenceChecker onLoop{common::SequenceChecker::detached};  // MonitorsChanged comes on the loop
        // Declared last, it ends first: the bus is no longer served once the
        // rest goes.
        std::unique_ptr<common::IoLoop> loop;
        // The loop ends before the things its thread uses are taken down, and the match is
        // released before its connection closes.
        ~Events() {
            common::endLoop(loop);
            served.reset();
            if (match) sd_bus_slot_unref(match);
            if (bus) sd_bus_flush_close_unref(bus);
        }
        static int onChanged(sd_bus_message*, void* data, sd_bus_error*) {
            auto* self = static_cast<Events*>(data);
            TOLVANE_CHECK_SEQUENCE(self->onLoop);
            if (self->changed) self->changed();
            return 0;
        }
    };
    std::shared_ptr<Events> events;

    ~State() {
        events.reset();
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

common::StatusOr<std::shared_ptr<MutterDisplays>> MutterDisplays::open(const std::optional<std::string>& busAddress,
                                                                       const std::string& pipeWireSocket) {
    std::shared_ptr<MutterDisplays> displays(new MutterDisplays());
    auto state = std::make_shared<State>();
    state->address = busAddress;
    state->pipeWireSocket = pipeWireSocket;
    auto opened = sdbus::open(sdbus::Which::session, busAddress);
    if (!opened.ok()) return opened.status();
    state->bus = opened->release();
    displays->state_ = state;
    // read() works through state_, so state_ is set before this first refresh. A desktop whose
    // first reading fails is reported as unavailable instead of yielding an object without
    // displays.
    if (!displays->refresh()) return common::Status::unavailable("Mutter's DisplayConfig does not answer");
    auto events = std::make_shared<State::Events>();
    // A failure to connect becomes a null bus here and does not fail open(): the displays still
    // work, but changes are not heard. The same holds when the match cannot be added.
    events->bus = sdbus::open(sdbus::Which::session, busAddress).valueOr(nullptr).release();
    if (events->bus &&
        sd_bus_match_signal(events->bus, &events->match, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                            "MonitorsChanged", &State::Events::onChanged, events.get()) >= 0) {
        // The displays own the state, the state owns the events and the events own this function,
        // so a strong pointer would close a circle and keep them all alive.
        events->changed = common::bindWeak(std::weak_ptr<MutterDisplays>(displays), &MutterDisplays::refresh);
        events->loop = std::make_unique<common::IoLoop>("mutter.events");
        // Serving starts on the loop's own thread, where onChanged expects to run, and only after
        // changed has been set.
        events->loop->post([raw = events.get(), weak = std::weak_ptr<State::Events>(events)] {
            raw->served = std::make_unique<sdbus::LoopBus>(*raw->loop, raw->bus, weak, [](int) {
                Log::warn(kMutterDisplaysCategory, "lost the session bus; display changes are no longer followed");
            });
        });
        state->events = std::move(events);
    } else {
        Log::warn(kMutterDisplaysCategory, "can't hear Mutter's display changes; they are read only when asked");
    }
    return displays;
}

MutterDisplays::~MutterDisplays() = default;

const std::optional<std::string>& MutterDisplays::busAddress() const {
    return state_->address;
}

const std::string& MutterDisplays::pipeWireSocket() const {
    return state_->pipeWireSocket;
}

std::optional<std::string> MutterDisplays::connector(std::uint32_t display) const {
    std::lock_guard guard(state_->knownMutex);
    auto it = state_->known.find(display);
    if (it == state_->known.end()) return std::nullopt;
    return it->second.connector;
}

// Walks the reply in the order of its signature: serial, monitors with their modes, logical
// monitors, then properties. ok stays false after the first failed step, which ends the loops and
// skips the remaining reads. Returns nullopt, leaving the previous reading in place, when the call
// or the parsing fails.
std::optional<std::vector<CompositorOutput>> MutterDisplays::read() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = 0;
    {
        std::lock_guard guard(state_->busMutex);
        r = sd_bus_call_method(state_->bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState",
                               &error, &reply, "");
    }
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    std::uint32_t serial = 0;
    std::vector<Monitor> monitors;
    bool ok = sd_bus_message_read(reply, "u", &serial) >= 0 &&
              sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})") >= 0;
    // Entering a container gives a positive number for an element, 0 at the end of the array and a
    // negative one on error. That is why r is checked again after each loop: leaving it is not yet
    // success.
    while (ok && (r = sd_bus_message_enter_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
        Monitor m;
        const char *c = nullptr, *v = nullptr, *p = nullptr, *s = nullptr;
        ok = sd_bus_message_read(reply, "(ssss)", &c, &v, &p, &s) >= 0 &&
             sd_bus_message_enter_container(reply, 'a', "(siiddada{sv})") >= 0;
        if (ok) m.connector = c, m.vendor = v, m.product = p, m.serial = s;
        while (ok && (r = sd_bus_message_enter_container(reply, 'r', "siiddada{sv}")) > 0) {
            MonitorMode mode;
            const char* id = nullptr;
            std::int32_t w = 0, h = 0;
            double refresh = 0, preferredScale = 0;
            // The list of scales is skipped, but it must be stepped over to reach the properties.
            // The callback returns true only for the key whose value it has read itself.
            ok = sd_bus_message_read(reply, "siidd", &id, &w, &h, &refresh, &preferredScale) >= 0 &&
                 sd_bus_message_skip(reply, "ad") >= 0 && sdbus::readProperties(reply, [&](const std::string& key) {
                     if (key != "is-current") return false;
                     int current = 0;
                     sd_bus_message_read(reply, "v", "b", &current);
                     mode.current = current != 0;
                     return true;
                 }) && sd_bus_message_exit_container(reply) >= 0;
            mode.id = id ? id : "";
            mode.mode.pixelWidth = w;
            mode.mode.pixelHeight = h;
            mode.mode.refreshRate = refresh;
            m.modes.push_back(mode);
        }
        ok = ok && r >= 0 && sd_bus_message_exit_container(reply) >= 0 &&
             sdbus::readProperties(reply, [&](const std::string& key) {
                 if (key != "display-name") return false;
                 const char* name = nullptr;
                 if (sd_bus_message_read(reply, "v", "s", &name) >= 0 && name) m.displayName = name;
                 return true;
             }) &&
             sd_bus_message_exit_container(reply) >= 0;
        monitors.push_back(std::move(m));
    }
    ok = ok && r >= 0 && sd_bus_message_exit_container(reply) >= 0;

    // One area of the desktop and the connectors that show it. Mirrored monitors share one such
    // area, and only the first connector is used below, so they come out as a single output.
    struct Logical {
        int x = 0, y = 0;
        double scale = 1;
        std::uint32_t transform = 0;
        bool primary = false;
        std::vector<std::string> connectors;
    };
    std::vector<Logical> logical;
    ok = ok && sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})") >= 0;
    while (ok && (r = sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}")) > 0) {
        Logical l;
        int primary = 0;
        ok = sd_bus_message_read(reply, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary) >= 0 &&
             sd_bus_message_enter_container(reply, 'a', "(ssss)") >= 0;
        l.primary = primary != 0;
        const char *c = nullptr, *v = nullptr, *p = nullptr, *s = nullptr;
        while (ok && (r = sd_bus_message_read(reply, "(ssss)", &c, &v, &p, &s)) > 0) l.connectors.emplace_back(c);
        ok = ok && r >= 0 && sd_bus_message_exit_container(reply) >= 0 && sd_bus_message_skip(reply, "a{sv}") >= 0 &&
             sd_bus_message_exit_container(reply) >= 0;
        logical.push_back(std::move(l));
    }
    ok = ok && r >= 0 && sd_bus_message_exit_container(reply) >= 0;
    std::uint32_t layoutMode = kLogicalLayout;
    ok = ok && sdbus::readProperties(reply, [&](const std::string& key) {
        if (key != "layout-mode") return false;
        sd_bus_message_read(reply, "v", "u", &layoutMode);
        return true;
    });
    sd_bus_message_unref(reply);
    if (!ok) {
        Log::warn(kMutterDisplaysCategory, "Mutter described its monitors in a way the host does not read");
        return std::nullopt;
    }

    std::vector<CompositorOutput> outputs;
    std::map<std::uint32_t, State::Known> known;
    // Areas without a connector, without a matching monitor or without a current mode are left out
    // of the outputs and of known, so arrange() refuses them.
    for (const auto& l : logical) {
        if (l.connectors.empty()) continue;
        auto m = std::find_if(monitors.begin(), monitors.end(),
                              [&](const Monitor& each) { return each.connector == l.connectors.front(); });
        if (m == monitors.end()) continue;
        auto current = std::find_if(m->modes.begin(), m->modes.end(), [](const MonitorMode& x) { return x.current; });
        if (current == m->modes.end()) continue;
        // For example, 3840x2160 pixels at scale 2 become 1920x1080 points. At scale 1.5 a width
        // of 1366 gives 910.67, rounded to 911. A scale of 0 or less counts as 1 and avoids a
        // division by zero.
        const double scale = layoutMode == kLogicalLayout && l.scale > 0 ? l.scale : 1.0;
        auto points = [&](DisplayMode mode) {
            mode.width = int(std::lround(mode.pixelWidth / scale));
            mode.height = int(std::lround(mode.pixelHeight / scale));
            return mode;
        };
        CompositorOutput out;
        out.connector = m->connector;
        out.id = compositorOutputID(m->connector, m->vendor, m->product, m->serial);
        out.product = m->displayName.empty() ? m->connector : m->displayName;
        out.x = l.x;
        out.y = l.y;
        out.mode = points(current->mode);
        out.width = out.mode.width;
        out.height = out.mode.height;
        out.primary = l.primary;
        // Keeps the scale and transform as Mutter gave them, not the adjusted scale above, because
        // arrange() sends them back unchanged.
        State::Known k{m->connector, m->modes, l.scale, l.transform};
        // The remembered modes get the same conversion as those handed out; otherwise the
        // comparison in arrange() would not find the mode a caller chose.
        for (auto& each : k.modes) each.mode = points(each.mode);
        for (const auto& each : k.modes) out.modes.push_back(each.mode);
        known[out.id] = std::move(k);
        outputs.push_back(std::move(out));
    }
    // Serial and displays change under one lock, so arrange() cannot pair the serial of one
    // reading with the displays of another.
    std::lock_guard guard(state_->knownMutex);
    state_->serial = serial;
    state_->known = std::move(known);
    state_->layoutMode = layoutMode;
    return outputs;
}

common::Status MutterDisplays::arrange(const std::vector<CompositorOutput>& outputs) {
    std::map<std::uint32_t, State::Known> known;
    std::uint32_t serial = 0;
    {
        std::lock_guard guard(state_->knownMutex);
        // Works on a copy, so knownMutex is free again before the slow call to Mutter.
        known = state_->known;
        serial = state_->serial;
    }
    // The display at the origin is the primary one; without one there the
    // primary stays.
    const bool anyAtOrigin =
        std::any_of(outputs.begin(), outputs.end(), [](const CompositorOutput& o) { return o.x == 0 && o.y == 0; });
    sd_bus_message* call = nullptr;
    std::lock_guard guard(state_->busMutex);
    int r = sd_bus_message_new_method_call(state_->bus, &call, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                           "ApplyMonitorsConfig");
    // Mutter checks the serial against its current state and refuses an arrangement based on an
    // outdated one.
    if (r >= 0) r = sd_bus_message_append(call, "uu", serial, kTemporaryMethod);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))");
    for (const auto& o : outputs) {
        auto k = known.find(o.id);
        // An unknown display, like an unknown mode below, ends the loop with a negative r. The
        // half-built message is then never sent, so an arrangement is not applied in part.
        if (k == known.end()) r = -EINVAL;
        if (r < 0) break;
        auto mode = std::find_if(k->second.modes.begin(), k->second.modes.end(),
                                 [&](const MonitorMode& m) { return m.mode == o.mode; });
        if (mode == k->second.modes.end()) {
            r = -EINVAL;
            break;
        }
        const int primary = anyAtOrigin ? (o.x == 0 && o.y == 0) : o.primary;
        r = sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})");
        if (r >= 0) r = sd_bus_message_append(call, "iidub", o.x, o.y, k->second.scale, k->second.transform, primary);
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(ssa{sv})");
        if (r >= 0) r = sd_bus_message_open_container(call, 'r', "ssa{sv}");
        if (r >= 0) r = sd_bus_message_append(call, "ss", k->second.connector.c_str(), mode->id.c_str());
        // The signature demands the property dictionary even when it is empty. The four closings
        // that follow end, from the inside out, the dictionary, the monitor, the list of monitors
        // and the logical monitor.
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(state_->bus, call, 0, &error, nullptr);
    common::Status status;
    if (r < 0) {
        // Only an error that came through the call has a message; a failure while building the
        // request leaves just the negative errno.
        status = error.message ? common::Status::failed(std::string("Mutter refused the arrangement: ") + error.message)
                               : common::Status::fromErrno("Mutter refused the arrangement", -r);
        Log::warn(kMutterDisplaysCategory, status.text());
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    return status;
}

namespace {

// A virtual monitor's cast and the PipeWire consumer that asks for its size.
struct MutterVirtualCast {
    std::shared_ptr<void> video;  // the consumer that keeps the node alive
    std::unique_ptr<MutterCast> cast;  // goes first
};

}  // namespace

// Only describes how to make the output and how to see that it has ended; the cast itself starts
// when make is called with a mode. The descriptor and the callback are not used here. The weak
// pointer keeps the recipe from holding the displays alive.
std::unique_ptr<VirtualDisplays::Display> MutterDisplays::create(const VirtualDisplayDescriptor&,
                                                                 std::function<void()>) {
    CastVirtualOutputs outputs;
    outputs.displays = weak_from_this();
    outputs.compositor = "Mutter";
    outputs.noun = "virtual display";
    outputs.make =
        [weak = weak_from_this()](const VirtualDisplayModeSpec& mode) -> common::StatusOr<std::shared_ptr<void>> {
        auto displays = weak.lock();
        if (!displays) return common::Status::unavailable("Mutter's displays are gone");
        // The monitor is the size its PipeWire consumer asks for.
        auto made = std::make_shared<MutterVirtualCast>();
        auto cast = MutterCast::recordVirtual(displays->busAddress(), true);
        // Leaving early here or after a failed consumer destroys made, and a cast already stored
        // in it stops its session.
        if (!cast.ok()) return cast.status();
        made->cast = std::move(*cast);
        PipeWireTarget target;
        target.socketPath = displays->pipeWireSocket();
        target.nodeId = made->cast->nodeId();
        target.width = mode.width;
        target.height = mode.height;
        // A mode without a refresh rate, given as 0 or less, asks for 60 frames a second.
        target.frameRate = mode.refreshRate > 0 ? mode.refreshRate : 60;
        // Its picture is taken by a cast of the monitor: Mutter drawing
        // every frame for this stream as well cost it as much again and
        // left the capture only the frames it had time for.
        auto video = holdPipeWireNode(target);
        if (!video.ok()) return video.status();
        made->video = std::move(*video);
        return std::shared_ptr<void>(std::move(made));
    };
    // A Mutter that cannot make virtual monitors (GNOME Shell nested)
    // closes the cast as soon as its consumer asks for a size.
    outputs.closed = [](const std::shared_ptr<void>& made) {
        // The cast back from void is valid because make stores a MutterVirtualCast in that
        // pointer. closed() also handles the waiting bus messages, so Mutter's closing is noticed
        // only when this is asked.
        return static_cast<MutterVirtualCast*>(made.get())->cast->closed();
    };
    return makeCastVirtualDisplay(std::move(outputs));
}

}  // namespace tolvane::platform
