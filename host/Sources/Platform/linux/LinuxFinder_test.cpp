#include "Platform/linux/LinuxFinder.h"

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;
using Outcome = Finder::Answer::Outcome;

TEST(LinuxFinder, PastesIntoDownloadsThenDesktopThenHome) {
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    LinuxFinder finder;
    EXPECT_EQ(finder.homeFolder(), home.path());
    auto answer = finder.insertionLocation(std::chrono::seconds(30));
    EXPECT_EQ(answer.outcome, Outcome::answered);
    EXPECT_EQ(answer.output, home.path().string());
    std::filesystem::create_directory(home / "Desktop");
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, (home / "Desktop").string());
    std::filesystem::create_directory(home / "Downloads");
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, (home / "Downloads").string());
}

TEST(LinuxFinder, ShowsNoWindows) {
    LinuxFinder finder;
    EXPECT_TRUE(finder.onScreenWindows().empty());
    EXPECT_EQ(finder.displayBounds({10, 10}), std::nullopt);
    const auto answer = finder.windowFolders(std::chrono::seconds(30));
    EXPECT_EQ(answer.outcome, Outcome::answered);
    EXPECT_EQ(answer.output, "");
}

}  // namespace
}  // namespace tolvane::platform
