#include "HostCore/System/LoginWindowAccess.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/Core/Log.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/Process.h"
#include "common/Crypto.h"
#include "common/MainLoop.h"
#include <unistd.h>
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

struct LoginWindowAccessFixture {
    common::testing::TempDir dir;
    std::shared_ptr<platform::SimAdministratorShell> shell = std::make_shared<platform::SimAdministratorShell>();
    fs::path state = dir.path() / "state";
    fs::path temp = dir.path() / "tmp";
    common::MainLoop main;
    AdminScript admin{shell, main};
    lwa::Options options;
    LoginWindowAccessFixture() {
        options.admin = &admin;
        for (const char* f : lwa::identityFiles) write(state / f, f);
        fs::create_directories(temp);
        options.ownRequirement = [] { return std::optional<std::string>("identifier \"com.brisalt.tolvane\""); };
        options.temporaryDirectory = temp;
    }
};

TEST(LoginWindowAccess, InstallRunsOneScriptAndRemovesTheStaging) {
    LoginWindowAccessFixture f;
    EXPECT_EQ(lwa::install("/opt/Korvel.app", f.state, f.options), std::nullopt);
    const auto requests = f.shell->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, "Korvel wants to show your Mac's login window on your laptop.");
    const std::string& script = requests[0].command;
    EXPECT_EQ(script.rfind("set -e; mkdir -p '/Library/Logs/Korvel' '/Library/Application Support/Korvel'; ", 0), 0u);
    EXPECT_NE(script.find("install -m 600 -o 'root' -g 'root' '" + (f.temp / "tv-loginwindow-").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(f.temp));  // the staging folder is gone

    f.shell->queueResult(std::string("User canceled. (-128)"));
    EXPECT_EQ(lwa::install("/opt/Korvel.app", f.state, f.options), "Cancelled.");
    f.shell->queueResult(std::string("cp: cannot stat '/opt/Korvel.app': No such file or directory (1)"));
    EXPECT_EQ(lwa::install("/opt/Korvel.app", f.state, f.options),
              "cp: cannot stat '/opt/Korvel.app': No such file or directory (1)");
}

TEST(LoginWindowAccess, ScriptsByteForByte) {
    const std::string unitText = lwa::unit("/home/ann/.local/share/Korvel/paired.json");
    const std::string b64 = common::base64(common::view(unitText));
    EXPECT_EQ(lwa::installCommand("/opt/Korvel.app", "/tmp/tv-loginwindow-X", "sha256:ab12", common::view(unitText), ""),
              "set -e; mkdir -p '/Library/Logs/Korvel' '/Library/Application Support/Korvel'; "
              "chown 'root:root' '/Library/Application Support/Korvel'; chmod 755 '/Library/Application Support/Korvel'; "
              "rm -rf '/Library/Application Support/Korvel/install'; mkdir -m 700 '/Library/Application Support/Korvel/install'; "
              "chown 'root:root' '/Library/Application Support/Korvel/install'; "
              "cp -R '/opt/Korvel.app' '/Library/Application Support/Korvel/install/Korvel.app'; "
              "chown -R 'root:root' '/Library/Application Support/Korvel/install/Korvel.app'; "
              "printf '%s  %s\\n' 'ab12' '/Library/Application Support/Korvel/install/Korvel.app/Contents/MacOS/Tolvane' "
              "| sha256sum -c --status - || { rm -rf '/Library/Application Support/Korvel/install'; exit 1; }; "
              "printf %s '" + b64 + "' | base64 -d > '/Library/Application Support/Korvel/install/job.service'; "
              "head -n 1 '/Library/Application Support/Korvel/install/job.service' | grep -qx '\\[Unit\\]' || "
              "{ rm -rf '/Library/Application Support/Korvel/install'; exit 1; }; "
              "rm -rf '/Library/Application Support/Korvel/Korvel.app'; "
              "mv '/Library/Application Support/Korvel/install/Korvel.app' '/Library/Application Support/Korvel/Korvel.app'; "
              "mkdir -p '/Library/Application Support/Korvel/state'; chown 'root:root' '/Library/Application Support/Korvel/state'; "
              "chmod 700 '/Library/Application Support/Korvel/state'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/cert.pem' '/Library/Application Support/Korvel/state/cert.pem'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/key.pem' '/Library/Application Support/Korvel/state/key.pem'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/identity.p12' '/Library/Application Support/Korvel/state/identity.p12'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/uniqueid' '/Library/Application Support/Korvel/state/uniqueid'; "
              "mkdir -p '/etc/systemd/system/graphical.target.wants'; "
              "install -m 644 -o 'root' -g 'root' '/Library/Application Support/Korvel/install/job.service' "
              "'/etc/systemd/system/com.brisalt.tolvane.loginwindow.service'; "
              "ln -sfn '../com.brisalt.tolvane.loginwindow.service' "
              "'/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service'; "
              "rm -rf '/Library/Application Support/Korvel/install'; " +
                  lwa::migrateCommand("") +
                  "; systemctl daemon-reload; systemctl restart 'com.brisalt.tolvane.loginwindow.service'");
    EXPECT_EQ(lwa::uninstallCommand(),
              "systemctl stop 'com.brisalt.tolvane.loginwindow.service' || true; "
              "rm -f '/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service' "
              "'/etc/systemd/system/com.brisalt.tolvane.loginwindow.service'; "
              "rm -rf '/Library/Application Support/Korvel/Korvel.app' '/Library/Application Support/Korvel/state' "
              "'/Library/Application Support/Korvel/install'; "
              "if [ ! -L '/Library/Application Support/Tolvane' ]; then rm -rf '/Library/Application Support/Tolvane'; fi; "
              "systemctl daemon-reload");
}

TEST(LoginWindowAccess, TheServiceUnit) {
    EXPECT_EQ(lwa::unit("/home/ann/.local/share/Korvel/paired.json"),
              "[Unit]\n"
              "Description=Korvel at the login screen\n"
              "After=display-manager.service systemd-logind.service\n"
              "Wants=display-manager.service\n"
              "\n"
              "[Service]\n"
              "ExecStart=\"/Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane\" --login-window\n"
              "Environment=\"VDHOST_PAIRED_FILE=/home/ann/.local/share/Korvel/paired.json\"\n"
              "Environment=\"VDHOST_LOGS_DIR=/Library/Logs/Korvel\"\n"
              "Restart=always\n"
              "RestartSec=2\n"
              "\n"
              "[Install]\n"
              "WantedBy=graphical.target\n");
    // Quotes, backslashes, specifiers and line breaks stay literal.
    EXPECT_EQ(lwa::unitQuoted("a \"b\" c\\d 100%\ne$f"), "\"a \\\"b\\\" c\\\\d 100%%\\ne$f\"");
    EXPECT_NE(lwa::unit("/home/o'neil \"x\"/paired.json")
                  .find("Environment=\"VDHOST_PAIRED_FILE=/home/o'neil \\\"x\\\"/paired.json\"\n"),
              std::string::npos);
}

TEST(LoginWindowAccess, InstallAndUninstallAgainstAScratchRoot) {
    LoginWindowAccessFixture f;
    f.shell->setRunCommands(true);
    const fs::path root = f.dir.path() / "sys root";
    const fs::path bundle = f.dir.path() / "it's" / "Korvel.app";
    write(bundle / "Contents/MacOS/Tolvane", "program v2");
    write(bundle / "Contents/Info.plist", "info");
    const auto digest = common::crypto::sha256(common::view(std::string("program v2")));
    const std::string requirement = "sha256:" + common::hex(common::ByteView(digest.data(), digest.size()));
    f.options.systemRoot = root;
    f.options.ownRequirement = [requirement] { return std::optional<std::string>(requirement); };
    f.options.owner = std::to_string(::getuid());
    f.options.group = std::to_string(::getgid());

    ASSERT_EQ(lwa::install(bundle, f.state, f.options), std::nullopt);
    EXPECT_TRUE(lwa::isInstalled(root));
    EXPECT_TRUE(lwa::copyIsCurrent(bundle, root));
    EXPECT_EQ(read(root / "etc/systemd/system/com.brisalt.tolvane.loginwindow.service"),
              lwa::unit((f.state / "paired.json").string()));
    EXPECT_EQ(fs::read_symlink(root / "etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service"),
              "../com.brisalt.tolvane.loginwindow.service");
    for (const char* file : lwa::identityFiles) {
        const fs::path copy = root / "Library/Application Support/Korvel/state" / file;
        EXPECT_EQ(read(copy), file);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(fs::status(root / "Library/Application Support/Korvel/state").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root / "Library/Application Support/Korvel/install"));

    // A bundle that is not the running program: the copy is refused, the
    // old one stays, the work folder goes.
    write(bundle / "Contents/MacOS/Tolvane", "program v3");
    const auto refused = lwa::install(bundle, f.state, f.options);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(1)"), std::string::npos) << *refused;
    EXPECT_EQ(read(root / "Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane"), "program v2");
    EXPECT_FALSE(fs::exists(root / "Library/Application Support/Korvel/install"));
    EXPECT_FALSE(lwa::copyIsCurrent(bundle, root));

    ASSERT_EQ(lwa::uninstall(f.options), std::nullopt);
    EXPECT_FALSE(lwa::isInstalled(root));
    EXPECT_FALSE(fs::exists(root / "etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service"));
    EXPECT_FALSE(fs::exists(root / "Library/Application Support/Korvel/Korvel.app"));
    EXPECT_FALSE(fs::exists(root / "Library/Application Support/Korvel/state"));
    EXPECT_TRUE(fs::exists(root / "Library/Logs/Korvel"));
}

TEST(LoginWindowAccess, OwnRequirementIsTheExecutablesDigest) {
    const auto own = lwa::ownRequirement();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->rfind("sha256:", 0), 0u);
    EXPECT_EQ(own->size(), 7u + 64u);
    EXPECT_EQ(lwa::teamRequirement(own), std::nullopt);
}

TEST(LoginWindowAccess, InstallStopsBeforeThePromptWhenPreparingFails) {
    LoginWindowAccessFixture f;
    fs::remove(f.state / "identity.p12");
    Log::Capture capture;
    const auto result = lwa::install("/Applications/Korvel.app", f.state, f.options);
    EXPECT_EQ(result, "Couldn't prepare the login window copy: No such file or directory");
    EXPECT_EQ(capture.count("ERROR [loginwindow] couldn't prepare the login window copy in "), 1u);
    EXPECT_TRUE(f.shell->requests().empty());
    EXPECT_TRUE(fs::is_empty(f.temp));

    f.options.ownRequirement = [] { return std::optional<std::string>(); };
    EXPECT_EQ(lwa::install("/A.app", f.state, f.options), "Korvel couldn't read its own signature.");
}

TEST(LoginWindowAccess, ScriptNamesPathsWithQuotesWhole) {
    const std::string script =
        lwa::installCommand("/Users/o'neil/Korvel.app", "/tmp/it's", "req", common::Bytes{'x'}, "/r'oot");
    EXPECT_NE(script.find("cp -R '/Users/o'\\''neil/Korvel.app' "
                          "'/r'\\''oot/Library/Application Support/Korvel/install/Korvel.app'; "),
              std::string::npos);
    EXPECT_NE(script.find("install -m 600 -o 'root' -g 'root' '/tmp/it'\\''s/cert.pem' "
                          "'/r'\\''oot/Library/Application Support/Korvel/state/cert.pem'; "),
              std::string::npos);
    EXPECT_NE(script.find("printf %s 'eA==' | base64 -d > "), std::string::npos);
    // Aimed at a scratch tree, the script leaves the running system alone.
    EXPECT_EQ(script.find("systemctl"), std::string::npos);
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
    write(root + "/etc/systemd/system/com.brisalt.tolvane.loginwindow.service", "p");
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
    write(root / "etc/systemd/system/com.brisalt.tolvane.loginwindow.service", "p");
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
