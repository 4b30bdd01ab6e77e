/*
 * Keeps the displays in one State, guarded by its mutex and owned by the registry through a shared
 * pointer, while a virtual display's handle holds only a weak one. A change that callbacks hear of
 * takes one path: lock, edit the entries, copy the callbacks, unlock, then notify(). Queries of
 * the entries lock and answer copies. A virtual display starts offline in create(), comes online
 * through its handle's apply(), and is erased at the latest when the handle goes. The displays map
 * and the order list must hold the same ids.
 */
#include "Platform/DisplayRegistry.h"

#include <algorithm>
#include <string>

namespace tolvane::platform {

struct DisplayRegistry::State {
    std::mutex mutex;
    DisplayRegistry* owner = nullptr;  // cleared when the registry goes
    std::map<std::uint32_t, Entry> displays;
    std::vector<std::uint32_t> order;  // the system's order
    // Keyed by display id. A handler leaves when its display is terminated, which runs it, or when
    // the handle is destroyed, which does not.
    std::map<std::uint32_t, std::function<void()>> terminationHandlers;
    std::map<std::uint64_t, Callback> callbacks;
    std::uint64_t nextToken = 1;
    std::uint32_t nextID = 1;

    // Under the mutex.
    std::uint32_t freshID() {
        while (displays.count(nextID) || nextID == 0) ++nextID;
        // The loop has passed over ids in use, since addMonitor() also takes ids chosen by its
        // caller, and over 0, which stands for no display. With display 1 present and nextID 1,
        // this answers 2 and leaves 3.
        return nextID++;
    }
    // Works in points, not pixels: a 2560 pixel wide monitor at scale 2 and x 1920 ends at 1920 +
    // 1280 = 3200. Offline displays do not count, and the answer is never below 0, even when every
    // display lies left of the origin.
    double rightEdge() const {
        double edge = 0;
        for (const auto& [id, e] : displays) {
            if (e.online && e.mode) edge = std::max(edge, e.origin.x + e.mode->width);
        }
        return edge;
    }
    // Call under the mutex and run the copies after releasing it: std::mutex is not recursive, so
    // a callback that called the registry under the lock would hang. The copies come in order of
    // token, which is order of registration.
    std::vector<Callback> callbacksCopy() const {
        std::vector<Callback> out;
        for (const auto& [token, cb] : callbacks) out.push_back(cb);
        return out;
    }
};

namespace {

// Two passes, so that every display's begin call comes before the first result. Changes to
// displays 1 and 2 give begin 1, begin 2, flags 1, flags 2. With no changes nothing is called.
void notify(const std::vector<DisplayConfiguration::Callback>& callbacks,
            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& changes) {
    for (const auto& [id, flags] : changes) {
        for (const auto& cb : callbacks) cb(id, DisplayConfiguration::beginConfigurationFlag);
    }
    for (const auto& [id, flags] : changes) {
        for (const auto& cb : callbacks) cb(id, flags);
    }
}

}  // namespace

class DisplayRegistry::VirtualHandle final : public VirtualDisplays::Display {
public:
    VirtualHandle(std::weak_ptr<State> state, std::uint32_t id) : state_(std::move(state)), id_(id) {}

    ~VirtualHandle() override {
        // A handle may outlive the registry; then there is nothing left to erase or announce.
        auto state = state_.lock();
        if (!state) return;
        std::vector<Callback> callbacks;
        {
            std::lock_guard guard(state->mutex);
            // Dropped before the early return below, so the handler also goes when removeDisplay()
            // has already erased the display.
            state->terminationHandlers.erase(id_);
            if (!state->displays.erase(id_)) return;
            state->order.erase(std::remove(state->order.begin(), state->order.end(), id_), state->order.end());
            callbacks = state->callbacksCopy();
        }
        notify(callbacks, {{id_, removeFlag}});
    }

    std::uint32_t displayID() const override { return id_; }

    common::Status apply(const VirtualDisplaySettings& settings) override {
        auto state = state_.lock();
        if (!state) return gone();
        std::vector<Callback> callbacks;
        bool nowOnline = false;
        {
            std::lock_guard guard(state->mutex);
            // The lock on the weak pointer can succeed just before the registry's destructor
            // clears owner. This check, under the mutex, catches that case before owner is used.
            if (!state->owner) return gone();
            // The hooks run with the mutex held, so an override must not call a registry method
            // that locks. A refusal here leaves the display's earlier modes and state as they
            // were.
            if (state->owner->refuseSettings(settings))
                return common::Status::failed("the system refused the virtual display's settings");
            auto it = state->displays.find(id_);
            if (it == state->displays.end())
                return common::Status::notFound("virtual display " + std::to_string(id_) + " has ended");
            Entry& e = it->second;
            e.modes = modesFor(settings);
            // The first mode offered becomes the current one. modesFor() puts a mode as given
            // ahead of its HiDPI twin, so this is the plain one. Empty settings leave the display
            // without a mode, and bounds() then answers an empty rectangle.
            e.mode = e.modes.empty() ? std::nullopt : std::optional<DisplayMode>(e.modes.front());
            if (!e.online && !state->owner->keepOffline()) {
                // The origin must be set before online: rightEdge() skips this display only while
                // it is offline, and its new mode is already in place. Turned online first, it
                // could be placed to the right of itself.
                e.origin = {state->rightEdge(), 0};
                e.online = true;
                e.active = true;
                nowOnline = true;
            }
            callbacks = state->callbacksCopy();
        }
        // Only going from offline to online is announced; new settings for a display already
        // online are stored without a call.
        if (nowOnline) notify(callbacks, {{id_, addFlag}});
        return {};
    }

private:
    static common::Status gone() { return common::Status::unavailable("the displays this one was made on are gone"); }

    std::weak_ptr<State> state_;
    std::uint32_t id_;
};

DisplayRegistry::DisplayRegistry() : state_(std::make_shared<State>()) {
    state_->owner = this;
}

DisplayRegistry::~DisplayRegistry() {
    // Waits for an apply() in progress on another thread, which may still be using owner.
    std::lock_guard guard(state_->mutex);
    state_->owner = nullptr;
}

std::uint32_t DisplayRegistry::addMonitor(std::optional<std::string> name, int pixelWidth, int pixelHeight, int scale,
                                          double refreshRate, std::optional<Point> origin, std::uint32_t id,
                                          bool movable) {
    std::vector<Callback> callbacks;
    {
        std::lock_guard guard(state_->mutex);
        // An id already in use is replaced, not overwritten, so the caller must go by the id
        // returned.
        if (id == 0 || state_->displays.count(id)) id = state_->freshID();
        // Keeps a scale of 0 or less from dividing by zero or giving negative sizes. The division
        // is whole: 2560 pixels at scale 2 are 1280 points.
        const int s = std::max(scale, 1);
        Entry e;
        e.id = id;
        e.name = std::move(name);
        e.mode = DisplayMode{pixelWidth, pixelHeight, pixelWidth / s, pixelHeight / s, refreshRate};
        e.modes = {*e.mode};
        // Worked out before the entry is stored, so the new monitor's own width does not count.
        e.origin = origin.value_or(Point{state_->rightEdge(), 0});
        e.online = true;
        e.active = true;
        e.movable = movable;
        state_->displays[id] = e;
        state_->order.push_back(id);
        callbacks = state_->callbacksCopy();
    }
    notify(callbacks, {{id, addFlag}});
    return id;
}

// Takes virtual displays too. Their handle stays valid but its apply() then answers notFound, and
// the termination handler is not run. An unknown id makes no calls.
void DisplayRegistry::removeDisplay(std::uint32_t id) {
    std::vector<Callback> callbacks;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->displays.erase(id)) return;
        state_->order.erase(std::remove(state_->order.begin(), state_->order.end(), id), state_->order.end());
        callbacks = state_->callbacksCopy();
    }
    notify(callbacks, {{id, removeFlag}});
}

// Stores the id without looking it up and calls no callbacks; an unknown display is ignored.
void DisplayRegistry::setMirrors(std::uint32_t display, std::uint32_t mirrors) {
    std::lock_guard guard(state_->mutex);
    if (auto it = state_->displays.find(display); it != state_->displays.end()) it->second.mirrors = mirrors;
}

std::vector<DisplayRegistry::Entry> DisplayRegistry::entries() const {
    std::lock_guard guard(state_->mutex);
    std::vector<Entry> out;
    // at() throws for an id missing from the map, so whatever adds or erases a display must change
    // both containers under one lock.
    for (auto id : state_->order) out.push_back(state_->displays.at(id));
    return out;
}

std::optional<DisplayRegistry::Entry> DisplayRegistry::entry(std::uint32_t id) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(id);
    if (it == state_->displays.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint32_t> DisplayRegistry::onlineDisplays(std::size_t max) const {
    std::lock_guard guard(state_->mutex);
    std::vector<std::uint32_t> out;
    for (auto id : state_->order) {
        // Checked before adding, so a max of 0 gives an empty list. Offline displays take up none
        // of the count.
        if (out.size() >= max) break;
        if (state_->displays.at(id).online) out.push_back(id);
    }
    return out;
}

std::vector<std::uint32_t> DisplayRegistry::activeDisplays(std::size_t max) const {
    std::lock_guard guard(state_->mutex);
    std::vector<std::uint32_t> out;
    for (auto id : state_->order) {
        if (out.size() >= max) break;
        const Entry& e = state_->displays.at(id);
        if (e.online && e.active) out.push_back(id);
    }
    return out;
}

std::uint32_t DisplayRegistry::mirrorsDisplay(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    return it == state_->displays.end() ? 0 : it->second.mirrors;
}

std::uint32_t DisplayRegistry::mainDisplay() const {
    std::lock_guard guard(state_->mutex);
    std::uint32_t first = 0;
    for (auto id : state_->order) {
        const Entry& e = state_->displays.at(id);
        if (!e.online || !e.active) continue;
        // The active display at the origin is the main one; when two share it, the one added
        // earlier wins. With none there, the first active display stands in, and 0 means no
        // display is active.
        if (e.origin == Point{0, 0}) return id;
        if (!first) first = id;
    }
    return first;
}

bool DisplayRegistry::isActive(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    return it != state_->displays.end() && it->second.online && it->second.active;
}

Rect DisplayRegistry::bounds(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    if (it == state_->displays.end() || !it->second.online || !it->second.mode) return {};
    const Entry& e = it->second;
    return {e.origin.x, e.origin.y, double(e.mode->width), double(e.mode->height)};
}

std::optional<DisplayMode> DisplayRegistry::currentMode(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    // An offline display can have a mode stored, as when keepOffline() holds it back in apply(),
    // but it has no current one.
    if (it == state_->displays.end() || !it->second.online) return std::nullopt;
    return it->second.mode;
}

std::vector<DisplayMode> DisplayRegistry::modes(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    return it == state_->displays.end() ? std::vector<DisplayMode>{} : it->second.modes;
}

// Unlike bounds(), this counts pixels and also answers for an offline display that has a mode.
std::pair<int, int> DisplayRegistry::pixelSize(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    if (it == state_->displays.end() || !it->second.mode) return {0, 0};
    return {it->second.mode->pixelWidth, it->second.mode->pixelHeight};
}

std::optional<std::string> DisplayRegistry::name(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    auto it = state_->displays.find(display);
    return it == state_->displays.end() ? std::nullopt : it->second.name;
}

common::Status DisplayRegistry::configure(const Change& change) {
    std::vector<Callback> callbacks;
    // Gathers the flags per display, so one that both moves and changes mode gets a single result
    // call with movedFlag | modeFlag. Being a map, it also puts the calls in order of id.
    std::map<std::uint32_t, std::uint32_t> touched;
    common::Status status;
    // Every display that can change does; the first that cannot is the failure.
    auto cannot = [&](std::uint32_t id, bool known) {
        if (!status.ok()) return;
        status = known ? common::Status::unsupported("display " + std::to_string(id) + " cannot be rearranged")
                       : common::Status::notFound("there is no display " + std::to_string(id));
    };
    {
        std::lock_guard guard(state_->mutex);
        // Asked before anything is edited, so a refusal changes nothing and makes no calls.
        if (refuseConfiguration(change)) return common::Status::failed("the system refused the display configuration");
        for (const auto& [id, origin] : change.origins) {
            auto it = state_->displays.find(id);
            if (it == state_->displays.end() || !it->second.movable) {
                cannot(id, it != state_->displays.end());
                continue;
            }
            // Compared before the assignment; an origin equal to the present one succeeds without
            // a call.
            if (it->second.origin != origin) touched[id] |= movedFlag;
            it->second.origin = origin;
        }
        for (const auto& [id, mode] : change.modes) {
            auto it = state_->displays.find(id);
            if (it == state_->displays.end() || !it->second.movable) {
                cannot(id, it != state_->displays.end());
                continue;
            }
            if (it->second.mode != mode) touched[id] |= modeFlag;
            it->second.mode = mode;
        }
        callbacks = state_->callbacksCopy();
    }
    // Runs on a partial failure too, since the displays that could change have changed.
    notify(callbacks, {touched.begin(), touched.end()});
    return status;
}

std::uint64_t DisplayRegistry::addReconfigurationCallback(Callback callback) {
    std::lock_guard guard(state_->mutex);
    // Tokens count up and are not reused, so a stale one cannot remove a later callback.
    const std::uint64_t token = state_->nextToken++;
    state_->callbacks[token] = std::move(callback);
    return token;
}

void DisplayRegistry::removeReconfigurationCallback(std::uint64_t token) {
    // A change that copied the callbacks before this point may still call the removed one
    // afterwards.
    std::lock_guard guard(state_->mutex);
    state_->callbacks.erase(token);
}

// The new display is offline and has no modes, so no callback runs until apply(). The caller must
// keep the handle, as destroying it removes the display.
std::unique_ptr<VirtualDisplays::Display> DisplayRegistry::create(const VirtualDisplayDescriptor& descriptor,
                                                                  std::function<void()> onTerminated) {
    std::lock_guard guard(state_->mutex);
    if (refuseCreate(descriptor)) return nullptr;
    const std::uint32_t id = state_->freshID();
    Entry e;
    e.id = id;
    e.name = descriptor.name;
    e.isVirtual = true;
    state_->displays[id] = e;
    state_->order.push_back(id);
    if (onTerminated) state_->terminationHandlers[id] = std::move(onTerminated);
    return std::make_unique<VirtualHandle>(state_, id);
}

std::vector<DisplayMode> DisplayRegistry::modesFor(const VirtualDisplaySettings& settings) {
    std::vector<DisplayMode> out;
    for (const auto& m : settings.modes) {
        out.push_back({m.width, m.height, m.width, m.height, m.refreshRate});
        if (settings.hiDPI) out.push_back({m.width * 2, m.height * 2, m.width, m.height, m.refreshRate});
    }
    return out;
}

void DisplayRegistry::terminate(std::uint32_t id) {
    std::function<void()> handler;
    std::vector<Callback> callbacks;
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->displays.find(id);
        if (it == state_->displays.end() || !it->second.isVirtual) return;
        // The entry stays, offline, until the handle is destroyed, so displayID() and entry()
        // still work together.
        it->second.online = false;
        it->second.active = false;
        if (auto h = state_->terminationHandlers.find(id); h != state_->terminationHandlers.end()) {
            // Moved out and erased, so a second terminate() cannot run it again.
            handler = std::move(h->second);
            state_->terminationHandlers.erase(h);
        }
        callbacks = state_->callbacksCopy();
    }
    // Runs unlocked because a handler may destroy the handle, whose destructor takes the mutex. It
    // comes before the callbacks.
    if (handler) handler();
    notify(callbacks, {{id, removeFlag}});
}

}  // namespace tolvane::platform
