/*
 * Checks key translation from three sources of tables: the built-in US layout, small tables made
 * by hand, and a simulated desktop's keys. Each result is read back through characters(), so
 * writer and reader are tested together.
 */
#include "HostCore/System/KeyText.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimKeyboardLayout.h"

namespace tolvane {
namespace {

using namespace KeyText;

TEST(KeyText, TranslatesWithShiftAndCapsLockButNotShortcuts) {
    const Layout& us = usLayout();
    struct Case {
        std::uint16_t key;
        std::uint64_t flags;
        std::optional<std::u16string> text;
    };
    const Case cases[] = {
        {12, 0, u"q"},
        {12, shiftFlag, u"Q"},
        {12, capsLockFlag, u"Q"},
        {12, capsLockFlag | shiftFlag, u"q"},
        {18, capsLockFlag, u"1"},
        {18, shiftFlag, u"!"},
        {12, commandFlag, std::nullopt},
        {12, controlFlag | shiftFlag, std::nullopt},
        {36, 0, std::nullopt},   // Return
        {48, 0, std::nullopt},   // Tab
        {53, 0, std::nullopt},   // Escape
        {51, 0, std::nullopt},   // Delete
        {12, optionFlag, std::nullopt},  // not in the table
        {200, 0, std::nullopt},
    };
    // The key and flags are printed because a failure in the loop would not otherwise tell which
    // case it was.
    for (const auto& c : cases) EXPECT_EQ(characters(c.key, c.flags, us), c.text) << c.key << " " << c.flags;
}

TEST(KeyText, OtherLayoutsEmptyAndDamagedData) {
    // An AZERTY-like table: "q" sits on key 0.
    const Layout azerty = makeLayout({{0, 0, u"q"}, {12, 0, u"a"}, {7, 0x08, u"\u2248"}, {8, 0, u"123456789"}});
    EXPECT_EQ(characters(0, 0, azerty), u"q");
    EXPECT_EQ(characters(7, optionFlag, azerty), u"\u2248");
    // Nine digits went in; makeLayout() kept eight.
    EXPECT_EQ(characters(8, 0, azerty)->size(), 8u);
    EXPECT_EQ(characters(12, 0, Layout{}), std::nullopt);
    Layout damaged = azerty;
    // The table is three records of 6 bytes and one of 20, 38 in all. With 37 left, the record of
    // key 8 starts at 18 and would end at 38, past the data, so it is refused.
    damaged.data.resize(damaged.data.size() - 1);
    EXPECT_EQ(characters(8, 0, damaged), std::nullopt);
}

TEST(KeyText, CurrentLayoutComesFromTheDesktop) {
    EXPECT_FALSE(currentLayout(nullptr).has_value());
    platform::SimKeyboardLayout desktop;
    EXPECT_FALSE(currentLayout(&desktop).has_value());  // the desktop gives none
    desktop.setKeys(std::vector<platform::KeyboardLayout::Key>{{16, 0x00, u"z"}, {16, 0x02, u"Z"}});
    const auto layout = currentLayout(&desktop);
    ASSERT_TRUE(layout);
    EXPECT_EQ(characters(16, shiftFlag, *layout), u"Z");
    EXPECT_EQ(characters(16, 0, *layout), u"z");
}

}  // namespace
}  // namespace tolvane
