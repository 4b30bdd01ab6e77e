#include "HostCore/System/LoginWindowAccess.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/Log.h"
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
    EXPECT_EQ(lwa::install("/usr/lib/korvel", f.state, f.options), std::nullopt);
    const auto requests = f.shell->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, "Korvel wants to show this computer's login screen on your laptop.");
    const std::string& script = requests[0].command;
    EXPECT_EQ(script.rfind("set -e; mkdir -p '/var/log/korvel' '/var/lib/korvel' '/opt/korvel'; ", 0), 0u);
    EXPECT_NE(script.find("install -m 600 -o 'root' -g 'root' '" + (f.temp / "tv-loginwindow-").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(f.temp));  // the staging folder is gone

    f.shell->queueResult(std::string("User canceled. (-128)"));
    EXPECT_EQ(lwa::install("/usr/lib/korvel", f.state, f.options), "Cancelled.");
    f.shell->queueResult(std::string("cp: cannot stat '/usr/lib/korvel': No such file or directory (1)"));
    EXPECT_EQ(lwa::install("/usr/lib/korvel", f.state, f.options),
              "cp: cannot stat '/usr/lib/korvel': No such file or directory (1)");
}

TEST(LoginWindowAccess, ScriptsByteForByte) {
    const std::string unitText = lwa::unit("/home/ann/.local/share/Korvel/paired.json");
    const std::string b64 = common::base64(common::view(unitText));
    EXPECT_EQ(lwa::installCommand("/usr/lib/korvel", "/tmp/tv-loginwindow-X", "sha256:ab12", common::view(unitText), ""),
              "set -e; mkdir -p '/var/log/korvel' '/var/lib/korvel' '/opt/korvel'; "
              "chown 'root:root' '/var/log/korvel' '/var/lib/korvel' '/opt/korvel'; chmod 700 '/var/log/korvel'; "
              "chmod 755 '/var/lib/korvel' '/opt/korvel'; "
              "rm -rf '/opt/korvel/install'; mkdir -m 700 '/opt/korvel/install'; "
              "chown 'root:root' '/opt/korvel/install'; "
              "cp -R '/usr/lib/korvel' '/opt/korvel/install/lib'; "
              "chown -R 'root:root' '/opt/korvel/install/lib'; "
              "printf '%s  %s\\n' 'ab12' '/opt/korvel/install/lib/Tolvane' "
              "| sha256sum -c --status - || { rm -rf '/opt/korvel/install'; exit 1; }; "
              "printf %s '" + b64 + "' | base64 -d > '/opt/korvel/install/job.service'; "
              "head -n 1 '/opt/korvel/install/job.service' | grep -qx '\\[Unit\\]' || "
              "{ rm -rf '/opt/korvel/install'; exit 1; }; "
              "rm -rf '/opt/korvel/lib'; "
              "mv '/opt/korvel/install/lib' '/opt/korvel/lib'; "
              "rm -rf '/opt/korvel/Korvel.app'; "
              "mkdir -p '/var/lib/korvel/state'; chown 'root:root' '/var/lib/korvel/state'; "
              "chmod 700 '/var/lib/korvel/state'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/cert.pem' '/var/lib/korvel/state/cert.pem'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/key.pem' '/var/lib/korvel/state/key.pem'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/identity.p12' '/var/lib/korvel/state/identity.p12'; "
              "install -m 600 -o 'root' -g 'root' '/tmp/tv-loginwindow-X/uniqueid' '/var/lib/korvel/state/uniqueid'; "
              "mkdir -p '/etc/systemd/system/graphical.target.wants'; "
              "install -m 644 -o 'root' -g 'root' '/opt/korvel/install/job.service' "
              "'/etc/systemd/system/com.brisalt.tolvane.loginwindow.service'; "
              "ln -sfn '../com.brisalt.tolvane.loginwindow.service' "
              "'/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service'; "
              "rm -rf '/opt/korvel/install'; " +
                  lwa::migrateCommand("") +
                  "; systemctl daemon-reload; systemctl restart 'com.brisalt.tolvane.loginwindow.service'");
    EXPECT_EQ(lwa::uninstallCommand(),
              "systemctl stop 'com.brisalt.tolvane.loginwindow.service' || true; "
              "rm -f '/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service' "
              "'/etc/systemd/system/com.brisalt.tolvane.loginwindow.service'; "
              "rm -rf '/opt/korvel/lib' '/var/lib/korvel/state' "
              "'/opt/korvel/install'; rm -rf '/opt/korvel/Korvel.app'; rmdir '/opt/korvel' 2>/dev/null || true; "
              "if [ ! -L '/Library/Application Support/Korvel' ]; then rm -rf '/Library/Application Support/Korvel'; fi; "
              "if [ ! -L '/Library/Application Support/Tolvane' ]; then rm -rf '/Library/Application Support/Tolvane'; fi; "
              "true; systemctl daemon-reload");
}

TEST(LoginWindowAccess, TheServiceUnit) {
    EXPECT_EQ(lwa::unit("/home/ann/.local/share/Korvel/paired.json"),
              "[Unit]\n"
              "Description=Korvel at the login screen\n"
              "After=display-manager.service systemd-logind.service\n"
              "Wants=display-manager.service\n"
              "\n"
              "[Service]\n"
              "ExecStart=\"/opt/korvel/lib/Tolvane\" --login-window\n"
              "Environment=\"VDHOST_PAIRED_FILE=/home/ann/.local/share/Korvel/paired.json\"\n"
              "Environment=\"VDHOST_LOGS_DIR=/var/log/korvel\"\n"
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
    const fs::path folder = f.dir.path() / "it's" / "korvel";
    write(folder / "Tolvane", "program v2");
    write(folder / "app-release", "ID=com.brisalt.tolvane\n");
    const auto digest = common::crypto::sha256(common::view(std::string("program v2")));
    const std::string requirement = "sha256:" + common::hex(common::ByteView(digest.data(), digest.size()));
    f.options.systemRoot = root;
    f.options.ownRequirement = [requirement] { return std::optional<std::string>(requirement); };
    f.options.owner = std::to_string(::getuid());
    f.options.group = std::to_string(::getgid());

    // An earlier version's copy in its own place goes.
    write(root / "opt/korvel/Korvel.app/Contents/MacOS/Tolvane", "program v1");
    ASSERT_EQ(lwa::install(folder, f.state, f.options), std::nullopt);
    EXPECT_TRUE(lwa::isInstalled(root));
    EXPECT_TRUE(lwa::copyIsCurrent(folder, root));
    EXPECT_EQ(read(root / "opt/korvel/lib/app-release"), "ID=com.brisalt.tolvane\n");
    EXPECT_FALSE(fs::exists(root / "opt/korvel/Korvel.app"));
    EXPECT_EQ(read(root / "etc/systemd/system/com.brisalt.tolvane.loginwindow.service"),
              lwa::unit((f.state / "paired.json").string()));
    EXPECT_EQ(fs::read_symlink(root / "etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service"),
              "../com.brisalt.tolvane.loginwindow.service");
    for (const char* file : lwa::identityFiles) {
        const fs::path copy = root / "var/lib/korvel/state" / file;
        EXPECT_EQ(read(copy), file);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(fs::status(root / "var/lib/korvel/state").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root / "opt/korvel/install"));

    // A folder whose program is not the running one: the copy is refused,
    // the old one stays, the work folder goes.
    write(folder / "Tolvane", "program v3");
    const auto refused = lwa::install(folder, f.state, f.options);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(1)"), std::string::npos) << *refused;
    EXPECT_EQ(read(root / "opt/korvel/lib/Tolvane"), "program v2");
    EXPECT_FALSE(fs::exists(root / "opt/korvel/install"));
    EXPECT_FALSE(lwa::copyIsCurrent(folder, root));

    ASSERT_EQ(lwa::uninstall(f.options), std::nullopt);
    EXPECT_FALSE(lwa::isInstalled(root));
    EXPECT_FALSE(fs::exists(root / "etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service"));
    EXPECT_FALSE(fs::exists(root / "opt/korvel"));
    EXPECT_FALSE(fs::exists(root / "var/lib/korvel/state"));
    EXPECT_TRUE(fs::exists(root / "var/log/korvel"));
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
    const auto result = lwa::install("/usr/lib/korvel", f.state, f.options);
    EXPECT_EQ(result, "Couldn't prepare the login screen's copy: No such file or directory");
    EXPECT_EQ(capture.count("ERROR [loginscreen] couldn't prepare the login screen's copy in "), 1u);
    EXPECT_TRUE(f.shell->requests().empty());
    EXPECT_TRUE(fs::is_empty(f.temp));

    f.options.ownRequirement = [] { return std::optional<std::string>(); };
    EXPECT_EQ(lwa::install("/a", f.state, f.options), "Korvel couldn't read its own signature.");
}

TEST(LoginWindowAccess, ScriptNamesPathsWithQuotesWhole) {
    const std::string script =
        lwa::installCommand("/home/o'neil/korvel", "/tmp/it's", "req", common::Bytes{'x'}, "/r'oot");
    EXPECT_NE(script.find("cp -R '/home/o'\\''neil/korvel' "
                          "'/r'\\''oot/opt/korvel/install/lib'; "),
              std::string::npos);
    EXPECT_NE(script.find("install -m 600 -o 'root' -g 'root' '/tmp/it'\\''s/cert.pem' "
                          "'/r'\\''oot/var/lib/korvel/state/cert.pem'; "),
              std::string::npos);
    EXPECT_NE(script.find("printf %s 'eA==' | base64 -d > "), std::string::npos);
    // Aimed at a scratch tree, the script leaves the running system alone.
    EXPECT_EQ(script.find("systemctl"), std::string::npos);
}

TEST(LoginWindowAccess, MigrationMovesEarlierFoldersAndLinksTheOldLogsNames) {
    common::testing::TempDir dir;
    const std::string root = (dir.path() / "ro'ot").string();
    write(root + "/Library/Logs/Tolvane/host.log", "oldest host");
    write(root + "/Library/Logs/Tolvane/sessions jsonl", "old sessions");
    write(root + "/Library/Logs/Korvel/host.log", "old host");
    write(root + "/Library/Logs/Korvel/keep.log", "old keep");
    write(root + "/var/log/korvel/keep.log", "new keep");
    write(root + "/Library/Application Support/Tolvane/display-layout.json", "layout");
    write(root + "/Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane", "old program");
    write(root + "/Library/Application Support/Korvel/state/cert.pem", "old c");
    fs::create_directories(root + "/var/lib/korvel");

    ASSERT_TRUE(sh(lwa::migrateCommand(root)));
    EXPECT_EQ(read(root + "/var/log/korvel/host.log"), "old host");  // the latest place wins
    EXPECT_EQ(read(root + "/var/log/korvel/sessions jsonl"), "old sessions");
    EXPECT_EQ(read(root + "/var/log/korvel/keep.log"), "new keep");
    for (const char* earlier : {"/Library/Logs/Tolvane", "/Library/Logs/Korvel"}) {
        EXPECT_TRUE(fs::is_symlink(root + earlier)) << earlier;
        EXPECT_EQ(fs::read_symlink(root + earlier), "/var/log/korvel") << earlier;
    }
    EXPECT_EQ(read(root + "/var/lib/korvel/display-layout.json"), "layout");
    EXPECT_FALSE(fs::exists(root + "/Library/Application Support/Tolvane"));
    EXPECT_FALSE(fs::exists(root + "/Library/Application Support/Korvel"));
    // A second run changes nothing; nothing made where nothing was.
    ASSERT_TRUE(sh(lwa::migrateCommand(root)));
    EXPECT_TRUE(fs::is_symlink(root + "/Library/Logs/Korvel"));
    EXPECT_EQ(read(root + "/var/log/korvel/host.log"), "old host");
    common::testing::TempDir fresh;
    ASSERT_TRUE(sh(lwa::migrateCommand(fresh.path().string())));
    EXPECT_TRUE(fs::is_empty(fresh.path()));

    write(root + "/var/lib/korvel/state/cert.pem", "c");
    write(root + "/opt/korvel/lib/Tolvane", "program");
    write(root + "/opt/korvel/Korvel.app/Contents/MacOS/Tolvane", "an earlier version's program");
    write(root + "/etc/systemd/system/com.brisalt.tolvane.loginwindow.service", "p");
    EXPECT_TRUE(lwa::isInstalled(root));
    ASSERT_TRUE(sh(lwa::uninstallCommand(root)));
    EXPECT_FALSE(lwa::isInstalled(root));
    EXPECT_FALSE(fs::exists(root + "/var/lib/korvel/state"));
    EXPECT_FALSE(fs::exists(root + "/opt/korvel"));
    EXPECT_TRUE(fs::exists(root + "/var/lib/korvel/display-layout.json"));
}

TEST(LoginWindowAccess, CopyIsCurrentComparesTheExecutables) {
    common::testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path folder = dir.path() / "korvel";
    write(folder / "Tolvane", "v2");
    EXPECT_TRUE(lwa::copyIsCurrent(folder, root));  // nothing installed
    write(root / "etc/systemd/system/com.brisalt.tolvane.loginwindow.service", "p");
    EXPECT_FALSE(lwa::copyIsCurrent(folder, root));  // the copy's executable is missing
    write(root / "opt/korvel/lib/Tolvane", "v1");
    EXPECT_FALSE(lwa::copyIsCurrent(folder, root));
    write(root / "opt/korvel/lib/Tolvane", "v2");
    EXPECT_TRUE(lwa::copyIsCurrent(folder, root));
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
