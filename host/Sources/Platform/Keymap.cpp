/*
 * Translates the laptop's one-byte key numbers into Linux keys through one constant table sorted
 * by client key. A lookup by client key is a binary search, which a compile-time check of the
 * order makes valid; a lookup by Linux key or flag walks the table or the short modifier list from
 * the start. Some client keys share a Linux key, so going back from a Linux key yields a name or a
 * flag bit, not a client key. Nothing changes at run time, so calls need no order, and pointers
 * and spans handed out stay valid while the program runs.
 */
#include "Platform/Keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdio>

namespace tolvane::platform {

namespace {

using Kind = Keymap::Kind;

// Client key, keysym and evdev code, keysym name, kind, Mac key code. The
// generic Shift, Control and Alt keys are their left-hand keys; Clear is the
// keypad's 5 without Num Lock; the print-screen key is Print (SysRq to the
// kernel); the application key is Menu. Sleep and power keys are left out: a
// laptop must not be able to put the host out of its reach.
constexpr Keymap::Entry kEntries[] = {
    {0x08, {XK_BackSpace, KEY_BACKSPACE}, "BackSpace", Kind::key, 51},
    {0x09, {XK_Tab, KEY_TAB}, "Tab", Kind::key, 48},
    {0x0C, {XK_KP_Begin, KEY_KP5}, "KP_Begin", Kind::key, 71},
    {0x0D, {XK_Return, KEY_ENTER}, "Return", Kind::key, 36},
    {0x10, {XK_Shift_L, KEY_LEFTSHIFT}, "Shift_L", Kind::modifier, 56},
    {0x11, {XK_Control_L, KEY_LEFTCTRL}, "Control_L", Kind::modifier, 59},
    {0x12, {XK_Alt_L, KEY_LEFTALT}, "Alt_L", Kind::modifier, 58},
    {0x13, {XK_Pause, KEY_PAUSE}, "Pause", Kind::key, 113},
    {0x14, {XK_Caps_Lock, KEY_CAPSLOCK}, "Caps_Lock", Kind::key, 57},
    {0x15, {XK_Hangul, KEY_HANGEUL}, "Hangul", Kind::key, std::nullopt},
    {0x19, {XK_Hangul_Hanja, KEY_HANJA}, "Hangul_Hanja", Kind::key, std::nullopt},
    {0x1B, {XK_Escape, KEY_ESC}, "Escape", Kind::key, 53},
    {0x1C, {XK_Henkan, KEY_HENKAN}, "Henkan", Kind::key, std::nullopt},
    {0x1D, {XK_Muhenkan, KEY_MUHENKAN}, "Muhenkan", Kind::key, std::nullopt},
    {0x20, {XK_space, KEY_SPACE}, "space", Kind::key, 49},
    {0x21, {XK_Prior, KEY_PAGEUP}, "Prior", Kind::key, 116},
    {0x22, {XK_Next, KEY_PAGEDOWN}, "Next", Kind::key, 121},
    {0x23, {XK_End, KEY_END}, "End", Kind::key, 119},
    {0x24, {XK_Home, KEY_HOME}, "Home", Kind::key, 115},
    {0x25, {XK_Left, KEY_LEFT}, "Left", Kind::key, 123},
    {0x26, {XK_Up, KEY_UP}, "Up", Kind::key, 126},
    {0x27, {XK_Right, KEY_RIGHT}, "Right", Kind::key, 124},
    {0x28, {XK_Down, KEY_DOWN}, "Down", Kind::key, 125},
    {0x29, {XK_Select, KEY_SELECT}, "Select", Kind::key, std::nullopt},
    {0x2A, {XK_Print, KEY_PRINT}, "Print", Kind::key, std::nullopt},
    {0x2C, {XK_Print, KEY_SYSRQ}, "Print", Kind::key, 105},
    {0x2D, {XK_Insert, KEY_INSERT}, "Insert", Kind::key, 114},
    {0x2E, {XK_Delete, KEY_DELETE}, "Delete", Kind::key, 117},
    {0x2F, {XK_Help, KEY_HELP}, "Help", Kind::key, std::nullopt},
    {0x30, {XK_0, KEY_0}, "0", Kind::key, 29},
    {0x31, {XK_1, KEY_1}, "1", Kind::key, 18},
    {0x32, {XK_2, KEY_2}, "2", Kind::key, 19},
    {0x33, {XK_3, KEY_3}, "3", Kind::key, 20},
    {0x34, {XK_4, KEY_4}, "4", Kind::key, 21},
    {0x35, {XK_5, KEY_5}, "5", Kind::key, 23},
    {0x36, {XK_6, KEY_6}, "6", Kind::key, 22},
    {0x37, {XK_7, KEY_7}, "7", Kind::key, 26},
    {0x38, {XK_8, KEY_8}, "8", Kind::key, 28},
    {0x39, {XK_9, KEY_9}, "9", Kind::key, 25},
    {0x41, {XK_a, KEY_A}, "a", Kind::key, 0},
    {0x42, {XK_b, KEY_B}, "b", Kind::key, 11},
    {0x43, {XK_c, KEY_C}, "c", Kind::key, 8},
    {0x44, {XK_d, KEY_D}, "d", Kind::key, 2},
    {0x45, {XK_e, KEY_E}, "e", Kind::key, 14},
    {0x46, {XK_f, KEY_F}, "f", Kind::key, 3},
    {0x47, {XK_g, KEY_G}, "g", Kind::key, 5},
    {0x48, {XK_h, KEY_H}, "h", Kind::key, 4},
    {0x49, {XK_i, KEY_I}, "i", Kind::key, 34},
    {0x4A, {XK_j, KEY_J}, "j", Kind::key, 38},
    {0x4B, {XK_k, KEY_K}, "k", Kind::key, 40},
    {0x4C, {XK_l, KEY_L}, "l", Kind::key, 37},
    {0x4D, {XK_m, KEY_M}, "m", Kind::key, 46},
    {0x4E, {XK_n, KEY_N}, "n", Kind::key, 45},
    {0x4F, {XK_o, KEY_O}, "o", Kind::key, 31},
    {0x50, {XK_p, KEY_P}, "p", Kind::key, 35},
    {0x51, {XK_q, KEY_Q}, "q", Kind::key, 12},
    {0x52, {XK_r, KEY_R}, "r", Kind::key, 15},
    {0x53, {XK_s, KEY_S}, "s", Kind::key, 1},
    {0x54, {XK_t, KEY_T}, "t", Kind::key, 17},
    {0x55, {XK_u, KEY_U}, "u", Kind::key, 32},
    {0x56, {XK_v, KEY_V}, "v", Kind::key, 9},
    {0x57, {XK_w, KEY_W}, "w", Kind::key, 13},
    {0x58, {XK_x, KEY_X}, "x", Kind::key, 7},
    {0x59, {XK_y, KEY_Y}, "y", Kind::key, 16},
    {0x5A, {XK_z, KEY_Z}, "z", Kind::key, 6},
    {0x5B, {XK_Super_L, KEY_LEFTMETA}, "Super_L", Kind::modifier, 55},
    {0x5C, {XK_Super_R, KEY_RIGHTMETA}, "Super_R", Kind::modifier, 54},
    {0x5D, {XK_Menu, KEY_COMPOSE}, "Menu", Kind::key, std::nullopt},
    {0x60, {XK_KP_0, KEY_KP0}, "KP_0", Kind::key, 82},
    {0x61, {XK_KP_1, KEY_KP1}, "KP_1", Kind::key, 83},
    {0x62, {XK_KP_2, KEY_KP2}, "KP_2", Kind::key, 84},
    {0x63, {XK_KP_3, KEY_KP3}, "KP_3", Kind::key, 85},
    {0x64, {XK_KP_4, KEY_KP4}, "KP_4", Kind::key, 86},
    {0x65, {XK_KP_5, KEY_KP5}, "KP_5", Kind::key, 87},
    {0x66, {XK_KP_6, KEY_KP6}, "KP_6", Kind::key, 88},
    {0x67, {XK_KP_7, KEY_KP7}, "KP_7", Kind::key, 89},
    {0x68, {XK_KP_8, KEY_KP8}, "KP_8", Kind::key, 91},
    {0x69, {XK_KP_9, KEY_KP9}, "KP_9", Kind::key, 92},
    {0x6A, {XK_KP_Multiply, KEY_KPASTERISK}, "KP_Multiply", Kind::key, 67},
    {0x6B, {XK_KP_Add, KEY_KPPLUS}, "KP_Add", Kind::key, 69},
    {0x6C, {XK_KP_Separator, KEY_KPCOMMA}, "KP_Separator", Kind::key, std::nullopt},
    {0x6D, {XK_KP_Subtract, KEY_KPMINUS}, "KP_Subtract", Kind::key, 78},
    {0x6E, {XK_KP_Decimal, KEY_KPDOT}, "KP_Decimal", Kind::key, 65},
    {0x6F, {XK_KP_Divide, KEY_KPSLASH}, "KP_Divide", Kind::key, 75},
    {0x70, {XK_F1, KEY_F1}, "F1", Kind::key, 122},
    {0x71, {XK_F2, KEY_F2}, "F2", Kind::key, 120},
    {0x72, {XK_F3, KEY_F3}, "F3", Kind::key, 99},
    {0x73, {XK_F4, KEY_F4}, "F4", Kind::key, 118},
    {0x74, {XK_F5, KEY_F5}, "F5", Kind::key, 96},
    {0x75, {XK_F6, KEY_F6}, "F6", Kind::key, 97},
    {0x76, {XK_F7, KEY_F7}, "F7", Kind::key, 98},
    {0x77, {XK_F8, KEY_F8}, "F8", Kind::key, 100},
    {0x78, {XK_F9, KEY_F9}, "F9", Kind::key, 101},
    {0x79, {XK_F10, KEY_F10}, "F10", Kind::key, 109},
    {0x7A, {XK_F11, KEY_F11}, "F11", Kind::key, 103},
    {0x7B, {XK_F12, KEY_F12}, "F12", Kind::key, 111},
    {0x7C, {XK_F13, KEY_F13}, "F13", Kind::key, 105},
    {0x7D, {XK_F14, KEY_F14}, "F14", Kind::key, 107},
    {0x7E, {XK_F15, KEY_F15}, "F15", Kind::key, 113},
    {0x7F, {XK_F16, KEY_F16}, "F16", Kind::key, 106},
    {0x80, {XK_F17, KEY_F17}, "F17", Kind::key, 64},
    {0x81, {XK_F18, KEY_F18}, "F18", Kind::key, 79},
    {0x82, {XK_F19, KEY_F19}, "F19", Kind::key, 80},
    {0x83, {XK_F20, KEY_F20}, "F20", Kind::key, 90},
    {0x84, {XK_F21, KEY_F21}, "F21", Kind::key, std::nullopt},
    {0x85, {XK_F22, KEY_F22}, "F22", Kind::key, std::nullopt},
    {0x86, {XK_F23, KEY_F23}, "F23", Kind::key, std::nullopt},
    {0x87, {XK_F24, KEY_F24}, "F24", Kind::key, std::nullopt},
    {0x90, {XK_Num_Lock, KEY_NUMLOCK}, "Num_Lock", Kind::key, 71},
    {0x91, {XK_Scroll_Lock, KEY_SCROLLLOCK}, "Scroll_Lock", Kind::key, 107},
    {0xA0, {XK_Shift_L, KEY_LEFTSHIFT}, "Shift_L", Kind::modifier, 56},
    {0xA1, {XK_Shift_R, KEY_RIGHTSHIFT}, "Shift_R", Kind::modifier, 60},
    {0xA2, {XK_Control_L, KEY_LEFTCTRL}, "Control_L", Kind::modifier, 59},
    {0xA3, {XK_Control_R, KEY_RIGHTCTRL}, "Control_R", Kind::modifier, 62},
    {0xA4, {XK_Alt_L, KEY_LEFTALT}, "Alt_L", Kind::modifier, 58},
    {0xA5, {XK_Alt_R, KEY_RIGHTALT}, "Alt_R", Kind::modifier, 61},
    {0xA6, {XF86XK_Back, KEY_BACK}, "XF86Back", Kind::media, std::nullopt},
    {0xA7, {XF86XK_Forward, KEY_FORWARD}, "XF86Forward", Kind::media, std::nullopt},
    {0xA8, {XF86XK_Refresh, KEY_REFRESH}, "XF86Refresh", Kind::media, std::nullopt},
    {0xA9, {XF86XK_Stop, KEY_STOP}, "XF86Stop", Kind::media, std::nullopt},
    {0xAA, {XF86XK_Search, KEY_SEARCH}, "XF86Search", Kind::media, std::nullopt},
    {0xAB, {XF86XK_Favorites, KEY_BOOKMARKS}, "XF86Favorites", Kind::media, std::nullopt},
    {0xAC, {XF86XK_HomePage, KEY_HOMEPAGE}, "XF86HomePage", Kind::media, std::nullopt},
    {0xAD, {XF86XK_AudioMute, KEY_MUTE}, "XF86AudioMute", Kind::media, std::nullopt},
    {0xAE, {XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN}, "XF86AudioLowerVolume", Kind::media, std::nullopt},
    {0xAF, {XF86XK_AudioRaiseVolume, KEY_VOLUMEUP}, "XF86AudioRaiseVolume", Kind::media, std::nullopt},
    {0xB0, {XF86XK_AudioNext, KEY_NEXTSONG}, "XF86AudioNext", Kind::media, std::nullopt},
    {0xB1, {XF86XK_AudioPrev, KEY_PREVIOUSSONG}, "XF86AudioPrev", Kind::media, std::nullopt},
    {0xB2, {XF86XK_AudioStop, KEY_STOPCD}, "XF86AudioStop", Kind::media, std::nullopt},
    {0xB3, {XF86XK_AudioPlay, KEY_PLAYPAUSE}, "XF86AudioPlay", Kind::media, std::nullopt},
    {0xB4, {XF86XK_Mail, KEY_MAIL}, "XF86Mail", Kind::media, std::nullopt},
    {0xB5, {XF86XK_AudioMedia, KEY_MEDIA}, "XF86AudioMedia", Kind::media, std::nullopt},
    {0xB6, {XF86XK_MyComputer, KEY_COMPUTER}, "XF86MyComputer", Kind::media, std::nullopt},
    {0xB7, {XF86XK_Calculator, KEY_CALC}, "XF86Calculator", Kind::media, std::nullopt},
    {0xBA, {XK_semicolon, KEY_SEMICOLON}, "semicolon", Kind::key, 41},
    {0xBB, {XK_equal, KEY_EQUAL}, "equal", Kind::key, 24},
    {0xBC, {XK_comma, KEY_COMMA}, "comma", Kind::key, 43},
    {0xBD, {XK_minus, KEY_MINUS}, "minus", Kind::key, 27},
    {0xBE, {XK_period, KEY_DOT}, "period", Kind::key, 47},
    {0xBF, {XK_slash, KEY_SLASH}, "slash", Kind::key, 44},
    {0xC0, {XK_grave, KEY_GRAVE}, "grave", Kind::key, 50},
    {0xDB, {XK_bracketleft, KEY_LEFTBRACE}, "bracketleft", Kind::key, 33},
    {0xDC, {XK_backslash, KEY_BACKSLASH}, "backslash", Kind::key, 42},
    {0xDD, {XK_bracketright, KEY_RIGHTBRACE}, "bracketright", Kind::key, 30},
    {0xDE, {XK_apostrophe, KEY_APOSTROPHE}, "apostrophe", Kind::key, 39},
    {0xE2, {XK_less, KEY_102ND}, "less", Kind::key, 10},
};

// The search looks for a neighbouring pair that does not strictly rise and must reach the end
// without finding one. Because the test is >= and not >, a repeated key fails as well as a
// misplaced one: 0x41 followed by 0x41 stops the build, and so does 0x09 before 0x08. The binary
// search in find() depends on this, so a new entry has to go in at its place by number, not at the
// end.
static_assert(std::adjacent_find(std::begin(kEntries), std::end(kEntries),
                                 [](const auto& a, const auto& b) { return a.clientKey >= b.clientKey; }) ==
                  std::end(kEntries),
              "entries are ordered by client key, each key once");

// One flag bit with the two physical keys that set it. Both sides share the bit, so the flags
// alone cannot tell which side is held.
struct Modifier {
    std::uint64_t flag;
    LinuxKey left;
    LinuxKey right;
};

// Has to agree with the table above: each entry of kind modifier needs its exact keysym and evdev
// pair here, or modifierFlag() returns 0 for it and the key sets no bit. The generic client keys
// 0x10, 0x11 and 0x12 need no rows of their own, since their entries hold the same Linux keys as
// the left-hand ones. Caps Lock and Num Lock are absent because the table treats them as plain
// keys.
constexpr Modifier kModifiers[] = {
    {EventFlags::shift, {XK_Shift_L, KEY_LEFTSHIFT}, {XK_Shift_R, KEY_RIGHTSHIFT}},
    {EventFlags::control, {XK_Control_L, KEY_LEFTCTRL}, {XK_Control_R, KEY_RIGHTCTRL}},
    {EventFlags::option, {XK_Alt_L, KEY_LEFTALT}, {XK_Alt_R, KEY_RIGHTALT}},
    {EventFlags::command, {XK_Super_L, KEY_LEFTMETA}, {XK_Super_R, KEY_RIGHTMETA}},
};

}  // namespace

// The span views the constant table itself and copies nothing, so the entries it gives have the
// same addresses as those find() returns.
std::span<const Keymap::Entry> Keymap::entries() {
    return kEntries;
}

// Returns a pointer into the table, which the caller must not free, or null for a number the table
// does not hold. Callers have to test for null before reading the entry.
const Keymap::Entry* Keymap::find(std::uint8_t clientKey) {
    // Gives the first entry whose client key is not less than the one asked for. That is the match
    // if there is one, otherwise the next higher key or the end of the table.
    const auto* it = std::lower_bound(std::begin(kEntries), std::end(kEntries), clientKey,
                                      [](const Entry& e, std::uint8_t key) { return e.clientKey < key; });
    // The end test must come first, because 0xFF lies past the last entry, 0xE2, and leaves
    // nothing to read. The second test catches gaps: 0x5F is not in the table, so the search lands
    // on 0x60 and the result is null, not the keypad's 0.
    return it != std::end(kEntries) && it->clientKey == clientKey ? it : nullptr;
}

// None has two causes that the caller cannot tell apart here: the client key is not in the table,
// or its entry has no Mac code. Codes are not unique either, so they cannot be turned back into
// client keys: print screen (0x2C) and F13 (0x7C) both give 105, Clear (0x0C) and Num Lock (0x90)
// both give 71.
std::optional<std::uint16_t> Keymap::macKey(std::uint8_t clientKey) {
    const Entry* e = find(clientKey);
    // Code 0 is a real result, that of the letter A, so callers must test whether a value is
    // present and not whether it is nonzero.
    return e ? e->macKeyCode : std::nullopt;
}

// Both fields of the key must match. Right Shift with its keysym and evdev code gives 0x20000,
// while the same keysym with evdev 0 gives 0, as a plain key does.
std::uint64_t Keymap::modifierFlag(const LinuxKey& key) {
    for (const auto& m : kModifiers) {
        if (key == m.left || key == m.right) return m.flag;
    }
    return 0;
}

// Takes exactly one bit, compared for equality and not as a mask. Shift and Control together,
// 0x60000, match no row and give none, as does 0, so a caller holding combined flags has to ask
// for one bit at a time.
std::optional<std::pair<LinuxKey, LinuxKey>> Keymap::modifierSides(std::uint64_t flag) {
    for (const auto& m : kModifiers) {
        if (m.flag == flag) return std::pair{m.left, m.right};
    }
    return std::nullopt;
}

// Searches by the whole Linux key, since neither field is enough alone: the two Print entries
// differ only in their evdev code, and KP_Begin and KP_5 only in their keysym. Where two entries
// hold the same Linux key, as 0x10 and 0xA0 do, the first one wins, which does no harm because
// both carry the name Shift_L.
std::string Keymap::name(const LinuxKey& key) {
    for (const auto& e : kEntries) {
        if (e.key == key) return e.name;
    }
    char buf[32];
    // The keysym is printed in hex and the evdev code in decimal, so an empty key reads 0x0/0. The
    // longest result has 16 characters, 2 for the prefix, 8 hex digits, the slash and 5 decimal
    // digits, and fits the buffer with room to spare. The casts make the arguments match %x and
    // %u.
    std::snprintf(buf, sizeof buf, "0x%x/%u", static_cast<unsigned>(key.keysym), static_cast<unsigned>(key.evdev));
    return buf;
}

}  // namespace tolvane::platform
