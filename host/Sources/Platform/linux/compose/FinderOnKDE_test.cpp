// Drops on KDE Plasma on Wayland: the finder, told by a script of the host's
// that KWin runs which windows it shows (kwin/KWinWindows.h), against a real
// headless KWin (common/testing/KWinSession.h).

#include <gtest/gtest.h>

#include <csignal>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/kwin/KWinWindows.h"
#include "Platform/linux/testing/DropTargetProgram.h"
#include "common/testing/KWinSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using namespace std::chrono_literals;
using Kind = Finder::WindowAt::Kind;

std::unique_ptr<common::Subprocess> dropTarget(KWinSession& session, const std::string& appId,
                                               const std::filesystem::path& folder) {
    std::string why;
    auto client = session.spawn({"/usr/bin/python3", "-c", testing::kDropTargetProgram, appId, folder.string()}, &why,
                                {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
    EXPECT_TRUE(client) << why;
    return client;
}

// A drop goes to the window under the pointer on KDE, as KWin's script tells
// it: the front window there, a file manager's folder or another program;
// the bare desktop once they are gone.
TEST(KWinWindows, DropsGoToTheWindowUnderThePointer) {
    std::string why;
    KWinSession::Options options;
    options.width = 1280;
    options.height = 720;
    options.permissionChecks = true;  // the scripting service asks for no Wayland protocol
    auto session = KWinSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    auto windows = std::make_shared<KWinWindows>(session->busAddress());
    FileManagerFinder finder(windows, session->busAddress());
    const Point middle{640, 360};
    ASSERT_TRUE(waitFor([&] { return windows->ask().ok(); }, 20s)) << windows->ask().status().text();
    EXPECT_EQ(finder.windowAt(middle, 2s).kind, Kind::desktop);

    common::testing::TempDir folder;
    auto files = dropTarget(*session, "org.gnome.Nautilus", folder.path());
    ASSERT_TRUE(files);
    Finder::WindowAt at;
    ASSERT_TRUE(waitFor([&] { return (at = finder.windowAt(middle, 2s)).kind == Kind::folder; }, 20s))
        << "found kind " << int(at.kind) << " " << at.window.program;
    // The second window opens in front of the first.
    auto other = dropTarget(*session, "org.example.Drops", folder.path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(waitFor([&] { return (at = finder.windowAt(middle, 2s)).kind == Kind::program; }, 20s))
        << "found kind " << int(at.kind) << " " << at.window.program;
    EXPECT_EQ(at.window.pid, other->pid());
    EXPECT_EQ(at.window.program, "org.example.Drops");
    // KWin numbers the second of two equal titles ("drop target <2>").
    EXPECT_TRUE(at.window.title.starts_with("drop target")) << at.window.title;
    EXPECT_EQ(at.window.layer, 0);
    const auto listed = finder.onScreenWindows();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].pid, other->pid());
    EXPECT_EQ(listed[1].pid, files->pid());
    EXPECT_TRUE(listed[1].fileManager);

    other->kill(SIGKILL);
    other->wait();
    ASSERT_TRUE(waitFor([&] { return (at = finder.windowAt(middle, 2s)).kind == Kind::folder; }, 20s))
        << "found kind " << int(at.kind) << " " << at.window.program;
    EXPECT_EQ(at.folder, folder.path());
    EXPECT_EQ(at.window.pid, files->pid());
    EXPECT_EQ(at.window.program, "org.gnome.Nautilus");
    files->kill(SIGKILL);
    files->wait();
    EXPECT_TRUE(waitFor([&] { return finder.windowAt(middle, 2s).kind == Kind::desktop; }, 20s));

    // A KWin that does not answer: not known, within the bound.
    ASSERT_TRUE(session->stopCompositor(true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(finder.windowAt(middle, 2s).kind, Kind::unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, KWinWindows::answerLimit + 1s);
    ASSERT_TRUE(session->stopCompositor(false));
    EXPECT_TRUE(waitFor([&] { return finder.windowAt(middle, 2s).kind == Kind::desktop; }, 20s));
}

}  // namespace
}  // namespace tolvane::platform
