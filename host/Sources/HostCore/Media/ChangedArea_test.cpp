#include "HostCore/Media/ChangedArea.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

using platform::PictureRect;

// The flags as rows of '.' (unchanged) and '#' (changed), for readable
// expectations.
std::string drawn(const std::vector<std::uint8_t>& flags, int columns) {
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        out += flags[i] ? '.' : '#';
        if ((i + 1) % std::size_t(columns) == 0 && i + 1 < flags.size()) out += '/';
    }
    return out;
}

// A 64x48 picture has 4x3 macroblocks; 40x40 has 3x3, the last column and
// row cut by the edge. A rectangle marks every macroblock it touches.
TEST(ChangedArea, RectanglesBecomeTheMacroblocksTheyTouch) {
    struct Case {
        const char* name;
        int width, height;
        ChangedArea changed;
        int areaWidth, areaHeight;
        std::optional<std::string> flags;  // none: every macroblock counts as changed
    };
    const std::vector<PictureRect> none;
    const Case cases[] = {
        {"nothing said: anywhere", 64, 48, std::nullopt, 64, 48, std::nullopt},
        {"nothing changed", 64, 48, none, 64, 48, "..../..../...."},
        {"one pixel", 64, 48, std::vector<PictureRect>{{1, 1, 2, 2}}, 64, 48, "#.../..../...."},
        {"one macroblock on its edges", 64, 48, std::vector<PictureRect>{{16, 16, 32, 32}}, 64, 48, "..../.#../...."},
        {"four pixels over a corner", 64, 48, std::vector<PictureRect>{{15, 15, 17, 17}}, 64, 48, "##../##../...."},
        {"the pointer (16x24) and where it was", 64, 48,
         std::vector<PictureRect>{{20, 10, 36, 34}, {40, 30, 56, 48}}, 64, 48, ".##./.###/.###"},
        {"a line of text", 64, 48, std::vector<PictureRect>{{0, 20, 64, 30}}, 64, 48, "..../####/...."},
        {"the whole screen", 64, 48, std::vector<PictureRect>{{0, 0, 64, 48}}, 64, 48, "####/####/####"},
        {"more than the picture", 64, 48, std::vector<PictureRect>{{-100, -5, 1000, 1000}}, 64, 48,
         "####/####/####"},
        {"outside the picture", 64, 48, std::vector<PictureRect>{{64, 0, 90, 48}, {-20, -20, 0, 0}}, 64, 48,
         "..../..../...."},
        {"empty and inverted rectangles", 64, 48, std::vector<PictureRect>{{10, 10, 10, 30}, {30, 30, 20, 20}}, 64, 48,
         "..../..../...."},
        {"the cut edge", 40, 40, std::vector<PictureRect>{{33, 33, 40, 40}}, 40, 40, ".../.../..#"},
        {"an area of a picture of another size", 64, 48, std::vector<PictureRect>{{1, 1, 2, 2}}, 32, 24,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto flags = unchangedMacroblocks(c.width, c.height, c.changed, c.areaWidth, c.areaHeight);
        ASSERT_EQ(flags.has_value(), c.flags.has_value()) << c.name;
        if (flags) EXPECT_EQ(drawn(*flags, (c.width + 15) / 16), *c.flags) << c.name;
    }
}

TEST(ChangedArea, JoiningKeepsAnywhereAndBoundsTheRectangles) {
    ChangedArea area = std::vector<PictureRect>{{0, 0, 1, 1}};
    addChanges(area, std::vector<PictureRect>{{5, 5, 6, 6}});
    EXPECT_EQ(area, (std::vector<PictureRect>{{0, 0, 1, 1}, {5, 5, 6, 6}}));
    addChanges(area, std::vector<PictureRect>{{9, 2, 10, 3}}, 2);
    EXPECT_EQ(area, (std::vector<PictureRect>{{0, 0, 10, 6}}));
    addChanges(area, std::nullopt);
    EXPECT_EQ(area, std::nullopt);
    addChanges(area, std::vector<PictureRect>{{1, 1, 2, 2}});
    EXPECT_EQ(area, std::nullopt);
}

// The picture that goes takes the changes of every picture since the one
// that went before, skipped ones included; a repeat changed nowhere.
TEST(ChangedArea, APictureThatGoesTakesTheChangesOfThoseSkippedBeforeIt) {
    const PictureRect a{0, 0, 1, 1}, b{2, 2, 3, 3}, c{4, 4, 5, 5}, d{6, 6, 7, 7};
    PictureChanges changes;
    changes.came(1, std::nullopt);
    EXPECT_EQ(changes.goes(1), std::nullopt);
    changes.came(2, std::vector<PictureRect>{a});
    changes.came(3, std::vector<PictureRect>{b});
    EXPECT_EQ(changes.goes(3), (std::vector<PictureRect>{a, b}));
    EXPECT_EQ(changes.goes(3), std::vector<PictureRect>{});
    // One waits for the encoder while a newer one comes: the older goes first.
    changes.came(4, std::vector<PictureRect>{c});
    changes.came(5, std::vector<PictureRect>{d});
    EXPECT_EQ(changes.goes(4), std::vector<PictureRect>{c});
    EXPECT_EQ(changes.goes(5), std::vector<PictureRect>{d});
    EXPECT_EQ(changes.kept(), 0u);
    // A picture that said nothing makes the next one that goes whole.
    changes.came(6, std::vector<PictureRect>{a});
    changes.came(7, std::nullopt);
    changes.came(8, std::vector<PictureRect>{b});
    EXPECT_EQ(changes.goes(8), std::nullopt);
    EXPECT_EQ(changes.goes(9), std::vector<PictureRect>{});
}

// Many pictures while the encoder is held up: the log stays small, and
// every picture that goes still gets at least its own changes since the one
// before (more, where pictures were kept together).
TEST(ChangedArea, ALongWaitKeepsFewEntriesAndLosesNoChange) {
    PictureChanges changes;
    for (int n = 1; n <= 40; ++n) changes.came(std::uint64_t(n), std::vector<PictureRect>{{n, 0, n + 1, 1}});
    EXPECT_LE(changes.kept(), PictureChanges::limit);
    const auto covers = [](const ChangedArea& area, int first, int last) {
        if (!area) return true;
        for (int n = first; n <= last; ++n) {
            bool found = false;
            for (const auto& r : *area) found = found || (r.left <= n && r.right >= n + 1);
            if (!found) return false;
        }
        return true;
    };
    const ChangedArea tenth = changes.goes(10);
    EXPECT_TRUE(covers(tenth, 1, 10));
    const ChangedArea last = changes.goes(40);
    EXPECT_TRUE(covers(last, 11, 40));
    EXPECT_EQ(changes.kept(), 0u);
}

}  // namespace
}  // namespace tolvane
