#include "HostCore/System/GdmLoginScreen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "HostCore/System/DconfProfile.h"
#include "HostCore/System/testing/GdmPackage.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::GdmPackage;

void writeGdmFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A GDM program as GDM's builds compile one: the texts it names (its
// settings file, its run-time settings, its account) between nuls among
// its others.
void plantGdm(const fs::path& root, const std::string& program, const std::string& settings,
              const std::string& account = "gdm") {
    using namespace std::string_literals;
    writeGdmFile(root / program, "\x7f" "ELF\0gdm-launch-environment\0"s + settings + "\0/run/gdm3/custom.conf\0"s +
                                     account + "\0DCONF_PROFILE\0"s);
    writeGdmFile(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n" + account +
                                          ":x:120:125:Gnome Display Manager:/var/lib/gdm3:/bin/false\n");
    writeGdmFile(root / GdmLoginScreen::defaultDisplayManager, "/" + program + "\n");
}

// Runs the administrator task (the helper built beside the tests) against a
// scratch root.
common::ProcessResult runUseX(const fs::path& root) {
    common::ProcessOptions options;
    options.argv = {TOLVANE_ADMIN_HELPER, "--root", root.string(), "gdm-use-x"};
    return common::runProcess(options, {}, std::chrono::seconds(10));
}

common::ProcessResult runPostrm(const fs::path& root, const std::string& step) {
    common::ProcessOptions options;
    options.argv = {"/bin/sh", (common::testing::sourceDir() / "packaging/postrm").string(), step};
    options.environment = std::vector<std::string>{"DPKG_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
    return common::runProcess(options, {}, std::chrono::seconds(10));
}

TEST(GdmLoginScreen, UseXSetsTheKeyUnderDaemonAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string after;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "[daemon]\nWaylandEnable=false\n"},
        {"empty file", "", "[daemon]\nWaylandEnable=false\n"},
        {"no daemon section", "# GDM\n[security]\nDisallowTCP=true\n",
         "# GDM\n[security]\nDisallowTCP=true\n\n[daemon]\nWaylandEnable=false\n"},
        {"commented key",
         "[daemon]\n# Uncomment to use Xorg\n#WaylandEnable=false\n\n[security]\n",
         "[daemon]\nWaylandEnable=false\n# Uncomment to use Xorg\n#WaylandEnable=false\n\n[security]\n"},
        {"key true", "[daemon]\nAutomaticLoginEnable=true\nWaylandEnable=true\n[debug]\nEnable=true\n",
         "[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=true\n[debug]\nEnable=true\n"},
        {"key false already", "[daemon]\n  WaylandEnable = false\n",
         "[daemon]\nWaylandEnable=false\n"},
        {"key in another section stays", "[debug]\nWaylandEnable=true\n[daemon]\n",
         "[debug]\nWaylandEnable=true\n[daemon]\nWaylandEnable=false\n"},
        {"no final newline", "[daemon]\nWaylandEnable=true", "[daemon]\nWaylandEnable=false\n"},
        {"quotes in the file", "[daemon]\nAutomaticLogin='o\"brien'\n",
         "[daemon]\nWaylandEnable=false\nAutomaticLogin='o\"brien'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A quote in the root's path is a character like any other.
        common::testing::TempDir scratch;
        const auto root = scratch / "it's root";
        plantGdm(root, "usr/sbin/gdm3", "/etc/gdm3/daemon.conf", "Debian-gdm");
        const auto conf = root / "etc/gdm3/daemon.conf";
        if (c.before) writeGdmFile(conf, *c.before);
        if (c.before) ::chmod(conf.c_str(), 0640);
        const auto result = runUseX(root);
        ASSERT_TRUE(result.succeeded()) << result.err;
        const auto after = common::readTextFile(conf);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, c.after);
        EXPECT_FALSE(GdmLoginScreen::greeterOnWayland(after));
        EXPECT_FALSE(fs::exists(conf.string() + ".korvel-new"));
        if (c.before) {
            struct stat st {};
            ASSERT_EQ(::stat(conf.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
        // Running it again changes nothing.
        ASSERT_TRUE(runUseX(root).succeeded());
        EXPECT_EQ(common::readTextFile(conf), after);
    }
}

// The task edits the file the installed GDM reads (its program names it),
// and no other; without GDM, or with a GDM whose file is not known, it
// changes nothing and says why.
TEST(GdmLoginScreen, UseXEditsTheFileTheInstalledGdmReads) {
    struct Case {
        const char* name;
        const char* program;   // none: no GDM
        const char* settings;  // the file its program names
        std::optional<const char*> edited;
    };
    const Case cases[] = {
        {"Debian", "usr/sbin/gdm3", "/etc/gdm3/daemon.conf", "etc/gdm3/daemon.conf"},
        {"Ubuntu", "usr/sbin/gdm3", "/etc/gdm3/custom.conf", "etc/gdm3/custom.conf"},
        {"upstream", "usr/sbin/gdm", "/etc/gdm/custom.conf", "etc/gdm/custom.conf"},
        {"Arch's program folder", "usr/bin/gdm", "/etc/gdm/custom.conf", "etc/gdm/custom.conf"},
        {"a settings file not known", "usr/sbin/gdm", "/etc/gdm/gdm.conf", std::nullopt},
        {"no GDM", nullptr, "", std::nullopt},
    };
    const std::string theirs = "[daemon]\n# theirs\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir root;
        if (c.program) plantGdm(root.path(), c.program, c.settings);
        // Both files are there: only the one GDM reads changes.
        for (const char* file : {"etc/gdm3/daemon.conf", "etc/gdm3/custom.conf", "etc/gdm/custom.conf"})
            writeGdmFile(root / file, theirs);
        const auto result = runUseX(root.path());
        EXPECT_EQ(result.succeeded(), c.edited.has_value()) << result.err;
        for (const char* file : {"etc/gdm3/daemon.conf", "etc/gdm3/custom.conf", "etc/gdm/custom.conf"}) {
            const bool edited = c.edited && std::string(*c.edited) == file;
            EXPECT_EQ(common::readTextFile(root / file), edited ? "[daemon]\nWaylandEnable=false\n# theirs\n" : theirs)
                << file;
        }
        if (!c.edited) {
            EXPECT_FALSE(result.err.empty());
            EXPECT_FALSE(fs::exists(root / GdmLoginScreen::undoFolder));
        }
    }
}

// Removing the package (its postrm, on a scratch root) puts GDM's setting
// back as it was before the app changed it: the whole old file when no one
// changed it since, else only the old WaylandEnable line, other edits kept;
// in whichever file the installed GDM reads. Purging then (as dpkg does
// after removing) removes the records and changes nothing more.
TEST(GdmLoginScreen, RemovingThePackagePutsTheSettingBack) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string editAfter;              // appended after the app's change
        std::optional<std::string> purged;  // none: no file
    };
    const Case cases[] = {
        {"no file", std::nullopt, "", std::nullopt},
        {"key true", "[daemon]\nAutomaticLoginEnable=true\nWaylandEnable=true\n[debug]\nEnable=true\n", "",
         "[daemon]\nAutomaticLoginEnable=true\nWaylandEnable=true\n[debug]\nEnable=true\n"},
        {"empty file", "", "", ""},
        {"key true, edited since", "[daemon]\nWaylandEnable=true\nAutomaticLoginEnable=true\n", "[debug]\nEnable=true\n",
         "[daemon]\nWaylandEnable=true\nAutomaticLoginEnable=true\n[debug]\nEnable=true\n"},
        {"no key, edited since", "[daemon]\n#WaylandEnable=false\n", "[debug]\nEnable=true\n",
         "[daemon]\n#WaylandEnable=false\n[debug]\nEnable=true\n"},
        {"no file, edited since", std::nullopt, "[debug]\nEnable=true\n", "[daemon]\n[debug]\nEnable=true\n"},
    };
    for (const auto& settings : GdmLoginScreen::settingsFiles) {
        for (const auto& c : cases) {
            // Every case on Debian's file; on the others, that each has a record of its own.
            const bool debian = &settings == &GdmLoginScreen::settingsFiles[0];
            if (!debian && std::string(c.name) != "key true, edited since" && std::string(c.name) != "no file") continue;
            SCOPED_TRACE(std::string(settings.path) + ": " + c.name);
            common::testing::TempDir scratch;
            const auto root = scratch / "it's root";
            plantGdm(root, "usr/sbin/gdm3", settings.path);
            const auto conf = root / fs::path(settings.path).relative_path();
            if (c.before) writeGdmFile(conf, *c.before);
            ASSERT_TRUE(runUseX(root).succeeded());
            ASSERT_TRUE(runUseX(root).succeeded());
            if (!c.editAfter.empty()) std::ofstream(conf, std::ios::app) << c.editAfter;
            for (const char* step : {"remove", "purge"}) {
                SCOPED_TRACE(step);
                const auto result = runPostrm(root, step);
                ASSERT_TRUE(result.succeeded()) << result.err;
                EXPECT_EQ(common::readTextFile(conf), c.purged);
                EXPECT_EQ(fs::exists(root / "var/lib/korvel"), std::string(step) == "remove")
                    << "the records stay until the purge";
                EXPECT_FALSE(fs::exists(conf.string() + ".korvel-new"));
            }
        }
    }
}

// Purging the package takes its keyfile out of both places GDMs compile
// their login screen's settings from; the compiled system database "gdm"
// goes too when nothing else is compiled into it (another keyfile keeps it).
// On a root elsewhere nothing is compiled (no program of this system runs).
TEST(GdmLoginScreen, PurgingThePackageTakesItsKeyfileOut) {
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another keyfile" : "the package's alone");
        common::testing::TempDir scratch;
        const auto root = scratch / "root";
        for (const char* folder : {GdmLoginScreen::debianKeyfolder, GdmLoginScreen::systemKeyfolder})
            writeGdmFile(root / folder / GdmLoginScreen::keyfileName,
                         "[org/gnome/shell]\nenabled-extensions=['tolvane@brisalt.com']\n");
        writeGdmFile(root / "etc/dconf/db/gdm", "compiled");
        writeGdmFile(root / "var/lib/gdm3/greeter-dconf-defaults", "compiled by GDM");
        if (another) writeGdmFile(root / "etc/dconf/db/gdm.d/00-site", "[org/gnome/login-screen]\nbanner-message-enable=true\n");
        const auto result = runPostrm(root, "purge");
        ASSERT_TRUE(result.succeeded()) << result.err;
        for (const char* folder : {GdmLoginScreen::debianKeyfolder, GdmLoginScreen::systemKeyfolder})
            EXPECT_FALSE(fs::exists(root / folder / GdmLoginScreen::keyfileName)) << folder;
        EXPECT_EQ(fs::exists(root / "etc/dconf/db/gdm"), another);
        EXPECT_EQ(fs::exists(root / "etc/dconf/db/gdm.d"), another);
        EXPECT_EQ(common::readTextFile(root / "var/lib/gdm3/greeter-dconf-defaults"), "compiled by GDM");
    }
}

TEST(GdmLoginScreen, GreeterOnWaylandUnlessDaemonSaysFalse) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"", true},
        {"[daemon]\n#WaylandEnable=false\n", true},
        {"[daemon]\nWaylandEnable=true\n", true},
        {"[daemon]\nWaylandEnable=false\n", false},
        {"[daemon]\nWaylandEnable = False\n", false},
        {"[daemon]\nWaylandEnable=0\n", false},
        {"[security]\nWaylandEnable=false\n", true},
        {"[daemon]\nWaylandEnable=false\nWaylandEnable=true\n", true},
    };
    for (const auto& [text, wayland] : cases) {
        EXPECT_EQ(GdmLoginScreen::greeterOnWayland(text), wayland) << text.value_or("(no file)");
    }
    // GDM's run-time settings (its rules turn Wayland off on some machines)
    // come after its settings file.
    EXPECT_FALSE(GdmLoginScreen::greeterOnWayland({std::string("[daemon]\n"), std::string("[daemon]\nWaylandEnable=false\n")}));
    EXPECT_TRUE(GdmLoginScreen::greeterOnWayland({std::string("[daemon]\nWaylandEnable=false\n"), std::string("[daemon]\nWaylandEnable=true\n")}));
}

// A keyfile folder compiled with dconf (dconf-cli), as GDM and dconf update do.
void compiled(const fs::path& database, const std::map<std::string, std::string>& keyfiles) {
    common::testing::TempDir folder;
    for (const auto& [name, text] : keyfiles) writeGdmFile(folder / name, text);
    const auto failed = GdmPackage::compile(database, folder.path());
    ASSERT_FALSE(failed) << *failed;
}

// What the Xorg action decides from, on roots that model the faults a
// machine can have: only where it would help is it offered, with one line
// that says why; never a crash.
TEST(GdmLoginScreen, TheXorgActionIsOfferedOnlyWhereItWouldHelp) {
    if (!common::findProgram("dconf")) GTEST_SKIP() << "dconf (dconf-cli) is missing to compile GDM's databases";
    const std::string enables = "[org/gnome/shell]\nenabled-extensions=['tolvane@brisalt.com']\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> plant;
        bool offerX;
        const char* says;
    };
    // The base: Debian's layout, its database enabling the extension.
    const auto debian = [&](const fs::path& root) {
        plantGdm(root, "usr/sbin/gdm3", "/etc/gdm3/daemon.conf", "Debian-gdm");
        writeGdmFile(root / GdmLoginScreen::shellExtension, "{}");
        writeGdmFile(root / "usr/share/dconf/profile/gdm", "user-db:user\nfile-db:/var/lib/gdm3/greeter-dconf-defaults\n");
        compiled(root / "var/lib/gdm3/greeter-dconf-defaults", {{"50-korvel-gnome-shell", enables}});
    };
    const Case cases[] = {
        {"the login screen loads the extension", debian, false, "loads Korvel's GNOME Shell extension"},
        {"GDM not installed", [&](const fs::path& root) { debian(root); fs::remove(root / "usr/sbin/gdm3"); }, false,
         "GDM is not installed"},
        {"another display manager",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / GdmLoginScreen::defaultDisplayManager, "/usr/sbin/lightdm\n"); },
         false, "GDM is not the display manager"},
        {"GDM's account missing",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"); },
         false, "GDM's account \"Debian-gdm\" is missing"},
        {"on X already",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "etc/gdm3/daemon.conf", "[daemon]\nWaylandEnable=false\n"); },
         false, "runs on X"},
        {"on X by GDM's run-time settings",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "run/gdm3/custom.conf", "[daemon]\nWaylandEnable=false\n"); },
         false, "runs on X"},
        {"both custom.conf and daemon.conf: daemon.conf is Debian's",
         [&](const fs::path& root) {
             debian(root);
             writeGdmFile(root / "etc/gdm3/custom.conf", "[daemon]\nWaylandEnable=false\n");
         },
         false, "loads Korvel's GNOME Shell extension"},
        {"a profile that names no database",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "usr/share/dconf/profile/gdm", "# nothing\n\n"); },
         true, "names no database"},
        {"a profile line that is no database",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "usr/share/dconf/profile/gdm", "greeter\n"); },
         true, "names no database in \"greeter\""},
        {"no profile", [&](const fs::path& root) { debian(root); fs::remove(root / "usr/share/dconf/profile/gdm"); },
         true, "profile \"gdm\" is missing"},
        {"a database dconf cannot read",
         [&](const fs::path& root) { debian(root); writeGdmFile(root / "var/lib/gdm3/greeter-dconf-defaults", "GVariant but not"); },
         true, "is no dconf database dconf can read"},
        {"a database that is a folder",
         [&](const fs::path& root) {
             debian(root);
             fs::remove(root / "var/lib/gdm3/greeter-dconf-defaults");
             fs::create_directories(root / "var/lib/gdm3/greeter-dconf-defaults");
         },
         true, "couldn't read the dconf database"},
        {"the extension not installed",
         [&](const fs::path& root) { debian(root); fs::remove_all(root / "usr/share/gnome-shell"); }, true,
         "not installed"},
        {"the database without the extension",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/greeter-dconf-defaults",
                      {{"00-upstream", "[org/gnome/shell]\nenabled-extensions=['other@example.com']\n"}});
         },
         true, "does not enable Korvel's GNOME Shell extension"},
        {"GDM's own database overrides it",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/.config/dconf/user", {{"user", "[org/gnome/shell]\nenabled-extensions=@as []\n"}});
         },
         true, "enabled: none"},
        {"a lock keeps GDM's own database out",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/.config/dconf/user", {{"user", "[org/gnome/shell]\nenabled-extensions=@as []\n"}});
             common::testing::TempDir folder;
             writeGdmFile(folder / "50-korvel-gnome-shell", enables);
             writeGdmFile(folder / "locks/korvel", "/org/gnome/shell/enabled-extensions\n");
             ASSERT_FALSE(GdmPackage::compile(root / "var/lib/gdm3/greeter-dconf-defaults", folder.path()));
         },
         false, "loads Korvel's GNOME Shell extension"},
        {"user extensions turned off",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/greeter-dconf-defaults",
                      {{"50", enables}, {"60", "[org/gnome/shell]\ndisable-user-extensions=true\n"}});
         },
         true, "turns extensions off"},
        {"the extension disabled",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/greeter-dconf-defaults",
                      {{"50", "[org/gnome/shell]\nenabled-extensions=['tolvane@brisalt.com']\n"
                              "disabled-extensions=['tolvane@brisalt.com']\n"}});
         },
         true, "disables Korvel's GNOME Shell extension"},
        {"a value of another type",
         [&](const fs::path& root) {
             debian(root);
             compiled(root / "var/lib/gdm3/greeter-dconf-defaults",
                      {{"50", "[org/gnome/shell]\nenabled-extensions='tolvane@brisalt.com'\n"}});
         },
         true, "enabled: none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir root;
        c.plant(root.path());
        if (HasFatalFailure()) return;
        const auto finding = GdmLoginScreen::examine(root.path(), true);
        EXPECT_EQ(finding.offerX, c.offerX) << finding.why;
        EXPECT_NE(finding.why.find(c.says), std::string::npos) << finding.why;
        EXPECT_EQ(finding.why.find('\n'), std::string::npos) << finding.why;
    }
    // Without GNOME's remote-desktop services nothing streams a Wayland login screen.
    common::testing::TempDir root;
    debian(root.path());
    EXPECT_TRUE(GdmLoginScreen::examine(root.path(), false).offerX);
}

// --- Against a distribution's own GDM (its package unpacked, not installed)

// Debian's gdm3 as it ships: its program names daemon.conf and its account,
// its profile reads the database its generate-config compiles; that database
// enables the extension once the package's keyfile is in the folder it
// compiles, and not before (the Xorg action is offered then).
TEST(GdmLoginScreen, DebiansGdmLoadsTheExtensionFromThePackagesKeyfile) {
    std::string why;
    const auto gdm = GdmPackage::unpack(&why);
    if (!gdm) GTEST_SKIP() << why;
    const auto installed = GdmLoginScreen::installed(gdm->root());
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->program, "/usr/sbin/gdm3");
    ASSERT_TRUE(installed->settings);
    EXPECT_STREQ(installed->settings->path, "/etc/gdm3/daemon.conf");
    EXPECT_EQ(installed->runtimeSettings, "/run/gdm3/custom.conf");
    EXPECT_EQ(installed->account, GdmPackage::account);
    gdm->installExtension();

    ASSERT_FALSE(gdm->generateConfig());
    auto finding = GdmLoginScreen::examine(gdm->root(), true);
    EXPECT_TRUE(finding.offerX) << finding.why;
    EXPECT_NE(finding.why.find("does not enable Korvel's GNOME Shell extension"), std::string::npos) << finding.why;

    gdm->installKeyfile();
    ASSERT_FALSE(gdm->generateConfig());
    finding = GdmLoginScreen::examine(gdm->root(), true);
    EXPECT_FALSE(finding.offerX) << finding.why;
    EXPECT_NE(finding.why.find("usr/share/dconf/profile/gdm"), std::string::npos) << finding.why;
    // The rest of GDM's settings are read as dconf reads them.
    const auto profile = DconfProfile::open(gdm->root(), "gdm", std::nullopt, {"/usr/share/gdm/greeter", "/usr/share"});
    const auto session = profile.read("/org/gnome/desktop/session/session-name");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->type, "s");
    // The administrator's file is compiled too.
    EXPECT_TRUE(profile.read("/org/gnome/login-screen/logo"));

    // The Xorg action edits the package's daemon.conf, its comments kept.
    const auto before = common::readTextFile(gdm->root() / "etc/gdm3/daemon.conf");
    ASSERT_TRUE(before);
    const auto result = runUseX(gdm->root());
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(common::readTextFile(gdm->root() / "etc/gdm3/daemon.conf"), GdmLoginScreen::withX(*before));
    EXPECT_NE(before->find("#WaylandEnable=false"), std::string::npos);
    fs::remove(gdm->root() / (std::string(GdmLoginScreen::debianKeyfolder) + "/" + GdmLoginScreen::keyfileName));
    ASSERT_FALSE(gdm->generateConfig());
    finding = GdmLoginScreen::examine(gdm->root(), true);
    EXPECT_FALSE(finding.offerX);
    EXPECT_NE(finding.why.find("runs on X"), std::string::npos) << finding.why;
}

// Fedora's and Arch's form of the profile (user-db:user, system-db:gdm,
// file-db of GDM's defaults): the system database dconf update compiles from
// etc/dconf/db/gdm.d enables the extension once the package's keyfile is
// there.
TEST(GdmLoginScreen, ASystemDatabaseProfileLoadsTheExtensionFromThePackagesKeyfile) {
    std::string why;
    const auto gdm = GdmPackage::unpack(&why);
    if (!gdm) GTEST_SKIP() << why;
    gdm->installExtension();
    ASSERT_FALSE(gdm->useSystemDatabase());
    auto finding = GdmLoginScreen::examine(gdm->root(), true);
    EXPECT_TRUE(finding.offerX) << finding.why;
    gdm->installKeyfile();
    ASSERT_FALSE(gdm->dconfUpdate());
    finding = GdmLoginScreen::examine(gdm->root(), true);
    EXPECT_FALSE(finding.offerX) << finding.why;
    const auto profile = DconfProfile::open(gdm->root(), "gdm", std::nullopt);
    EXPECT_EQ(profile.databases(), (std::vector<std::string>{"user-db:user", "system-db:gdm",
                                                             "file-db:/usr/share/gdm/greeter-dconf-defaults"}));
    // GDM's defaults still come through after the system database.
    EXPECT_TRUE(profile.read("/org/gnome/desktop/session/session-name"));
}

}  // namespace
}  // namespace tolvane
