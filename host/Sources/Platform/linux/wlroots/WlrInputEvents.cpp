/*
 * Turns key, text and pointer events into requests on a Wayland connection of their own, using a
 * virtual keyboard and pointer. `WlrInputEvents` hands `VirtualDevices` to its base `InputHolder`
 * as the protocol. `open()` connects, takes over the session's keymap and uploads the host's
 * version of it; the event methods then only queue requests, and `flush()` sends them. They use
 * `c_` unchecked, so `open()` has to succeed first. `WlrKeyboard` outlives a connection and
 * mirrors the host's own keys in an xkbcommon state, from which modifiers are reported and spare
 * keys are bound to characters the layout lacks.
 */
#include "Platform/linux/wlroots/WlrInputEvents.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "Platform/Keymap.h"
#include "Platform/linux/shared/WaylandInput.h"
#include "Platform/linux/shared/WaylandKeymap.h"
#include "Platform/linux/shared/Keysyms.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kWaylandInputCategory = "input";
// The keymap text holds XKB keycodes to 255.
constexpr unsigned kXkbOffset = WaylandKeymap::xkbOffset;
constexpr unsigned kMaxKeycode = 255;
// The name of the symbols of the keymaps the host uploads.
constexpr const char* ownSymbols = "\"tolvane_virtual_keyboard\"";

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. The requests carry them as event
// times with no fixed starting point, so only differences between them count.
std::uint32_t now() {
    using namespace std::chrono;
    return std::uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The name as keymap text spells it; Unicode keysyms without a name of their own give U and the
// code point in hex. Empty for an invalid keysym, which `text()` takes as a key to leave out.
std::string keysymName(xkb_keysym_t sym) {
    char name[64];
    if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return {};
    return name;
}

}  // namespace

namespace {

// The keymap the host uploads and the state of its own keys in it.
struct WlrKeyboard {
    xkb_context* context = nullptr;
    xkb_keymap* layout = nullptr;   // the layout alone
    xkb_keymap* current = nullptr;  // what was uploaded last
    // Null until a keymap has compiled once; `ready()` goes by it.
    xkb_state* state = nullptr;
    std::string layoutText;
    bool fromCompositor = false;  // the layout is the compositor's keymap
    std::string compositorText;   // that keymap as it came
    std::string why;              // why there is no keymap
    // Keys of the table the layout leaves empty, with the table's keysym.
    std::vector<std::pair<unsigned, xkb_keysym_t>> fixed;
    // Keys that type a keysym on the first level, no modifiers needed.
    std::map<xkb_keysym_t, unsigned> plain;
    // Keycodes that have a name but no symbols in the layout and are not in the key table, so
    // binding a character never takes a key the table knows.
    std::vector<unsigned> spares;
    struct Binding {
        xkb_keysym_t keysym = 0;
        // The value of `uses` when the binding was last looked up or made; the smallest gives way
        // first.
        std::uint64_t lastUse = 0;
    };
    std::map<unsigned, Binding> bound;  // spare keycode -> its character's keysym
    std::uint64_t uses = 0;
    // All bits set matches no real modifier report, so the first `modifiers()` after a reset
    // always reports.
    std::uint32_t sentMods[4] = {~0u, ~0u, ~0u, ~0u};

    // A failure here does not throw: `state` stays null, and `open()` passes `why` on to its
    // caller.
    WlrKeyboard() {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!context) {
            why = "xkbcommon could not start";
            return;
        }
        useLayout(std::nullopt);
    }

    // Takes `source` (the compositor's keymap), or the default XKB layout
    // without one; drops the bound characters.
    bool useLayout(const std::optional<std::string>& source) {
        xkb_keymap* keymap =
            source ? WaylandKeymap::compile(context, *source)
                   : xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) {
            why = source ? "the compositor's keymap does not compile" : "the default XKB layout does not compile";
            return false;
        }
        // xkbcommon returns a malloc'd string, hence `std::free` below. This text, not the
        // compiled keymap, is what `text()` extends for each upload.
        char* out = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!out) {
            xkb_keymap_unref(keymap);
            why = "the XKB layout cannot be written out";
            return false;
        }
        // The old layout is let go only now that the new one has compiled and been written out; a
        // failure above leaves the keyboard as it was.
        if (layout) xkb_keymap_unref(layout);
        layout = keymap;
        layoutText = out;
        std::free(out);
        fromCompositor = source.has_value();
        compositorText = source.value_or("");
        // These lists hold keycodes of the previous layout, where other keys may have been empty,
        // so none of them may survive the change.
        fixed.clear();
        plain.clear();
        spares.clear();
        bound.clear();
        // Collects every usable key of the table, whether the layout fills it or not, so that the
        // loop below can keep them out of `spares`.
        std::set<unsigned> table;
        for (const auto& entry : Keymap::entries()) {
            const unsigned kc = entry.key.evdev + kXkbOffset;
            // When several entries share a keycode, the first decides; later ones are skipped even
            // if the first added nothing to `fixed`.
            if (entry.key.evdev == 0 || kc > kMaxKeycode || !table.insert(kc).second) continue;
            // The name is needed because keymap text addresses keys by name, not by number. No
            // layouts for a key means it carries no symbols at all.
            if (xkb_keymap_key_get_name(layout, kc) && xkb_keymap_num_layouts_for_key(layout, kc) == 0 &&
                entry.key.keysym != 0)
                fixed.emplace_back(kc, entry.key.keysym);
        }
        // A layout may go beyond what the uploaded keymap can hold: one with keycodes up to 708 is
        // only searched up to 255.
        const unsigned last = std::min<unsigned>(xkb_keymap_max_keycode(layout), kMaxKeycode);
        for (unsigned kc = std::max<unsigned>(xkb_keymap_min_keycode(layout), kXkbOffset); kc <= last; ++kc) {
            if (!xkb_keymap_key_get_name(layout, kc)) continue;
            if (xkb_keymap_num_layouts_for_key(layout, kc) == 0) {
                if (!table.count(kc)) spares.push_back(kc);
                continue;
            }
            const xkb_keysym_t* syms = nullptr;
            // Only keys with exactly one keysym on the first level of the first layout count.
            // `emplace` keeps the entry already there, so of two keys typing the same symbol the
            // one with the lower keycode is used.
            if (xkb_keymap_key_get_syms_by_level(layout, kc, 0, 0, &syms) == 1) plain.emplace(syms[0], kc);
        }
        if (!compile()) {
            why = "the host's keymap does not compile";
            return false;
        }
        why.clear();
        return true;
    }

    ~WlrKeyboard() {
        if (state) xkb_state_unref(state);
        if (current) xkb_keymap_unref(current);
        if (layout) xkb_keymap_unref(layout);
        if (context) xkb_context_unref(context);
    }

    bool ready() const { return state != nullptr; }

    // The layout with the table's empty keys and the bound characters added
    // at the end of its symbols.
    std::string text() const {
        // ONE_LEVEL makes a key give its symbol whatever modifiers are down. That is why
        // `typeText()` can use a bound key while Shift is held, when it has to avoid the layout's
        // own keys.
        std::string extra;
        auto add = [&](unsigned kc, xkb_keysym_t sym) {
            const char* key = xkb_keymap_key_get_name(layout, kc);
            const std::string name = keysymName(sym);
            if (!key || name.empty()) return;
            extra += "    key <" + std::string(key) + "> { type= \"ONE_LEVEL\", symbols[Group1]= [ " + name + " ] };\n";
        };
        for (const auto& [kc, sym] : fixed) add(kc, sym);
        for (const auto& [kc, binding] : bound) add(kc, binding.keysym);
        const auto symbols = layoutText.find("xkb_symbols");
        // The symbols block ends at the first closing brace that starts a line after its heading.
        // The additions go in right before that brace; if the block is not found, the layout is
        // used without them.
        const auto end = symbols == std::string::npos ? symbols : layoutText.find("\n};", symbols);
        if (end == std::string::npos) return layoutText;
        std::string out = layoutText;
        out.insert(end + 1, extra);
        // Named, so that the host knows its own keymap when the compositor hands it back.
        const auto name = out.find('"', symbols);
        // Offsets up to `end` still hold in `out`, because the insertion came after them. The
        // check against `end` keeps the replacement inside the part before the added keys.
        const auto nameEnd = name == std::string::npos ? name : out.find('"', name + 1);
        if (nameEnd != std::string::npos && nameEnd < end) out.replace(name, nameEnd - name + 1, ownSymbols);
        return out;
    }

    // Makes the current keymap from text() and a fresh state holding `held`.
    bool compile(const std::set<std::uint32_t>& held = {}) {
        // The new keymap is compiled before the old one is released, so text that does not compile
        // leaves `current` and `state` usable.
        const std::string source = text();
        xkb_keymap* keymap = WaylandKeymap::compile(context, source);
        if (!keymap) return false;
        if (state) xkb_state_unref(state);
        if (current) xkb_keymap_unref(current);
        current = keymap;
        state = xkb_state_new(current);
        // A fresh state knows no pressed keys. Pressing the held ones again keeps, say, a held
        // Shift in the modifier state across a change of keymap.
        for (auto evdev : held) xkb_state_update_key(state, evdev + kXkbOffset, XKB_KEY_DOWN);
        // Modifier masks belong to a keymap, so what was sent for the old one says nothing about
        // the new one; the next `modifiers()` must report in full.
        std::fill(std::begin(sentMods), std::end(sentMods), ~0u);
        return state != nullptr;
    }

    // A lookup counts as a use: it moves the binding to the back of the queue for being replaced.
    std::optional<unsigned> boundKey(xkb_keysym_t sym) {
        for (auto& [kc, binding] : bound) {
            if (binding.keysym == sym) {
                binding.lastUse = ++uses;
                return kc;
            }
        }
        return std::nullopt;
    }

    // Binds each keysym of `wanted` not bound yet to a spare key, the ones
    // unused longest first; as many as there are spare keys.
    bool bind(const std::vector<xkb_keysym_t>& wanted) {
        // Example with two spare keys, the first bound to a (use 1), the second to b (use 2), and
        // `wanted` holding b and c: b is found and becomes use 3, c finds no free key and takes
        // the first one as use 4. The result is true, since the keymap has to be uploaded again.
        bool changed = false;
        for (auto sym : wanted) {
            if (boundKey(sym)) continue;
            std::optional<unsigned> key;
            for (auto kc : spares) {
                if (!bound.count(kc)) {
                    key = kc;
                    break;
                }
            }
            if (!key) {
                auto oldest = std::min_element(bound.begin(), bound.end(), [](const auto& a, const auto& b) {
                    return a.second.lastUse < b.second.lastUse;
                });
                // Nothing bound and no free key means the layout has no spare keys at all.
                if (oldest == bound.end()) break;
                key = oldest->first;
            }
            bound[*key] = {sym, ++uses};
            changed = true;
        }
        return changed;
    }

    // The modifier state to report, when it changed since the last report.
    std::optional<std::array<std::uint32_t, 4>> modifiers() {
        // In the order the protocol's modifiers request takes them: depressed, latched, locked,
        // then the layout group. Needs a `state`, so it may only run once `ready()`.
        const std::array<std::uint32_t, 4> mods{
            xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE)};
        if (std::equal(mods.begin(), mods.end(), std::begin(sentMods))) return std::nullopt;
        std::copy(mods.begin(), mods.end(), std::begin(sentMods));
        return mods;
    }
};

// Owns everything made on one connection. Members stay null until bound, so the destructor also
// cleans up after an `open()` that stopped halfway.
struct WlrConnection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;

    ~WlrConnection() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
        if (keyboardManager) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            // Destroy requests are only queued until flushed; sending them first lets the
            // compositor remove the devices in an orderly way. The display goes last because the
            // other objects live on its connection.
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }

    // Runs inside the first roundtrip of `open()`, once per global the compositor offers. With
    // several seats the first one announced is kept. Everything is bound at version 1, which has
    // all the requests used here.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<WlrConnection*>(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
            self->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 1u)));
        }
    }
    // Does nothing, but has to exist: libwayland calls the listener's entry for this event and
    // accepts no null there.
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

    // The error of a Wayland display is final; once set, the connection can only be replaced.
    bool broken() const { return wl_display_get_error(display) != 0; }
};

}  // namespace

// The virtual keyboard and pointer on a connection of their own, and the
// keymap the host uploads for the keyboard.
class WlrInputEvents::VirtualDevices final : public InputProtocol {
public:
    VirtualDevices(std::string display, std::shared_ptr<DisplayConfiguration> displays)
        : name_(std::move(display)), displays_(std::move(displays)) {}

    common::Status open() override;
    common::Status check() override;
    common::Status flush() override;
    // Only the connection goes. `keyboard_` keeps its layout and bound characters, which the next
    // `open()` can upload again.
    void close() override { c_.reset(); }

    // Evdev codes, virtual keyboard and pointer requests.
    bool press(std::uint32_t evdev, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool moveBy(std::int64_t dx, std::int64_t dy) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    std::vector<unsigned> boundSpareKeys() const;

private:
    // `changesState`: the key goes down or up in the keymap's state (not a
    // repeat of a held key).
    bool pressKey(std::uint32_t evdev, bool down, bool changesState);
    void axis(std::int32_t pixels, WheelSteps& steps, std::uint32_t axis);
    void followLayout(const common::StatusOr<std::string>& session);
    bool upload();
    void sendModifiers();

    std::string name_;
    std::shared_ptr<DisplayConfiguration> displays_;
    std::unique_ptr<WlrKeyboard> keyboard_ = std::make_unique<WlrKeyboard>();
    std::unique_ptr<WlrConnection> c_;
    bool lost_ = false;       // the connection went while sending
    std::string layoutNote_;  // the last word on which layout keys follow
    // One counter per direction, so that part of a vertical step never adds to a horizontal one.
    WheelSteps vertical_;
    WheelSteps horizontal_;
};

// The base is initialised before `devices_`, so `protocol()` already holds the `VirtualDevices`
// made here and the cast is to its real type. `displays` is copied for the devices and handed to
// the base as well.
WlrInputEvents::WlrInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays)
    : InputHolder(std::make_unique<VirtualDevices>(std::move(display), displays),
                  {.dispatch = {.movesRelative = true},
                   .reaches = "the Wayland compositor",
                   .refuser = "the compositor",
                   .unreachable = "the compositor's virtual keyboard and pointer cannot be reached",
                   .repeatDelay = Seconds(0.6),
                   .repeatInterval = Seconds(0.04)},
                  displays),
      devices_(static_cast<VirtualDevices&>(protocol())) {}

std::vector<unsigned> WlrInputEvents::boundSpareKeys() const {
    return locked([&] { return devices_.boundSpareKeys(); });
}

common::Status WlrInputEvents::VirtualDevices::open() {
    if (!keyboard_->ready()) return common::Status::failed(keyboard_->why);
    lost_ = false;
    auto c = std::make_unique<WlrConnection>();
    c->display = connectWayland(name_);
    if (!c->display) return common::Status::unavailable("no Wayland compositor answers at " + name_);
    c->registry = wl_display_get_registry(c->display);
    static const wl_registry_listener listener{&WlrConnection::onGlobal, &WlrConnection::onGlobalRemove};
    wl_registry_add_listener(c->registry, &listener, c.get());
    // The roundtrip returns once the compositor has handled the registry request and its globals
    // have reached `onGlobal()`; before that the seat and both managers would still be null.
    if (wl_display_roundtrip(c->display) < 0 || !c->seat || !c->keyboardManager || !c->pointerManager)
        return common::Status::unavailable("the Wayland compositor at " + name_ +
                                           " offers no virtual keyboard and pointer");
    c->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->keyboardManager, c->seat);
    c->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->pointerManager, c->seat);
    // The session's layout, once the compositor has configured the new keyboard.
    auto session = wl_display_roundtrip(c->display) < 0
                       ? common::StatusOr<std::string>(common::Status::unavailable("the compositor closed the connection"))
                       : WaylandKeymap::read(c->display);
    // `upload()` sends through `c_`, so the connection has to be in place from here on. The
    // returns above leave `c_` alone and drop the half-made connection.
    c_ = std::move(c);
    followLayout(session);
    // Compiles even when `followLayout()` kept the layout: a new virtual keyboard starts with no
    // keys down and needs the modifiers reported afresh. The roundtrip brings back a protocol
    // error the compositor may raise over the keymap.
    if (!keyboard_->compile() || !upload() || wl_display_roundtrip(c_->display) < 0)
        return common::Status::failed("the Wayland compositor at " + name_ + " refused the virtual keyboard");
    return {};
}

common::Status WlrInputEvents::VirtualDevices::check() {
    if (lost_ || c_->broken())
        return common::Status::unavailable("the Wayland compositor at " + name_ + " closed the connection");
    return {};
}

// Ends in one of three ways: the layout in use stays, with its bound characters; the session's
// keymap replaces it; or the default XKB layout serves. It only changes `keyboard_`; uploading is
// left to `open()`.
void WlrInputEvents::VirtualDevices::followLayout(const common::StatusOr<std::string>& session) {
    auto& k = *keyboard_;
    std::string note;
    if (session.ok() && k.fromCompositor &&
        session->find(std::string("xkb_symbols ") + ownSymbols) != std::string::npos) {
        // The compositor hands back what the host uploaded before: the
        // session's layout read then stays. (Without one yet, that keymap is
        // still the session's layout, with characters bound to a few spare keys.)
        return;
    } else if (session.ok() && k.fromCompositor && *session == k.compositorText) {
        // The same keymap as last time: building it again would only throw away the bound
        // characters.
        return;
    } else if (session.ok() && k.useLayout(*session)) {
        const char* group = xkb_keymap_layout_get_name(k.layout, 0);
        note = "typing follows the keyboard layout of the compositor at " + name_ + " (" + (group ? group : "unnamed") + ")";
    } else {
        // With a readable session keymap, getting here means `useLayout()` refused it and left the
        // reason in `why`. The reason is copied first because the next `useLayout()` may clear
        // `why`.
        const std::string reason = session.ok() ? k.why : session.status().text();
        // If the default layout is already in use and working, it stays, so reconnecting does not
        // drop its bindings.
        if (k.fromCompositor || !k.ready()) k.useLayout(std::nullopt);
        note = "typing follows the default XKB layout: " + reason;
    }
    // Logged only when the answer differs from last time, so repeated connections stay quiet.
    if (note != layoutNote_) Log::info(kWaylandInputCategory, note);
    layoutNote_ = note;
}

// Sends the current keymap (and the modifier state in it).
bool WlrInputEvents::VirtualDevices::upload() {
    const std::string text = keyboard_->text();
    const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // A new memfd is empty, and writing to a mapping beyond the end of its file raises SIGBUS, so
    // the size is set before mapping.
    bool ok = ::ftruncate(fd, off_t(text.size() + 1)) == 0;
    if (ok) {
        // The keymap ends with its NUL.
        void* memory = ::mmap(nullptr, text.size() + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping is MAP_SHARED because the compositor reads through the descriptor; writes to
        // a private mapping would never reach it.
        ok = memory != MAP_FAILED;
        if (ok) {
            std::memcpy(memory, text.c_str(), text.size() + 1);
            ::munmap(memory, text.size() + 1);
        }
    }
    // The request carries a copy of the descriptor.
    if (ok) zwp_virtual_keyboard_v1_keymap(c_->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(text.size() + 1));
    ::close(fd);
    // Must follow the keymap request, since the masks are read against the keymap sent last. After
    // `compile()` the report is never held back as unchanged.
    if (ok) sendModifiers();
    return ok;
}

// Sends nothing while the state equals the last report, so it can be called after every key.
void WlrInputEvents::VirtualDevices::sendModifiers() {
    if (auto mods = keyboard_->modifiers())
        zwp_virtual_keyboard_v1_modifiers(c_->keyboard, (*mods)[0], (*mods)[1], (*mods)[2], (*mods)[3]);
}

common::Status WlrInputEvents::VirtualDevices::flush() {
    auto sent = WaylandInput::send(c_->display, "the Wayland compositor at " + name_ + " closed the connection");
    // Kept for `check()`, which reports a connection lost while sending as unavailable.
    lost_ = !sent.ok();
    return sent;
}

// For key 30: the first press changes the state (down, not held), a second press does not (down,
// already held), the release does (up, held), and a further release does not.
bool WlrInputEvents::VirtualDevices::press(std::uint32_t evdev, bool down) {
    // A key pressed again while held repeats; the state counts it once.
    return pressKey(evdev, down, down != held(evdev));
}

bool WlrInputEvents::VirtualDevices::pressKey(std::uint32_t evdev, bool down, bool changesState) {
    const unsigned kc = evdev + kXkbOffset;
    // Code 0 is no key, and keycodes above the limit are not in the uploaded keymap; nothing is
    // sent for either.
    if (evdev == 0 || kc > kMaxKeycode) return false;
    zwp_virtual_keyboard_v1_key(c_->keyboard, now(), evdev,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // xkbcommon counts presses of a modifier key and wants as many releases. Feeding it repeats
    // would leave the modifier set after the key comes up.
    if (changesState) xkb_state_update_key(keyboard_->state, kc, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    sendModifiers();
    return true;
}

// Tries a plain key, then a bound one, then binds. On a US layout, "aéß" sends a at once; é is not
// bound, so é and ß are bound together in one upload, and ß then finds its key ready. A character
// that cannot be typed is skipped and makes the result false, while the rest is still typed.
bool WlrInputEvents::VirtualDevices::typeText(const std::u16string& text) {
    const auto characters = keysyms::codePoints(text);
    auto& k = *keyboard_;
    // A key of the layout types its first level only while no modifier is held.
    const bool bare = xkb_state_serialize_mods(k.state, XKB_STATE_MODS_EFFECTIVE) == 0;
    auto plainKey = [&](xkb_keysym_t sym) -> std::optional<unsigned> {
        // With a modifier held, the layout's key might type another level, such as A for a. The
        // character then goes on a bound key, which has one level only.
        if (!bare) return std::nullopt;
        if (auto it = k.plain.find(sym); it != k.plain.end()) return it->second;
        return std::nullopt;
    };
    bool ok = true;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const xkb_keysym_t sym = WaylandInput::keysymOf(characters[i]);
        if (sym == XKB_KEY_NoSymbol) {
            ok = false;
            continue;
        }
        auto kc = plainKey(sym);
        if (!kc) kc = k.boundKey(sym);
        if (!kc) {
            // Every character of the rest of the text that needs a key, bound
            // in one keymap.
            std::vector<xkb_keysym_t> wanted;
            // Looks ahead from the current character, up to the number of spare keys. With two
            // spares and "éßñ", é and ß are bound first; at ñ a second keymap follows, in which ñ
            // takes the key of é, by then the one unused longest.
            for (std::size_t j = i; j < characters.size() && wanted.size() < k.spares.size(); ++j) {
                const xkb_keysym_t s = WaylandInput::keysymOf(characters[j]);
                if (s != XKB_KEY_NoSymbol && !plainKey(s) &&
                    std::find(wanted.begin(), wanted.end(), s) == wanted.end())
                    wanted.push_back(s);
            }
            // A false from `bind()` means no binding changed, so nothing is compiled or uploaded.
            // Held keys are passed on so that their modifiers last into the new keymap.
            if (k.bind(wanted) && (!k.compile(heldKeys()) || !upload())) {
                dropped("the host's keymap with the typed characters does not compile");
                return false;
            }
            kc = k.boundKey(sym);
        }
        // Still no key after binding happens when the layout has no spare keys.
        if (!kc) {
            ok = false;
            continue;
        }
        const std::uint32_t evdev = *kc - kXkbOffset;
        // A key that is already held is left as it is in the state: the press and release below
        // then go out without the state seeing them, and it stays down there.
        const bool free = !held(evdev);
        // `ok` stands last so that the key is still pressed and released after an earlier
        // character failed.
        ok = pressKey(evdev, true, free) && pressKey(evdev, false, free) && ok;
    }
    return ok;
}

// In ascending order, as the map sorts by keycode.
std::vector<unsigned> WlrInputEvents::VirtualDevices::boundSpareKeys() const {
    std::vector<unsigned> keys;
    for (const auto& [kc, binding] : keyboard_->bound) keys.push_back(kc);
    return keys;
}

// Displays of 1920x1080 at (0,0) and 1280x1024 at (-1280,0) give a box at (-1280,0) of 3200x1080.
// The point (100,50) is sent as (1380,50) within it and returned as (100,50). The result is where
// the pointer really went after rounding and clamping; there is none without `displays_` or an
// active display of positive size.
std::optional<Point> WlrInputEvents::VirtualDevices::moveTo(Point p) {
    // The box of all active displays, which the compositor's absolute motion spans.
    std::optional<Rect> box;
    if (displays_) {
        for (auto id : displays_->activeDisplays()) {
            const Rect r = displays_->bounds(id);
            if (r.width <= 0 || r.height <= 0) continue;
            if (!box) {
                box = r;
                continue;
            }
            // The far edges are worked out before `x` and `y` move, because they depend on the old
            // origin together with the old size.
            const double right = std::max(box->x + box->width, r.x + r.width);
            const double bottom = std::max(box->y + box->height, r.y + r.height);
            box->x = std::min(box->x, r.x);
            box->y = std::min(box->y, r.y);
            box->width = right - box->x;
            box->height = bottom - box->y;
        }
    }
    if (!box) return std::nullopt;
    const auto width = std::uint32_t(std::lround(box->width));
    const auto height = std::uint32_t(std::lround(box->height));
    // Positions count from the box's corner and end at width - 1, since a position equal to the
    // extent would lie just outside the last display.
    const auto x = std::uint32_t(std::clamp<long>(std::lround(p.x - box->x), 0, long(width) - 1));
    const auto y = std::uint32_t(std::clamp<long>(std::lround(p.y - box->y), 0, long(height) - 1));
    zwlr_virtual_pointer_v1_motion_absolute(c_->pointer, now(), x, y, width, height);
    zwlr_virtual_pointer_v1_frame(c_->pointer);
    return Point{box->x + x, box->y + y};
}

// Wayland's fixed-point numbers have 8 fractional bits, so a delta of 3 goes out as 768. The frame
// request closes the group and lets the compositor act on it. True only means queued; a broken
// connection shows in `flush()`.
bool WlrInputEvents::VirtualDevices::moveBy(std::int64_t dx, std::int64_t dy) {
    zwlr_virtual_pointer_v1_motion(c_->pointer, now(), wl_fixed_from_int(int(dx)), wl_fixed_from_int(int(dy)));
    zwlr_virtual_pointer_v1_frame(c_->pointer);
    return true;
}

// A button needs its own frame too, so that it is not merged with a later motion.
bool WlrInputEvents::VirtualDevices::button(PointerButton button, bool down) {
    zwlr_virtual_pointer_v1_button(c_->pointer, now(), evdevButton(button),
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(c_->pointer);
    return true;
}

// The source comes before the amounts it describes, and both directions share one frame, so a
// diagonal scroll arrives as a single event.
bool WlrInputEvents::VirtualDevices::scroll(std::int32_t dx, std::int32_t dy) {
    zwlr_virtual_pointer_v1_axis_source(c_->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    axis(dy, vertical_, WL_POINTER_AXIS_VERTICAL_SCROLL);
    axis(dx, horizontal_, WL_POINTER_AXIS_HORIZONTAL_SCROLL);
    zwlr_virtual_pointer_v1_frame(c_->pointer);
    return true;
}

// Smooth scrolling from a wheel, with a wheel step counted each 40 pixels.
void WlrInputEvents::VirtualDevices::axis(std::int32_t pixels, WheelSteps& steps, std::uint32_t axis) {
    // A direction that did not move sends no request and leaves its counter alone.
    if (pixels == 0) return;
    // The pixel amount goes out in full either way; the discrete request only adds the number of
    // whole steps reached. With a step each 40 pixels, a scroll of 30 goes out as plain smooth
    // scrolling, and a second 30 goes out as 30 pixels with one step.
    if (const std::int32_t count = steps.add(pixels); count != 0) {
        zwlr_virtual_pointer_v1_axis_discrete(c_->pointer, now(), axis, wl_fixed_from_int(pixels), count);
    } else {
        zwlr_virtual_pointer_v1_axis(c_->pointer, now(), axis, wl_fixed_from_int(pixels));
    }
}

}  // namespace tolvane::platform
