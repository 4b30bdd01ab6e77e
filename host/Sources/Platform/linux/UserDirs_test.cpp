/*
 * Checks which desktop and downloads folders come out of user-dirs.dirs, first from text alone and
 * then through the environment and a real file. The first test feeds a table of texts to
 * userDirsOf with a fixed home path, so nothing on disk is touched. The second calls userDirs
 * three times and changes the variables and files between the calls, so its steps build on one
 * another and must keep their order.
 */
#include "Platform/linux/UserDirs.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using namespace std::string_literals;

TEST(UserDirs, ReadsTheFoldersAsXdgUserDirsWritesThem) {
    const fs::path home = "/home/ana";
    const UserDirs english{home / "Desktop", home / "Downloads"};
    // text is a std::string because the garbage case holds zero bytes: its s suffix keeps them,
    // where a plain literal would end at the first one.
    struct Case {
        const char* name;
        std::string text;
        UserDirs dirs;
    };
    // Both folders are compared in each case, so a text that names one also checks the default of
    // the other. For "$HOME//Bureau/" the parser is left with /Bureau/ and strips both slashes;
    // home / "/Bureau" would otherwise drop home and give /Bureau. XDG_DESKTOP_DIRS fails because
    // an S stands where '=' is expected, and "/data"# because no blank precedes the '#'. In the
    // escapes case \e keeps its backslash, as e is not one of the four characters that can be
    // escaped.
    const Case cases[] = {
        {"as written on a German account",
         "# This file is written by xdg-user-dirs-update\n"
         "# If you want to change or add directories, just edit the line you're\n"
         "# interested in. All local changes will be retained on the next run.\n"
         "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
         "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
         "# absolute path. No other format is supported.\n"
         "# \n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         {home / "Schreibtisch", home / "Downloads"}},
        {"deeper and with spaces",
         "XDG_DOWNLOAD_DIR=\"$HOME/Meine Dateien/Eingang\"\n",
         {home / "Desktop", home / "Meine Dateien/Eingang"}},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/ana desk\"\nXDG_DOWNLOAD_DIR=\"/data/in\"", {"/srv/ana desk", "/data/in"}},
        {"non-ASCII names",
         "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         {home / "Рабочий стол", home / "Téléchargements"}},
        {"turned off: the home folder itself",
         "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME//\"\n",
         {home, home}},
        {"trailing and doubled slashes",
         "XDG_DESKTOP_DIR=\"$HOME//Bureau/\"\nXDG_DOWNLOAD_DIR=\"/data/in//\"\n",
         {home / "Bureau", "/data/in"}},
        {"the shell's escapes",
         R"(XDG_DESKTOP_DIR="$HOME/a \"b\" \\ \$c \`d\` \e")"
         "\n",
         {home / R"(a "b" \ $c `d` \e)", home / "Downloads"}},
        {"blanks and a comment around the value",
         "  XDG_DESKTOP_DIR = \t\"$HOME/Bureau\"   # mine\n",
         {home / "Bureau", home / "Downloads"}},
        {"the last line wins",
         "XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/New\"\n",
         {home / "New", home / "Downloads"}},
        {"a bad later line leaves the earlier",
         "XDG_DESKTOP_DIR=\"$HOME/Good\"\nXDG_DESKTOP_DIR=$HOME/Bad\n",
         {home / "Good", home / "Downloads"}},
        {"empty", "", english},
        {"commented out", "#XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n  # XDG_DOWNLOAD_DIR=\"/data\"\n", english},
        {"other keys only",
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DESKTOP_DIRS=\"$HOME/x\"\nMY_XDG_DESKTOP_DIR=\"$HOME/y\"\n", english},
        {"quotes missing", "XDG_DESKTOP_DIR=$HOME/Schreibtisch\nXDG_DOWNLOAD_DIR=/data/in\n", english},
        {"no closing quote", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\nXDG_DOWNLOAD_DIR=\"/data/in\n", english},
        {"single quotes", "XDG_DESKTOP_DIR='$HOME/Schreibtisch'\n", english},
        {"relative without $HOME", "XDG_DESKTOP_DIR=\"Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"\"\n", english},
        {"$HOME without a slash", "XDG_DESKTOP_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", english},
        {"other variables and commands",
         "XDG_DESKTOP_DIR=\"$USER/x\"\nXDG_DESKTOP_DIR=\"${HOME}/x\"\nXDG_DESKTOP_DIR=\"$HOME/$(rm -rf ~)\"\n"
         "XDG_DOWNLOAD_DIR=\"/tmp/`id`\"\nXDG_DOWNLOAD_DIR=\"~/x\"\n",
         english},
        {"text after the quote", "XDG_DESKTOP_DIR=\"$HOME/a\"b\nXDG_DOWNLOAD_DIR=\"/data\"# not a comment\n", english},
        {"no equals sign", "XDG_DESKTOP_DIR \"$HOME/a\"\n", english},
        {"garbage", "\x01\xff\xfe=\"\n\"\"\"\n\0XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/a\0b\"\n"s, english},
    };
    for (const auto& c : cases) {
        // Names the case in a failure; EXPECT_EQ then lets the remaining cases run.
        SCOPED_TRACE(c.name);
        // Paths compare element by element: a doubled slash inside a path makes no difference, but
        // one left at the end adds an empty last element, so /data/in/ would not equal /data/in.
        EXPECT_EQ(userDirsOf(c.text, home), c.dirs);
    }
}

// The file is found through XDG_CONFIG_HOME and HOME, and read at each call.
TEST(UserDirs, ReadsTheRunningUsersFileEachTime) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    EXPECT_EQ(userDirs(), (UserDirs{dir / "home/Desktop", dir / "home/Downloads"}));  // no file

    // Made only now, so that the call above had to manage without the folder.
    fs::create_directories(dir / "config");
    ASSERT_TRUE(
        common::writeFile(dir / "config/user-dirs.dirs",
                          common::view("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"/srv/in\"\n")));
    // A result kept from the first call would still be the two defaults.
    EXPECT_EQ(userDirs(), (UserDirs{dir / "home/Schreibtisch", "/srv/in"}));

    // A relative XDG_CONFIG_HOME is not used: ~/.config is.
    ScopedEnv relative("XDG_CONFIG_HOME", "config");
    // The file in the earlier config folder is still there, so Schreibtisch or /srv/in in the next
    // result would mean that the old setting was still in use.
    fs::create_directories(dir / "home/.config");
    ASSERT_TRUE(
        common::writeFile(dir / "home/.config/user-dirs.dirs", common::view("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n")));
    // This file has no download line, so downloads goes back to the default below HOME.
    EXPECT_EQ(userDirs(), (UserDirs{dir / "home/Bureau", dir / "home/Downloads"}));
}

}  // namespace
}  // namespace tolvane::platform
