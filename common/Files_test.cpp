#include "common/Files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ReadWholeText, SaysWhichStepFailed) {
    testing::TempDir dir;
    ASSERT_TRUE(writeFile(dir / "ten", view("0123456789")));
    struct Case {
        const char* name;
        std::size_t maxBytes;
        std::optional<ReadFailure::Step> step;
        int error;
    };
    for (const Case& c : {Case{"ten", 10, std::nullopt, 0}, Case{"ten", 9, ReadFailure::Step::size, EFBIG},
                          Case{"missing", 10, ReadFailure::Step::open, ENOENT},
                          Case{".", 10, ReadFailure::Step::read, EISDIR}}) {
        const auto read = readWholeText(dir / c.name, c.maxBytes);
        if (!c.step) {
            EXPECT_EQ(std::get<std::string>(read), "0123456789");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReadFailure>(read)) << c.name << " " << c.maxBytes;
        EXPECT_EQ(std::get<ReadFailure>(read).step, *c.step) << c.name;
        EXPECT_EQ(std::get<ReadFailure>(read).error, c.error) << c.name;
    }
}

TEST(UserFolders, XdgFoldersFollowTheVariableOnlyWhenItIsAbsolute) {
    testing::ScopedEnv home("HOME", "/home/ada");
    struct Case {
        const char* name;
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {"unset", nullptr, "/home/ada/.local/share"},
        {"empty", "", "/home/ada/.local/share"},
        {"relative", "data/here", "/home/ada/.local/share"},
        {"absolute", "/srv/data", "/srv/data"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv data("XDG_DATA_HOME", c.value);
        EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), std::filesystem::path(c.expected)) << c.name;
    }
}

TEST(UserFolders, HomeFallsBackToThePasswordDatabase) {
    testing::ScopedEnv home("HOME", "");
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    EXPECT_EQ(homeFolder(), pw->pw_dir);
}

}  // namespace
}  // namespace common
