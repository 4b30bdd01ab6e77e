// Drops on GNOME on Wayland: the finder, told by the host's GNOME Shell
// extension which window is under the pointer, against a real GNOME Shell
// nested in Xvfb (common/testing/GnomeShellSession.h).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterShellExtension.h"
#include "Platform/linux/mutter/MutterShellExtensionSetting.h"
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
// extension tells it: a file manager's folder, or another program. The
// extension tells it only during a drop: while the host's remote-desktop
// session runs, for the point the host moved the pointer to.
TEST(MutterShellExtension, DropsGoToTheWindowUnderThePointer) {
    GnomeShellSession::Options options;
    options.extensions = {GnomeShellSession::hostExtension()};
    std::string why;
    auto session = GnomeShellSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openMutterDisplays(*session, why);
    ASSERT_TRUE(displays) << why << "\n" << session->output();
    MutterShellExtensionSetting setting({session->busAddress(), session->userEnvironment()});
    ASSERT_TRUE(setting.recordProgram(std::filesystem::read_symlink("/proc/self/exe")).ok());
    auto extension = std::make_shared<MutterShellExtension>(session->busAddress());
    ASSERT_TRUE(common::testing::waitFor([&] { return extension->version().ok(); }, 10s)) << session->output();
    auto windows = std::make_shared<MutterShellWindows>(extension);
    FileManagerFinder finder(windows, session->busAddress());
    const Point middle{640, 400};
    // Not while nobody streams.
    EXPECT_EQ(finder.windowAt(middle, 2s).kind, Finder::WindowAt::Kind::unknown);

    // A drop: the session runs, the pointer is moved where it lands.
    auto remote = MutterRemoteDesktop::make(displays, extension);
    MutterInputEvents input(displays, remote);
    testing::Ended ended;
    auto hold = remote->begin(ended.handler());
    ASSERT_TRUE(hold.ok()) << hold.status().text();
    SyntheticEvent move;
    move.location = middle;
    ASSERT_TRUE(input.post(move).ok());
    // Nothing but the desktop yet; and nothing where the pointer is not.
    EXPECT_EQ(finder.windowAt(middle, 2s).kind, Finder::WindowAt::Kind::desktop);
    EXPECT_EQ(finder.windowAt({100, 100}, 2s).kind, Finder::WindowAt::Kind::unknown);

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
    remote->end(*hold);
}

}  // namespace
}  // namespace tolvane::platform
