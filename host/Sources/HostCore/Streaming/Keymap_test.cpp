/*
 * Checks the two key tables by their sizes, by sample lookups and by keys that must find nothing
 * in either.
 */
#include "HostCore/Streaming/Keymap.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The 115 are 26 letters, 10 digits, 20 function keys, 10 keypad digits and 49 single keys. A key
// listed twice is stored once, so the count would fall short.
TEST(Keymap, TablesHaveTheirFullSizeAndNoKeyInBoth) {
    EXPECT_EQ(Keymap::table().size(), 115u);
    EXPECT_EQ(Keymap::media().size(), 6u);
    for (const auto& [key, type] : Keymap::media()) {
        EXPECT_FALSE(Keymap::macKey(key).has_value()) << int(key);
    }
}

TEST(Keymap, LooksUpKnownKeys) {
    struct Case {
        const char* name;
        std::uint8_t key;
        std::uint16_t mac;
    };
    // The first and last key of each consecutive run are here, so a code dropped or added inside a
    // run shows up at its end. Some keys share a code, such as F13 and print screen with 105.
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
    for (const auto& c : cases) {
        EXPECT_EQ(Keymap::macKey(c.key), std::optional<std::uint16_t>(c.mac)) << c.name;
    }
}

TEST(Keymap, MediaKeysAndDroppedKeys) {
    EXPECT_EQ(Keymap::mediaKey(0xAD), 7);
    EXPECT_EQ(Keymap::mediaKey(0xAE), 1);
    EXPECT_EQ(Keymap::mediaKey(0xAF), 0);
    EXPECT_EQ(Keymap::mediaKey(0xB0), 17);
    EXPECT_EQ(Keymap::mediaKey(0xB1), 18);
    EXPECT_EQ(Keymap::mediaKey(0xB3), 16);
    // Application key, keypad separator, browser back, media stop.
    for (std::uint8_t key : {0x5D, 0x6C, 0xA6, 0xB2}) {
        // The keys 0x6C and 0xB2 lie in gaps between mapped neighbours, where a run written too
        // long could reach.
        EXPECT_FALSE(Keymap::macKey(key)) << int(key);
        EXPECT_FALSE(Keymap::mediaKey(key)) << int(key);
    }
}

}  // namespace
}  // namespace tolvane
