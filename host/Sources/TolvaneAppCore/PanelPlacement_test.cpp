#include "TolvaneAppCore/PanelPlacement.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::panel {
namespace {

// A screen of `device` pixels at `scale`, as the toolkit reports it: in
// logical pixels, with the desktop's panel of `panel` logical pixels along
// one edge taken off the available area.
enum class Edge { top, bottom, left, right, none };
Screen screen(double x, double y, double deviceWidth, double deviceHeight, double scale, Edge edge, double panel) {
    const double w = std::floor(deviceWidth / scale), h = std::floor(deviceHeight / scale);
    Screen s{{x, y, w, h}, {x, y, w, h}};
    switch (edge) {
        case Edge::top: s.available = {x, y + panel, w, h - panel}; break;
        case Edge::bottom: s.available = {x, y, w, h - panel}; break;
        case Edge::left: s.available = {x + panel, y, w - panel, h}; break;
        case Edge::right: s.available = {x, y, w - panel, h}; break;
        case Edge::none: break;
    }
    return s;
}

// Where the panel must lie relative to what it opens next to.
enum class Side { below, above, rightOf, leftOf };

TEST(PanelPlacement, ThePanelOpensNextToItsAnchorInsideTheAvailableArea) {
    const Screen plain = screen(0, 0, 1920, 1080, 1, Edge::none, 0);
    const Screen topBar = screen(0, 0, 1920, 1080, 1, Edge::top, 28);
    const Screen bottomBar = screen(0, 0, 1920, 1080, 1, Edge::bottom, 40);
    const Screen leftBar = screen(0, 0, 1920, 1080, 1, Edge::left, 48);
    const Screen rightBar = screen(0, 0, 1920, 1080, 1, Edge::right, 48);
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        std::optional<Rect> tray;
        Point pointer;
        double width, height;
        std::size_t screen;  // which screen's area holds the panel
        Side side;
        Rect anchor;  // what the panel must not cover and lies next to
        bool shrinks = false;  // taller than the area: as tall as the area
    };
    const Case cases[] = {
        {"tray at the top right (openbox, GNOME with an extension)", {topBar}, Rect{1880, 2, 24, 24}, {1890, 10},
         344, 620, 0, Side::below, {1880, 2, 24, 24}},
        {"tray at the top left", {topBar}, Rect{4, 2, 24, 24}, {10, 10}, 344, 620, 0, Side::below, {4, 2, 24, 24}},
        {"tray at the bottom right (Xfce, MATE, Cinnamon, KDE)", {bottomBar}, Rect{1850, 1048, 24, 24}, {1860, 1060},
         344, 620, 0, Side::above, {1850, 1048, 24, 24}},
        {"tray at the bottom left", {bottomBar}, Rect{8, 1050, 22, 22}, {9, 1060}, 344, 620, 0, Side::above,
         {8, 1050, 22, 22}},
        {"tray on a left panel", {leftBar}, Rect{12, 1040, 24, 24}, {20, 1050}, 344, 620, 0, Side::rightOf,
         {12, 1040, 24, 24}},
        {"tray on a right panel", {rightBar}, Rect{1884, 20, 24, 24}, {1890, 30}, 344, 620, 0, Side::leftOf,
         {1884, 20, 24, 24}},
        {"no tray rectangle: the pointer on a top bar", {topBar}, std::nullopt, {1915, 12}, 344, 620, 0, Side::below,
         {1915, 12, 1, 1}},
        {"a zero rectangle: the pointer on a bottom bar", {bottomBar}, Rect{0, 0, 0, 0}, {1900, 1070}, 344, 620, 0,
         Side::above, {1900, 1070, 1, 1}},
        {"a tray rectangle on no screen: the pointer", {bottomBar}, Rect{-5000, -5000, 24, 24}, {1900, 1070}, 344, 620,
         0, Side::above, {1900, 1070, 1, 1}},
        {"the pointer in the middle of a screen without panels", {plain}, std::nullopt, {960, 300}, 344, 620, 0,
         Side::below, {960, 300, 1, 1}},
        {"HiDPI: 2560x1440 at scale 2, tray at the top right", {screen(0, 0, 2560, 1440, 2, Edge::top, 28)},
         Rect{1240, 2, 24, 24}, {1250, 10}, 344, 620, 0, Side::below, {1240, 2, 24, 24}},
        {"HiDPI: 3840x2160 at scale 1.5, tray at the bottom right", {screen(0, 0, 3840, 2160, 1.5, Edge::bottom, 44)},
         Rect{2500, 1400, 24, 24}, {2510, 1410}, 344, 620, 0, Side::above, {2500, 1400, 24, 24}},
        {"HiDPI: 1366x768 at scale 2 leaves 360 rows: the panel shrinks and scrolls",
         {screen(0, 0, 1366, 768, 2, Edge::top, 24)}, Rect{650, 0, 24, 24}, {660, 10}, 344, 620, 0, Side::below,
         {650, 0, 24, 24}, true},
        {"two screens, tray on the right one's top bar",
         {topBar, Screen{{1920, 0, 2560, 1440}, {1920, 30, 2560, 1410}}}, Rect{4440, 3, 24, 24}, {4450, 10}, 344, 620,
         1, Side::below, {4440, 3, 24, 24}},
        {"two screens, the left one at negative coordinates, pointer on its bottom bar",
         {Screen{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}}, plain}, std::nullopt, {-10, 1070}, 344, 620, 0,
         Side::above, {-10, 1070, 1, 1}},
        {"the pointer below a shorter screen: the nearest one",
         {Screen{{0, 0, 1280, 800}, {0, 0, 1280, 770}}, Screen{{1280, 0, 1920, 1200}, {1280, 0, 1920, 1160}}},
         std::nullopt, {600, 850}, 344, 620, 0, Side::above, {600, 850, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect r = panelRect(Placement{c.width, c.height, c.tray, c.pointer, c.screens, std::nullopt});
        const Screen& s = c.screens[c.screen];
        const Rect area = s.available.width > 0 ? s.available : s.geometry;
        EXPECT_TRUE(inside(r, area)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.shrinks ? area.height : c.height);
        const Point mid{c.anchor.x + c.anchor.width / 2, c.anchor.y + c.anchor.height / 2};
        switch (c.side) {
            case Side::below: EXPECT_GE(r.y, c.anchor.maxY()); break;
            case Side::above: EXPECT_LE(r.maxY(), c.anchor.y); break;
            case Side::rightOf: EXPECT_GE(r.x, c.anchor.maxX()); break;
            case Side::leftOf: EXPECT_LE(r.maxX(), c.anchor.x); break;
        }
        // It lies along its anchor: across from it on the edge it opens from.
        if (c.side == Side::below || c.side == Side::above) {
            EXPECT_LE(r.x, mid.x);
            EXPECT_GE(r.maxX(), mid.x);
        } else {
            EXPECT_LE(r.y, mid.y);
            EXPECT_GE(r.maxY(), mid.y);
        }
        // Whole pixels.
        EXPECT_EQ(r.x, std::floor(r.x));
        EXPECT_EQ(r.height, std::floor(r.height));
    }
}

TEST(PanelPlacement, OddInputsStillGiveARectangleOnTheScreen) {
    const Screen s = screen(0, 0, 1920, 1080, 1, Edge::top, 28);
    // A panel wider and taller than the screen, a zero-sized one, a negative size.
    for (const auto& [w, h] : std::vector<std::pair<double, double>>{{5000, 5000}, {0, 0}, {-10, -10}}) {
        const Rect r = panelRect(Placement{w, h, Rect{1880, 2, 24, 24}, {1890, 10}, {s}, std::nullopt});
        EXPECT_TRUE(inside(r, s.available)) << w << "x" << h;
        EXPECT_GE(r.width, 0);
        EXPECT_LE(r.width, s.available.width);
    }
    // A screen with no available area reported: its whole geometry counts.
    const Screen bare{{0, 0, 800, 600}, {}};
    EXPECT_TRUE(inside(panelRect(Placement{344, 620, std::nullopt, {799, 599}, {bare}, std::nullopt}), bare.geometry));
    // No screens at all: below the anchor, as asked.
    EXPECT_EQ(panelRect(Placement{344, 620, Rect{100, 0, 24, 24}, {0, 0}, {}, std::nullopt}),
              (Rect{112 - 172, 24 + panelGap, 344, 620}));
}

// The click on the icon tells where the icon is when the tray's word on it
// is stale (a tray that came back elsewhere): the panel opens next to the
// click, as it does next to a rectangle that holds it.
TEST(PanelPlacement, AStaleIconRectangleGivesWayToTheClick) {
    const Screen s{{0, 0, 1920, 1080}, {0, 0, 1920, 1048}};  // a tray at the bottom
    const Rect icon{1800, 1050, 24, 24};
    const Point onIcon{1810, 1060};
    const Rect atIcon = panelRect(Placement{344, 400, icon, {0, 0}, {s}, onIcon});
    EXPECT_EQ(atIcon, panelRect(Placement{344, 400, icon, {0, 0}, {s}, std::nullopt}));
    EXPECT_EQ(atIcon.maxY(), icon.minY() - panelGap);
    // The toolkit still names where the icon was before the tray came back
    // 64 pixels lower: an icon of its size around the click is taken.
    const Rect stale{1800, 986, 24, 24};
    const Rect aroundClick{1810 - 12, 1060 - 12, 24, 24};
    EXPECT_EQ(panelRect(Placement{344, 400, stale, {0, 0}, {s}, onIcon}),
              panelRect(Placement{344, 400, aroundClick, {0, 0}, {s}, std::nullopt}));
    EXPECT_EQ(panelRect(Placement{344, 400, stale, {0, 0}, {s}, onIcon}).maxY(), aroundClick.minY() - panelGap);
    // Without a rectangle the click is the pointer's place.
    EXPECT_EQ(panelRect(Placement{344, 400, std::nullopt, {5, 5}, {s}, onIcon}),
              panelRect(Placement{344, 400, std::nullopt, onIcon, {s}, std::nullopt}));
}


TEST(WindowRect, TheAskedSizeWhereThereIsRoomElseTheAreaWhateverTheMinimum) {
    struct Case {
        const char* name;
        WindowSize window;
        Rect available;
        Rect expected;
    };
    const Case cases[] = {
        {"room: the asked size, centred below the title bar's room", {600, 780, 600, 460}, {0, 32, 1920, 1048},
         {660, 32 + titleBarRoom + 118, 600, 780}},
        {"2560x1440 at 2 less a top panel: as tall as the area", {600, 780, 600, 460}, {0, 32, 1280, 688},
         {340, 32 + titleBarRoom, 600, 688 - titleBarRoom}},
        {"smaller than the minimum: the area's size", {860, 420, 860, 420}, {0, 0, 683, 384},
         {4, titleBarRoom, 683 - frameRoom, 384 - titleBarRoom}},
        {"a minimum larger than the asked size counts", {100, 100, 300, 200}, {0, 0, 1000, 1000},
         {350, titleBarRoom + 384, 300, 200}},
        {"no area at all: an empty window, no negative size", {600, 780, 600, 460}, {0, 0, 0, 0},
         {0, titleBarRoom, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect r = windowRect(c.window, c.available);
        EXPECT_EQ(r, c.expected) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}
}  // namespace
}  // namespace tolvane::panel
