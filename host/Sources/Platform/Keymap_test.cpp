/*
 * Checks the key table from two sides. One test walks all entries for rules that must hold across
 * the table; the others compare chosen keys, Mac codes and modifier bits with values written out
 * here, so that a wrong edit to the table shows up as a difference. The tests share no state and
 * need neither a display nor an input device, since the lookups read constants only.
 */
#include "Platform/Keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <set>

#include "Platform/InputEvents.h"

namespace tolvane::platform {
namespace {

using Kind = Keymap::Kind;

// Walks the table once. A new entry must have a keysym, an evdev code and a name, and an evdev
// code that no other entry uses, apart from the four client keys excepted below.
TEST(Keymap, EveryKeyHasBothLinuxNamesAndEachEvdevKeyOneMeaning) {
    std::set<std::uint16_t> evdev;
    // Counts the entries with a Mac code; adding or removing one means changing the expected total
    // at the end.
    std::size_t mac = 0;
    for (const auto& e : Keymap::entries()) {
        // The cast makes a failure print the client key as a number; an 8-bit value would be
        // streamed as a character.
        EXPECT_NE(e.key.keysym, 0u) << int(e.clientKey);
        EXPECT_NE(e.key.evdev, 0u) << int(e.clientKey);
        EXPECT_GT(std::string(e.name).size(), 0u) << int(e.clientKey);
        // Compares addresses, not contents, so the search must land on this very entry. That works
        // only because the loop variable is a reference into the table.
        EXPECT_EQ(Keymap::find(e.clientKey), &e);
        // The generic Shift, Control and Alt keys are their left-hand keys;
        // Clear is keypad 5 without Num Lock.
        if (e.clientKey != 0x10 && e.clientKey != 0x11 && e.clientKey != 0x12 && e.clientKey != 0x0C) {
            // The insertion reports false for a code already in the set. The excepted keys are
            // never inserted, so left Shift (0xA0) passes although 0x10 has the same code.
            EXPECT_TRUE(evdev.insert(e.key.evdev).second) << "evdev " << e.key.evdev << " twice";
        }
        // Holds in both directions: a modifier without a flag bit fails, and so does a plain or
        // media key that has one.
        EXPECT_EQ(e.kind == Kind::modifier, Keymap::modifierFlag(e.key) != 0) << e.name;
        if (e.macKeyCode) ++mac;
    }
    // Every key of the Mac key table keeps its Mac code.
    EXPECT_EQ(mac, 115u);
}

// Client key -> what X11 and what uinput receive. Keys the Mac detour lost
// (print screen, scroll lock and pause as F13-F15, the application key)
// arrive as themselves.
TEST(Keymap, ClientKeysBecomeTheirLinuxKeys) {
    struct Case {
        const char* name;
        std::uint8_t clientKey;
        std::uint32_t keysym;
        std::uint16_t evdev;
        Kind kind;
    };
    const Case cases[] = {
        {"letter A", 0x41, XK_a, KEY_A, Kind::key},
        {"letter Z", 0x5A, XK_z, KEY_Z, Kind::key},
        {"digit 0", 0x30, XK_0, KEY_0, Kind::key},
        {"digit 1", 0x31, XK_1, KEY_1, Kind::key},
        {"F1", 0x70, XK_F1, KEY_F1, Kind::key},
        {"F12", 0x7B, XK_F12, KEY_F12, Kind::key},
        {"F13", 0x7C, XK_F13, KEY_F13, Kind::key},
        {"F24", 0x87, XK_F24, KEY_F24, Kind::key},
        {"print screen", 0x2C, XK_Print, KEY_SYSRQ, Kind::key},
        {"scroll lock", 0x91, XK_Scroll_Lock, KEY_SCROLLLOCK, Kind::key},
        {"pause", 0x13, XK_Pause, KEY_PAUSE, Kind::key},
        {"application key", 0x5D, XK_Menu, KEY_COMPOSE, Kind::key},
        {"num lock", 0x90, XK_Num_Lock, KEY_NUMLOCK, Kind::key},
        {"caps lock", 0x14, XK_Caps_Lock, KEY_CAPSLOCK, Kind::key},
        {"keypad 0", 0x60, XK_KP_0, KEY_KP0, Kind::key},
        {"keypad 7", 0x67, XK_KP_7, KEY_KP7, Kind::key},
        {"keypad separator", 0x6C, XK_KP_Separator, KEY_KPCOMMA, Kind::key},
        {"keypad divide", 0x6F, XK_KP_Divide, KEY_KPSLASH, Kind::key},
        {"clear (keypad 5)", 0x0C, XK_KP_Begin, KEY_KP5, Kind::key},
        {"return", 0x0D, XK_Return, KEY_ENTER, Kind::key},
        {"backspace", 0x08, XK_BackSpace, KEY_BACKSPACE, Kind::key},
        {"insert", 0x2D, XK_Insert, KEY_INSERT, Kind::key},
        {"delete", 0x2E, XK_Delete, KEY_DELETE, Kind::key},
        {"page up", 0x21, XK_Prior, KEY_PAGEUP, Kind::key},
        {"ISO extra key", 0xE2, XK_less, KEY_102ND, Kind::key},
        {"quote", 0xDE, XK_apostrophe, KEY_APOSTROPHE, Kind::key},
        {"shift", 0x10, XK_Shift_L, KEY_LEFTSHIFT, Kind::modifier},
        {"right shift", 0xA1, XK_Shift_R, KEY_RIGHTSHIFT, Kind::modifier},
        {"control", 0x11, XK_Control_L, KEY_LEFTCTRL, Kind::modifier},
        {"right control", 0xA3, XK_Control_R, KEY_RIGHTCTRL, Kind::modifier},
        {"left alt", 0xA4, XK_Alt_L, KEY_LEFTALT, Kind::modifier},
        {"left windows", 0x5B, XK_Super_L, KEY_LEFTMETA, Kind::modifier},
        {"right windows", 0x5C, XK_Super_R, KEY_RIGHTMETA, Kind::modifier},
        {"volume mute", 0xAD, XF86XK_AudioMute, KEY_MUTE, Kind::media},
        {"volume up", 0xAF, XF86XK_AudioRaiseVolume, KEY_VOLUMEUP, Kind::media},
        {"media stop", 0xB2, XF86XK_AudioStop, KEY_STOPCD, Kind::media},
        {"play/pause", 0xB3, XF86XK_AudioPlay, KEY_PLAYPAUSE, Kind::media},
        {"browser back", 0xA6, XF86XK_Back, KEY_BACK, Kind::media},
    };
    for (const auto& c : cases) {
        const auto* e = Keymap::find(c.clientKey);
        // Ends the test on a missing key, since the next checks read through the pointer.
        ASSERT_NE(e, nullptr) << c.name;
        // The outer parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(e->key, (LinuxKey{c.keysym, c.evdev})) << c.name;
        EXPECT_EQ(e->kind, c.kind) << c.name;
    }
    // No Linux meaning (or none a laptop may use): sleep, unassigned codes.
    for (std::uint8_t key : {0x00, 0x5F, 0x07, 0xFF}) EXPECT_EQ(Keymap::find(key), nullptr) << int(key);
}

// Some codes appear twice on purpose: 105 for F13 and print screen, 71 for Num Lock and Clear. The
// keys in the closing loop are all in the table, so their empty result comes from the entry and
// not from a failed search.
TEST(Keymap, MacKeyCodesOfTheLayoutRecord) {
    struct Case {
        const char* name;
        std::uint8_t key;
        std::uint16_t mac;
    };
    const Case cases[] = {
        {"letter A", 0x41, 0},   {"letter Z", 0x5A, 6},      {"letter Q", 0x51, 12},      {"digit 0", 0x30, 29},
        {"digit 9", 0x39, 25},   {"F1", 0x70, 122},          {"F13", 0x7C, 105},          {"print screen", 0x2C, 105},
        {"F20", 0x83, 90},       {"keypad 0", 0x60, 82},     {"keypad 9", 0x69, 92},      {"num lock", 0x90, 71},
        {"clear", 0x0C, 71},     {"shift", 0x10, 56},        {"left shift", 0xA0, 56},    {"right shift", 0xA1, 60},
        {"control", 0x11, 59},   {"left control", 0xA2, 59}, {"right control", 0xA3, 62}, {"alt", 0x12, 58},
        {"left alt", 0xA4, 58},  {"right alt", 0xA5, 61},    {"left windows", 0x5B, 55},  {"right windows", 0x5C, 54},
        {"caps lock", 0x14, 57}, {"insert", 0x2D, 114},      {"delete", 0x2E, 117},       {"ISO section", 0xE2, 10},
        {"backspace", 0x08, 51}, {"grave", 0xC0, 50},
    };
    // Comparing with an optional makes a missing code differ from code 0, which the letter A
    // needs.
    for (const auto& c : cases) EXPECT_EQ(Keymap::macKey(c.key), std::optional<std::uint16_t>(c.mac)) << c.name;
    // Keys no Mac key stands for.
    for (std::uint8_t key : {0x5D, 0x6C, 0xA6, 0xAD, 0xB2, 0x84}) EXPECT_FALSE(Keymap::macKey(key)) << int(key);
}

// Goes from each bit to its two keys and back to the bit, so the modifier list and the names in
// the key table are checked against each other.
TEST(Keymap, ModifierSidesAndNames) {
    struct Case {
        std::uint64_t flag;
        const char* left;
        const char* right;
    };
    for (const auto& c :
         {Case{EventFlags::shift, "Shift_L", "Shift_R"}, Case{EventFlags::control, "Control_L", "Control_R"},
          Case{EventFlags::option, "Alt_L", "Alt_R"}, Case{EventFlags::command, "Super_L", "Super_R"}}) {
        const auto sides = Keymap::modifierSides(c.flag);
        // Must stop here when there are no sides, because the lines below read them.
        ASSERT_TRUE(sides) << c.left;
        EXPECT_EQ(Keymap::name(sides->first), c.left);
        EXPECT_EQ(Keymap::name(sides->second), c.right);
        EXPECT_EQ(Keymap::modifierFlag(sides->first), c.flag);
        EXPECT_EQ(Keymap::modifierFlag(sides->second), c.flag);
    }
    // This bit lies just below Shift's 0x20000 and belongs to none of the four modifiers.
    EXPECT_FALSE(Keymap::modifierSides(0x10000));
    EXPECT_EQ(Keymap::modifierFlag(Keymap::find(0x41)->key), 0u);
    // No table entry has evdev code 0, so this key takes the numeric fallback.
    EXPECT_EQ(Keymap::name(LinuxKey{0x1008ff99, 0}), "0x1008ff99/0");
}

}  // namespace
}  // namespace tolvane::platform
