#include "Platform/linux/x11/X11Windows.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "Platform/linux/testing/X11ProgramWindows.h"

namespace tolvane::platform {
namespace {

using X11WindowsTest = testing::X11ProgramWindows;

TEST_F(X11WindowsTest, ListsTheWindowsFrontToBackWithWhatTheirProgramsSay) {
    window({0, 0, 1280, 720}, "desktop_window", "Desktop", "_NET_WM_WINDOW_TYPE_DESKTOP");
    const auto files = window({100, 50, 400, 300}, "org.gnome.Nautilus", "Projects", nullptr, 4243,
                              "/org/gnome/Nautilus/window/1");
    window({450, 300, 200, 100}, "Thunar", "Music");
    window({0, 680, 1280, 40}, "panel", "Panel", "_NET_WM_WINDOW_TYPE_DOCK");
    const auto editor = window({600, 400, 300, 200}, "gedit", "notes.txt");

    X11Windows x11(server_->displayName());
    const auto windows = x11.windows();
    ASSERT_EQ(windows.size(), 5u);
    // The last mapped is in front.
    EXPECT_EQ(windows[0].window.program, "gedit");
    EXPECT_EQ(windows[0].window.title, "notes.txt");
    EXPECT_EQ(windows[0].window.layer, 0);
    EXPECT_EQ(windows[0].window.pid, 4242);
    EXPECT_EQ(windows[0].window.id, editor);
    EXPECT_EQ(windows[0].xWindow, editor);
    EXPECT_FALSE(windows[0].window.fileManager);
    EXPECT_EQ(windows[1].window.layer, 1);  // a dock
    EXPECT_TRUE(windows[2].window.fileManager);
    EXPECT_EQ(windows[2].objectPath, "");
    const auto& nautilus = windows[3];
    EXPECT_TRUE(nautilus.window.fileManager);
    EXPECT_EQ(nautilus.window.bounds, (Rect{100, 50, 400, 300}));
    EXPECT_EQ(nautilus.window.pid, 4243);
    EXPECT_EQ(nautilus.xWindow, files);
    EXPECT_EQ(nautilus.objectPath, "/org/gnome/Nautilus/window/1");
    EXPECT_EQ(windows[4].window.layer, -1);  // the desktop's own

    // The window under a point: the front one there, the desktop's own
    // window counting as the bare desktop.
    const auto at = x11.windowAt({200, 100});
    ASSERT_EQ(at.kind, DesktopWindows::At::Kind::window);
    EXPECT_EQ(at.window.xWindow, files);
    EXPECT_EQ(x11.windowAt({1000, 100}).kind, DesktopWindows::At::Kind::desktop);
}

TEST(X11Windows, ADisplayThatIsNotThereHasNoWindows) {
    X11Windows x11(":4094");
    EXPECT_TRUE(x11.windows().empty());
    EXPECT_EQ(x11.windowAt({10, 10}).kind, DesktopWindows::At::Kind::desktop);
}

}  // namespace
}  // namespace tolvane::platform
