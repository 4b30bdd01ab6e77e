// Drops on GNOME on Wayland: the finder, told by the host's GNOME Shell
// extension which window is under the pointer, against a real GNOME Shell
// nested in Xvfb (common/testing/GnomeShellSession.h).

#include <gtest/gtest.h>

#include <csignal>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/mutter/MutterShellExtension.h"
#include "Platform/linux/testing/DropTargetProgram.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "common/testing/GnomeShellSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::GnomeShellSession;
using namespace std::chrono_literals;

// A drop goes to the window under the pointer on GNOME on Wayland, as the
// extension tells it: a file manager's folder, or another program.
TEST(MutterShellExtension, DropsGoToTheWindowUnderThePointer) {
    GnomeShellSession::Options options;
    options.extensions = {GnomeShellSession::hostExtension()};
    std::string why;
    auto session = GnomeShellSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::openMutterDisplays(*session, why)) << why << "\n" << session->output();
    auto extension = std::make_shared<MutterShellExtension>(session->busAddress());
    ASSERT_TRUE(common::testing::waitFor([&] { return extension->version().ok(); }, 10s)) << session->output();
    auto windows = std::make_shared<MutterShellWindows>(extension);
    FileManagerFinder finder(windows, session->busAddress());
    const Point middle{640, 400};

    // Nothing but the desktop yet.
    EXPECT_EQ(finder.windowAt(middle, 2s).kind, Finder::WindowAt::Kind::desktop);

    common::testing::TempDir folder;
    struct Case {
        const char* appId;
        Finder::WindowAt::Kind kind;
    };
    for (const Case c : {Case{"org.gnome.Nautilus", Finder::WindowAt::Kind::folder},
                         Case{"org.example.Drops", Finder::WindowAt::Kind::program}}) {
        SCOPED_TRACE(c.appId);
        auto client = session->spawnClient({"/usr/bin/python3", "-c", testing::kDropTargetProgram, c.appId, folder.path().string()},
                                                 &why, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        ASSERT_TRUE(client) << why;
        Finder::WindowAt at;
        ASSERT_TRUE(common::testing::waitFor(
            [&] {
                at = finder.windowAt(middle, 2s);
                return at.kind == c.kind;
            },
            20s))
            << "found kind " << int(at.kind) << " " << at.window.program;
        EXPECT_EQ(at.window.pid, client->pid());
        EXPECT_EQ(at.window.program, c.appId);
        EXPECT_EQ(at.window.title, "drop target");
        if (c.kind == Finder::WindowAt::Kind::folder) EXPECT_EQ(at.folder, folder.path());
        client->kill(SIGKILL);
        client->wait();
        ASSERT_TRUE(common::testing::waitFor(
            [&] { return finder.windowAt(middle, 2s).kind == Finder::WindowAt::Kind::desktop; }, 10s));
    }
}

}  // namespace
}  // namespace tolvane::platform
