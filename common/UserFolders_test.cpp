/*
 * Checks how the folder lookups choose between environment variables and their fallbacks, down to
 * the password database.
 */
#include "common/UserFolders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/testing/TempDir.h"

namespace common {
namespace {

using testing::ScopedEnv;

TEST(UserFolders, BaseFoldersFollowTheVariableOnlyWhenItIsAbsolute) {
    // Pinned so that the expected defaults are fixed strings, whoever runs the test.
    ScopedEnv home("HOME", "/home/ada");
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
        // Declared inside the loop so that each case sets its own value.
        ScopedEnv data("XDG_DATA_HOME", c.value);
        EXPECT_EQ(xdgDataHome(), std::filesystem::path(c.expected)) << c.name;
    }
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "/etc/xdg-user");
    EXPECT_EQ(xdgStateHome(), "/home/ada/.local/state");
    EXPECT_EQ(xdgConfigHome(), "/etc/xdg-user");
}

TEST(UserFolders, HomeFallsBackToThePasswordDatabase) {
    // An empty HOME counts as unset, which sends homeFolder on to the password entry.
    ScopedEnv home("HOME", "");
    const passwd* pw = ::getpwuid(::geteuid());
    // Without a directory in the entry homeFolder would answer "/", and the comparison would have
    // no expected value.
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    EXPECT_EQ(homeFolder(), pw->pw_dir);
}

}  // namespace
}  // namespace common
