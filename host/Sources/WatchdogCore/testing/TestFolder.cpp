/*
 * Builds the scratch program folders the watchdog's tests run on and dates files to a chosen
 * moment.
 */
#include "WatchdogCore/testing/TestFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/Files.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

std::string appRelease(std::string_view identifier) {
    return "ID=" + std::string(identifier) + "\nNAME=Korvel\nVERSION_ID=1.0\nPROGRAM=Tolvane\n";
}

fs::path makeProgramFolder(const fs::path& folder, std::string_view identifier) {
    // The EXPECTs below record a failed write but do not stop, so the path is returned even when
    // the folder is incomplete.
    fs::create_directories(folder);
    EXPECT_TRUE(common::writeFile(folder / "app-release", common::view(appRelease(identifier))));
    EXPECT_TRUE(common::writeFile(folder / "Tolvane", common::view("#!/bin/sh\nexit 0\n"), 0755));
    EXPECT_TRUE(common::writeFile(folder / "TolvaneWatchdog", common::view("#!/bin/sh\nexit 0\n"), 0755));
    EXPECT_TRUE(common::writeFile(folder / "THIRD_PARTY.md", common::view("notices\n")));
    // Sets the modes outright, since the umask can take bits from those a folder or file is
    // created with.
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder / "Tolvane", fs::perms(0755));
    fs::permissions(folder / "TolvaneWatchdog", fs::perms(0755));
    return folder;
}

void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Split into whole seconds and the rest: 1.5 s after the epoch becomes 1 and 500'000'000. The
    // moment must not lie before 1970, where the rest could be negative and utimensat would refuse
    // it.
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    // The first entry is the access time, which UTIME_OMIT leaves alone.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace tolvane::testing
