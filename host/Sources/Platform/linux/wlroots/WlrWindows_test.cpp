/*
 * Runs real Wayland windows under a sway started for the test and compares the listing with what
 * was opened: names, file manager flag, process, and order from front to back. The layout changes
 * some time after a window opens or a command is sent, so the test polls until the listing has the
 * expected shape before checking details. Without a sway to start, that test is skipped; a second
 * one covers a socket that doesn't exist.
 */
#include "Platform/linux/wlroots/WlrWindows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/linux/testing/WaylandPainter.h"
#include "Platform/linux/wlroots/WlrSwayIpc.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

// The windows of sway's tree: a file manager's known by its app id, tiled
// side by side in the order they came, a floating one in front of them.
TEST(WlrWindows, ListsSwaysWindowsFrontToBack) {
    std::string why;
    auto sway = common::testing::SwayCompositor::start({1200, 600}, &why);
    if (!sway) GTEST_SKIP() << why;
    struct Case {
        const char* appID;
        std::string title;
        bool fileManager;
    };
    const std::vector<Case> cases = {
        {"org.gnome.Nautilus", "/home/ana/Projects", true},
        {"thunar", "/home/ana/Music - Thunar", true},
        {"org.kde.dolphin", "Music \u2014 Dolphin", true},
        {"org.example.Editor", "/home/ana/Projects", false},
    };
    // Holds the painters until the test ends, so that their windows stay open while the tree is
    // read.
    std::vector<std::unique_ptr<testing::WaylandPainter>> painters;
    for (const auto& c : cases) {
        auto w = testing::WaylandPainter::open(sway->waylandDisplay(), {0x202020, 0x404040, 0x606060, 0x808080}, why,
                                               {}, {false, c.appID, c.title});
        ASSERT_TRUE(w) << why;
        painters.push_back(std::move(w));
    }
    WlrWindows tree(sway->ipcSocket());
    std::vector<DesktopWindows::Window> listed;
    // Waits for the count and for real widths, as a window may be listed before it has its final
    // size. Four tiles across 1200 pixels get about 300 each, well above 100.
    ASSERT_TRUE(common::testing::waitFor([&] {
        listed = tree.windows();
        return listed.size() == cases.size() && std::all_of(listed.begin(), listed.end(), [](const auto& w) {
                   return w.window.bounds.width > 100;
               });
    })) << listed.size();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].appID);
        const auto& w = listed[i].window;
        EXPECT_EQ(w.program, cases[i].appID);
        EXPECT_EQ(w.title, cases[i].title);
        EXPECT_EQ(w.fileManager, cases[i].fileManager);
        // The painters live in the test's own process, so each view reports this pid.
        EXPECT_EQ(w.pid, ::getpid());
        EXPECT_NE(w.id, 0u);
        EXPECT_EQ(listed[i].xWindow, 0u);  // Wayland programs, not XWayland's
        // Each tile begins at or after the right edge of the one before, which shows that the
        // listing follows the layout from left to right.
        if (i > 0) EXPECT_GE(w.bounds.minX(), listed[i - 1].window.bounds.maxX());
    }

    // A floating window is in front of the tiled ones.
    auto ipc = WlrSwayIpc::open(sway->ipcSocket());
    ASSERT_TRUE(ipc.ok()) << ipc.status().text();
    ASSERT_TRUE((*ipc)->request(WlrSwayIpc::runCommand,
                                "[app_id=\"thunar\"] floating enable, resize set 300 200, move position 0 0"));
    // The tiled listing began with the first case, so thunar's new bounds at index 0 show that it
    // moved to the front. The check for an empty list comes first because a failed query returns
    // one.
    ASSERT_TRUE(common::testing::waitFor([&] {
        listed = tree.windows();
        return !listed.empty() && listed[0].window.bounds == (Rect{0, 0, 300, 200});
    }));
    EXPECT_EQ(listed[0].window.program, "thunar");
    // Floating a window must neither drop it nor list it twice.
    EXPECT_EQ(listed.size(), cases.size());
}

// The failed open must show as an empty list, not as an exception.
TEST(WlrWindows, ASwayThatIsNotThereHasNoWindows) {
    WlrWindows none("/nonexistent/sway-ipc.sock");
    EXPECT_TRUE(none.windows().empty());
}

}  // namespace
}  // namespace tolvane::platform
