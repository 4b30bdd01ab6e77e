/*
 * Plays keys, text and pointer events into KWin through its fake input protocol, on a Wayland
 * connection of its own. InputHolder owns the FakeInput made here and reaches KWin through it:
 * open() has to succeed before anything is sent, the event methods only queue requests, and
 * flush() sends them. For text, open() turns the session's keymap into a table from keysym to key
 * and modifiers, which typeText() looks up. A failed flush() sets lost_, which check() reports and
 * close() heeds, until the next open() clears it.
 */
#include "Platform/linux/kwin/KWinInputEvents.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "Platform/linux/shared/Keysyms.h"
#include "Platform/linux/shared/WaylandInput.h"
#include "Platform/linux/shared/WaylandKeymap.h"
#include "common/Log.h"
#include "fake-input-client-protocol.h"

namespace tolvane::platform {

namespace {

// Both the highest version bound and the lowest accepted: onGlobal() caps at it and open() refuses
// anything below.
constexpr std::uint32_t kFakeInputVersion = 4;  // keyboard_key
constexpr const char* kClosed = "KWin closed the connection of its fake input";

// A key of the session's layout that types a keysym, and the modifier keys
// held around it for the key's level.
struct Stroke {
    // The xkb keycode less WaylandKeymap::xkbOffset, as the fake input's key request takes it.
    std::uint32_t evdev = 0;
    bool shift = false;
    bool altGr = false;
};

// Which key of `keymapText` (its first group) types each keysym, with no
// modifier, Shift, AltGr (the third level) or both; the fewest modifiers win.
std::map<xkb_keysym_t, Stroke> strokesOf(const std::string& keymapText) {
    std::map<xkb_keysym_t, Stroke> strokes;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return strokes;
    xkb_keymap* keymap = WaylandKeymap::compile(context, keymapText);
    if (!keymap) {
        xkb_context_unref(context);
        return strokes;
    }
    // A modifier the keymap does not have gives the empty mask, so no combination is ever taken to
    // need it.
    const auto bit = [&](const char* name) -> xkb_mod_mask_t {
        const auto index = xkb_keymap_mod_get_index(keymap, name);
        return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << index;
    };
    const xkb_mod_mask_t shift = bit(XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t level3 = bit("Mod5");  // ISO_Level3_Shift's, AltGr on the layouts that have it
    std::map<xkb_keysym_t, int> cost;
    // Starts no lower than the xkb offset, so that subtracting it below cannot wrap around under
    // zero.
    const auto last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    for (xkb_keycode_t kc = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), WaylandKeymap::xkbOffset);
         kc <= last; ++kc) {
        const auto levels = xkb_keymap_num_levels_for_key(keymap, kc, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            // Levels that give no keysym or several at once are left out: a stroke stands for
            // exactly one.
            if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &syms) != 1) continue;
            xkb_mod_mask_t masks[16];
            // One level can be reached by several modifier combinations. On a US layout the A
            // key's capital comes with Shift or with Caps Lock, and each is weighed by itself.
            const auto n = xkb_keymap_key_get_mods_for_level(keymap, kc, 0, level, masks, 16);
            for (std::size_t i = 0; i < n; ++i) {
                // typeText() can hold only Shift and AltGr, so a combination with any other
                // modifier, such as Caps Lock, is of no use.
                if (masks[i] & ~(shift | level3)) continue;
                if ((masks[i] & level3) && !level3) continue;
                // No modifier costs 0, Shift 1, AltGr 2, both 3. Capital A on a US layout (xkb
                // keycode 38) comes out at cost 1 as evdev 30 with Shift. At equal cost the key
                // found first stays, which is the one with the lower keycode.
                const int c = ((masks[i] & shift) ? 1 : 0) + ((masks[i] & level3) ? 2 : 0);
                auto it = cost.find(syms[0]);
                if (it != cost.end() && it->second <= c) continue;
                cost[syms[0]] = c;
                strokes[syms[0]] = Stroke{kc - WaylandKeymap::xkbOffset, (masks[i] & shift) != 0,
                                          (masks[i] & level3) != 0};
            }
        }
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return strokes;
}

}  // namespace

// Fake input on a connection of its own; isTrusted() is whether it opens.
class KWinInputEvents::FakeInput final : public InputProtocol {
public:
    FakeInput(std::string display, std::shared_ptr<DisplayConfiguration> displays)
        : name_(std::move(display)), displays_(std::move(displays)) {}

    common::Status open() override;
    common::Status check() override;
    common::Status flush() override;
    void close() override;

    // Evdev codes, fake input requests.
    bool press(std::uint32_t evdev, bool down) override {
        // Evdev code 0 is no key (KEY_RESERVED); false tells the caller that nothing was sent.
        if (evdev == 0) return false;
        key(evdev, down);
        return true;
    }
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool moveBy(std::int64_t dx, std::int64_t dy) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

private:
    struct Connection;
    void key(std::uint32_t evdev, bool down);

    std::string name_;
    std::shared_ptr<DisplayConfiguration> displays_;
    std::unique_ptr<Connection> c_;
    bool lost_ = false;  // the connection went while sending
};

struct KWinInputEvents::FakeInput::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    org_kde_kwin_fake_input* fake = nullptr;
    std::uint32_t version = 0;
    std::map<xkb_keysym_t, Stroke> strokes;  // the session's layout

    // Runs for half-opened connections too, hence the checks. The proxies have to go before the
    // display they belong to, and the flush hands over requests still queued, which disconnecting
    // would drop.
    ~Connection() {
        if (fake) org_kde_kwin_fake_input_destroy(fake);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Connection*>(data);
        // Binds the first fake input offered, at the lower of both versions: an offer of 5 is
        // bound as 4, an offer of 3 as 3, which open() then turns down. Binding above the offered
        // version would be a protocol error.
        if (!self->fake && std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
            self->version = std::min(version, kFakeInputVersion);
            self->fake = static_cast<org_kde_kwin_fake_input*>(
                wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, self->version));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

    // libwayland keeps a display's first fatal error for good, so once true this stays true for
    // the connection.
    bool broken() const { return wl_display_get_error(display) != 0; }
};

// `displays` is copied into the FakeInput, not moved, because InputHolder takes it as well. The
// repeat interval of 0.04 s makes 25 repeats a second.
KWinInputEvents::KWinInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays)
    : InputHolder(std::make_unique<FakeInput>(std::move(display), displays),
                  {.dispatch = {.movesRelative = true},
                   .reaches = "KWin",
                   .refuser = "KWin",
                   .unreachable = "KWin's fake input cannot be reached",
                   .repeatDelay = Seconds(0.6),
                   .repeatInterval = Seconds(0.04)},
                  displays) {}

common::Status KWinInputEvents::FakeInput::open() {
    lost_ = false;
    // Built aside and moved into c_ only at the end: every early return destroys the half-made
    // connection and leaves c_ as it was.
    auto c = std::make_unique<Connection>();
    c->display = connectWayland(name_);
    if (!c->display) return common::Status::unavailable("KWin's Wayland display " + name_ + " does not answer");
    c->registry = wl_display_get_registry(c->display);
    static const wl_registry_listener listener{&Connection::onGlobal, &Connection::onGlobalRemove};
    wl_registry_add_listener(c->registry, &listener, c.get());
    // The registry's globals arrive as events, so `fake` is set only while this round trip
    // dispatches them; testing it earlier would always find nothing.
    if (wl_display_roundtrip(c->display) < 0)
        return common::Status::unavailable("KWin's Wayland display " + name_ + " went away");
    // Two cases share this status, told apart by the text: a fake input too old for keys, and none
    // offered at all.
    if (!c->fake || c->version < kFakeInputVersion) {
        return common::Status::permissionDenied(
            c->fake ? "this KWin's fake input has no keys (version " + std::to_string(c->version) + ")"
                    : "KWin does not allow this program its fake input (the desktop file's X-KDE-Wayland-Interfaces)");
    }
    // KWin drops what a device sends before it said who it is.
    org_kde_kwin_fake_input_authenticate(c->fake, "Korvel", "Use this computer from your laptop");
    // Without a keymap the connection still opens: keys by evdev code and the pointer do not need
    // it. The table then stays empty and typeText() finds no character.
    if (const auto keymap = WaylandKeymap::read(c->display); keymap.ok()) {
        c->strokes = strokesOf(*keymap);
    } else {
        Log::warn("input", "text typed from the laptop goes nowhere on KWin: " + keymap.status().text());
    }
    // Waits until KWin has processed the authentication, and notices a connection that broke off
    // meanwhile, before open() reports success.
    if (wl_display_roundtrip(c->display) < 0)
        return common::Status::unavailable("KWin's Wayland display " + name_ + " went away");
    c_ = std::move(c);
    return {};
}

common::Status KWinInputEvents::FakeInput::check() {
    // Needs a connection: c_ is used unchecked here, as in flush() and the event methods, so they
    // belong between a successful open() and close().
    if (lost_ || c_->broken()) return common::Status::unavailable(kClosed);
    return {};
}

void KWinInputEvents::FakeInput::close() {
    // KWin handles what was sent (the held keys' release) before the connection goes.
    if (c_ && !lost_ && !c_->broken()) wl_display_roundtrip(c_->display);
    c_.reset();
}

common::Status KWinInputEvents::FakeInput::flush() {
    auto sent = WaylandInput::send(c_->display, kClosed);
    // Kept because check() would otherwise know only of errors libwayland has recorded on the
    // display.
    lost_ = !sent.ok();
    return sent;
}

void KWinInputEvents::FakeInput::key(std::uint32_t evdev, bool down) {
    org_kde_kwin_fake_input_keyboard_key(c_->fake, evdev,
                                         down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

bool KWinInputEvents::FakeInput::typeText(const std::u16string& text) {
    bool ok = true;
    for (const char32_t c : keysyms::codePoints(text)) {
        const auto it = c_->strokes.find(WaylandInput::keysymOf(c));
        // A character without a key on this layout is passed over and the rest still typed; false
        // then says the text is incomplete. So is one whose key is held down already, since the
        // release below would let go of the held key.
        if (it == c_->strokes.end() || held(it->second.evdev)) {
            ok = false;
            continue;
        }
        const Stroke& s = it->second;
        // A modifier held already is used as it is and not released afterwards, so it stays down
        // for whoever holds it. With none held, a US capital A is sent as Shift down, 30 down, 30
        // up, Shift up.
        const bool shift = s.shift && !held(KEY_LEFTSHIFT);
        const bool altGr = s.altGr && !held(KEY_RIGHTALT);
        if (shift) key(KEY_LEFTSHIFT, true);
        if (altGr) key(KEY_RIGHTALT, true);
        key(s.evdev, true);
        key(s.evdev, false);
        if (altGr) key(KEY_RIGHTALT, false);
        if (shift) key(KEY_LEFTSHIFT, false);
    }
    return ok;
}

std::optional<Point> KWinInputEvents::FakeInput::moveTo(Point p) {
    // KWin keeps the pointer on its outputs: a point off them goes to the
    // nearest place on the display that is nearest.
    std::optional<Point> best;
    double bestDistance = 0;
    if (displays_) {
        for (auto id : displays_->activeDisplays()) {
            const Rect r = displays_->bounds(id);
            if (r.width <= 0 || r.height <= 0) continue;
            // The last place inside is one less than the far edge: on a display at 0 and 1920
            // wide, x = 2000 becomes 1919, at a distance of 81. A point already inside keeps its
            // place at distance 0, so no other display can be nearer.
            const Point q{std::clamp(p.x, r.x, r.x + r.width - 1), std::clamp(p.y, r.y, r.y + r.height - 1)};
            const double d = std::hypot(q.x - p.x, q.y - p.y);
            if (!best || d < bestDistance) {
                best = q;
                bestDistance = d;
            }
        }
    }
    // With no display of any size known there is nowhere to go, and no request is sent.
    if (!best) return std::nullopt;
    org_kde_kwin_fake_input_pointer_motion_absolute(c_->fake, wl_fixed_from_double(best->x),
                                                    wl_fixed_from_double(best->y));
    // The place after clamping, not the one asked for, so the caller knows where the pointer was
    // sent.
    return best;
}

bool KWinInputEvents::FakeInput::moveBy(std::int64_t dx, std::int64_t dy) {
    // Wayland's fixed-point numbers count in 1/256, so a move by 5 travels as 1280. The motion is
    // relative and needs no clamping to a display here.
    org_kde_kwin_fake_input_pointer_motion(c_->fake, wl_fixed_from_int(int(dx)), wl_fixed_from_int(int(dy)));
    return true;
}

bool KWinInputEvents::FakeInput::button(PointerButton button, bool down) {
    org_kde_kwin_fake_input_button(c_->fake, evdevButton(button),
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    return true;
}

bool KWinInputEvents::FakeInput::scroll(std::int32_t dx, std::int32_t dy) {
    // Each axis is a request of its own, the vertical first; one that did not move sends none. The
    // signs pass through unchanged.
    if (dy != 0) org_kde_kwin_fake_input_axis(c_->fake, WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_int(dy));
    if (dx != 0) org_kde_kwin_fake_input_axis(c_->fake, WL_POINTER_AXIS_HORIZONTAL_SCROLL, wl_fixed_from_int(dx));
    return true;
}

}  // namespace tolvane::platform
