#include "common/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/testing/TempDir.h"

namespace common {
namespace {

TEST(WriteFileAtomically, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const auto path = dir / "state.json";
    ASSERT_TRUE(writeFile(path, view("old content that is longer")));
    ASSERT_TRUE(writeFileAtomically(path, view("new"), 0600));
    EXPECT_EQ(readTextFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomically, MissingFolderFailsAndCreatesNothing) {
    testing::TempDir dir;
    const auto path = dir / "missing" / "file";
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(path, view("x")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace common
