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

// A stand-in for pkexec: records its arguments, locale and standard input,
// then prints the file "output" (mode "print"), or answers as pkexec does
// when the dialog is dismissed ("cancel") or the user is not authorized
// ("refuse"), or as the helper does ("helper": "output" on standard error,
// the status in "status").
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
            "cat > \"$d/stdin\"\n"
            "case \"$(cat \"$d/mode\")\" in\n"
            "  cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126;;\n"
            "  refuse) echo 'Error executing command as another user: Not authorized' >&2; exit 127;;\n"
            "  fail) echo 'ufw: command failed' >&2; exit 1;;\n"
            "  helper) cat \"$d/output\" >&2; exit $(cat \"$d/status\");;\n"
            "  *) cat \"$d/output\";;\n"
            "esac\n";
        EXPECT_TRUE(common::writeFile(dir / "pkexec", common::view(script), 0755));
        // The read programs and the helper, never run by the stand-in.
        for (const char* program : {"nft", "ufw", "ethtool", "firewall-cmd", "TolvaneAdmin"}) {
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
        return LinuxAdministratorShell({(dir / "pkexec").string(), (bin / "TolvaneAdmin").string(), {bin.string()}});
    }
};

// Reads run the helper's read-settings task, which runs the fixed command.
TEST(LinuxAdministratorShell, ReadRunsOnlyTheFixedCommandAndHandsBackItsOutput) {
    FakePkexec pkexec;
    const std::string ruleset = "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n";
    struct Case {
        Read what;
        std::string interface;
        std::vector<std::string> argv;  // after pkexec and the helper
    } cases[] = {
        {Read::nftRuleset, "", {"read-settings", "nftables"}},
        {Read::ufwStatus, "", {"read-settings", "ufw"}},
        {Read::firewalldPorts, "", {"read-settings", "firewalld"}},
        {Read::ethtool, "enp3s0", {"read-settings", "ethtool", "enp3s0"}},
    };
    for (auto& c : cases) {
        pkexec.answer("print", ruleset);
        const auto result = pkexec.shell().read(c.what, c.interface, "prompt");
        ASSERT_EQ(result.error, std::nullopt) << c.argv[0];
        EXPECT_EQ(result.out, ruleset) << c.argv[0];
        EXPECT_EQ(result.status, 0);
        c.argv.insert(c.argv.begin(), (pkexec.bin / "TolvaneAdmin").string());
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
    EXPECT_EQ(pkexec.shell().run({"input-access"}, "prompt"), AdministratorShell::cancelMessage);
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

// A task goes to pkexec as the helper and separate arguments, never a shell;
// without the helper nothing is asked.
TEST(LinuxAdministratorShell, RunHandsTheTaskToTheHelper) {
    FakePkexec pkexec;
    pkexec.answer("print");
    EXPECT_EQ(pkexec.shell().run({"allow-ports", "ufw", "47984", "47998"}, "prompt"), std::nullopt);
    EXPECT_EQ(pkexec.args(), (std::vector<std::string>{(pkexec.bin / "TolvaneAdmin").string(), "allow-ports", "ufw",
                                                       "47984", "47998"}));
    pkexec.answer("fail");
    EXPECT_EQ(pkexec.shell().run({"input-access"}, "prompt"), "ufw: command failed (1)");
    fs::remove(pkexec.bin / "TolvaneAdmin");
    pkexec.answer("print");
    const auto missing = pkexec.shell().run({"input-access"}, "prompt");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("administrator helper isn't installed"), std::string::npos) << *missing;
    EXPECT_TRUE(pkexec.args().empty());
}

// A task with a secret: the secret reaches the helper through pkexec's
// standard input alone (its arguments are the task's), and the helper's own
// status and words come back; pkexec's dismissed dialog is a cancel.
TEST(LinuxAdministratorShell, ASecretGoesOnStandardInputOnly) {
    FakePkexec pkexec;
    const std::string secret = "disk passphrase \"quoted\" ü";
    struct Case {
        int status;
        std::string said;
    };
    for (const auto& c : {Case{0, "the one-time unlock is armed: /dev/sda3 key slot 1"},
                          Case{6, "the passphrase doesn't open /dev/sda3"}}) {
        pkexec.answer("helper", c.said + "\n");
        common::writeFile(pkexec.dir / "status", common::view(std::to_string(c.status)));
        const auto outcome = pkexec.shell().runWithSecret({"arm-restart", "7"}, "prompt", secret);
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.said, c.said);
        EXPECT_EQ(common::readTextFile(pkexec.dir / "stdin"), secret);
        EXPECT_EQ(pkexec.args(), (std::vector<std::string>{(pkexec.bin / "TolvaneAdmin").string(), "arm-restart", "7"}));
    }
    pkexec.answer("cancel");
    EXPECT_EQ(pkexec.shell().runWithSecret({"arm-restart", "7"}, "prompt", secret).error,
              AdministratorShell::cancelMessage);
}

}  // namespace
}  // namespace tolvane::platform
