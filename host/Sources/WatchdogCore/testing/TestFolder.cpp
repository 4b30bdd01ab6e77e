#include "WatchdogCore/testing/TestFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/Files.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

std::string infoPlist(std::string_view identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           std::string(identifier) +
           "</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Tolvane</string>\n</dict>\n</plist>\n";
}

fs::path makeBundle(const fs::path& bundle, std::string_view identifier) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    EXPECT_TRUE(common::writeFile(bundle / "Contents/Info.plist", common::view(infoPlist(identifier))));
    EXPECT_TRUE(common::writeFile(bundle / "Contents/MacOS/Tolvane", common::view("#!/bin/sh\nexit 0\n"), 0755));
    EXPECT_TRUE(
        common::writeFile(bundle / "Contents/MacOS/TolvaneWatchdog", common::view("#!/bin/sh\nexit 0\n"), 0755));
    EXPECT_TRUE(common::writeFile(bundle / "Contents/Resources/THIRD_PARTY.md", common::view("notices\n")));
    for (const char* dir : {"", "Contents", "Contents/MacOS", "Contents/Resources"}) {
        fs::permissions(bundle / dir, fs::perms(0755));
    }
    fs::permissions(bundle / "Contents/MacOS/Tolvane", fs::perms(0755));
    fs::permissions(bundle / "Contents/MacOS/TolvaneWatchdog", fs::perms(0755));
    return bundle;
}

void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace tolvane::testing
