#include "HostCore/Core/FolderRename.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::Log;

// An earlier folder holding a file, in every state the current name can be
// found in: the folder used after, where the file is then, and what the log
// says (once).
TEST(FolderRename, MovesTheEarlierFolderOnceAndLosesNothingWhenItCannot) {
    const struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> place;
        const char* used;       // below the scratch folder
        const char* fileAfter;  // where the earlier folder's file is after
        const char* logged;     // the line's start, or "" for none
    } cases[] = {
        {"moved", [](const fs::path&) {}, "new", "new/secrets.json", "info [mic] moved "},
        {"nothing earlier",
         [](const fs::path& d) { fs::remove_all(d / "old"); }, "new", "", ""},
        {"an earlier name that is a link, not a folder",
         [](const fs::path& d) {
             fs::rename(d / "old", d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "old");
         },
         "new", "elsewhere/secrets.json", ""},
        {"both there", [](const fs::path& d) { fs::create_directory(d / "new"); }, "new", "old/secrets.json",
         "WARN [mic] "},
        {"a file of the current name",
         [](const fs::path& d) { ASSERT_TRUE(common::writeFile(d / "new", common::view("x"))); }, "old",
         "old/secrets.json", "WARN [mic] couldn't move "},
        {"a rename the file system refuses (the current name's folder is a file)",
         [](const fs::path& d) { ASSERT_TRUE(common::writeFile(d / "file", common::view("x"))); }, "old",
         "old/secrets.json", "WARN [mic] couldn't move "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir dir;
        fs::create_directories(dir / "old");
        ASSERT_TRUE(common::writeFile(dir / "old/secrets.json", common::view("{}")));
        c.place(dir.path());
        const fs::path current = std::string(c.name).starts_with("a rename") ? dir / "file/new" : dir / "new";
        Log::Capture log;
        EXPECT_EQ(FolderRename::moveOnce(dir / "old", current, "mic"), dir / c.used);
        if (*c.fileAfter) EXPECT_EQ(common::readTextFile(dir / c.fileAfter), "{}");
        if (*c.logged) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].starts_with(c.logged)) << log.lines()[0];
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // A second look finds nothing more to do where the move was made.
        if (std::string(c.name) == "moved") {
            Log::Capture again;
            EXPECT_EQ(FolderRename::moveOnce(dir / "old", current, "mic"), current);
            EXPECT_TRUE(again.lines().empty());
        }
    }
}

}  // namespace
}  // namespace tolvane
