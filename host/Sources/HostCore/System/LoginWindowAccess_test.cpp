#include "HostCore/System/LoginWindowAccess.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/Core/Log.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/Process.h"
#include "common/PropertyList.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace lwa = LoginWindowAccess;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sh(const std::string& script) {
    common::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return common::runProcess(o).succeeded();
}

struct Fixture {
    common::testing::TempDir dir;
    std::shared_ptr<platform::SimAdministratorShell> shell = std::make_shared<platform::SimAdministratorShell>();
    fs::path state = dir.path() / "state";
    fs::path temp = dir.path() / "tmp";
    lwa::Options options;
    Fixture() {
        AdminScript::use(shell);
        for (const char* f : lwa::identityFiles) write(state / f, f);
        fs::create_directories(temp);
        options.ownRequirement = [] { return std::optional<std::string>("identifier \"com.brisalt.tolvane\""); };
        options.temporaryDirectory = temp;
    }
    ~Fixture() { AdminScript::use(nullptr); }
};

TEST(LoginWindowAccess, InstallRunsOneScriptAndRemovesTheStaging) {
    Fixture f;
    EXPECT_EQ(lwa::install("/Applications/Korvel.app", f.state, f.options), std::nullopt);
    const auto requests = f.shell->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, "Korvel wants to show your Mac's login window on your laptop.");
    const std::string& script = requests[0].command;
    EXPECT_EQ(script.rfind("set -e; mkdir -p '/Library/Logs/Korvel' '/Library/Application Support/Korvel'; ", 0), 0u);
    EXPECT_NE(script.find("/usr/bin/codesign --verify --deep --strict -R '=identifier \"com.brisalt.tolvane\"' "
                          "'/Library/Application Support/Korvel/install/Korvel.app' || { rm -rf "
                          "'/Library/Application Support/Korvel/install'; exit 1; }; "),
              std::string::npos);
    EXPECT_NE(script.find("install -m 600 -o root -g wheel '" + (f.temp / "tv-loginwindow-").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(f.temp));  // the staging folder is gone

    f.shell->queueResult(std::string("User canceled. (-128)"));
    EXPECT_EQ(lwa::install("/Applications/Korvel.app", f.state, f.options), "Cancelled.");
    f.shell->queueResult(std::string("ditto: No such file (1)"));
    EXPECT_EQ(lwa::install("/Applications/Korvel.app", f.state, f.options), "ditto: No such file (1)");
}

TEST(LoginWindowAccess, InstallStopsBeforeThePromptWhenPreparingFails) {
    Fixture f;
    fs::remove(f.state / "identity.p12");
    Log::Capture capture;
    const auto result = lwa::install("/Applications/Korvel.app", f.state, f.options);
    EXPECT_EQ(result, "Couldn't prepare the login window copy: No such file or directory");
    EXPECT_EQ(capture.count("ERROR [loginwindow] couldn't prepare the login window copy in "), 1u);
    EXPECT_TRUE(f.shell->requests().empty());
    EXPECT_TRUE(fs::is_empty(f.temp));

    f.options.ownRequirement = [] { return std::optional<std::string>(); };
    EXPECT_EQ(lwa::install("/A.app", f.state, f.options), "Korvel couldn't read its own signature.");
    EXPECT_EQ(lwa::install("/A.app", f.state), "Korvel couldn't read its own signature.");
}

TEST(LoginWindowAccess, PropertyListHasTheAgentsKeys) {
    const std::string xml = lwa::plist("/Users/o'neil & co/Library/Application Support/Korvel/paired.json");
    const auto p = common::PropertyList::parse(xml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 8u);
    EXPECT_EQ(p->text("Label"), "com.brisalt.tolvane.loginwindow");
    EXPECT_EQ(p->text("ProcessType"), "Interactive");
    EXPECT_EQ(p->boolean("RunAtLoad"), true);
    EXPECT_EQ(p->boolean("KeepAlive"), true);
    for (const char* key : {"AssociatedBundleIdentifiers", "ProgramArguments", "LimitLoadToSessionType",
                            "EnvironmentVariables"})
        EXPECT_TRUE(p->contains(key)) << key;
    EXPECT_NE(xml.find("<string>/Users/o'neil &amp; co/Library/"), std::string::npos);
}

TEST(LoginWindowAccess, ScriptNamesPathsWithQuotesWhole) {
    const std::string script =
        lwa::installCommand("/Users/o'neil/Korvel.app", "/tmp/it's", "req", common::Bytes{'x'}, "/r'oot");
    EXPECT_NE(script.find("/usr/bin/ditto '/Users/o'\\''neil/Korvel.app' "
                          "'/r'\\''oot/Library/Application Support/Korvel/install/Korvel.app'; "),
              std::string::npos);
    EXPECT_NE(script.find("install -m 600 -o root -g wheel '/tmp/it'\\''s/cert.pem' "
                          "'/r'\\''oot/Library/Application Support/Korvel/state/cert.pem'; "),
              std::string::npos);
    EXPECT_NE(script.find("printf %s 'eA==' | /usr/bin/base64 -D > "), std::string::npos);
}

TEST(LoginWindowAccess, MigrationMovesOldLogsAndLinksTheOldName) {
    common::testing::TempDir dir;
    const std::string root = (dir.path() / "ro'ot").string();
    write(root + "/Library/Logs/Tolvane/host.log", "old host");
    write(root + "/Library/Logs/Tolvane/sessions jsonl", "old sessions");
    write(root + "/Library/Logs/Tolvane/keep.log", "old keep");
    write(root + "/Library/Logs/Korvel/keep.log", "new keep");
    write(root + "/Library/Application Support/Tolvane/display-layout.json", "layout");
    fs::create_directories(root + "/Library/Application Support/Korvel");

    ASSERT_TRUE(sh(lwa::migrateCommand(root)));
    EXPECT_EQ(read(root + "/Library/Logs/Korvel/host.log"), "old host");
    EXPECT_EQ(read(root + "/Library/Logs/Korvel/sessions jsonl"), "old sessions");
    EXPECT_EQ(read(root + "/Library/Logs/Korvel/keep.log"), "new keep");
    EXPECT_TRUE(fs::is_symlink(root + "/Library/Logs/Tolvane"));
    EXPECT_EQ(fs::read_symlink(root + "/Library/Logs/Tolvane"), "Korvel");
    EXPECT_EQ(read(root + "/Library/Application Support/Korvel/display-layout.json"), "layout");
    EXPECT_FALSE(fs::exists(root + "/Library/Application Support/Tolvane"));
    // A second run changes nothing.
    ASSERT_TRUE(sh(lwa::migrateCommand(root)));
    EXPECT_TRUE(fs::is_symlink(root + "/Library/Logs/Tolvane"));
    EXPECT_EQ(read(root + "/Library/Logs/Korvel/host.log"), "old host");

    write(root + "/Library/Application Support/Korvel/state/cert.pem", "c");
    write(root + "/Library/LaunchAgents/com.brisalt.tolvane.loginwindow.plist", "p");
    EXPECT_TRUE(lwa::isInstalled(root));
    ASSERT_TRUE(sh(lwa::uninstallCommand(root)));
    EXPECT_FALSE(lwa::isInstalled(root));
    EXPECT_FALSE(fs::exists(root + "/Library/Application Support/Korvel/state"));
    EXPECT_TRUE(fs::exists(root + "/Library/Application Support/Korvel/display-layout.json"));
}

TEST(LoginWindowAccess, CopyIsCurrentComparesTheExecutables) {
    common::testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path bundle = dir.path() / "Korvel.app";
    write(bundle / "Contents/MacOS/Tolvane", "v2");
    EXPECT_TRUE(lwa::copyIsCurrent(bundle, root));  // nothing installed
    write(root / "Library/LaunchAgents/com.brisalt.tolvane.loginwindow.plist", "p");
    EXPECT_FALSE(lwa::copyIsCurrent(bundle, root));  // the copy's executable is missing
    write(root / "Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane", "v1");
    EXPECT_FALSE(lwa::copyIsCurrent(bundle, root));
    write(root / "Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane", "v2");
    EXPECT_TRUE(lwa::copyIsCurrent(bundle, root));
}

TEST(LoginWindowAccess, TeamRequirement) {
    const std::string team =
        "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";
    EXPECT_EQ(lwa::teamRequirement("identifier \"com.brisalt.tolvane\" and " + team), team);
    EXPECT_EQ(lwa::teamRequirement(std::nullopt), std::nullopt);
    EXPECT_EQ(lwa::teamRequirement("identifier \"com.brisalt.tolvane\" and anchor apple"), std::nullopt);
    EXPECT_EQ(lwa::teamRequirement(" identifier \"x\" and " + team), std::nullopt);
}

}  // namespace
}  // namespace tolvane
