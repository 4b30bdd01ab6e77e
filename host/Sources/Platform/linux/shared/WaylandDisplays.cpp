/*
 * Follows the compositor's outputs and keeps the list of displays the rest of the platform asks
 * about. The watch has its own connection and loop; it takes no details from the outputs and only
 * calls `changed` when one comes, goes or is altered. The display list is separate: refresh()
 * fetches it with read(), swaps it in, and tells the registered callbacks how it differs from the
 * last one. Queries answer from that stored list under a mutex, so they are as fresh as the last
 * refresh(). configure() checks a change against the list, hands it to arrange() and refreshes.
 */
#include "Platform/linux/shared/WaylandDisplays.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Platform/DisplayRegistry.h"
#include "Platform/linux/shared/MonitorID.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

// Only the first mode counts: when it is empty or over 16384 pixels on a side, nothing is
// returned, even if a later mode would fit.
std::optional<VirtualDisplayModeSpec> makeableMode(const VirtualDisplaySettings& settings) {
    if (settings.modes.empty()) return std::nullopt;
    const auto& first = settings.modes.front();
    if (first.width <= 0 || first.height <= 0 || first.width > 16384 || first.height > 16384) return std::nullopt;
    return first;
}

// The ID rests on these four strings alone, so a monitor keeps it when it is moved, resized or
// made primary, but gets another on a different connector. The newlines keep the fields apart:
// make "AB" with model "C" differs from "A" with "BC".
std::uint32_t compositorOutputID(const std::string& connector, const std::string& make, const std::string& model,
                                 const std::string& serial) {
    // The same hash as RandR monitors, over the connector and the monitor's
    // own description in place of its EDID.
    const std::string described = make + '\n' + model + '\n' + serial;
    return monitorID(connector, std::vector<std::uint8_t>(described.begin(), described.end()));
}

struct WaylandOutputWatch::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    // Keyed by the registry's name for the global, the only thing a removal tells; it is unrelated
    // to the IDs of compositorOutputID().
    std::vector<std::pair<std::uint32_t, wl_output*>> outputs;
    std::function<void()> changed;
    // Set by the event handlers and cleared in ready(), so that several events read at once end in
    // one call of `changed`.
    bool dirty = false;
    // "wayland.outputs": reads the connection and calls `changed`.
    std::unique_ptr<common::IoLoop> loop;
    common::IoLoop::Watch readable;  // on the loop
    common::SequenceChecker sequence{common::SequenceChecker::detached};

    // The loop ends first, since its callbacks use the connection. The proxies go before the
    // disconnect, because they belong to the display and destroying an output may still send a
    // request through it.
    ~Impl() {
        common::endLoop(loop);
        readable.reset();
        for (auto& [name, output] : outputs) wl_output_destroy(output);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        // The done event, which marks a finished set of changes, exists from version 2 on; an
        // older output could not report its changes here.
        if (std::strcmp(interface, wl_output_interface.name) != 0 || version < 2) return;
        auto* output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
        // Bound at version 2, the output never sends the name and description events of version 4,
        // so their entries may be null. The empty handlers are needed, as libwayland aborts on an
        // event whose entry is null.
        static const wl_output_listener listener{&onGeometry, &onMode, &onDone, &onScale, nullptr, nullptr};
        wl_output_add_listener(output, &listener, self);
        self->outputs.emplace_back(name, output);
        self->dirty = true;
    }
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<Impl*>(data);
        for (auto it = self->outputs.begin(); it != self->outputs.end(); ++it) {
            if (it->first == name) {
                wl_output_destroy(it->second);
                self->outputs.erase(it);
                self->dirty = true;
                return;
            }
        }
    }
    static void onGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           const char*, const char*, std::int32_t) {}
    static void onMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    static void onDone(void* data, wl_output*) { static_cast<Impl*>(data)->dirty = true; }
    static void onScale(void*, wl_output*, std::int32_t) {}

    // On the loop, whenever the connection has something to read: reads
    // and handles it, then tells of a change.
    void ready(short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // A hangup or error without data, or a failed dispatch, ends the watching: the descriptor
        // would otherwise stay ready and wake the loop again and again. With POLLIN set, the
        // dispatch finds something to read instead of blocking the loop.
        if ((revents & POLLIN) == 0 || wl_display_dispatch(display) < 0) {
            readable.reset();
            return lost();
        }
        // Handlers may have bound or released outputs, and those requests wait in the client's
        // buffer until flushed.
        wl_display_flush(display);
        if (std::exchange(dirty, false) && changed) changed();
    }

    void lost() { Log::warn("display", "lost the Wayland compositor; display changes are no longer followed"); }
};

std::unique_ptr<WaylandOutputWatch> WaylandOutputWatch::start(const std::string& waylandDisplay,
                                                              std::function<void()> changed) {
    std::unique_ptr<WaylandOutputWatch> watch(new WaylandOutputWatch());
    watch->impl_ = std::make_shared<Impl>();
    auto& d = *watch->impl_;
    d.display = connectWayland(waylandDisplay);
    if (!d.display) return nullptr;
    d.registry = wl_display_get_registry(d.display);
    static const wl_registry_listener listener{&Impl::onGlobal, &Impl::onGlobalRemove};
    wl_registry_add_listener(d.registry, &listener, &d);
    // Waits until the compositor has listed its globals, with onGlobal() running on the calling
    // thread; the loop does not exist yet, so nothing else touches the connection.
    if (wl_display_roundtrip(d.display) < 0) return nullptr;
    // The outputs found during the round trip are the starting state, not a change.
    d.dirty = false;
    d.changed = std::move(changed);
    d.loop = std::make_unique<common::IoLoop>("wayland.outputs");
    // The loop holds what it uses while it uses it: the last owner may go
    // from a callback, and the rest goes once the callback has returned.
    d.loop->post([weak = std::weak_ptr<Impl>(watch->impl_), raw = watch->impl_.get()] {
        // The outputs bound while the globals were listed are asked for
        // only now.
        wl_display_dispatch_pending(raw->display);
        wl_display_flush(raw->display);
        raw->readable = raw->loop->watch(wl_display_get_fd(raw->display), POLLIN, [weak](short revents) {
            if (auto impl = weak.lock()) impl->ready(revents);
        });
    });
    return watch;
}

WaylandOutputWatch::~WaylandOutputWatch() {
    // Ended here and not left to ~Impl(), because a running ready() may hold the last reference
    // and keep Impl alive past this point. There is no loop yet when start() gave up early.
    common::endLoop(impl_->loop);
}

WaylandDisplays::WaylandDisplays() = default;
WaylandDisplays::~WaylandDisplays() = default;

bool WaylandDisplays::refresh() {
    // Held until the callbacks have returned, so two refreshes cannot mix their reports or compare
    // against the same old list.
    std::lock_guard serial(refreshMutex_);
    auto now = read();
    // A failed read leaves the stored list as it was and tells nobody.
    if (!now) return false;
    std::vector<CompositorOutput> before;
    {
        std::lock_guard guard(mutex_);
        before = std::exchange(outputs_, *now);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    for (const auto& o : *now) {
        auto old = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.id == o.id; });
        if (old == before.end()) {
            changes.emplace_back(o.id, DisplayRegistry::addFlag);
            continue;
        }
        std::uint32_t flags = 0;
        if (old->x != o.x || old->y != o.y) flags |= DisplayRegistry::movedFlag;
        if (old->mode != o.mode || old->width != o.width || old->height != o.height) flags |= DisplayRegistry::modeFlag;
        // A change of primary display is reported as a move. An output that moves and changes mode
        // at once gets one entry with both flags.
        if (old->primary != o.primary) flags |= DisplayRegistry::movedFlag;
        if (flags) changes.emplace_back(o.id, flags);
    }
    for (const auto& b : before) {
        if (std::none_of(now->begin(), now->end(), [&](const auto& o) { return o.id == b.id; }))
            changes.emplace_back(b.id, DisplayRegistry::removeFlag);
    }
    if (changes.empty()) return true;
    std::vector<Callback> callbacks;
    {
        std::lock_guard guard(callbacksMutex_);
        // Copied so that callbacks run without this mutex and may add or remove callbacks
        // themselves. One removed after the copy is still called for this round.
        for (const auto& [token, callback] : callbacks_) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) {
        // Each callback hears the beginning for every changed display before the first result.
        // With displays 1 and 2 changed, it gets begin 1, begin 2, then the flags of 1 and of 2.
        // The new list is already stored by then.
        for (const auto& [id, flags] : changes) callback(id, beginConfigurationFlag);
        for (const auto& [id, flags] : changes) callback(id, flags);
    }
    return true;
}

std::vector<CompositorOutput> WaylandDisplays::outputs() const {
    std::lock_guard guard(mutex_);
    return outputs_;
}

std::optional<CompositorOutput> WaylandDisplays::output(std::uint32_t id) const {
    std::lock_guard guard(mutex_);
    for (const auto& o : outputs_) {
        if (o.id == id) return o;
    }
    return std::nullopt;
}

common::StatusOr<CompositorOutput> WaylandDisplays::outputToCapture(std::uint32_t id) {
    auto found = output(id);
    // A display that has just appeared may not be in the stored list yet, so an unknown ID is
    // worth one fresh read.
    if (!found && refresh()) found = output(id);
    if (!found) return common::Status::notFound("display " + std::to_string(id) + " is not available");
    return *found;
}

// The returned check holds no ownership: it turns false once the displays are gone, and it looks
// at the stored list without refreshing.
std::function<bool()> WaylandDisplays::listing(std::weak_ptr<WaylandDisplays> displays, std::uint32_t id) {
    return [displays = std::move(displays), id] {
        auto d = displays.lock();
        return d && d->output(id).has_value();
    };
}

std::vector<std::uint32_t> WaylandDisplays::onlineDisplays(std::size_t max) const {
    std::vector<std::uint32_t> ids;
    std::lock_guard guard(mutex_);
    for (const auto& o : outputs_) {
        if (ids.size() < max) ids.push_back(o.id);
    }
    return ids;
}

std::vector<std::uint32_t> WaylandDisplays::activeDisplays(std::size_t max) const {
    return onlineDisplays(max);
}

std::uint32_t WaylandDisplays::mirrorsDisplay(std::uint32_t) const {
    return 0;
}

// Prefers the output marked primary, then the one at the origin, then the first listed; 0 means
// there are no outputs.
std::uint32_t WaylandDisplays::mainDisplay() const {
    std::lock_guard guard(mutex_);
    for (const auto& o : outputs_) {
        if (o.primary) return o.id;
    }
    for (const auto& o : outputs_) {
        if (o.x == 0 && o.y == 0) return o.id;
    }
    return outputs_.empty() ? 0 : outputs_.front().id;
}

bool WaylandDisplays::isActive(std::uint32_t display) const {
    return output(display).has_value();
}

// In points, whereas pixelSize() gives the mode's pixels; the two differ on a scaled output. An
// unknown display gives an empty rectangle.
Rect WaylandDisplays::bounds(std::uint32_t display) const {
    const auto o = output(display);
    if (!o) return {};
    return Rect{double(o->x), double(o->y), double(o->width), double(o->height)};
}

std::optional<DisplayMode> WaylandDisplays::currentMode(std::uint32_t display) const {
    const auto o = output(display);
    if (!o) return std::nullopt;
    return o->mode;
}

std::vector<DisplayMode> WaylandDisplays::modes(std::uint32_t display) const {
    const auto o = output(display);
    if (!o) return {};
    return o->modes;
}

std::pair<int, int> WaylandDisplays::pixelSize(std::uint32_t display) const {
    const auto o = output(display);
    if (!o) return {0, 0};
    return {o->mode.pixelWidth, o->mode.pixelHeight};
}

std::optional<std::string> WaylandDisplays::name(std::uint32_t display) const {
    const auto o = output(display);
    if (!o) return std::nullopt;
    return o->product.empty() ? o->connector : o->product;
}

// Works on its own copy of the list and applies all of the change or none: the first entry that
// does not fit gives nothing, and the caller's list stays untouched.
std::optional<std::vector<CompositorOutput>> WaylandDisplays::arranged(std::vector<CompositorOutput> outputs,
                                                                      const Change& change) {
    auto find = [&](std::uint32_t id) -> CompositorOutput* {
        for (auto& o : outputs) {
            if (o.id == id) return &o;
        }
        return nullptr;
    };
    for (const auto& [id, asked] : change.modes) {
        const DisplayMode& mode = asked;
        auto* o = find(id);
        if (!o) return std::nullopt;
        // A rate of zero or less takes the first mode of that size. Otherwise the rates may differ
        // by less than 0.5, so a request for 60 finds 59.94.
        auto offered = std::find_if(o->modes.begin(), o->modes.end(), [&](const DisplayMode& m) {
            return m.pixelWidth == mode.pixelWidth && m.pixelHeight == mode.pixelHeight &&
                   (mode.refreshRate <= 0 || std::abs(m.refreshRate - mode.refreshRate) < 0.5);
        });
        if (offered == o->modes.end()) return std::nullopt;
        // The output keeps its scale: points follow the pixels.
        const double scale = o->mode.pixelWidth > 0 && o->width > 0 ? double(o->mode.pixelWidth) / o->width : 1.0;
        o->mode = *offered;
        o->width = int(std::lround(offered->pixelWidth / scale));
        o->height = int(std::lround(offered->pixelHeight / scale));
    }
    for (const auto& [id, origin] : change.origins) {
        auto* o = find(id);
        // Checked before rounding, since lround() has no defined result for NaN, infinity or
        // values too large; the limit of a million also keeps the result within an int.
        if (!o || !std::isfinite(origin.x) || !std::isfinite(origin.y) || std::abs(origin.x) > 1e6 ||
            std::abs(origin.y) > 1e6)
            return std::nullopt;
        o->x = int(std::lround(origin.x));
        o->y = int(std::lround(origin.y));
    }
    return outputs;
}

common::Status WaylandDisplays::configure(const Change& change) {
    auto wanted = arranged(outputs(), change);
    if (!wanted) {
        return common::Status::invalidArgument(
            "the change names an unknown display, an origin out of range or a mode the display does not offer");
    }
    auto status = arrange(*wanted);
    // Done even when arrange() failed, so that the stored list shows what the compositor really
    // has; the caller gets the status of arrange(), not of this read.
    refresh();
    return status;
}

std::uint64_t WaylandDisplays::addReconfigurationCallback(Callback callback) {
    std::lock_guard guard(callbacksMutex_);
    callbacks_.emplace_back(nextToken_, std::move(callback));
    // Returns the token just stored and moves on under the same lock, so no two callbacks share
    // one.
    return nextToken_++;
}

void WaylandDisplays::removeReconfigurationCallback(std::uint64_t token) {
    std::lock_guard guard(callbacksMutex_);
    std::erase_if(callbacks_, [&](const auto& each) { return each.first == token; });
}

}  // namespace tolvane::platform
