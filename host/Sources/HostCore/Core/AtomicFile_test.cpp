/*
 * Exercises both file operations on a real file system, each test in its own temporary folder. The
 * checks look at what is left on disk (contents, permission bits, the names in the folder) and at
 * the status a failure returns. Failures are provoked with ordinary means: a missing parent, a
 * folder in the target's place, a read-only folder and a full device. Tests that compare exact
 * modes fix the process's creation mask first, since the outcome depends on it.
 */
#include "HostCore/Core/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
    // type bits, so the result compares directly with a literal such as 0600.
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator also returns names that begin with a dot, so a temporary file left behind would
    // show up in the list.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process-wide creation mask for one scope. The destructor restores the old mask even
// when an ASSERT leaves the test early, so later tests are not affected.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(AtomicFile, WriteReplacesContentsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir / "paired.json";
    ASSERT_TRUE(AtomicFile::write(common::view("first version"), target, 0600).ok());
    ASSERT_TRUE(AtomicFile::write(common::view("second"), target, 0600).ok());
    EXPECT_EQ(common::readTextFile(target), "second");
    // Empty data is a valid replacement: the write loop has nothing to do, and the empty temporary
    // file still takes the target's place.
    ASSERT_TRUE(AtomicFile::write({}, target, 0600).ok());
    EXPECT_EQ(common::readTextFile(target), "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"paired.json"});
}

TEST(AtomicFile, NewTargetTakesRequestedPermissionsLessTheMask) {
    TempDir dir;
    const auto target = dir / "muted-outputs.json";
    ScopedUmask mask(022);
    ASSERT_TRUE(common::writeFile(target, common::view("old"), 0644));
    ASSERT_TRUE(AtomicFile::write(common::view("new"), target, 0600).ok());
    // The target existed with 0644, yet ends with 0600: the renamed file brings its own mode and
    // the old one is lost.
    EXPECT_EQ(modeOf(target), 0600u);

    ASSERT_TRUE(AtomicFile::write(common::view("wide"), target, 0666).ok());
    // 0666 less the mask 022 gives 0644.
    EXPECT_EQ(modeOf(target), 0644u);

    // A read-only target in a writable folder is replaced by the rename.
    ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
    ASSERT_TRUE(AtomicFile::write(common::view("again"), target, 0600).ok());
    EXPECT_EQ(common::readTextFile(target), "again");
    EXPECT_EQ(modeOf(target), 0600u);
}

TEST(AtomicFile, MissingFolderFailsAtCreateNamingTheTemporaryFile) {
    TempDir dir;
    const auto target = dir / "missing" / "paired.json";
    const auto status = AtomicFile::write(common::view("x"), target, 0600);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.systemError(), ENOENT);
    EXPECT_EQ(status.code(), common::StatusCode::notFound);
    const std::string text = status.text();
    const std::string head = "create .paired.json.";
    const std::string tail = ".tmp failed: No such file or directory";
    // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. The size is asserted
    // before the text is cut, so the substr and index accesses below stay in range.
    ASSERT_EQ(text.size(), head.size() + 36 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size() + 36), tail);
    const std::string uuid = text.substr(head.size(), 36);
    EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[23], '-');
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(AtomicFile, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
    TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const auto target = dir / "sessions.jsonl";
    fs::create_directory(target);
    ASSERT_TRUE(common::writeFile(target / "inside", common::view("keep")));
    const auto status = AtomicFile::write(common::view("x"), target, 0600);
    // Rename refuses to put a plain file over a directory and reports EISDIR. The comparison also
    // shows that the cleanup after the failure did not replace that error.
    EXPECT_EQ(status, common::Status::fromErrno("rename failed", EISDIR));
    EXPECT_EQ(status.text(), "rename failed: " + std::generic_category().message(EISDIR));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sessions.jsonl"});
    EXPECT_EQ(common::readTextFile(target / "inside"), "keep");
}

TEST(AtomicFile, ReadOnlyFolderFailsAtCreate) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    const auto folder = dir / "ro";
    fs::create_directory(folder);
    // With 0500 the folder can be listed and entered but takes no new entries, so creating the
    // temporary file is the step that fails.
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const auto status = AtomicFile::write(common::view("x"), folder / "paired.json", 0600);
    EXPECT_EQ(status.systemError(), EACCES);
    EXPECT_EQ(status.code(), common::StatusCode::permissionDenied);
    EXPECT_EQ(status.message().rfind("create .paired.json.", 0), 0u) << status.message();
}

TEST(AtomicFile, AppendCreatesThenAddsAtTheEnd) {
    TempDir dir;
    ScopedUmask mask(022);
    const auto log = dir / "sessions.jsonl";
    ASSERT_TRUE(AtomicFile::append(common::view("one\n"), log, 0600).ok());
    EXPECT_EQ(modeOf(log), 0600u);
    ASSERT_TRUE(AtomicFile::append(common::view("two\n"), log, 0644).ok());
    EXPECT_EQ(common::readTextFile(log), "one\ntwo\n");
    // The second append asked for 0644, but the mode counts only when the file is created, so 0600
    // stays.
    EXPECT_EQ(modeOf(log), 0600u);
}

TEST(AtomicFile, AppendFailuresNameTheirStep) {
    TempDir dir;
    struct Case {
        fs::path file;
        std::string text;
        int code;
    };
    // A missing parent stops the append at open. /dev/full opens normally and refuses every write
    // with ENOSPC, which reaches the write step without filling a disk.
    const Case cases[] = {
        {dir / "missing" / "x.jsonl", "open failed: No such file or directory", ENOENT},
        {"/dev/full", "write failed: No space left on device", ENOSPC},
    };
    for (const auto& c : cases) {
        const auto status = AtomicFile::append(common::view("record\n"), c.file, 0600);
        EXPECT_EQ(status.text(), c.text) << c.file;
        EXPECT_EQ(status.systemError(), c.code) << c.file;
    }
}

}  // namespace
}  // namespace tolvane
