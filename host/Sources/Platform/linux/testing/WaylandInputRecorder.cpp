/*
 * Turns what a compositor sends to one test window into lines of text that a test can compare.
 * open() hangs the recorder's listeners on the WaylandPainter's connection before the window
 * exists, so the painter's own round trips deliver the recorder's events too. Handlers run only
 * while some call reads that connection: they append to `lines` and `typed`, and keep the focus,
 * the pointer's position and the xkb state current. pump() and await() do the reading, and the
 * query methods report what was stored by then. clear() empties the two logs and leaves the rest
 * of the state.
 */
#include "Platform/linux/testing/WaylandInputRecorder.h"

#include <relative-pointer-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/linux/shared/WaylandKeymap.h"

namespace tolvane::platform::testing {

// Its address is the data pointer of the listeners below, so it must not move while the connection
// lives; the recorder's unique_ptr keeps it in one place.
struct WaylandInputRecorder::Impl {
    std::unique_ptr<WaylandPainter> window;
    // Borrowed from `window`, which connects and disconnects it.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_pointer* pointer = nullptr;
    zwp_relative_pointer_manager_v1* relativeManager = nullptr;
    zwp_relative_pointer_v1* relative = nullptr;
    // Set only once a manager and a pointer were both at hand, so onCapabilities can ask again for
    // a new pointer without checking the manager.
    bool relativeWanted = false;  // for the pointer of the moment
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    wl_surface* keyboardFocus = nullptr;
    wl_surface* pointerFocus = nullptr;
    // Keeps the last position after the pointer leaves or its device goes.
    std::optional<std::pair<double, double>> pointerAt;
    std::vector<std::string> lines;
    std::string typed;

    // This body runs before the members are destroyed, so an open window still holds the
    // connection that these requests go out on.
    ~Impl() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        if (relative) zwp_relative_pointer_v1_destroy(relative);
        if (relativeManager) zwp_relative_pointer_manager_v1_destroy(relativeManager);
        if (keyboard) wl_keyboard_release(keyboard);
        if (pointer) wl_pointer_release(pointer);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
    }

    static Impl* of(void* data) { return static_cast<Impl*>(data); }

    // Takes the first seat announced and ignores later ones. Its listener is added in the same
    // dispatch as the bind, before the seat's first events can be read.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = of(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            // Version 5 brings the pointer's frame, axis source and discrete events, and bounds
            // which events the listeners below must answer.
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
            static const wl_seat_listener seatListener{&onCapabilities, &onSeatName};
            wl_seat_add_listener(self->seat, &seatListener, self);
        } else if (std::strcmp(interface, zwp_relative_pointer_manager_v1_interface.name) == 0) {
            self->relativeManager = static_cast<zwp_relative_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_relative_pointer_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static void onSeatName(void*, wl_seat*, const char*) {}
    // The seat's keyboard and pointer come and go with the devices behind
    // them (Mutter's virtual ones go with its remote-desktop session): a
    // program drops the old objects when they go, which hear nothing more,
    // and asks for new ones when they come back.
    static void onCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = of(data);
        // `caps` is the whole set each time, not a change, so it is compared with the objects
        // held: the pointer bit alone, while both are held, drops the keyboard and keeps the
        // pointer.
        if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && self->keyboard) {
            wl_keyboard_release(self->keyboard);
            self->keyboard = nullptr;
            self->keyboardFocus = nullptr;
        }
        if (!(caps & WL_SEAT_CAPABILITY_POINTER) && self->pointer) {
            // Goes before the pointer it was made from. `relativeWanted` stays set, so the next
            // pointer gets one again.
            if (self->relative) zwp_relative_pointer_v1_destroy(self->relative);
            self->relative = nullptr;
            wl_pointer_release(self->pointer);
            self->pointer = nullptr;
            self->pointerFocus = nullptr;
        }
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard) {
            self->keyboard = wl_seat_get_keyboard(seat);
            static const wl_keyboard_listener listener{&onKeymap, &onKeyboardEnter, &onKeyboardLeave,
                                                       &onKey,    &onModifiers,      &onRepeatInfo};
            wl_keyboard_add_listener(self->keyboard, &listener, self);
        }
        if ((caps & WL_SEAT_CAPABILITY_POINTER) && !self->pointer) {
            self->pointer = wl_seat_get_pointer(seat);
            // The last slot, for high-resolution wheel steps, may be null because a seat bound at
            // version 5 is not sent that event.
            static const wl_pointer_listener listener{&onPointerEnter, &onPointerLeave, &onMotion,
                                                      &onButton,       &onAxis,         &onFrame,
                                                      &onAxisSource,   &onAxisStop,     &onAxisDiscrete,
                                                      nullptr};
            wl_pointer_add_listener(self->pointer, &listener, self);
            if (self->relativeWanted) self->listenToRelative();
        }
    }
    // Needs the manager and a pointer: listenToRelativeMotion() checks both, and onCapabilities
    // comes here only after that check has passed once.
    void listenToRelative() {
        relative = zwp_relative_pointer_manager_v1_get_relative_pointer(relativeManager, pointer);
        static const zwp_relative_pointer_v1_listener listener{&onRelativeMotion};
        zwp_relative_pointer_v1_add_listener(relative, &listener, this);
    }

    // Replaces keymap and state as a pair. Text that can't be received leaves the old pair and no
    // line; text that doesn't compile leaves the old pair and adds "bad keymap". A new state has
    // no modifiers until onModifiers fills it.
    static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = of(data);
        const auto text = WaylandKeymap::received(format, fd, size);
        if (!text.ok()) return;
        if (auto* keymap = xkb_keymap_new_from_string(self->context, text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS)) {
            if (self->state) xkb_state_unref(self->state);
            if (self->keymap) xkb_keymap_unref(self->keymap);
            self->keymap = keymap;
            self->state = xkb_state_new(keymap);
        } else {
            self->lines.push_back("bad keymap");
        }
    }
    static void onKeyboardEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface, wl_array*) {
        of(data)->keyboardFocus = surface;
    }
    static void onKeyboardLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) { of(data)->keyboardFocus = nullptr; }
    // Logs a key under the modifiers known before it, as the state changes through onModifiers and
    // not through the key itself. Pressing Shift gives "key Shift_L" without "shift"; once the
    // modifiers event has come, the letter gives "key A 'A' shift".
    static void onKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
        auto* self = of(data);
        if (!self->state) {
            self->lines.push_back("key without keymap");
            return;
        }
        // Wayland sends evdev codes and xkb counts 8 higher: the A key, 30, is looked up as 38.
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(self->state, key + 8);
        char name[64] = "";
        xkb_keysym_get_name(sym, name, sizeof name);
        // A release notes the name alone, so `typed` grows on presses only.
        if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
            self->lines.push_back(std::string("up ") + name);
            return;
        }
        std::string line = std::string("key ") + name;
        char utf8[16] = "";
        // Control with c comes out as the byte 3, which the test below keeps out of the line and
        // of `typed`. The unsigned cast lets UTF-8 bytes above 0x7f pass as text.
        xkb_state_key_get_utf8(self->state, key + 8, utf8, sizeof utf8);
        // Control characters are no text.
        if (utf8[0] != 0 && static_cast<unsigned char>(utf8[0]) >= 0x20 && utf8[0] != 0x7f) {
            line += std::string(" '") + utf8 + "'";
            self->typed += utf8;
        }
        static const std::pair<const char*, const char*> mods[] = {
            {XKB_MOD_NAME_SHIFT, "shift"}, {XKB_MOD_NAME_CTRL, "ctrl"}, {XKB_MOD_NAME_ALT, "alt"}, {XKB_MOD_NAME_LOGO, "super"}};
        for (const auto& [mod, label] : mods) {
            // The answer is -1 for a modifier the keymap doesn't have, so only a value above zero
            // counts as held.
            if (xkb_state_mod_name_is_active(self->state, mod, XKB_STATE_MODS_EFFECTIVE) > 0) line += std::string(" ") + label;
        }
        self->lines.push_back(line);
    }
    // An event before the first keymap is dropped, as there is no state to hold it. The compositor
    // sends one layout for the whole seat, so it goes in the locked slot, with 0 for the depressed
    // and latched ones.
    static void onModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                            std::uint32_t locked, std::uint32_t group) {
        if (auto* state = of(data)->state) xkb_state_update_mask(state, depressed, latched, locked, 0, 0, group);
    }
    static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // Entering carries a position, so it adds a motion line as a move would, and a test that
    // counts lines must expect it. At 100.5,20.25 the line is "motion 100,20" while `pointerAt`
    // keeps the fractions.
    static void onPointerEnter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
        auto* self = of(data);
        self->pointerFocus = surface;
        self->pointerAt = std::make_pair(wl_fixed_to_double(x), wl_fixed_to_double(y));
        self->lines.push_back("motion " + std::to_string(wl_fixed_to_int(x)) + "," + std::to_string(wl_fixed_to_int(y)));
    }
    static void onPointerLeave(void* data, wl_pointer*, std::uint32_t, wl_surface*) { of(data)->pointerFocus = nullptr; }
    static void onMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        of(data)->pointerAt = std::make_pair(wl_fixed_to_double(x), wl_fixed_to_double(y));
        of(data)->lines.push_back("motion " + std::to_string(wl_fixed_to_int(x)) + "," + std::to_string(wl_fixed_to_int(y)));
    }
    static void onButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
        of(data)->lines.push_back("button " + std::to_string(button) +
                                  (state == WL_POINTER_BUTTON_STATE_PRESSED ? " down" : " up"));
    }
    static const char* axisName(std::uint32_t axis) { return axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "v" : "h"; }
    // The fraction is cut toward zero: -40.5 reads "axis v -40" and 0.5 reads "axis v 0".
    static void onAxis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
        of(data)->lines.push_back(std::string("axis ") + axisName(axis) + " " + std::to_string(wl_fixed_to_int(value)));
    }
    static void onFrame(void*, wl_pointer*) {}
    static void onAxisSource(void*, wl_pointer*, std::uint32_t) {}
    static void onAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
    // Notes the first pair of deltas, with pointer acceleration applied, and ignores the
    // unaccelerated pair.
    static void onRelativeMotion(void* data, zwp_relative_pointer_v1*, std::uint32_t, std::uint32_t, wl_fixed_t dx,
                                 wl_fixed_t dy, wl_fixed_t, wl_fixed_t) {
        of(data)->lines.push_back("relative " + std::to_string(wl_fixed_to_int(dx)) + "," +
                                  std::to_string(wl_fixed_to_int(dy)));
    }
    // A wheel notch can give this line as well as one from onAxis; they stand in the order the
    // compositor sent them.
    static void onAxisDiscrete(void* data, wl_pointer*, std::uint32_t axis, std::int32_t steps) {
        of(data)->lines.push_back(std::string("steps ") + axisName(axis) + " " + std::to_string(steps));
    }
};

// Returns null with the reason in `why`: the painter's own, or the missing seat. A seat without
// keyboard or pointer is accepted, which hasKeyboard() and hasPointer() then tell.
std::unique_ptr<WaylandInputRecorder> WaylandInputRecorder::open(const std::string& display, std::string& why) {
    std::unique_ptr<WaylandInputRecorder> recorder(new WaylandInputRecorder());
    recorder->impl_ = std::make_unique<Impl>();
    auto& d = *recorder->impl_;
    auto listen = [&d](wl_display* connection) {
        d.display = connection;
        d.registry = wl_display_get_registry(connection);
        static const wl_registry_listener registryListener{&Impl::onGlobal, &Impl::onGlobalRemove};
        wl_registry_add_listener(d.registry, &registryListener, &d);
        // The first round trip brings the globals and binds the seat; the second brings the seat's
        // capabilities, on which the keyboard and pointer are asked for. Both come before the
        // window shows, so the objects are there when the focus first arrives.
        wl_display_roundtrip(connection);
        wl_display_roundtrip(connection);
    };
    d.window = WaylandPainter::open(display, {0x202020, 0x202020, 0x202020, 0x202020}, why, listen);
    if (!d.window) return nullptr;
    if (!d.seat) {
        why = "the compositor has no seat";
        return nullptr;
    }
    return recorder;
}

WaylandInputRecorder::~WaylandInputRecorder() = default;

// Asking again changes nothing. It is false too when the seat has no pointer at the moment, and
// then the wish is not kept for a later one.
bool WaylandInputRecorder::listenToRelativeMotion() {
    auto& d = *impl_;
    if (d.relative) return true;
    if (!d.relativeManager || !d.pointer) return false;
    d.relativeWanted = true;
    d.listenToRelative();
    // After this the compositor has handled the request, so motion made next is reported.
    wl_display_roundtrip(d.display);
    return true;
}

// Sends what is queued and blocks until the compositor has answered it; the handlers run in here.
void WaylandInputRecorder::pump() {
    wl_display_roundtrip(impl_->display);
}

// When the time is up it returns fewer lines instead of failing, so the caller must compare. The
// reference is to the live log: a later read can add to it and clear() empties it.
const std::vector<std::string>& WaylandInputRecorder::await(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pump();
    while (impl_->lines.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump();
    }
    // Anything that follows at once comes along.
    pump();
    return impl_->lines;
}

// False before the first enter, after a leave and once the keyboard has gone, as each leaves the
// field null.
bool WaylandInputRecorder::keyboardFocus() const {
    return impl_->keyboardFocus && impl_->keyboardFocus == impl_->window->surface();
}

bool WaylandInputRecorder::pointerFocus() const {
    return impl_->pointerFocus && impl_->pointerFocus == impl_->window->surface();
}

bool WaylandInputRecorder::hasKeyboard() const {
    return impl_->keyboard != nullptr;
}

bool WaylandInputRecorder::hasPointer() const {
    return impl_->pointer != nullptr;
}

const std::vector<std::string>& WaylandInputRecorder::lines() const {
    return impl_->lines;
}

std::optional<std::pair<double, double>> WaylandInputRecorder::pointerPosition() const {
    return impl_->pointerAt;
}

// `exact` counts good moves in a row, and a miss sets it back to 0. The limit is looked at before
// each move, not during one.
bool WaylandInputRecorder::settlePointer(const std::function<void(int x)>& moveTo, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int exact = 0;
    for (int step = 0; exact < 2; ++step) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Steps 0, 1, 2 go to 9, 10, 9: each move changes the position, since a move to the same
        // place might bring no event to wait for.
        const int at = 9 + step % 2;
        const auto line = "motion " + std::to_string(at) + "," + std::to_string(at);
        clear();
        moveTo(at);
        // A line shows whole pixels; a window scaled about the screen's
        // middle puts no pixel of the corner where it is on the screen.
        const bool alone = await(1) == std::vector<std::string>{line};
        // The line alone is not enough: a pointer at 9.18 also reads "motion 9,9", but differs
        // from 9.0 here and starts the count again.
        exact = alone && impl_->pointerAt == std::make_pair(double(at), double(at)) ? exact + 1 : 0;
    }
    // Drops the settling moves, so the caller starts with an empty log; a false return leaves the
    // last move's lines in it.
    clear();
    return true;
}

std::string WaylandInputRecorder::typed() const {
    return impl_->typed;
}

void WaylandInputRecorder::clear() {
    impl_->lines.clear();
    impl_->typed.clear();
}

}  // namespace tolvane::platform::testing
