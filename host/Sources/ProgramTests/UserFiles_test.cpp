// The run command's install for this user alone (scripts/user-files.sh, which
// scripts/run-host.sh runs): on KDE Plasma and GNOME, what the package
// installs for everyone, with a temporary home; and KWin, its permission
// checks on, giving the build tree's program its screen casts and fake input
// through the desktop file written there, where it refused them before.
// (GNOME Shell finding the extension it installs is the extension setting's
// test, mutter/MutterShellExtensionSetting_test.)

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostCore/Core/testing/PortOffset.h"
#include "ProgramTests/testing/BuiltPrograms.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/KWinSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path script() { return common::testing::sourceDir() / "scripts" / "user-files.sh"; }

struct Run {
    int status = -1;
    std::string out;
};

// The script, as the run command runs it, for a user whose home is `home`
// on the desktop `desktop` (XDG_CURRENT_DESKTOP; none when empty).
Run userFiles(const fs::path& home, const std::string& desktop, const std::string& action, const fs::path& program,
              const std::vector<std::string>& more = {}) {
    common::ProcessOptions o;
    o.argv = {"/bin/bash", script().string(), action, program.string()};
    o.environment = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    if (!desktop.empty()) o.environment->push_back("XDG_CURRENT_DESKTOP=" + desktop);
    o.environment->insert(o.environment->end(), more.begin(), more.end());
    o.stderrMode = common::ProcessOptions::Output::toStdout;
    const auto r = common::runProcess(o, {}, 30s);
    return {r.exitStatus, r.out};
}

// The file of one build's desktop entry under `applications`; none when
// there is not exactly one.
std::optional<fs::path> onlyEntry(const fs::path& applications) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(applications, ec)) found.push_back(e.path());
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

std::string packageInterfaces() {
    const auto file = common::readTextFile(common::testing::sourceDir() / "packaging" / "com.brisalt.tolvane.desktop");
    const std::string key = "\nX-KDE-Wayland-Interfaces=";
    const auto at = file->find(key);
    return file->substr(at + key.size(), file->find('\n', at + 1) - at - key.size());
}

// What goes where on each desktop, said once; a second run says nothing.
TEST(UserFiles, TheRunCommandInstallsThePackagesFilesForThisUserOnKDEAndGNOMEAlone) {
    struct Case {
        const char* desktop;
        bool entry;
        bool extension;
    };
    const Case cases[] = {{"KDE", true, false},
                          {"ubuntu:GNOME", true, true},
                          {"XFCE", false, false},
                          {"", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        common::testing::TempDir home;
        // A build tree whose path a desktop file must quote.
        const fs::path tree = home / "src" / "kor vel 'q' $x `y`";
        fs::create_directories(tree);
        const fs::path program = tree / "Tolvane";
        std::ofstream(program) << "#!/bin/sh\n";
        const fs::path applications = home / ".local" / "share" / "applications";
        const fs::path extension = home / ".local" / "share" / "gnome-shell" / "extensions" / "tolvane@brisalt.com";

        const auto first = userFiles(home.path(), c.desktop, "install", program);
        EXPECT_EQ(first.status, 0) << first.out;
        const auto entry = onlyEntry(applications);
        EXPECT_EQ(entry.has_value(), c.entry);
        EXPECT_EQ(fs::exists(extension / "extension.js"), c.extension);
        if (!c.entry) {
            EXPECT_EQ(first.out, "");
            continue;
        }
        const auto text = common::readTextFile(*entry);
        ASSERT_TRUE(text);
        EXPECT_TRUE(entry->filename().string().starts_with("com.brisalt.tolvane.build-")) << *entry;
        EXPECT_NE(text->find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << *text;
        // KDE would read $x in TryExec as a variable: none here.
        EXPECT_EQ(text->find("TryExec="), std::string::npos) << *text;
        EXPECT_NE(text->find("\nX-KDE-Wayland-Interfaces=" + packageInterfaces() + "\n"), std::string::npos) << *text;
        if (c.extension) {
            EXPECT_EQ(common::readTextFile(extension / "extension.js"),
                      common::readTextFile(common::testing::sourceDir() / "packaging" / "gnome-shell" /
                                           "tolvane@brisalt.com" / "extension.js"));
        }
        // Said once, with where it went and how to remove it.
        EXPECT_NE(first.out.find("Korvel: installed for you alone what the package installs for everyone"),
                  std::string::npos)
            << first.out;
        EXPECT_NE(first.out.find("~/.local/share/applications/" + entry->filename().string()), std::string::npos)
            << first.out;
        EXPECT_EQ(first.out.find("gnome-shell/extensions") != std::string::npos, c.extension) << first.out;
        EXPECT_NE(first.out.find("Remove them with: scripts/run-host.sh --uninstall-user-files"), std::string::npos);
        const auto second = userFiles(home.path(), c.desktop, "install", program);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.out, "");
    }
}

// A path that KDE's and GLib's readings of a desktop file do not take alike
// (a double quote, a backslash, a %): nothing written, and why said. A
// plain path gets a TryExec, which hides the entry once the program goes.
TEST(UserFiles, APathNoDesktopFileNamesAlikeIsSaidAndAPlainOneHidesWithItsProgram) {
    common::testing::TempDir home;
    for (const char* name : {"with \"quotes\"", "back\\slash", "100%"}) {
        SCOPED_TRACE(name);
        fs::create_directories(home / name);
        const fs::path program = home / name / "Tolvane";
        std::ofstream(program) << "#!/bin/sh\n";
        const auto r = userFiles(home.path(), "KDE", "install", program);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("cannot be named in a desktop file"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(home / ".local" / "share" / "applications"));
    }
    fs::create_directories(home / "plain");
    const fs::path program = home / "plain" / "Tolvane";
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_EQ(userFiles(home.path(), "KDE", "install", program).status, 0);
    const auto entry = onlyEntry(home / ".local" / "share" / "applications");
    ASSERT_TRUE(entry);
    EXPECT_NE(common::readTextFile(*entry).value_or("").find("\nTryExec=" + program.string() + "\n"),
              std::string::npos);
}

// Two build trees each have their own entry; one whose program is gone (a
// stale entry from an older tree) is removed with a line; uninstalling takes
// away this tree's entry, and the extension with the last of them.
TEST(UserFiles, BuildTreesEachHaveTheirEntryAndUninstallingRemovesThisOnesAndTheLastsExtension) {
    common::testing::TempDir home;
    const fs::path applications = home / "data" / "applications";
    const fs::path extension = home / "data" / "gnome-shell" / "extensions" / "tolvane@brisalt.com";
    const std::vector<std::string> dataHome{"XDG_DATA_HOME=" + (home / "data").string()};
    std::vector<fs::path> programs;
    for (const char* tree : {"one", "two", "old"}) {
        fs::create_directories(home / tree);
        programs.push_back(home / tree / "Tolvane");
        std::ofstream(programs.back()) << "#!/bin/sh\n";
        EXPECT_EQ(userFiles(home.path(), "GNOME", "install", programs.back(), dataHome).status, 0);
    }
    const auto count = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(applications, ec)) ++n;
        return n;
    };
    EXPECT_EQ(count(), 3u);
    // The old tree went away.
    fs::remove_all(home / "old");
    const auto again = userFiles(home.path(), "GNOME", "install", programs[0], dataHome);
    EXPECT_NE(again.out.find("which named a build that is gone (" + programs[2].string() + ")"), std::string::npos)
        << again.out;
    EXPECT_EQ(count(), 2u);

    // The extension was turned on from the second tree's setup window: its
    // record names that program, and goes with that tree's uninstall only.
    const fs::path record = home / ".config" / "Korvel" / "gnome-shell-host-program";
    fs::create_directories(record.parent_path());
    std::ofstream(record) << fs::canonical(programs[1]).string() << "\n";

    auto removed = userFiles(home.path(), "GNOME", "uninstall", programs[0], dataHome);
    EXPECT_EQ(removed.status, 0);
    EXPECT_TRUE(fs::exists(record)) << "another tree's record went";
    EXPECT_NE(removed.out.find("Korvel: removed what this build installed for you:"), std::string::npos) << removed.out;
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(fs::exists(extension)) << "the other tree's extension went";
    removed = userFiles(home.path(), "GNOME", "uninstall", programs[1], dataHome);
    EXPECT_EQ(count(), 0u);
    EXPECT_FALSE(fs::exists(extension));
    EXPECT_NE(removed.out.find("gnome-shell/extensions/tolvane@brisalt.com"), std::string::npos) << removed.out;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_NE(removed.out.find("Korvel/gnome-shell-host-program"), std::string::npos) << removed.out;
    // Nothing left: said so.
    removed = userFiles(home.path(), "GNOME", "uninstall", programs[1], dataHome);
    EXPECT_EQ(removed.out, "Korvel: nothing of this build's was installed for you.\n");
}

// KWin with its permission checks on refuses a program no desktop file
// lists: the build tree's host takes the portal's picture and no fake
// input. Once the run command installed its entry (while KWin runs, as on a
// desktop), KWin gives the same program its screen casts and fake input.
TEST(UserFiles, KWinGivesTheBuildTreesProgramItsScreenCastsAndFakeInputOnceInstalled) {
    common::testing::KWinSession::Options options;
    options.width = 1280;
    options.height = 720;
    options.permissionChecks = true;
    std::string why;
    auto kwin = common::testing::KWinSession::start(options, &why);
    if (!kwin) GTEST_SKIP() << why;
    // KWin's own XDG_DATA_HOME: the user's.
    const fs::path user = kwin->runtime().parent_path();
    const std::vector<std::string> dataHome{"XDG_DATA_HOME=" + (user / "data").string()};
    // The build tree's program, in a folder whose name a desktop file quotes.
    common::testing::TempDir tree;
    fs::create_directories(tree / "build tree's $one `two`");
    const fs::path program = tree / "build tree's $one `two`" / "Tolvane";
    std::error_code ec;
    fs::create_hard_link(testing::builtPrograms() / "Tolvane", program, ec);
    if (ec) fs::copy_file(testing::builtPrograms() / "Tolvane", program);

    // The host's start lines, once it listed its desktop and input.
    const auto hostSays = [&](const fs::path& home) {
        const std::uint16_t offset = testing::reservedPortOffset();
        fs::create_directories(home);
        const fs::path log = home / "out.txt";
        common::ProcessOptions o;
        o.argv = {"/bin/sh", "-c", "exec \"$0\" --headless --wayland-display \"$1\" >\"$2\" 2>&1", program.string(),
                  kwin->waylandDisplay(), log.string()};
        o.environment = std::vector<std::string>{
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + kwin->runtime().string(),
            "XDG_SESSION_TYPE=wayland",
            "DBUS_SESSION_BUS_ADDRESS=" + kwin->busAddress(),
            "VDHOST_LOGS_DIR=" + (home / "logs").string(),
            "VDHOST_PORT_OFFSET=" + std::to_string(offset),
            "PATH=/usr/bin:/bin"};
        o.stdoutMode = common::ProcessOptions::Output::null;
        o.stderrMode = common::ProcessOptions::Output::null;
        auto host = common::Subprocess::spawn(o);
        EXPECT_TRUE(host);
        std::string said;
        common::testing::waitFor([&] {
            said = common::readTextFile(log).value_or("");
            return host->exited() || (said.find("desktop: ") != std::string::npos &&
                                      said.find("[input] keyboard and mouse") != std::string::npos);
        }, 120s);
        host->kill(SIGINT);
        host->wait();
        return said;
    };
    const std::string casts = "where KWin offers this program its screen casts";
    const std::string fakeInput = "keyboard and mouse through the compositor of " + kwin->waylandDisplay();

    common::testing::TempDir homes;
    const auto before = hostSays(homes / "before");
    EXPECT_NE(before.find("KWin does not allow this program its screen-cast protocol"), std::string::npos) << before;
    EXPECT_EQ(before.find(fakeInput), std::string::npos) << before;

    const auto installed = userFiles(user, "KDE", "install", program, dataHome);
    ASSERT_EQ(installed.status, 0) << installed.out;
    ASSERT_TRUE(onlyEntry(user / "data" / "applications")) << installed.out;
    // KWin brings its list of programs up to date when a program connects,
    // at most every 1.5 s: the host refused a moment ago had it look just
    // now (without this wait a third of the runs were refused again). On a
    // desktop it last looked when some program last connected, as a rule
    // well before the run command's build ended.
    std::this_thread::sleep_for(2s);
    const auto after = hostSays(homes / "after");
    EXPECT_NE(after.find(casts), std::string::npos) << after;
    EXPECT_NE(after.find(fakeInput), std::string::npos) << after;
}

}  // namespace
}  // namespace tolvane
