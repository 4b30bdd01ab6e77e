#include "HostCore/System/LoginWindowAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "HostCore/System/AdministratorHelper.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace lwa = LoginWindowAccess;

void write(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

struct LoginWindowAccessFixture {
    common::testing::TempDir dir;
    std::shared_ptr<platform::SimAdministratorShell> shell = std::make_shared<platform::SimAdministratorShell>();
    fs::path home = dir / "home";
    fs::path state = home / ".local/share/Korvel";
    common::MainLoop main;
    AdminScript admin{shell, main};
    lwa::Options options;
    LoginWindowAccessFixture() {
        options.admin = &admin;
        options.home = home;
        options.systemRoot = dir / "root";
        options.packageProblem = [](const fs::path&) { return std::optional<std::string>(); };
        for (const char* f : lwa::identityFiles) write(state / f, f, 0600);
        write(state / "paired.json", "[]", 0600);
    }
};

TEST(LoginWindowAccess, TheServiceUnit) {
    EXPECT_EQ(lwa::unit("/usr/lib/korvel/Tolvane", "/var/lib/korvel/state/paired.json"),
              "[Unit]\n"
              "Description=Korvel at the login screen\n"
              "After=display-manager.service systemd-logind.service\n"
              "Wants=display-manager.service\n"
              "\n"
              "[Service]\n"
              "ExecStart=\"/usr/lib/korvel/Tolvane\" --login-window\n"
              "Environment=\"VDHOST_PAIRED_FILE=/var/lib/korvel/state/paired.json\"\n"
              "Environment=\"VDHOST_LOGS_DIR=/var/log/korvel\"\n"
              "Restart=always\n"
              "RestartSec=2\n" +
                  std::string(lwa::sandbox) +
                  "\n"
                  "[Install]\n"
                  "WantedBy=graphical.target\n");
    // Quotes, backslashes, specifiers and line breaks stay literal; a dollar
    // in the program's path is not a variable.
    EXPECT_EQ(lwa::unitQuoted("a \"b\" c\\d 100%\ne$f"), "\"a \\\"b\\\" c\\\\d 100%%\\ne$f\"");
    EXPECT_NE(lwa::unit("/opt/a$b/Tolvane", "/p").find("ExecStart=\"/opt/a$$b/Tolvane\" --login-window\n"),
              std::string::npos);
}

// systemd reads the unit without a complaint, and rates its sandbox no worse
// than it does now (3.4 of 10 exposed, "OK"; what is left is what root
// still does there).
TEST(LoginWindowAccess, SystemdAcceptsTheServicesSandbox) {
    if (!common::findProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
    common::testing::TempDir dir;
    const fs::path file = dir / (std::string(lwa::label) + ".service");
    write(file, lwa::unit("/bin/true", "/var/lib/korvel/state/paired.json"));
    common::ProcessOptions verify;
    verify.argv = {"systemd-analyze", "verify", "--man=no", file.string()};
    const auto verified = common::runProcess(verify, {}, std::chrono::seconds(60));
    EXPECT_TRUE(verified.succeeded()) << verified.err;
    EXPECT_EQ(verified.err, "");
    common::ProcessOptions security;
    security.argv = {"systemd-analyze", "security", "--offline=true", "--threshold=35", file.string()};
    const auto rated = common::runProcess(security, {}, std::chrono::seconds(60));
    EXPECT_TRUE(rated.succeeded()) << rated.out << rated.err;
    EXPECT_NE(rated.out.find("Overall exposure level for " + file.filename().string() + ": 3."), std::string::npos)
        << rated.out;
}

// Turning the login screen on asks for one task, login-screen-on, and only
// for the installed package's programs and the state folder the helper reads.
TEST(LoginWindowAccess, InstallAsksForTheTaskOnlyFromThePackage) {
    LoginWindowAccessFixture f;
    EXPECT_EQ(lwa::install("/usr/lib/korvel", f.state, f.options), std::nullopt);
    auto requests = f.shell->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].task, (std::vector<std::string>{"login-screen-on"}));
    EXPECT_EQ(requests[0].prompt, "Korvel wants to show this computer's login screen on your laptop.");

    // A build tree is told to install the package, and nothing is asked.
    f.options.packageProblem = [](const fs::path& folder) {
        return std::optional<std::string>(folder.string() + " isn't root's");
    };
    Log::Capture capture;
    EXPECT_EQ(lwa::install("/home/ann/src/korvel/build/lib/korvel", f.state, f.options), lwa::installThePackage);
    EXPECT_EQ(capture.count("the login screen runs only the installed package's programs; "
                            "/home/ann/src/korvel/build/lib/korvel is not: "
                            "/home/ann/src/korvel/build/lib/korvel isn't root's"),
              1u);
    // A state folder elsewhere than the helper reads is said, not guessed at.
    f.options.packageProblem = [](const fs::path&) { return std::optional<std::string>(); };
    const auto elsewhere = lwa::install("/usr/lib/korvel", f.dir / "elsewhere", f.options);
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(elsewhere->find("state folder in the usual place"), std::string::npos) << *elsewhere;
    EXPECT_EQ(f.shell->requests().size(), 1u);

    // A cancel reads as one.
    f.shell->queueResult(std::string("User canceled. (-128)"));
    EXPECT_EQ(lwa::install("/usr/lib/korvel", f.state, f.options), "Cancelled.");
    EXPECT_EQ(lwa::uninstall(f.options), std::nullopt);
    EXPECT_EQ(f.shell->requests().back().task, (std::vector<std::string>{"login-screen-off"}));
}

// Without the service, a change of the paired list asks nothing; with it,
// the list is copied by sync-paired.
TEST(LoginWindowAccess, SyncPairedOnlyWhenTheServiceIsOn) {
    LoginWindowAccessFixture f;
    EXPECT_EQ(lwa::syncPaired(f.options), std::nullopt);
    EXPECT_TRUE(f.shell->requests().empty());
    write(f.options.systemRoot / fs::path(lwa::unitPath).relative_path(), "[Unit]\n");
    EXPECT_EQ(lwa::syncPaired(f.options), std::nullopt);
    ASSERT_EQ(f.shell->requests().size(), 1u);
    EXPECT_EQ(f.shell->requests()[0].task, (std::vector<std::string>{"sync-paired"}));
}

// The quick look before a password is asked: the folder, the app, the
// helper and the signed manifest, each root's, not a link, closed to others.
TEST(LoginWindowAccess, PackageProblemLooksAtTheProgramFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* says;  // empty: no problem
    };
    const Case cases[] = {
        {"the package's", [](const fs::path&) {}, ""},
        {"the app a link", [](const fs::path& p) {
             fs::remove(p / "Tolvane");
             fs::create_symlink("/usr/bin/id", p / "Tolvane");
         }, "is a link"},
        {"another user's helper", [](const fs::path& p) { (void)::chown((p / "TolvaneAdmin").c_str(), 65534, 65534); },
         "isn't root's"},
        {"others may write the folder", [](const fs::path& p) { ::chmod(p.c_str(), 0775); }, "others may change"},
        {"no manifest", [](const fs::path& p) { fs::remove(p / "SHA256SUMS.sig"); }, "is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir dir;
        const fs::path folder = dir / "korvel";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        for (const char* name : {"Tolvane", "TolvaneAdmin", "SHA256SUMS", "SHA256SUMS.sig"}) write(folder / name, name);
        c.spoil(folder);
        const auto problem = lwa::packageProblem(folder);
        if (!*c.says) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
        }
    }
}

// Through the administrator shell, aimed at a scratch root by the helper's
// own options: on installs the service and root's copies, off takes them away.
TEST(LoginWindowAccess, InstallAndUninstallAgainstAScratchRoot) {
    LoginWindowAccessFixture f;
    const fs::path root = f.options.systemRoot;
    // The programs pass the helper's check only with the package's key; this
    // test's helper is aimed at a folder that has none, so "on" is refused as
    // a build tree is.
    f.shell->setRunner({TOLVANE_ADMIN_HELPER, "--root", root.string(), "--home", f.home.string(), "--programs",
                        (f.dir / "programs").string()});
    const auto refused = lwa::install("/usr/lib/korvel", f.state, f.options);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("installed from its package"), std::string::npos) << *refused;
    EXPECT_FALSE(lwa::isInstalled(root));

    // Off takes away what an earlier install left, the key among it.
    write(root / fs::path(lwa::unitPath).relative_path(), "[Unit]\n");
    write(root / "var/lib/korvel/state/key.pem", "key", 0600);
    write(root / "opt/korvel/lib/Tolvane", "an old copy");
    EXPECT_FALSE(lwa::copyIsCurrent("/usr/lib/korvel", root));
    EXPECT_EQ(lwa::uninstall(f.options), std::nullopt);
    EXPECT_FALSE(lwa::isInstalled(root));
    EXPECT_TRUE(lwa::copyIsCurrent("/usr/lib/korvel", root));
    EXPECT_FALSE(fs::exists(root / "var/lib/korvel/state"));
    EXPECT_FALSE(fs::exists(root / "opt/korvel"));
}

}  // namespace
}  // namespace tolvane
