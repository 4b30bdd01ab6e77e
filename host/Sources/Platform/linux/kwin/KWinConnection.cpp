/*
 * Talks to KWin over a Wayland connection of its own: it lists the outputs, applies arrangements
 * and starts screen casts. open() makes the first round trips on the caller's thread, then hands
 * the connection to a loop thread, where the protocol calls run and events are dispatched. Other
 * threads read a snapshot guarded by a mutex, or queue work through post(). Casts and arrangements
 * are sent as such tasks while the caller waits on a condition variable for KWin's answer, for a
 * limited time. When the connection fails, lose() marks it lost, closes its casts and reports the
 * change.
 */
#include "Platform/linux/kwin/KWinConnection.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "kde-output-order-v1-client-protocol.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace tolvane::platform {

namespace {

// The longest a caller waits for KWin, for a cast as for an arrangement. The task it queued may
// still run, and KWin may still answer, after the caller has given up.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
constexpr std::uint32_t kPointerHidden = ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_HIDDEN;
constexpr std::uint32_t kPointerEmbedded = ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_EMBEDDED;

struct Mode {
    kde_output_device_mode_v2* proxy = nullptr;
    int width = 0;
    int height = 0;
    int refresh = 0;  // mHz
};

// One kde_output_device_v2 as its events have described it so far. Its address is the listener's
// data pointer, so a Device must not move while its proxy lives.
struct Device {
    kde_output_device_v2* proxy = nullptr;
    std::uint32_t global = 0;
    std::string name, make, model, serial;
    int x = 0;
    int y = 0;
    double scale = 1;
    bool enabled = true;
    // Set by the first done event and not reset afterwards. Until then read() leaves the device
    // out, since its description may be incomplete.
    bool done = false;
    // A list, so that adding or erasing a mode leaves the other modes' addresses, and with them
    // `current`, valid.
    std::list<Mode> modes;
    // Points into `modes`. Null until KWin names a current mode, and again once that mode is
    // removed; read() skips the device meanwhile.
    Mode* current = nullptr;
};

struct Output {
    wl_output* proxy = nullptr;
    std::uint32_t global = 0;
    std::string name;
};

// The id is computed from the four strings, not stored, so it changes when one of them does.
// Lookups by id compute it again for each device.
std::uint32_t idOf(const Device& d) {
    return compositorOutputID(d.name, d.make, d.model, d.serial);
}

// Strips spaces only, at both ends. read() joins make and model with a space, so an empty make and
// the model "X" give " X", which becomes "X".
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

}  // namespace

// What a cast's holder and the connection's thread share. The thread fills it in from KWin's
// events and the holder reads it under `mutex`; `proxy` alone is left out of the lock because just
// one thread uses it.
struct KWinCast::State {
    std::mutex mutex;
    std::condition_variable answered;
    zkde_screencast_stream_unstable_v1* proxy = nullptr;  // the connection's thread only
    std::optional<std::uint32_t> node;
    // Why there is no node. Stays empty when the cast had already started before it closed.
    std::optional<std::string> failed;
    // Makes the waiting caller report a failed status, where other ends of a cast without a node
    // count as unavailable.
    bool refused = false;  // KWin's failed event
    bool closed = false;
    // Who hears the close, and on which loop (under mutex; let go when the
    // cast goes).
    common::IoLoop* tellOn = nullptr;
    std::function<void()> tell;

    // Ends the cast for its holder; may be called more than once. The first reason is kept, and
    // only if no node had arrived. The stream's proxy is left alone, as endCast() or ~Impl()
    // closes it.
    void close(std::string why) {
        {
            std::lock_guard guard(mutex);
            closed = true;
            if (!node && !failed) failed = std::move(why);
            // Posted under the mutex, because ~KWinCast() clears `tellOn` under the same one: the
            // loop cannot be withdrawn between the check and the post. The exchange empties
            // `tell`, so a second close posts nothing.
            if (tellOn && tell) tellOn->post(std::exchange(tell, nullptr));
        }
        answered.notify_all();
    }
};

// The connection's state. It is held by shared_ptr because queued tasks share it, while the watch
// and the casts' release functions hold it weakly so as not to keep it alive.
struct KWinConnection::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    kde_output_management_v2* management = nullptr;
    kde_output_order_v1* order = nullptr;
    zkde_screencast_unstable_v1* screencast = nullptr;
    std::uint32_t screencastVersion = 0;
    // Lists, here and for the outputs: listeners hold the address of an element, and a vector
    // would move its elements as it grows.
    std::list<Device> devices;
    std::list<Output> outputs;
    std::vector<std::string> ordered, ordering;
    // Keeps each State alive while its stream can send events, since the stream's listener has
    // only a raw pointer to it.
    std::list<std::shared_ptr<KWinCast::State>> casts;
    std::function<void()> changed;
    // Set when a device goes or a new order arrives, and taken back by ready(). It forces a
    // publish without comparing the lists.
    bool dirty = false;

    // "kwin.outputs": reads the connection, runs the protocol calls and
    // calls `changed`. Everything above lives there once open() returns.
    common::IoLoop::Watch readable;  // on the loop
    common::SequenceChecker sequence{common::SequenceChecker::detached};

    mutable std::mutex mutex;  // guards what follows
    // A copy of read() for other threads, which must not touch `devices` while the loop changes
    // it.
    std::vector<CompositorOutput> snapshot;
    bool lost = false;
    bool stopping = false;  // the connection goes: nothing more is posted
    // Read off the loop only under `mutex` while not stopping.
    std::unique_ptr<common::IoLoop> loop;

    ~Impl() {
        // The watch goes first, so nothing polls the socket any more. Then the proxies go, and the
        // display last, because destroying a proxy needs the connection it belongs to.
        readable.reset();
        for (auto& cast : casts) {
            if (cast->proxy) zkde_screencast_stream_unstable_v1_close(cast->proxy);
        }
        for (auto& d : devices) forget(d);
        for (auto& o : outputs) wl_output_destroy(o.proxy);
        if (screencast) zkde_screencast_unstable_v1_destroy(screencast);
        if (order) kde_output_order_v1_destroy(order);
        if (management) kde_output_management_v2_destroy(management);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    // Destroys the proxies but leaves `current` pointing at a mode that is gone, so the caller has
    // to drop the Device right after.
    static void forget(Device& d) {
        for (auto& m : d.modes) kde_output_device_mode_v2_destroy(m.proxy);
        d.modes.clear();
        kde_output_device_v2_destroy(d.proxy);
    }

    // Registry.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        // Each interface is bound at no more than the version these listeners were written for.
        // libwayland aborts on an event whose handler is null, so raising a limit needs the new
        // events' handlers first. That is also why events of no interest have empty handlers.
        if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
            auto& d = self->devices.emplace_back();
            d.global = name;
            d.proxy = static_cast<kde_output_device_v2*>(
                wl_registry_bind(registry, name, &kde_output_device_v2_interface, std::min(version, 2u)));
            static const kde_output_device_v2_listener listener{
                &onGeometry, &onCurrentMode, &onMode,     &onDone,    &onScale,    &onEdid,     &onEnabled, &onUuid,
                &onSerial,   &onEisaId,      &onCapable, &onOverscan, &onVrr,     &onRgbRange, &onName};
            kde_output_device_v2_add_listener(d.proxy, &listener, &d);
        } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 4) {
            auto& o = self->outputs.emplace_back();
            o.global = name;
            o.proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
            static const wl_output_listener listener{&onOutputGeometry, &onOutputMode, &onOutputDone,
                                                     &onOutputScale,    &onOutputName, &onOutputDescription};
            wl_output_add_listener(o.proxy, &listener, &o);
        } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0 && !self->management) {
            self->management = static_cast<kde_output_management_v2*>(
                wl_registry_bind(registry, name, &kde_output_management_v2_interface, std::min(version, 3u)));
        } else if (std::strcmp(interface, kde_output_order_v1_interface.name) == 0 && !self->order) {
            self->order = static_cast<kde_output_order_v1*>(
                wl_registry_bind(registry, name, &kde_output_order_v1_interface, 1));
            static const kde_output_order_v1_listener listener{&onOrderOutput, &onOrderDone};
            kde_output_order_v1_add_listener(self->order, &listener, self);
        } else if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0 && !self->screencast) {
            self->screencastVersion = std::min(version, 3u);
            self->screencast = static_cast<zkde_screencast_unstable_v1*>(
                wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, self->screencastVersion));
        }
    }
    // `name` is the number the registry gave the global, not a connector's name. Removing a device
    // changes the published list, so it sets `dirty`; a wl_output does not appear there. Both
    // loops return right after erasing, as the iterator is then invalid.
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<Impl*>(data);
        for (auto it = self->devices.begin(); it != self->devices.end(); ++it) {
            if (it->global == name) {
                forget(*it);
                self->devices.erase(it);
                self->dirty = true;
                return;
            }
        }
        for (auto it = self->outputs.begin(); it != self->outputs.end(); ++it) {
            if (it->global == name) {
                wl_output_destroy(it->proxy);
                self->outputs.erase(it);
                return;
            }
        }
    }

    // kde_output_device_v2: `data` is the Device.
    static void onGeometry(void* data, kde_output_device_v2*, std::int32_t x, std::int32_t y, std::int32_t,
                           std::int32_t, std::int32_t, const char* make, const char* model, std::int32_t) {
        auto* d = static_cast<Device*>(data);
        d->x = x;
        d->y = y;
        d->make = make ? make : "";
        d->model = model ? model : "";
    }
    // Takes effect only for a mode already announced through onMode(); with an unknown one the
    // former current mode stays.
    static void onCurrentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
        auto* d = static_cast<Device*>(data);
        for (auto& m : d->modes) {
            if (m.proxy == mode) d->current = &m;
        }
    }
    static void onMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
        auto* d = static_cast<Device*>(data);
        auto& m = d->modes.emplace_back();
        m.proxy = mode;
        static const kde_output_device_mode_v2_listener listener{&onModeSize, &onModeRefresh, &onModePreferred,
                                                                 &onModeRemoved};
        // The data is the Device, not the Mode, so that onModeRemoved() can erase the mode from
        // its list. The size and refresh handlers find the Mode by its proxy through modeOf().
        kde_output_device_mode_v2_add_listener(mode, &listener, d);
    }
    static Mode* modeOf(Device* d, kde_output_device_mode_v2* proxy) {
        for (auto& m : d->modes) {
            if (m.proxy == proxy) return &m;
        }
        return nullptr;
    }
    static void onModeSize(void* data, kde_output_device_mode_v2* mode, std::int32_t w, std::int32_t h) {
        if (auto* m = modeOf(static_cast<Device*>(data), mode)) {
            m->width = w;
            m->height = h;
        }
    }
    static void onModeRefresh(void* data, kde_output_device_mode_v2* mode, std::int32_t refresh) {
        if (auto* m = modeOf(static_cast<Device*>(data), mode)) m->refresh = refresh;
    }
    static void onModePreferred(void*, kde_output_device_mode_v2*) {}
    static void onModeRemoved(void* data, kde_output_device_mode_v2* mode) {
        auto* d = static_cast<Device*>(data);
        for (auto it = d->modes.begin(); it != d->modes.end(); ++it) {
            if (it->proxy != mode) continue;
            // Cleared before the erase, or read() would follow a pointer to a freed mode.
            if (d->current == &*it) d->current = nullptr;
            kde_output_device_mode_v2_destroy(it->proxy);
            d->modes.erase(it);
            return;
        }
    }
    // Marks the description usable and nothing more: the change is noticed in ready(), which
    // compares read() before and after dispatching.
    static void onDone(void* data, kde_output_device_v2*) {
        static_cast<Device*>(data)->done = true;
        // The owner marks itself dirty after dispatching (see serve()).
    }
    static void onScale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
        // The factor is 24.8 fixed point: 384 becomes 1.5. Zero or less falls back to 1, because
        // read() divides by the scale.
        const double scale = wl_fixed_to_double(factor);
        static_cast<Device*>(data)->scale = scale > 0 ? scale : 1;
    }
    static void onEdid(void*, kde_output_device_v2*, const char*) {}
    static void onEnabled(void* data, kde_output_device_v2*, std::int32_t enabled) {
        static_cast<Device*>(data)->enabled = enabled != 0;
    }
    static void onUuid(void*, kde_output_device_v2*, const char*) {}
    static void onSerial(void* data, kde_output_device_v2*, const char* serial) {
        static_cast<Device*>(data)->serial = serial ? serial : "";
    }
    static void onEisaId(void*, kde_output_device_v2*, const char*) {}
    static void onCapable(void*, kde_output_device_v2*, std::uint32_t) {}
    static void onOverscan(void*, kde_output_device_v2*, std::uint32_t) {}
    static void onVrr(void*, kde_output_device_v2*, std::uint32_t) {}
    static void onRgbRange(void*, kde_output_device_v2*, std::uint32_t) {}
    static void onName(void* data, kde_output_device_v2*, const char* name) {
        static_cast<Device*>(data)->name = name ? name : "";
    }

    // wl_output: only its name, to hand KWin the output a cast records.
    static void onOutputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                 std::int32_t, const char*, const char*, std::int32_t) {}
    static void onOutputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    static void onOutputDone(void*, wl_output*) {}
    static void onOutputScale(void*, wl_output*, std::int32_t) {}
    static void onOutputName(void* data, wl_output*, const char* name) {
        static_cast<Output*>(data)->name = name ? name : "";
    }
    static void onOutputDescription(void*, wl_output*, const char*) {}

    // kde_output_order_v1: the first output is the primary one.
    static void onOrderOutput(void* data, kde_output_order_v1*, const char* name) {
        // Names gather in `ordering` until done arrives, so `ordered` holds a complete order at
        // all times and not half of a new one.
        static_cast<Impl*>(data)->ordering.emplace_back(name ? name : "");
    }
    static void onOrderDone(void* data, kde_output_order_v1*) {
        auto* self = static_cast<Impl*>(data);
        self->ordered = std::exchange(self->ordering, {});
        self->dirty = true;
    }

    // What the outputs say now, as the host lists them.
    std::vector<CompositorOutput> read() const {
        std::vector<CompositorOutput> list;
        for (const auto& d : devices) {
            // Leaves out what cannot be listed yet or any more: devices not fully described,
            // switched off, or without a current mode of known size.
            if (!d.done || !d.enabled || !d.current || d.current->width <= 0 || d.current->height <= 0) continue;
            CompositorOutput o;
            o.id = idOf(d);
            o.connector = d.name;
            o.product = trimmed(d.make + " " + d.model);
            o.x = d.x;
            o.y = d.y;
            // Gives the size in pixels, the size divided by the output's scale, and the rate in
            // Hz. 2560x1440 at scale 1.5 becomes 1707x960 (1706.67 rounded), and 59940 mHz becomes
            // 59.94.
            auto mode = [&](const Mode& m) {
                return DisplayMode{m.width, m.height, int(std::lround(m.width / d.scale)),
                                   int(std::lround(m.height / d.scale)), m.refresh / 1000.0};
            };
            o.mode = mode(*d.current);
            o.width = o.mode.width;
            o.height = o.mode.height;
            for (const auto& m : d.modes) o.modes.push_back(mode(m));
            // Without an order from KWin no output is marked primary.
            o.primary = !ordered.empty() && ordered.front() == d.name;
            list.push_back(std::move(o));
        }
        return list;
    }

    // Runs on the loop. The lock ends before `changed` is called, because the callback may well
    // call outputs(), which takes the same mutex.
    void publish() {
        {
            std::lock_guard guard(mutex);
            snapshot = read();
        }
        if (changed) changed();
    }

    // Ends the use of the connection but keeps its proxies until ~Impl(). `lost` is set before the
    // casts and `changed` are told, so whoever reacts by calling outputs() already gets nothing.
    void lose() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        Log::warn("display", "lost KWin; its outputs and screen casts are gone");
        readable.reset();
        {
            std::lock_guard guard(mutex);
            lost = true;
        }
        for (auto& cast : casts) cast->close("KWin went away");
        if (changed) changed();
    }

    // Sends what the protocol calls wrote; what the socket does not take now
    // goes once it can.
    bool flush() {
        // Once all is written only POLLIN is watched: a socket is nearly always writable, so
        // leaving POLLOUT on would wake the loop again and again. With EAGAIN the rest stays in
        // libwayland's buffer, and ready() calls flush() again when there is room.
        if (wl_display_flush(display) >= 0) {
            readable.setEvents(POLLIN);
            return true;
        }
        if (errno != EAGAIN) return false;
        readable.setEvents(POLLIN | POLLOUT);
        return true;
    }

    // On the loop, first: the connection watched, and what open()'s
    // round trips left queued handled as it was before the watch.
    void serve(const std::shared_ptr<Impl>& self) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // The callback holds the Impl weakly: the Impl owns the watch, so a strong reference would
        // keep both alive for good.
        readable = loop->watch(wl_display_get_fd(display), POLLIN, [weak = std::weak_ptr<Impl>(self)](short revents) {
            if (auto impl = weak.lock()) impl->ready(revents);
        });
        // Events the round trips already took off the socket would not make poll report anything,
        // so they are dispatched here instead of waiting for KWin to send more.
        if (wl_display_dispatch_pending(display) < 0 || !flush()) lose();
    }

    // On the loop, whenever the connection can be read or written.
    void ready(short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // Writing comes first; a wakeup for POLLOUT alone ends at the next line. A hang-up or
        // error without POLLIN means nothing is left to read, while together with POLLIN the
        // remaining data is read first.
        if ((revents & POLLOUT) && !flush()) return lose();
        if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
        if ((revents & POLLIN) == 0) return lose();
        // prepare_read fails while events are still queued, so they are dispatched until it
        // succeeds. It has to succeed before wl_display_read_events() may be called.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return lose();
        }
        if (wl_display_read_events(display) < 0) return lose();
        // Taken before the new events are dispatched, to see below whether they changed the list.
        const auto before = read();
        if (wl_display_dispatch_pending(display) < 0) return lose();
        // Listeners answer KWin (a configuration destroyed once answered).
        if (!flush()) return lose();
        // Publishes only for a real difference or when `dirty` is set, so events that leave the
        // list as it was do not call `changed`. The exchange resets the flag in either case.
        if (std::exchange(dirty, false) || read() != before) publish();
    }

    // Runs `task` on the loop, then sends what it wrote; false once the
    // connection is lost or going. A task queued when the connection is
    // lost does not run.
    bool post(std::function<void()> task) {
        // Held across the hand-over to the loop: ~KWinConnection() sets `stopping` under this
        // mutex before it ends the loop, so `loop` is still there when used here.
        std::lock_guard guard(mutex);
        if (lost || stopping) return false;
        loop->post([this, task = std::move(task)] {
            TOLVANE_CHECK_SEQUENCE(sequence);
            {
                // Released again before the task runs, because a failed flush() ends in lose(),
                // which locks the same mutex.
                std::lock_guard guard(mutex);
                if (lost) return;
            }
            task();
            if (!flush()) lose();
        });
        return true;
    }

    // Returns the first device with this id, or null. The pointer is good only within the current
    // task, since a later event may erase the device.
    Device* deviceOf(std::uint32_t id) {
        for (auto& d : devices) {
            if (idOf(d) == id) return &d;
        }
        return nullptr;
    }

    // Starts a stream of `state` on this thread: `make` sends the request.
    void startCast(const std::shared_ptr<KWinCast::State>& state,
                   const std::function<zkde_screencast_stream_unstable_v1*()>& make) {
        auto* stream = make();
        // Without a stream nothing is kept in `casts`. `make` must then have closed the state
        // itself, as streamOutput() does, or the caller would wait until the limit.
        if (!stream) return;
        state->proxy = stream;
        static const zkde_screencast_stream_unstable_v1_listener listener{&onCastClosed, &onCastCreated,
                                                                          &onCastFailed};
        zkde_screencast_stream_unstable_v1_add_listener(stream, &listener, state.get());
        casts.push_back(state);
    }
    static void onCastClosed(void* data, zkde_screencast_stream_unstable_v1*) {
        static_cast<KWinCast::State*>(data)->close("KWin closed the screen cast");
    }
    static void onCastCreated(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
        auto* state = static_cast<KWinCast::State*>(data);
        {
            std::lock_guard guard(state->mutex);
            state->node = node;
        }
        state->answered.notify_all();
    }
    static void onCastFailed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
        auto* state = static_cast<KWinCast::State*>(data);
        {
            std::lock_guard guard(state->mutex);
            // A failure after the node arrived is not a refusal but the end of a running cast. It
            // is set before close() wakes the waiter, who reads it to choose the status.
            state->refused = !state->node;
        }
        state->close(std::string("KWin refused the screen cast: ") + (error ? error : "no reason given"));
    }
    // Runs on the loop. Closing the stream comes before the State leaves `casts`, so no event can
    // reach a freed State. A cast that never got a stream has a null proxy and is not in the list,
    // which is fine here.
    void endCast(const std::shared_ptr<KWinCast::State>& state) {
        if (state->proxy) zkde_screencast_stream_unstable_v1_close(state->proxy);
        state->proxy = nullptr;
        casts.remove(state);
    }
};

KWinCast::~KWinCast() {
    if (!state_) return;
    {
        // First takes back the listener, so that no close is posted to its loop from here on, then
        // lets go of the stream. A call already posted is not taken back.
        std::lock_guard guard(state_->mutex);
        state_->tellOn = nullptr;
        state_->tell = nullptr;
    }
    // The stream is closed on the connection's thread; a connection already
    // gone closes it when it goes.
    if (release_) release_();
}

std::uint32_t KWinCast::nodeId() const {
    std::lock_guard guard(state_->mutex);
    // 0 stands for no node yet. Casts handed out by awaited() have theirs, and it stays after the
    // cast closes.
    return state_->node.value_or(0);
}

// Has `closed` called once: on `loop` when the cast closes later, or at once on the calling thread
// when it is closed already. `loop` must live as long as the cast, unless the cast has closed by
// then. Calling this again before the close replaces the earlier callback.
void KWinCast::whenClosed(common::IoLoop& loop, std::function<void()> closed) {
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) {
            state_->tellOn = &loop;
            state_->tell = std::move(closed);
            return;
        }
    }
    // Called outside the lock, so the callback may use closed() or nodeId() on this cast.
    if (closed) closed();
}

bool KWinCast::closed() {
    std::lock_guard guard(state_->mutex);
    return state_->closed;
}

// Does the first exchange with KWin on the calling thread, so a returned connection has its first
// snapshot. `changed` is later called on the loop's thread.
common::StatusOr<std::unique_ptr<KWinConnection>> KWinConnection::open(const std::string& display,
                                                                       std::function<void()> changed) {
    std::unique_ptr<KWinConnection> connection(new KWinConnection());
    connection->impl_ = std::make_shared<Impl>();
    auto& d = *connection->impl_;
    d.display = connectWayland(display);
    if (!d.display) return common::Status::unavailable("Wayland display " + display + " does not answer");
    d.registry = wl_display_get_registry(d.display);
    static const wl_registry_listener listener{&Impl::onGlobal, &Impl::onGlobalRemove};
    wl_registry_add_listener(d.registry, &listener, &d);
    // Globals, then the devices' and outputs' first descriptions.
    if (wl_display_roundtrip(d.display) < 0 || wl_display_roundtrip(d.display) < 0) {
        return common::Status::unavailable("Wayland display " + display + " went away");
    }
    if (d.devices.empty() || !d.management) {
        return common::Status::unsupported("the compositor of " + display +
                                           " offers no kde_output_device_v2 or kde_output_management_v2");
    }
    d.snapshot = d.read();
    d.dirty = false;
    d.changed = std::move(changed);
    d.loop = std::make_unique<common::IoLoop>("kwin.outputs");
    // From here on the connection belongs to the loop, and this thread must not dispatch on it any
    // more.
    d.loop->post([impl = connection->impl_] { impl->serve(impl); });
    return connection;
}

KWinConnection::~KWinConnection() {
    {
        std::lock_guard guard(impl_->mutex);
        // From here post() turns callers away, before the loop they would use is taken down.
        impl_->stopping = true;
    }
    // A change under way finishes first (here at once when this is its
    // `changed`); tasks not yet run are dropped.
    common::endLoop(impl_->loop);
    // Casts still held keep the connection (and their streams) until they go.
    for (auto& cast : impl_->casts) cast->close("the host let go of KWin");
}

std::optional<std::vector<CompositorOutput>> KWinConnection::outputs() const {
    std::lock_guard guard(impl_->mutex);
    // Nothing, rather than an empty list, tells a lost connection from one without usable outputs.
    if (impl_->lost) return std::nullopt;
    return impl_->snapshot;
}

bool KWinConnection::lost() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->lost;
}

std::uint32_t KWinConnection::screencastVersion() const {
    return impl_->screencastVersion;
}

namespace {

// Waits for KWin's answer to a cast; the cast, or why there is none.
common::StatusOr<std::unique_ptr<KWinCast>> awaited(std::unique_ptr<KWinCast> cast,
                                                    const std::shared_ptr<KWinCast::State>& state) {
    std::unique_lock guard(state->mutex);
    // KWin's answer is read on the loop's thread, so waiting there, for instance from `changed`,
    // could only run into the limit. On a timeout the cast is destroyed on return and its release
    // function asks for the stream to be closed. ~KWinCast() locks this same mutex, which works
    // because `guard`, a local, is gone before the parameter `cast`.
    if (!state->answered.wait_for(guard, kAnswerLimit, [&] { return state->node || state->failed || state->closed; }))
        return common::Status::timedOut("KWin did not answer the screen cast");
    // The node decides: a cast that started and closed again before this thread woke is still
    // returned, and its holder learns of the end through closed() or whenClosed().
    if (!state->node) {
        const std::string why = state->failed.value_or("KWin closed the screen cast at once");
        return state->refused ? common::Status::failed(why) : common::Status::unavailable(why);
    }
    return cast;
}

}  // namespace

common::StatusOr<std::unique_ptr<KWinCast>> KWinConnection::startCast(const CastRequest& request) {
    auto state = std::make_shared<KWinCast::State>();
    std::unique_ptr<KWinCast> cast(new KWinCast());
    cast->state_ = state;
    // Set before anything is posted, so that each way out of here, a timeout included, gives the
    // stream back. Holding the connection weakly means that a cast outliving it has nothing left
    // to release.
    cast->release_ = [weak = std::weak_ptr<Impl>(impl_), state] {
        if (auto impl = weak.lock()) impl->post([impl, state] { impl->endCast(state); });
    };
    auto impl = impl_;
    const bool posted =
        impl_->post([impl, state, request] { impl->startCast(state, [&] { return request(*impl, *state); }); });
    if (!posted) return common::Status::unavailable("KWin went away");
    return awaited(std::move(cast), state);
}

common::StatusOr<std::unique_ptr<KWinCast>> KWinConnection::streamOutput(const std::string& name, bool cursor) {
    if (!impl_->screencast)
        return common::Status::permissionDenied("KWin does not allow this program its screen-cast protocol");
    const auto pointer = cursor ? kPointerEmbedded : kPointerHidden;
    return startCast([name, pointer](Impl& impl, KWinCast::State& state) -> zkde_screencast_stream_unstable_v1* {
        for (const auto& o : impl.outputs) {
            if (o.name == name) return zkde_screencast_unstable_v1_stream_output(impl.screencast, o.proxy, pointer);
        }
        // Answers the waiting caller at once with an unavailable status, instead of letting it
        // wait out the limit for a request that is never sent.
        state.close("KWin has no output " + name);
        return nullptr;
    });
}

common::StatusOr<std::unique_ptr<KWinCast>> KWinConnection::streamVirtualOutput(const std::string& name, int width,
                                                                                int height, bool cursor) {
    if (!impl_->screencast)
        return common::Status::permissionDenied("KWin does not allow this program its screen-cast protocol");
    if (impl_->screencastVersion < 2) return common::Status::unsupported("this KWin makes no virtual outputs");
    const auto pointer = cursor ? kPointerEmbedded : kPointerHidden;
    // The outputs are not searched here, as KWin makes a new one of this name and size. The
    // fixed-point 1 is its scale.
    return startCast([name, width, height, pointer](Impl& impl, KWinCast::State&) {
        return zkde_screencast_unstable_v1_stream_virtual_output(impl.screencast, name.c_str(), width, height,
                                                                 wl_fixed_from_int(1), pointer);
    });
}

namespace {

// One arrangement on its way to KWin, shared by the waiting caller and the connection's thread.
// `result` is guarded by `mutex`, while `proxy` and `self` belong to the connection's thread.
struct Applying {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<common::Status> result;
    kde_output_configuration_v2* proxy = nullptr;
    // Itself, while KWin may still answer: the caller stops waiting after a
    // while, and a late answer must not find its listener's data gone.
    std::shared_ptr<Applying> self;

    // Told under the lock: the caller may return and free this as soon as it
    // sees the result.
    void answer(common::Status status) {
        std::lock_guard guard(mutex);
        result = std::move(status);
        answered.notify_all();
    }
    // KWin's answer, on the connection's thread: the configuration is done.
    void finish(common::Status status) {
        // Takes over the reference the object holds to itself, so it lives to the end of this
        // function even if the caller has given up or returns as soon as answer() unlocks.
        const auto keep = std::move(self);
        if (proxy) kde_output_configuration_v2_destroy(proxy);
        proxy = nullptr;
        answer(std::move(status));
    }
    static void onApplied(void* data, kde_output_configuration_v2*) {
        static_cast<Applying*>(data)->finish({});
    }
    static void onFailed(void* data, kde_output_configuration_v2*) {
        static_cast<Applying*>(data)->finish(common::Status::failed("KWin refused the arrangement"));
    }
};

}  // namespace

// Sends the whole arrangement as one configuration and waits for KWin's verdict. Like the cast
// calls, it must not run on the connection's own thread, which has to be free to read the answer.
common::Status KWinConnection::apply(const std::vector<CompositorOutput>& wanted,
                                     std::optional<std::uint32_t> primary) {
    auto applying = std::make_shared<Applying>();
    auto impl = impl_;
    const bool posted = impl_->post([impl, applying, wanted, primary] {
        auto* config = kde_output_management_v2_create_configuration(impl->management);
        applying->proxy = config;
        // Set before the listener, which gets only a raw pointer: from here the object lives until
        // KWin's answer, whether or not the caller still waits.
        applying->self = applying;
        static const kde_output_configuration_v2_listener listener{&Applying::onApplied, &Applying::onFailed};
        kde_output_configuration_v2_add_listener(config, &listener, applying.get());
        for (const auto& o : wanted) {
            Device* d = impl->deviceOf(o.id);
            // KWin acts on a configuration only when apply is sent. Destroying it here drops the
            // positions and modes already written for other outputs too, so nothing is half
            // arranged.
            if (!d) return applying->finish(common::Status::failed("KWin no longer has display " + std::to_string(o.id)));
            kde_output_configuration_v2_position(config, d->proxy, o.x, o.y);
            for (const auto& m : d->modes) {
                if (&m == d->current || m.width != o.mode.pixelWidth || m.height != o.mode.pixelHeight) continue;
                // Rates less than 0.5 Hz apart count as the same: for a wanted 60, a mode of 59940
                // mHz is 0.06 away and fits, while one of 50000 is 10 away and is passed over. A
                // wanted rate of 0 takes any.
                if (o.mode.refreshRate > 0 && std::abs(m.refresh / 1000.0 - o.mode.refreshRate) >= 0.5) continue;
                kde_output_configuration_v2_mode(config, d->proxy, m.proxy);
                break;
            }
        }
        if (primary) {
            Device* p = impl->deviceOf(*primary);
            // A configuration has the version of the management object it was made from, so the
            // limit set when binding that one decides which branch is open.
            const auto version = kde_output_configuration_v2_get_version(config);
            if (p && version >= KDE_OUTPUT_CONFIGURATION_V2_SET_PRIORITY_SINCE_VERSION) {
                // The primary output first, the others in their order.
                std::uint32_t next = 2;
                kde_output_configuration_v2_set_priority(config, p->proxy, 1);
                for (const auto& name : impl->ordered) {
                    for (auto& d : impl->devices) {
                        if (d.name == name && &d != p) kde_output_configuration_v2_set_priority(config, d.proxy, next++);
                    }
                }
            } else if (p && version >= KDE_OUTPUT_CONFIGURATION_V2_SET_PRIMARY_OUTPUT_SINCE_VERSION) {
                kde_output_configuration_v2_set_primary_output(config, p->proxy);
            }
        }
        kde_output_configuration_v2_apply(config);
    });
    if (!posted) return common::Status::unavailable("KWin went away");
    common::Status status;
    {
        std::unique_lock guard(applying->mutex);
        if (!applying->answered.wait_for(guard, kAnswerLimit, [&] { return applying->result.has_value(); })) {
            status = common::Status::timedOut("KWin did not answer the arrangement");
        } else {
            status = *applying->result;
        }
    }
    // A configuration KWin never answered goes on the thread.
    if (status.code() == common::StatusCode::timedOut) impl_->post([applying] {
        // If KWin's answer came in before this task, finish() has already destroyed the proxy and
        // set it to null, so it is not destroyed twice.
        if (applying->proxy) kde_output_configuration_v2_destroy(applying->proxy);
        applying->proxy = nullptr;
    });
    return status;
}

}  // namespace tolvane::platform
