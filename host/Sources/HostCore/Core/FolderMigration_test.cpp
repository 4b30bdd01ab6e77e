/*
 * Runs folder moves on real files in a scratch folder and compares the resulting names, links,
 * modes and notes exactly. Some tests go through Brand::migrated, whose notes collect in shared
 * state until takeMigrationNotes empties it; others call FolderMigration::run, which returns its
 * notes directly. The last tests steer Brand's folder choice through environment variables, so
 * they also cover which parent folder a move happens in.
 */
#include "HostCore/Core/FolderMigration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HostCore/Core/Brand.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using Notes = std::vector<std::string>;

// A parent folder named like the user's Application Support folder, so the
// notes read as they do for the person at the host.
class Migration : public ::testing::Test {
protected:
    // Notes outlive a test within one process, so what an earlier test left is drained here;
    // otherwise the exact comparisons could see it. "Korvel" isn't created, so each test chooses
    // between a plain rename and a merge.
    void SetUp() override {
        parent = tmp / "Application Support";
        fs::create_directory(parent);
        Brand::takeMigrationNotes();
    }
    // Creates missing parents too, so putting a file below "Korvel" also brings that folder into
    // being.
    void put(const fs::path& file, const std::string& text = "x") {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(common::writeFile(file, common::view(text)));
    }
    FolderMigration migration() const { return FolderMigration{parent, "Korvel", {"Tolvane", "VesperDun"}}; }
    // Neither call follows the link, and the target is compared as written: it must be the
    // relative "Korvel", so an absolute path to the same folder fails.
    bool isLinkToKorvel(const fs::path& p) const {
        std::error_code ec;
        return fs::is_symlink(fs::symlink_status(p, ec)) && fs::read_symlink(p, ec) == "Korvel";
    }
    // One level only; the set makes comparisons independent of the unspecified order of
    // directory_iterator.
    std::set<std::string> names(const fs::path& dir) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }

    TempDir tmp;
    fs::path parent;
};

// The mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0700 rules
// those out as well.
unsigned folderMigrationModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(Migration, FirstRunCreatesThePrivateFolderWithoutNotes) {
    const auto dir = Brand::migrated(parent);
    EXPECT_EQ(dir, parent / "Korvel");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(folderMigrationModeOf(dir), 0700u);
    EXPECT_TRUE(Brand::takeMigrationNotes().empty());

    // An existing folder is tightened.
    ::chmod(dir.c_str(), 0755);
    Brand::migrated(parent);
    EXPECT_EQ(folderMigrationModeOf(dir), 0700u);
}

TEST_F(Migration, LoneLegacyFolderIsRenamedAndLinked) {
    put(parent / "Tolvane" / "paired.json", "[]");
    const auto dir = Brand::migrated(parent);
    EXPECT_EQ(common::readTextFile(dir / "paired.json"), "[]");
    EXPECT_TRUE(isLinkToKorvel(parent / "Tolvane"));
    EXPECT_EQ(Brand::takeMigrationNotes(), Notes{"moved Application Support/Tolvane to Korvel"});
    // Taking the notes empties the list, so each is reported once.
    EXPECT_TRUE(Brand::takeMigrationNotes().empty());

    // Later lookups find the link and do nothing.
    Brand::migrated(parent);
    EXPECT_TRUE(Brand::takeMigrationNotes().empty());
}

TEST_F(Migration, MergeMovesMissingItemsAndSetsTheRestAside) {
    // "Korvel" will lack a, b and c, which make up the "3 items"; "both" and ".DS_Store" exist on
    // both sides.
    for (auto n : {"a", "b", "c", "both", ".DS_Store"}) put(parent / "Tolvane" / n, "old");
    // "Roamwise" is a reserved name: it is set aside even though "Korvel" has none, and must not
    // appear there afterwards.
    put(parent / "Tolvane" / "Roamwise" / "status.json", "old");
    for (auto n : {"both", ".DS_Store"}) put(parent / "Korvel" / n, "new");
    // Takes the first set-aside name, so the run has to pick the one ending in " 2".
    fs::create_directory(parent / "Tolvane (left over)");

    EXPECT_EQ(
        migration().run(),
        (Notes{"moved 3 items from Application Support/Tolvane into Korvel",
               "kept the old Roamwise, both in Application Support/Tolvane (left over) 2, since Korvel has its own"}));
    EXPECT_EQ(common::readTextFile(parent / "Korvel" / "a"), "old");
    EXPECT_EQ(common::readTextFile(parent / "Korvel" / "both"), "new");
    EXPECT_FALSE(fs::exists(parent / "Korvel" / "Roamwise"));
    // The old ".DS_Store" is dropped: not counted, not noted and not kept here.
    EXPECT_EQ(names(parent / "Tolvane (left over) 2"), (std::set<std::string>{"Roamwise", "both"}));
    EXPECT_TRUE(isLinkToKorvel(parent / "Tolvane"));
}

TEST_F(Migration, MergeOfOneItemAndADuplicateDsStoreLeavesNothingBehind) {
    put(parent / "Tolvane" / "cert.pem");
    put(parent / "Tolvane" / ".DS_Store");
    put(parent / "Korvel" / ".DS_Store");
    EXPECT_EQ(migration().run(), Notes{"moved 1 item from Application Support/Tolvane into Korvel"});
    // A duplicate ".DS_Store" alone creates no "(left over)" folder; "Tolvane" in this set is the
    // link checked next.
    EXPECT_EQ(names(parent), (std::set<std::string>{"Korvel", "Tolvane"}));
    EXPECT_TRUE(isLinkToKorvel(parent / "Tolvane"));
    EXPECT_TRUE(fs::exists(parent / "Korvel" / "cert.pem"));
}

TEST_F(Migration, FailedItemMoveLeavesTheOldFolderForTheNextRun) {
    // "Korvel" points into the old folder, so moving "sub" there would move a
    // folder into itself, which the system refuses (also for root).
    put(parent / "Tolvane" / "a");
    put(parent / "Tolvane" / "sub" / "inner");
    fs::create_directory_symlink("Tolvane/sub", parent / "Korvel");

    // "a" goes through the link and lands in "Tolvane/sub"; "sub" would have to become
    // "Tolvane/sub/sub", which fails with EINVAL.
    const auto notes = migration().run();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "moved 1 item from Application Support/Tolvane into Korvel");
    EXPECT_EQ(notes[1],
              "could not move Application Support/Tolvane/sub to Korvel: " + std::generic_category().message(EINVAL));
    // symlink_status keeps a link from passing as a folder: the old folder must not be replaced
    // while it still holds "sub".
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(parent / "Tolvane")));
    EXPECT_FALSE(fs::exists(parent / "Tolvane (left over)"));

    // Once "Korvel" is a folder of its own, the next run moves the rest.
    fs::remove(parent / "Korvel");
    fs::create_directory(parent / "Korvel");
    // ("a" went through the link into "sub" on the first run.)
    EXPECT_EQ(migration().run(), Notes{"moved 1 item from Application Support/Tolvane into Korvel"});
    EXPECT_TRUE(fs::exists(parent / "Korvel" / "sub" / "inner"));
    EXPECT_TRUE(fs::exists(parent / "Korvel" / "sub" / "a"));
    EXPECT_TRUE(isLinkToKorvel(parent / "Tolvane"));
}

TEST_F(Migration, FirstExistingLegacyEntryDecides) {
    // The link dangles, since "Korvel" doesn't exist, yet it still counts as the first entry and
    // ends the search before "VesperDun".
    fs::create_directory_symlink("Korvel", parent / "Tolvane");
    put(parent / "VesperDun" / "uniqueid");
    EXPECT_TRUE(migration().run().empty());
    EXPECT_TRUE(fs::exists(parent / "VesperDun" / "uniqueid"));

    fs::remove(parent / "Tolvane");
    put(parent / "Tolvane", "a plain file");
    EXPECT_TRUE(migration().run().empty());
    EXPECT_TRUE(fs::is_regular_file(parent / "Tolvane"));

    fs::remove(parent / "Tolvane");
    // With nothing named "Tolvane" any more, the next legacy name gets its turn, and "Korvel" is
    // still free for a whole rename.
    EXPECT_EQ(migration().run(), Notes{"moved Application Support/VesperDun to Korvel"});
}

TEST(Brand, NamesAndLegacyNames) {
    EXPECT_EQ(Brand::name, "Korvel");
    EXPECT_EQ(Brand::folder, "Korvel");
    EXPECT_EQ(Brand::microphoneName, "Korvel Microphone");
    EXPECT_EQ(Brand::legacyNames(), (Notes{"Tolvane", "VesperDun"}));
    EXPECT_EQ(FolderMigration::reserved(), std::set<std::string>{"Roamwise"});
}

TEST(Brand, FoldersFollowTheXdgVariables) {
    TempDir tmp;
    // This variable overrides the logs folder, so a value from the developer's shell would defeat
    // the XDG checks below.
    ScopedEnv logsDir("VDHOST_LOGS_DIR", nullptr);
    {
        ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
        ScopedEnv state("XDG_STATE_HOME", (tmp / "state").c_str());
        EXPECT_EQ(Brand::stateDirectory(), tmp / "data" / "Korvel");
        EXPECT_EQ(Brand::logsDirectory(), tmp / "state" / "Korvel" / "Logs");
        EXPECT_EQ(Brand::logFile(), tmp / "state" / "Korvel" / "Logs" / "host.log");
        // Asking for the path has already created the folder.
        EXPECT_TRUE(fs::is_directory(tmp / "state" / "Korvel" / "Logs"));
        EXPECT_EQ(folderMigrationModeOf(tmp / "data" / "Korvel"), 0700u);
    }
    {
        // Unset or relative variables fall back to the home folder.
        ScopedEnv home("HOME", (tmp / "home").c_str());
        ScopedEnv data("XDG_DATA_HOME", "relative/path");
        ScopedEnv state("XDG_STATE_HOME", nullptr);
        fs::create_directories(tmp / "home" / ".local" / "share" / "Tolvane");
        EXPECT_EQ(Brand::stateDirectory(), tmp / "home" / ".local" / "share" / "Korvel");
        EXPECT_EQ(Brand::logsDirectory(), tmp / "home" / ".local" / "state" / "Korvel" / "Logs");
        // The note names only the last part of the parent folder, here "share". The exact match
        // also shows that the first block added no note.
        EXPECT_EQ(Brand::takeMigrationNotes(), Notes{"moved share/Tolvane to Korvel"});
    }
}

TEST(Brand, LogsFolderFromTheEnvironmentIsTakenAsItIs) {
    TempDir tmp;
    const auto dir = tmp / "system" / "Logs" / "Korvel";
    // A sibling with a legacy name, which a migration would move; it must still be a real folder
    // at the end.
    fs::create_directories(tmp / "system" / "Logs" / "Tolvane");
    ScopedEnv logsDir("VDHOST_LOGS_DIR", dir.c_str());
    EXPECT_EQ(Brand::logsDirectory(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(Brand::logsDirectory(), dir);
    // Unlike a migrated folder, which is tightened to 0700, this one keeps the mode it was given.
    EXPECT_EQ(folderMigrationModeOf(dir), 0755u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "system" / "Logs" / "Tolvane")));
}

}  // namespace
}  // namespace tolvane
