/*
 * Finds out how a symbol is typed on an X display, working on a copy of the XKB keymap that read()
 * takes once. The searches walk the keycodes upwards in the group that was in effect then, so a
 * later change of layout or group shows only in a new snapshot. A search leads from character to
 * keysym to keycode and modifier mask, and a mask counts only if modifierKeys() can name a key to
 * hold for each of its bits. The object owns the XKB description and can be moved but not copied.
 */
#include "Platform/linux/x11/X11Keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <algorithm>
#include <bit>
#include <utility>

namespace tolvane::platform {

namespace {

// Keys that shift while held and change nothing else.
bool plainShift(KeySym sym) {
    // Caps Lock and Num Lock fall to the default: tapping one would leave its state changed after
    // the release.
    switch (sym) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_ISO_Level3_Shift:
        case XK_ISO_Level5_Shift:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<X11Keymap> X11Keymap::read(Display* display) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return std::nullopt;
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb || !xkb->map) {
        if (xkb) XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
        return std::nullopt;
    }
    X11Keymap map;
    map.xkb_ = xkb;
    XkbStateRec state{};
    // Without a state group_ stays 0, the first group.
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) map.group_ = state.group;
    return map;
}

X11Keymap::~X11Keymap() {
    if (xkb_) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
}

// The source gives up its pointer, so the description is freed once. A moved-from keymap must not
// be searched: the lookups use xkb_ unchecked.
X11Keymap::X11Keymap(X11Keymap&& other) noexcept : xkb_(std::exchange(other.xkb_, nullptr)), group_(other.group_) {}

X11Keymap& X11Keymap::operator=(X11Keymap&& other) noexcept {
    if (this != &other) {
        if (xkb_) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
        xkb_ = std::exchange(other.xkb_, nullptr);
        group_ = other.group_;
    }
    return *this;
}

namespace {

// The group a key uses when `group` is in effect (groups past its own wrap).
int keyGroup(XkbDescPtr xkb, unsigned kc, int group) {
    // A key with 2 groups uses 3 % 2 = 1 for group 3, a key with one group always 0. The test also
    // keeps a key without groups from dividing by zero.
    const int n = XkbKeyNumGroups(xkb, kc);
    return n > 0 ? group % n : 0;
}

}  // namespace

std::optional<X11Keymap::Stroke> X11Keymap::find(unsigned long keysym) const {
    std::optional<Stroke> best;
    // Above the eight bits a mask can have, so the first usable stroke wins.
    int bestBits = 99;
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        const int g = keyGroup(xkb_, kc, group_);
        XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, g);
        const int width = XkbKeyGroupWidth(xkb_, kc, g);
        for (int level = 0; level < width; ++level) {
            if (XkbKeySymEntry(xkb_, kc, level, g) != keysym) continue;
            // Nothing beats an unmodified key, so the search ends here, even if a shifted stroke
            // was found on a lower keycode.
            if (level == 0) return Stroke{kc, 0};
            for (int i = 0; i < type->map_count; ++i) {
                const auto& entry = type->map[i];
                if (!entry.active || entry.level != level) continue;
                const unsigned mask = entry.mods.mask;
                const int bits = std::popcount(mask);
                // Mask 0x01 (one bit) replaces 0x81 (two bits). On a tie the earlier find stays,
                // which is the lower keycode.
                if (bits < bestBits && modifierKeys(mask)) {
                    best = Stroke{kc, mask};
                    bestBits = bits;
                }
            }
        }
    }
    return best;
}

std::optional<X11Keymap::Stroke> X11Keymap::findCharacter(char32_t c) const {
    if (c == 0) return std::nullopt;
    if (auto exact = find(keysyms::fromUnicode(c))) return exact;
    // A legacy keysym for the same character (EuroSign for U+20AC).
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        const int g = keyGroup(xkb_, kc, group_);
        const int width = XkbKeyGroupWidth(xkb_, kc, g);
        for (int level = 0; level < width; ++level) {
            const KeySym sym = XkbKeySymEntry(xkb_, kc, level, g);
            // find() is asked again because this position may need more modifiers than another key
            // with the same keysym.
            if (sym != NoSymbol && keysyms::toUnicode(sym) == c) return find(sym);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<unsigned>> X11Keymap::modifierKeys(unsigned mask) const {
    std::vector<unsigned> keys;
    // Mask 0x81 gives two keys, first the one for bit 0, then the one for bit 7. Mask 0 gives an
    // empty list, which still counts as success.
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(mask & (1u << bit))) continue;
        std::optional<unsigned> found;
        for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256 && !found; ++kc) {
            if (!(xkb_->map->modmap[kc] & (1u << bit)) || XkbKeyNumGroups(xkb_, kc) == 0) continue;
            if (plainShift(XkbKeySymEntry(xkb_, kc, 0, keyGroup(xkb_, kc, group_)))) found = kc;
        }
        if (!found) return std::nullopt;
        keys.push_back(*found);
    }
    return keys;
}

std::vector<unsigned> X11Keymap::spareKeycodes() const {
    std::vector<unsigned> spare;
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        // A key without symbols can still be mapped to a modifier, and pressing it would set that
        // modifier, so such keys are not spare.
        if (XkbKeyNumSyms(xkb_, kc) == 0 && xkb_->map->modmap[kc] == 0) spare.push_back(kc);
    }
    return spare;
}

unsigned long X11Keymap::keysym(unsigned keycode, unsigned mods) const {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    // The core state carries the group in bits 13 and 14: Shift in group 1 is 0x2001.
    if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(keycode), mods | XkbBuildCoreState(0, group_), &consumed, &sym))
        return NoSymbol;
    return sym;
}

unsigned X11Keymap::levelThreeMask() const {
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        // A level-three key outside the modifier map sets no modifier bit, so the search goes on.
        if (XkbKeySymEntry(xkb_, kc, 0, keyGroup(xkb_, kc, group_)) == XK_ISO_Level3_Shift && xkb_->map->modmap[kc])
            return xkb_->map->modmap[kc];
    }
    return 0;
}

}  // namespace tolvane::platform
