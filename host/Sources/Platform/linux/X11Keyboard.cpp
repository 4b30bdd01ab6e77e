/*
 * Translates between characters, X keysyms and keystrokes, working from a copy of the server's key
 * map and the group in effect when it was taken. Looking for a stroke goes from character to
 * keysym, then over the keycodes to a key and level, and from there to a modifier mask whose keys
 * can be held down. The reverse lookup starts at a keycode and mask. Each search folds the stored
 * group into the groups the key has, so both directions agree on the symbols. The copy doesn't
 * follow later layout changes; a new one has to be read. A moved-from map holds a null pointer and
 * may only be assigned to or destroyed.
 */
#include "Platform/linux/X11Keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <algorithm>
#include <bit>
#include <utility>

namespace tolvane::platform {

namespace x11keys {

// Not a full inverse of fromUnicode: Return, Tab, BackSpace and Escape give nullopt here, and
// several keysyms can give the same character.
std::optional<char32_t> toUnicode(unsigned long keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return char32_t(keysym);
    // Other characters are carried as 0x1000000 plus the code point, so 0x10020ac gives U+20AC.
    if (keysym >= 0x1000100 && keysym <= 0x110ffff) return char32_t(keysym - 0x1000000);
    switch (keysym) {
        case XK_EuroSign:
            return U'\u20ac';
        case XK_OE:
            return U'\u0152';
        case XK_oe:
            return U'\u0153';
        case XK_Ydiaeresis:
            return U'\u0178';
        case XK_KP_Space:
            return U' ';
        default:
            break;
    }
    // The keypad digits are consecutive: XK_KP_7 is 7 past XK_KP_0 and gives '7'.
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return char32_t(U'0' + (keysym - XK_KP_0));
    return std::nullopt;
}

unsigned long fromUnicode(char32_t c) {
    switch (c) {
        // Both line endings press Return, so a CR LF pair passed one by one yields it twice.
        case U'\r':
        case U'\n':
            return XK_Return;
        case U'\t':
            return XK_Tab;
        case U'\b':
            return XK_BackSpace;
        case 0x1b:
            return XK_Escape;
        default:
            break;
    }
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    // A code point fits below bit 24, so the OR equals an addition: U+0152 becomes 0x1000152, not
    // the legacy XK_OE. findCharacter makes up for that difference.
    return 0x1000000 | c;
}

std::u32string codePoints(const std::u16string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // The length test comes before text[i + 1] is read, so a high surrogate at the end counts
        // as unpaired.
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
            // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600.
            out.push_back(0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            // An unpaired surrogate becomes the replacement character, and the unit after it is
            // still decoded by itself.
            out.push_back(0xfffd);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

}  // namespace x11keys

namespace {

// Keys that shift while held and change nothing else.
bool plainShift(KeySym sym) {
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
        // Caps_Lock and Num_Lock end up here: pressing them toggles a state that outlasts the key.
        default:
            return false;
    }
}

}  // namespace

std::optional<X11Keymap> X11Keymap::read(Display* display) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return std::nullopt;
    // Just the key types, symbols and modifier map are requested, so other parts of the
    // description can't be relied on.
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb || !xkb->map) {
        if (xkb) XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
        return std::nullopt;
    }
    X11Keymap map;
    // From here the map owns the description, and its destructor frees it on every way out.
    map.xkb_ = xkb;
    XkbStateRec state{};
    // If the state can't be read, group_ keeps its initial value and the map is still returned.
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) map.group_ = state.group;
    return map;
}

X11Keymap::~X11Keymap() {
    if (xkb_) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
}

X11Keymap::X11Keymap(X11Keymap&& other) noexcept : xkb_(std::exchange(other.xkb_, nullptr)), group_(other.group_) {}

X11Keymap& X11Keymap::operator=(X11Keymap&& other) noexcept {
    if (this != &other) {
        if (xkb_) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
        // Taking the pointer and leaving null behind keeps two objects from freeing the same
        // description.
        xkb_ = std::exchange(other.xkb_, nullptr);
        group_ = other.group_;
    }
    return *this;
}

namespace {

// The group a key uses when `group` is in effect (groups past its own wrap).
int keyGroup(XkbDescPtr xkb, unsigned kc, int group) {
    // The zero check also guards the modulo. With two groups on the key, group 2 wraps to 0.
    const int n = XkbKeyNumGroups(xkb, kc);
    return n > 0 ? group % n : 0;
}

}  // namespace

// An unmodified key wins at once, even over a shifted one found earlier. Otherwise the mask with
// the fewest modifiers wins, and on a tie the one found first.
std::optional<X11Keymap::Stroke> X11Keymap::find(unsigned long keysym) const {
    std::optional<Stroke> best;
    int bestBits = 99;
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        const int g = keyGroup(xkb_, kc, group_);
        XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, g);
        const int width = XkbKeyGroupWidth(xkb_, kc, g);
        for (int level = 0; level < width; ++level) {
            if (XkbKeySymEntry(xkb_, kc, level, g) != keysym) continue;
            if (level == 0) return Stroke{kc, 0};
            for (int i = 0; i < type->map_count; ++i) {
                const auto& entry = type->map[i];
                // An entry is inactive when its virtual modifiers are bound to no real one, so its
                // mask wouldn't reach the level.
                if (!entry.active || entry.level != level) continue;
                const unsigned mask = entry.mods.mask;
                const int bits = std::popcount(mask);
                // A mask counts only if each of its modifiers has a key to hold. Shift (0x01, one
                // bit) beats Shift with Mod5 (0x81, two bits); a level reached through Lock alone
                // is dropped when just Caps_Lock carries it.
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
    if (auto exact = find(x11keys::fromUnicode(c))) return exact;
    // A legacy keysym for the same character (EuroSign for U+20AC).
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        const int g = keyGroup(xkb_, kc, group_);
        const int width = XkbKeyGroupWidth(xkb_, kc, g);
        for (int level = 0; level < width; ++level) {
            const KeySym sym = XkbKeySymEntry(xkb_, kc, level, g);
            // The keysym goes back through find, which may settle on another key or level that
            // needs fewer modifiers.
            if (sym != NoSymbol && x11keys::toUnicode(sym) == c) return find(sym);
        }
    }
    return std::nullopt;
}

// Gives one keycode per set bit, lowest bit first. A mask of 0 gives an empty list, which is a
// success; nullopt means some modifier has no suitable key.
std::optional<std::vector<unsigned>> X11Keymap::modifierKeys(unsigned mask) const {
    std::vector<unsigned> keys;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(mask & (1u << bit))) continue;
        std::optional<unsigned> found;
        for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256 && !found; ++kc) {
            if (!(xkb_->map->modmap[kc] & (1u << bit)) || XkbKeyNumGroups(xkb_, kc) == 0) continue;
            // Being in the modifier map isn't enough: the key's unshifted symbol must be a plain
            // shift too.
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
        // A key without symbols may still be bound to a modifier, and pressing it would then
        // change the state, so both must be empty.
        if (XkbKeyNumSyms(xkb_, kc) == 0 && xkb_->map->modmap[kc] == 0) spare.push_back(kc);
    }
    return spare;
}

unsigned long X11Keymap::keysym(unsigned keycode, unsigned mods) const {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    // The group travels in bits 13 and 14 of the core state: group 1 adds 0x2000 to the modifier
    // bits.
    if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(keycode), mods | XkbBuildCoreState(0, group_), &consumed, &sym))
        return NoSymbol;
    return sym;
}

unsigned X11Keymap::levelThreeMask() const {
    for (unsigned kc = xkb_->min_key_code; kc <= xkb_->max_key_code && kc < 256; ++kc) {
        if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
        // A key with the right symbol but no modifier bound is passed over, and the search goes on
        // to the next. The result is the key's whole modifier byte, such as 0x80 for Mod5.
        if (XkbKeySymEntry(xkb_, kc, 0, keyGroup(xkb_, kc, group_)) == XK_ISO_Level3_Shift && xkb_->map->modmap[kc])
            return xkb_->map->modmap[kc];
    }
    return 0;
}

}  // namespace tolvane::platform
