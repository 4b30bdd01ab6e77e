#include "Platform/linux/LinuxAdministratorShell.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/Strings.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using Read = AdministratorShell::Read;

// A stand-in for pkexec: records its arguments and locale, then prints the
// file "output" (mode "print"), or answers as pkexec does when the dialog is
// dismissed ("cancel") or the user is not authorized ("refuse").
struct FakePkexec {
    TempDir dir;
    fs::path bin = dir / "bin";
    FakePkexec() {
        fs::create_directories(bin);
        const std::string script =
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "printf '%s\\n' \"$@\" > \"$d/args\"\n"
            "printf '%s\\n' \"$LC_ALL\" > \"$d/locale\"\n"
            "case \"$(cat \"$d/mode\")\" in\n"
            "  cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126;;\n"
            "  refuse) echo 'Error executing command as another user: Not authorized' >&2; exit 127;;\n"
            "  fail) echo 'ufw: command failed' >&2; exit 1;;\n"
            "  *) cat \"$d/output\";;\n"
            "esac\n";
        EXPECT_TRUE(common::writeFile(dir / "pkexec", common::view(script), 0755));
        // The read programs, never run by the stand-in.
        for (const char* program : {"nft", "ufw", "ethtool", "firewall-cmd"}) {
            EXPECT_TRUE(common::writeFile(bin / program, common::view("#!/bin/sh\nexit 99\n"), 0755));
        }
    }
    void answer(const std::string& mode, const std::string& output = {}) {
        common::writeFile(dir / "mode", common::view(mode));
        common::writeFile(dir / "output", common::view(output));
        fs::remove(dir / "args");
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        const auto text = common::readTextFile(dir / "args");
        if (!text) return out;
        for (const auto line : common::splitLines(*text)) {
            if (!line.empty()) out.emplace_back(line);
        }
        return out;
    }
    LinuxAdministratorShell shell() const {
        return LinuxAdministratorShell({(dir / "pkexec").string(), {bin.string()}});
    }
};

TEST(LinuxAdministratorShell, ReadRunsOnlyTheFixedCommandAndHandsBackItsOutput) {
    FakePkexec pkexec;
    const std::string ruleset = "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n";
    struct Case {
        Read what;
        std::string interface;
        std::vector<std::string> argv;  // after pkexec; the program in the fake folder
    } cases[] = {
        {Read::nftRuleset, "", {"nft", "list", "ruleset"}},
        {Read::ufwStatus, "", {"ufw", "status", "verbose"}},
        {Read::firewalldPorts, "", {"firewall-cmd", "--list-ports"}},
        {Read::ethtool, "enp3s0", {"ethtool", "enp3s0"}},
    };
    for (auto& c : cases) {
        pkexec.answer("print", ruleset);
        const auto result = pkexec.shell().read(c.what, c.interface, "prompt");
        ASSERT_EQ(result.error, std::nullopt) << c.argv[0];
        EXPECT_EQ(result.out, ruleset) << c.argv[0];
        EXPECT_EQ(result.status, 0);
        c.argv[0] = (pkexec.bin / c.argv[0]).string();
        EXPECT_EQ(pkexec.args(), c.argv);
        EXPECT_EQ(common::readTextFile(pkexec.dir / "locale"), "C\n");
    }

    // The command's own failure comes back with its words and status.
    pkexec.answer("fail");
    const auto failed = pkexec.shell().read(Read::ufwStatus, "", "prompt");
    EXPECT_EQ(failed.error, std::nullopt);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "ufw: command failed\n");
}

TEST(LinuxAdministratorShell, ACancelOrRefusalIsReportedAndNothingElseRuns) {
    FakePkexec pkexec;
    pkexec.answer("cancel");
    EXPECT_EQ(pkexec.shell().read(Read::nftRuleset, "", "prompt").error, AdministratorShell::cancelMessage);
    EXPECT_EQ(pkexec.shell().run("true", "prompt"), AdministratorShell::cancelMessage);
    pkexec.answer("refuse");
    const auto refused = pkexec.shell().read(Read::ethtool, "eth0", "prompt");
    EXPECT_EQ(refused.out, std::nullopt);
    EXPECT_EQ(refused.error, "Error executing command as another user: Not authorized (127)");

    // Names that are not an interface's never reach pkexec.
    for (const std::string bad : {"", "-s", "eth0 wol g", "../../x", "a/b", "verylonginterface0", "eth0;id"}) {
        pkexec.answer("print", "x");
        const auto result = pkexec.shell().read(Read::ethtool, bad, "prompt");
        EXPECT_TRUE(result.error.has_value()) << bad;
        EXPECT_EQ(result.out, std::nullopt) << bad;
        EXPECT_TRUE(pkexec.args().empty()) << bad;
    }
    // Nor does a read whose program is not installed.
    fs::remove(pkexec.bin / "ufw");
    const auto missing = pkexec.shell().read(Read::ufwStatus, "", "prompt");
    EXPECT_EQ(missing.error, "The program that reads this setting isn't installed.");
    EXPECT_TRUE(pkexec.args().empty());
}

}  // namespace
}  // namespace tolvane::platform
