// Turning the host's GNOME Shell extension on, against a real GNOME Shell
// nested in Xvfb (common/testing/GnomeShellSession.h) and against the
// settings alone where no shell runs.

#include "Platform/linux/mutter/MutterShellExtensionSetting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/linux/mutter/MutterShellExtension.h"
#include "common/Process.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/GnomeShellSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::GnomeShellSession;
using State = ShellExtension::State;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MutterShellExtensionSetting, StringListsReadAndWrittenAsGSettingsShowsThem) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> strings;
    };
    const Case cases[] = {
        {"@as []\n", std::vector<std::string>{}},
        {"[]", std::vector<std::string>{}},
        {"['tolvane@brisalt.com']\n", std::vector<std::string>{"tolvane@brisalt.com"}},
        {"['a@b.org', \"c@d.org\"]", std::vector<std::string>{"a@b.org", "c@d.org"}},
        {"['it\\'s', 'back\\\\slash']", std::vector<std::string>{"it's", "back\\slash"}},
        {"", std::nullopt},
        {"No such schema “org.gnome.shell”", std::nullopt},
        {"['unterminated", std::nullopt},
        {"['a' 'b']", std::nullopt},
        {"['a'] trailing", std::nullopt},
        // A code point's escape is not read: such a list is left alone.
        {"['caf\\u00e9@x']", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gnomeshell::parseStrings(c.text), c.strings);
        if (c.strings) {
            EXPECT_EQ(gnomeshell::parseStrings(gnomeshell::formatStrings(*c.strings)), c.strings);
        }
    }
    EXPECT_EQ(gnomeshell::formatStrings({}), "@as []");
    EXPECT_EQ(gnomeshell::formatStrings({"a@b", "it's"}), "['a@b', 'it\\'s']");
}

constexpr const char* kSchemas = "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas";

MutterShellExtensionSetting::Options optionsFor(const GnomeShellSession& session,
                                                const std::filesystem::path& systemFolders) {
    auto environment = session.userEnvironment();
    // The machine's own extension folders stay out of it (its settings'
    // schemas do not).
    environment.push_back("XDG_DATA_DIRS=" + systemFolders.string());
    environment.push_back(kSchemas);
    return {session.busAddress(), environment};
}

// Off while the shell runs, then on at once when the setup window turns it on.
void turnsOn(MutterShellExtensionSetting& setting, const GnomeShellSession& session) {
    EXPECT_EQ(setting.status(), (ShellExtension::Status{State::off, {}, {}})) << session.output();
    ASSERT_TRUE(setting.enable().ok());
    EXPECT_TRUE(common::testing::waitFor([&] { return setting.status().state == State::on; }, 10s))
        << session.output();
}

// Installed and off while the shell runs: turning it on starts it at once,
// and it then answers the host.
TEST(MutterShellExtensionSetting, TurnsItOnInTheRunningShell) {
    GnomeShellSession::Options options;
    options.installedOnly = {GnomeShellSession::hostExtension()};
    std::string why;
    auto session = GnomeShellSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    common::testing::TempDir none;
    MutterShellExtensionSetting setting(optionsFor(*session, none.path()));
    turnsOn(setting, *session);
    if (HasFatalFailure()) return;
    // The program it was turned on with is the one it answers (a build
    // tree's), recorded where the user's copy of it reads it.
    const auto config = session->settingsFile().parent_path().parent_path().parent_path();
    EXPECT_EQ(setting.recordFile(), config / gnomeshell::kRecordFile);
    EXPECT_EQ(readFile(config / gnomeshell::kRecordFile), std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    // The shell wrote the setting, and the extension runs.
    EXPECT_NE(readFile(session->settingsFile()).find(gnomeshell::kUuid), std::string::npos);
    MutterShellExtension extension(session->busAddress());
    EXPECT_TRUE(common::testing::waitFor([&] { return extension.version().ok(); }, 10s)) << session->output();
    // Again: nothing changes.
    EXPECT_TRUE(setting.enable().ok());
    EXPECT_EQ(setting.status().state, State::on);
}

// Installed for this user by the run command (scripts/user-files.sh, for a
// build tree) before the login: the shell finds it in the user's folder,
// and the setup window turns it on.
TEST(MutterShellExtensionSetting, TheRunCommandsInstallIsFoundByTheShellAndTurnedOn) {
    common::testing::TempDir tree;
    const auto program = tree / "Tolvane";
    std::ofstream(program) << "#!/bin/sh\n";
    GnomeShellSession::Options options;
    std::string installed;
    options.beforeStart = [&](const std::vector<std::string>& user, std::string& why) {
        common::ProcessOptions o;
        o.argv = {"/bin/bash", (common::testing::sourceDir() / "scripts" / "user-files.sh").string(), "install",
                  program.string()};
        o.environment = user;
        o.environment->push_back("XDG_CURRENT_DESKTOP=GNOME");
        o.environment->push_back("PATH=/usr/bin:/bin");
        const auto r = common::runProcess(o, {}, 30s);
        installed = r.out;
        why = "the run command's install failed: " + r.out + r.err;
        return r.succeeded();
    };
    std::string why;
    auto session = GnomeShellSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    EXPECT_NE(installed.find("gnome-shell/extensions/tolvane@brisalt.com"), std::string::npos) << installed;
    common::testing::TempDir none;
    MutterShellExtensionSetting setting(optionsFor(*session, none.path()));
    turnsOn(setting, *session);
}

// A shell of a version the extension is not made for does not load it:
// that is told as such, with the versions it runs on (its metadata's), not
// as a fault that installing the host again mends.
TEST(MutterShellExtensionSetting, AShellOfAnotherVersionCannotLoadIt) {
    const std::string metadata = readFile(GnomeShellSession::hostExtension() / "metadata.json");
    EXPECT_NE(metadata.find("\"shell-version\": [\"43\", \"44\"]"), std::string::npos)
        << "the versions said to a person are not the metadata's: " << gnomeshell::kRunsOn;
    EXPECT_NE(std::string(gnomeshell::kRunsOn).find("GNOME 43 and 44"), std::string::npos);

    // The extension as installed, made for a version no shell here is.
    common::testing::TempDir folder;
    const auto copy = folder.path() / gnomeshell::kUuid;
    std::filesystem::copy(GnomeShellSession::hostExtension(), copy, std::filesystem::copy_options::recursive);
    std::string other = metadata;
    const auto at = other.find("\"shell-version\"");
    ASSERT_NE(at, std::string::npos);
    other.replace(at, other.find(']', at) + 1 - at, "\"shell-version\": [\"40\"]");
    std::ofstream(copy / "metadata.json", std::ios::trunc) << other;

    GnomeShellSession::Options options;
    options.extensions = {copy};
    std::string why;
    auto session = GnomeShellSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    common::testing::TempDir none;
    MutterShellExtensionSetting setting(optionsFor(*session, none.path()));
    EXPECT_EQ(setting.status(), (ShellExtension::Status{State::unsupported, gnomeshell::kRunsOn, {}})) << session->output();
}

// Installed after the shell started (the package installed during the
// session): the shell does not know it, so the setting names it for the next
// login; one the user had turned off (disabled-extensions) is let go there.
TEST(MutterShellExtensionSetting, InstalledDuringTheSessionItStartsAtTheNextLogin) {
    std::string why;
    auto session = GnomeShellSession::start({}, &why);
    if (!session) GTEST_SKIP() << why;
    common::testing::TempDir none;
    MutterShellExtensionSetting setting(optionsFor(*session, none.path()));
    EXPECT_EQ(setting.status().state, State::missing);
    EXPECT_EQ(setting.enable().code(), common::StatusCode::unavailable);

    std::error_code ec;
    std::filesystem::copy(GnomeShellSession::hostExtension(), session->extensionsFolder() / gnomeshell::kUuid,
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    {
        // Into the shell's group of the settings file.
        auto text = readFile(session->settingsFile());
        const std::string group = "[org/gnome/shell]\n";
        ASSERT_NE(text.find(group), std::string::npos) << text;
        text.insert(text.find(group) + group.size(),
                    "disabled-extensions=['" + std::string(gnomeshell::kUuid) + "', 'other@example.org']\n");
        std::ofstream(session->settingsFile()) << text;
    }
    EXPECT_EQ(setting.status().state, State::off);
    const auto enabled = setting.enable();
    ASSERT_TRUE(enabled.ok()) << enabled.text();
    EXPECT_EQ(setting.status().state, State::afterLogin);
    const auto settings = readFile(session->settingsFile());
    EXPECT_NE(settings.find("enabled-extensions=['ready@tests.tolvane.invalid', '" + std::string(gnomeshell::kUuid) + "']"),
              std::string::npos)
        << settings;
    EXPECT_NE(settings.find("disabled-extensions=['other@example.org']"), std::string::npos) << settings;
    // The running shell was not made to run it.
    EXPECT_EQ(MutterShellExtension(session->busAddress()).version().status().code(), common::StatusCode::unavailable);
}

// No shell on the bus (turned on from another session, or GNOME Shell not
// running yet): the folders and the settings alone.
TEST(MutterShellExtensionSetting, WithoutAShellTheSettingsAlone) {
    if (!common::findProgram("gsettings")) GTEST_SKIP() << "gsettings (libglib2.0-bin) is not installed";
    std::string why;
    auto bus = common::testing::DBusDaemon::start(&why);
    ASSERT_TRUE(bus) << why;
    common::testing::TempDir home;
    common::testing::TempDir system;
    MutterShellExtensionSetting setting(
        {bus->address(),
         {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_DATA_DIRS=" + system.path().string(),
          "GSETTINGS_BACKEND=keyfile", kSchemas}});
    EXPECT_EQ(setting.status().state, State::missing);
    // Installed for every user, as the package installs it.
    std::error_code ec;
    std::filesystem::create_directories(system / "gnome-shell" / "extensions", ec);
    std::filesystem::copy(GnomeShellSession::hostExtension(), system / "gnome-shell" / "extensions" / gnomeshell::kUuid,
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(setting.status().state, State::off);
    const auto enabled = setting.enable();
    ASSERT_TRUE(enabled.ok()) << enabled.text();
    EXPECT_EQ(setting.status().state, State::afterLogin);
    EXPECT_NE(readFile(home / "config/glib-2.0/settings/keyfile").find(gnomeshell::kUuid), std::string::npos);
}

}  // namespace
}  // namespace tolvane::platform
