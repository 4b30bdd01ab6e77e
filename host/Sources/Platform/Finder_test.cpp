/*
 * Checks frontAt() with a table of window lists, each probed at the same point, and then with
 * single points on a window's edges. An expected value is an index into the case's own list, front
 * first.
 */
#include "Platform/Finder.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

using Window = Finder::Window;

// Nonzero, because frontAt() takes 0 to mean that no process is passed over.
constexpr std::int32_t kOwn = 500;

Window window(Rect r, std::int64_t layer, std::int32_t pid, std::string program) {
    Window w;
    w.bounds = r;
    w.layer = layer;
    w.pid = pid;
    w.program = std::move(program);
    return w;
}

TEST(Finder, TheWindowUnderAPointIsTheFrontOneThatIsNotTheHosts) {
    const Rect desktop{0, 0, 1440, 900};
    // Spans x 100 to 500 and y 100 to 400, so it holds the table's probe point (200, 200).
    const Rect frame{100, 100, 400, 300};
    const Window picture = window(desktop, -1, 90, "desktop_window");
    const Window files = window(frame, 0, 91, "org.gnome.Nautilus");
    const Window editor = window({0, 0, 800, 800}, 0, 92, "org.example.Editor");
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::optional<std::size_t> at;
    };
    const Case cases[] = {
        {"no windows", {}, std::nullopt},
        {"the desktop's own window", {picture}, std::nullopt},
        {"a window in front of the desktop", {files, picture}, 0},
        {"the front one of two", {editor, files}, 0},
        {"the host's own window is passed over", {window(frame, 0, kOwn, "tolvane"), files}, 1},
        {"a panel above the programs", {window(frame, 1, 93, "panel"), files}, 0},
        {"a window elsewhere", {window({900, 500, 100, 100}, 0, 92, "other"), picture}, std::nullopt},
        {"an empty window holds nothing", {window({200, 200, 0, 0}, 0, 92, "empty")}, std::nullopt},
        {"the desktop's window in front", {picture, files}, std::nullopt},
    };
    // The name is traced so that a failure tells which case it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Finder::frontAt(c.windows, {200, 200}, kOwn), c.at);
    }
    // Edges: the left and top are inside, the right and bottom outside.
    EXPECT_EQ(Finder::frontAt({files}, {100, 100}, kOwn), 0u);
    // x 500 is 100 + 400, the first point past the right edge; y 400 below is likewise just past
    // the bottom.
    EXPECT_EQ(Finder::frontAt({files}, {500, 200}, kOwn), std::nullopt);
    EXPECT_EQ(Finder::frontAt({files}, {200, 400}, kOwn), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
