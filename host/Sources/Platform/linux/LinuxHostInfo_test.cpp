/*
 * Checks how a machine-info text is parsed, then compares the host name, user and program path
 * with what the system itself reports.
 */
#include "Platform/linux/LinuxHostInfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;

TEST(LinuxHostInfo, PrettyHostnameFromMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    // The cases cover both quote styles, a bare value and an escaped space. The apostrophe inside
    // double quotes must stay, an empty value counts as unset, and a commented line is ignored
    // because it doesn't begin with the key.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's Laptop\"\nICON_NAME=computer\n", "Ana's Laptop"},
        {"PRETTY_HOSTNAME='Büro & Lab'\n", "Büro & Lab"},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=Back\\ Office\n", "Back Office"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=x\nCHASSIS=laptop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxHostInfo::prettyHostname(c.text), c.name) << c.text;
}

TEST(LinuxHostInfo, NameUserAndProgram) {
    TempDir tmp;
    ASSERT_TRUE(common::writeFile(tmp / "machine-info", common::view("PRETTY_HOSTNAME=\"Studio Box\"\n")));
    EXPECT_EQ(LinuxHostInfo(tmp / "machine-info").localizedName(), "Studio Box");

    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    // The file doesn't exist, so localizedName must fall back to gethostname, read above for
    // comparison.
    const LinuxHostInfo info(tmp / "missing");
    EXPECT_EQ(info.localizedName(), name[0] ? std::optional<std::string>(name) : std::nullopt);

    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(info.userName(), pw->pw_name);
    // Ties the test to its executable's name; renaming the test program means changing this line.
    EXPECT_EQ(info.executablePath().filename(), "tolvane_platform_linux_tests");
    EXPECT_TRUE(info.executablePath().is_absolute());
}

}  // namespace
}  // namespace tolvane::platform
