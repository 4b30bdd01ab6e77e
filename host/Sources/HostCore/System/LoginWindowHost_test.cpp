/*
 * Tests how the login window's log folder is prepared, in temporary folders and with a sink that
 * collects the system-log lines: creation, rotation and a folder that can't be made.
 */
#include "HostCore/System/LoginWindowHost.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LoginWindowHost, LogFolderIsMadeAndABigLogMovedAside) {
    common::testing::TempDir dir;
    std::vector<std::string> sys;
    const auto sink = [&](const std::string& m) { sys.push_back(m); };
    const auto logs = dir.path() / "Library" / "Logs" / "Korvel";
    auto file = LoginWindowHost::prepareLog(logs, sink);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, logs / "host.log");
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_TRUE(sys.empty());

    {
        std::ofstream big(*file, std::ios::binary);
        big << std::string(LoginWindowHost::maxLogBytes + 1, 'x');
    }
    // The file holds 10485761 bytes, one over the limit, so this call moves it to host.log.1 and
    // leaves no host.log behind.
    ASSERT_TRUE(LoginWindowHost::prepareLog(logs, sink));
    EXPECT_FALSE(std::filesystem::exists(*file));
    EXPECT_EQ(std::filesystem::file_size(logs / "host.log.1"), LoginWindowHost::maxLogBytes + 1);
}

TEST(LoginWindowHost, UnmakeableFolderGoesToTheSystemLog) {
    common::testing::TempDir dir;
    // A regular file stands where a parent folder is needed, so create_directories fails.
    std::ofstream(dir.path() / "file") << "x";
    std::vector<std::string> sys;
    EXPECT_FALSE(LoginWindowHost::prepareLog(dir.path() / "file" / "logs", [&](const std::string& m) {
        sys.push_back(m);
    }));
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].rfind("Korvel login window: couldn't make " + (dir.path() / "file" / "logs").string() + ": ", 0),
              0u);
}

}  // namespace
}  // namespace tolvane
