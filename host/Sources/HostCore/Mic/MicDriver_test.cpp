/*
 * Checks the driver's paths, version handling, requirement trimming and quoting through returned
 * values, and the install command twice: as exact text and by running it. For the run, InstallRun
 * rewrites the absolute tool paths in the command to stub scripts in a temporary folder, then lets
 * /bin/sh execute it. The stubs append their calls to one file, and the tests judge the run by
 * that file, the exit status and what is left on disk.
 */
#include "HostCore/Mic/MicDriver.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/sim/SimAudioHAL.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the text is in the file before a
// caller reads or runs it.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string infoPlist(const std::string& versionEntry) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.ostrevane.sonoquill</string>" +
           versionEntry + "</dict></plist>\n";
}

TEST(MicDriver, Locations) {
    EXPECT_EQ(MicDriver::installedURL(), fs::path("/Library/Audio/Plug-Ins/HAL/Sonoquill.driver"));
    EXPECT_EQ(MicDriver::installedURL("/scratch"), fs::path("/scratch/Library/Audio/Plug-Ins/HAL/Sonoquill.driver"));
    EXPECT_EQ(MicDriver::bundledURL("/Applications/Korvel.app"),
              fs::path("/Applications/Korvel.app/Contents/Library/Sonoquill.driver"));
}

TEST(MicDriver, VersionIsTheBundleVersionText) {
    common::testing::TempDir dir;
    const struct {
        const char* name;
        std::optional<std::string> plist;  // nothing: no file
        std::optional<std::string> expected;
    } cases[] = {
        {"a version", infoPlist("<key>CFBundleVersion</key><string>1.10</string>"), "1.10"},
        {"no file", std::nullopt, std::nullopt},
        {"no version", infoPlist(""), std::nullopt},
        {"a number, not text", infoPlist("<key>CFBundleVersion</key><integer>3</integer>"), std::nullopt},
        {"not a property list", std::string("CFBundleVersion=1.2"), std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of its own for each case keeps one plist from showing up in the next case. The
        // bundle folder exists even in the "no file" case, so the plist alone is missing.
        const fs::path bundle = dir.path() / std::to_string(n++) / "Sonoquill.driver";
        fs::create_directories(bundle);
        if (c.plist) writeText(bundle / "Contents/Info.plist", *c.plist);
        EXPECT_EQ(MicDriver::version(bundle), c.expected) << c.name;
    }
}

// 2 over 1.99 is settled by the first digit run, and 1.2.1 over 1.2 by the text left after an
// equal start. With no carried version the answer is false whatever is installed, since there is
// nothing to install from.
TEST(MicDriver, NeedsInstallOnlyForANewerCarriedVersion) {
    using V = std::optional<std::string>;
    const struct {
        V bundled, installed;
        bool expected;
    } cases[] = {
        {"1.10", "1.9", true},   {"1.9", "1.10", false}, {"1.10", "1.10", false}, {"2", "1.99", true},
        {"1.2.1", "1.2", true},  {"1.2", "1.2.1", false}, {"1.0", std::nullopt, true}, {std::nullopt, "1.0", false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicDriver::needsInstall(c.bundled, c.installed), c.expected)
            << c.bundled.value_or("none") << " over " << c.installed.value_or("none");
    }
}

// A requirement must have both the leading identifier clause and the leaf's subject.OU to give a
// result: the second row lacks the clause, the third the team.
TEST(MicDriver, TeamRequirementDropsTheIdentifierClause) {
    const std::string team =
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"AB12CD34EF\"";
    const struct {
        std::optional<std::string> own;
        std::optional<std::string> expected;
    } cases[] = {
        {"identifier \"com.brisalt.tolvane\" and " + team, team},
        {team, std::nullopt},  // no identifier clause to drop
        {"identifier \"com.brisalt.tolvane\" and anchor apple", std::nullopt},  // no team
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MicDriver::ownTeamRequirement(c.own), c.expected);
}

TEST(MicDriver, ShellQuotingKeepsEveryPathOneWord) {
    EXPECT_EQ(MicDriver::shellQuoted("/a b/c"), "'/a b/c'");
    // Without the C++ escapes the expected text is 'it'\''s': the quoted part closes, an escaped
    // quote follows, and a new quoted part opens.
    EXPECT_EQ(MicDriver::shellQuoted("it's"), "'it'\\''s'");
    EXPECT_EQ(MicDriver::shellQuoted("$(x) `y`"), "'$(x) `y`'");
    // The shell reads the quoted text back as one unchanged word.
    const std::string tricky = "/Users/o'neil/Korvel $HOME `x`.app";
    // printf repeats its format for each argument, so a path split into two words would print two
    // bars, and an expanded $HOME or backtick would change the text.
    common::ProcessOptions p;
    p.argv = {"/bin/sh", "-c", "printf '%s|' " + MicDriver::shellQuoted(tricky)};
    const auto result = common::runProcess(p);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, tricky + "|");
}

TEST(MicDriver, InstallCommandText) {
    // The expected text is split where the signature check goes: without a requirement the halves
    // join directly, with one the codesign step stands between them, after chown and before the
    // installed copy is removed.
    const std::string head =
        "work=$(/usr/bin/mktemp -d /private/tmp/korvel-driver.XXXXXX) || exit 1; "
        "/usr/bin/ditto '/App/Korvel.app/Contents/Library/Sonoquill.driver' \"$work\"/Sonoquill.driver"
        " && /usr/sbin/chown -R root:wheel \"$work\"/Sonoquill.driver";
    const std::string tail =
        " && /bin/rm -rf '/Library/Audio/Plug-Ins/HAL/Sonoquill.driver' && /bin/mv \"$work\"/Sonoquill.driver "
        "'/Library/Audio/Plug-Ins/HAL/Sonoquill.driver' && /bin/chmod -R go-w "
        "'/Library/Audio/Plug-Ins/HAL/Sonoquill.driver'; "
        "status=$?; /bin/rm -rf \"$work\"; [ $status -eq 0 ] || exit $status; "
        "(/bin/launchctl kickstart -kp system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod)";
    const fs::path source = MicDriver::bundledURL("/App/Korvel.app");
    EXPECT_EQ(MicDriver::installCommand(source, std::nullopt, MicDriver::installedURL()), head + tail);
    EXPECT_EQ(MicDriver::installCommand(source, "anchor apple generic and certificate leaf[subject.OU] = \"T\"",
                                        MicDriver::installedURL()),
              head +
                  " && /usr/bin/codesign --verify --strict -R '=anchor apple generic and certificate "
                  "leaf[subject.OU] = \"T\"' \"$work\"/Sonoquill.driver" +
                  tail);
}

// Runs the install command with every system tool replaced by a stub that
// records its call; codesign exits with `codesignStatus`.
struct InstallRun {
    // Declared first, since the paths below are built from it in declaration order.
    common::testing::TempDir dir;
    fs::path calls = dir.path() / "calls.txt";
    fs::path tmp = dir.path() / "tmp";
    fs::path installed = dir.path() / "HAL/Sonoquill.driver";
    common::ProcessResult result;

    explicit InstallRun(int codesignStatus) {
        fs::create_directories(tmp);
        fs::create_directories(installed);
        const fs::path stubs = dir.path() / "stubs";
        fs::create_directories(stubs);
        // Each stub logs its name and arguments as one line, then runs its body. It needs the
        // execute permission because the shell starts it by path.
        auto stub = [&](const std::string& name, const std::string& body) {
            writeText(stubs / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls.string() + "'\n" + body + "\n");
            fs::permissions(stubs / name, fs::perms::owner_all);
        };
        stub("mktemp", "exec /usr/bin/mktemp \"$@\"");
        // The source bundle is not created, so this makes the staged folder ($2) itself and gives
        // mv something to move.
        stub("ditto", "mkdir -p \"$2\"");
        stub("chown", "exit 0");
        stub("codesign", "exit " + std::to_string(codesignStatus));
        stub("rm", "exec /bin/rm \"$@\"");
        stub("mv", "exec /bin/mv \"$@\"");
        stub("chmod", "exit 0");
        stub("launchctl", "exit 0");
        stub("killall", "exit 0");

        std::string cmd = MicDriver::installCommand(dir.path() / "Korvel.app/Contents/Library/Sonoquill.driver",
                                                    "anchor apple generic", installed);
        // Order matters: the first entry redirects the staging folder and must match before the
        // second rewrites the mktemp path inside it.
        const std::pair<std::string, std::string> tools[] = {
            {"/usr/bin/mktemp -d /private/tmp/", "/usr/bin/mktemp -d " + tmp.string() + "/"},
            {"/usr/bin/mktemp", stubs.string() + "/mktemp"},   {"/usr/bin/ditto", stubs.string() + "/ditto"},
            {"/usr/sbin/chown", stubs.string() + "/chown"},   {"/usr/bin/codesign", stubs.string() + "/codesign"},
            {"/bin/rm", stubs.string() + "/rm"},               {"/bin/mv", stubs.string() + "/mv"},
            {"/bin/chmod", stubs.string() + "/chmod"},         {"/bin/launchctl", stubs.string() + "/launchctl"},
            {"/usr/bin/killall", stubs.string() + "/killall"},
        };
        for (const auto& [from, to] : tools) {
            // Resumes after the inserted text. A replacement may contain what is searched for, as
            // the first one does when the test folder is itself under /private/tmp, and would
            // otherwise match again without end.
            for (auto at = cmd.find(from); at != std::string::npos; at = cmd.find(from, at + to.size()))
                cmd.replace(at, from.size(), to);
        }
        common::ProcessOptions p;
        p.argv = {"/bin/sh", "-c", cmd};
        result = common::runProcess(p);
    }
    std::string log() const {
        const auto bytes = common::readFile(calls);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // Looks for the name at the start of a line, the first line having no newline before it, so
    // "rm" is not found inside another tool's arguments.
    bool called(const std::string& tool) const { return log().find("\n" + tool + " ") != std::string::npos ||
                                                         log().rfind(tool + " ", 0) == 0; }
};

TEST(MicDriver, AFailedSignatureCheckLeavesTheInstalledDriverAndSkipsTheRestart) {
    InstallRun run(3);
    // The stub's 3 breaks the && chain, is kept in $status across the cleanup and becomes the exit
    // code ahead of the restart.
    EXPECT_EQ(run.result.exitStatus, 3);
    EXPECT_TRUE(run.called("codesign"));
    EXPECT_FALSE(run.called("mv"));
    EXPECT_FALSE(run.called("launchctl"));
    EXPECT_TRUE(fs::exists(run.installed));
    EXPECT_TRUE(fs::is_empty(run.tmp)) << "the staging folder is removed";
}

TEST(MicDriver, ASuccessfulInstallReplacesTheDriverAndRestartsTheAudioService) {
    InstallRun run(0);
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_TRUE(run.called("mv"));
    EXPECT_TRUE(run.called("launchctl"));
    // killall is the fallback for a failing launchctl, and that stub succeeds.
    EXPECT_FALSE(run.called("killall"));
    EXPECT_TRUE(fs::exists(run.installed));
    EXPECT_TRUE(fs::is_empty(run.tmp));
}

TEST(MicDriver, DriverPresentIsTheVirtualMicrophoneDevice) {
    platform::SimAudioHAL hal;
    EXPECT_FALSE(MicDriver::driverPresent(hal));
    const auto id = hal.addDevice("SonoquillBridge_UID");
    EXPECT_TRUE(MicDriver::driverPresent(hal));
    hal.removeDevice(id);
    EXPECT_FALSE(MicDriver::driverPresent(hal));
}

}  // namespace
}  // namespace tolvane
