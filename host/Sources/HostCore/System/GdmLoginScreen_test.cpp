#include "HostCore/System/GdmLoginScreen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

void writeGdmFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the administrator task (the helper built beside the tests) against a
// scratch root.
void runUseX(const std::filesystem::path& root) {
    common::ProcessOptions options;
    options.argv = {TOLVANE_ADMIN_HELPER, "--root", root.string(), "gdm-use-x"};
    const auto result = common::runProcess(options, {}, std::chrono::seconds(10));
    ASSERT_TRUE(result.succeeded()) << result.err;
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
        const auto conf = root / GdmLoginScreen::daemonConf;
        if (c.before) writeGdmFile(conf, *c.before);
        if (c.before) ::chmod(conf.c_str(), 0640);
        runUseX(root);
        const auto after = common::readTextFile(conf);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, c.after);
        EXPECT_FALSE(GdmLoginScreen::greeterOnWayland(after));
        EXPECT_FALSE(std::filesystem::exists(conf.string() + ".korvel-new"));
        if (c.before) {
            struct stat st {};
            ASSERT_EQ(::stat(conf.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
        // Running it again changes nothing.
        runUseX(root);
        EXPECT_EQ(common::readTextFile(conf), after);
    }
}

// Removing the package (its postrm, on a scratch root) puts GDM's setting
// back as it was before the app changed it: the whole old file when no one
// changed it since, else only the old WaylandEnable line, other edits kept.
// Purging then (as dpkg does after removing) removes the records and
// changes nothing more.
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
    const auto postrm = common::testing::sourceDir() / "packaging/postrm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir scratch;
        const auto root = scratch / "it's root";
        const auto conf = root / GdmLoginScreen::daemonConf;
        std::filesystem::create_directories(root);
        if (c.before) writeGdmFile(conf, *c.before);
        runUseX(root);
        runUseX(root);
        if (!c.editAfter.empty()) std::ofstream(conf, std::ios::app) << c.editAfter;
        for (const char* step : {"remove", "purge"}) {
            SCOPED_TRACE(step);
            common::ProcessOptions options;
            options.argv = {"/bin/sh", postrm.string(), step};
            options.environment = std::vector<std::string>{"DPKG_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
            const auto result = common::runProcess(options, {}, std::chrono::seconds(10));
            ASSERT_TRUE(result.succeeded()) << result.err;
            EXPECT_EQ(common::readTextFile(conf), c.purged);
            EXPECT_EQ(std::filesystem::exists(root / "var/lib/korvel"), std::string(step) == "remove")
                << "the records stay until the purge";
            EXPECT_FALSE(std::filesystem::exists(conf.string() + ".korvel-new"));
        }
    }
}

// Purging the package takes the login screen's GNOME Shell extension out of
// GDM's dconf database: the keyfile goes, and the compiled database with it
// when nothing else is compiled into it (another keyfile keeps it).
TEST(GdmLoginScreen, PurgingThePackageTakesTheExtensionOutOfGdmsDatabase) {
    const auto postrm = common::testing::sourceDir() / "packaging/postrm";
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another keyfile" : "the package's alone");
        common::testing::TempDir scratch;
        const auto root = scratch / "root";
        const auto keyfile = root / GdmLoginScreen::shellExtensionKeyfile;
        writeGdmFile(keyfile, "[org/gnome/shell]\nenabled-extensions=['tolvane@brisalt.com']\n");
        writeGdmFile(root / "etc/dconf/db/gdm", "compiled");
        if (another) writeGdmFile(root / "etc/dconf/db/gdm.d/00-site", "[org/gnome/login-screen]\nbanner-message-enable=true\n");
        common::ProcessOptions options;
        options.argv = {"/bin/sh", postrm.string(), "purge"};
        options.environment = std::vector<std::string>{"DPKG_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
        const auto result = common::runProcess(options, {}, std::chrono::seconds(10));
        ASSERT_TRUE(result.succeeded()) << result.err;
        EXPECT_FALSE(std::filesystem::exists(keyfile));
        EXPECT_EQ(std::filesystem::exists(root / "etc/dconf/db/gdm"), another);
        EXPECT_EQ(std::filesystem::exists(root / "etc/dconf/db/gdm.d"), another);
        EXPECT_FALSE(GdmLoginScreen::greeterRunsExtension(root));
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
}

TEST(GdmLoginScreen, NeedsXOnlyWhereGdmIsTheDisplayManager) {
    struct Case {
        const char* name;
        std::optional<std::string> chosen;  // etc/X11/default-display-manager
        std::optional<std::string> unit;    // display-manager.service points here
        std::optional<std::string> conf;
        bool needsX;
    };
    const Case cases[] = {
        {"gdm3, default config", "/usr/sbin/gdm3\n", std::nullopt, "[daemon]\n", true},
        {"gdm3, no config", "/usr/sbin/gdm3\n", std::nullopt, std::nullopt, true},
        {"gdm3 on X already", "/usr/sbin/gdm3\n", std::nullopt, "[daemon]\nWaylandEnable=false\n", false},
        {"lightdm", "/usr/sbin/lightdm\n", std::nullopt, "[daemon]\n", false},
        {"gdm by its unit", std::nullopt, "/lib/systemd/system/gdm.service", std::nullopt, true},
        {"sddm by its unit", std::nullopt, "/lib/systemd/system/sddm.service", std::nullopt, false},
        {"no display manager", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir root;
        if (c.chosen) writeGdmFile(root / GdmLoginScreen::defaultDisplayManager, *c.chosen);
        if (c.unit) {
            std::filesystem::create_directories((root / GdmLoginScreen::displayManagerUnit).parent_path());
            std::filesystem::create_symlink(*c.unit, root / GdmLoginScreen::displayManagerUnit);
        }
        if (c.conf) writeGdmFile(root / GdmLoginScreen::daemonConf, *c.conf);
        EXPECT_EQ(GdmLoginScreen::needsX(root.path()), c.needsX);
    }
}

}  // namespace
}  // namespace tolvane
