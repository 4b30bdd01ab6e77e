/*
 * Checks which way back is found for an installed copy and for a build, and how it is worded. Each
 * case gets a scratch tree with both programs, writes its desktop files there, and then compares
 * the menu entry and the phrase. The expected phrase is derived from the expected entry, or from
 * the program's path where there is none.
 */
#include "TolvaneAppCore/WayBack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Desktop files in a user's and the system's data folders, for a program
// in a build folder and the installed one behind a link.
struct Folders {
    common::testing::TempDir dir;
    fs::path user() const { return dir.path() / "home" / ".local" / "share"; }
    fs::path system() const { return dir.path() / "usr" / "share"; }
    fs::path bin() const { return dir.path() / "usr" / "bin"; }
    // The space in "src dir" is deliberate: it makes the build's command need shell quotes, while
    // the installed path is expected without them.
    fs::path build() const { return dir.path() / "src dir" / "build" / "lib" / "korvel" / "Tolvane"; }
    fs::path installed() const { return dir.path() / "usr" / "lib" / "korvel" / "Tolvane"; }

    // Both programs get the executable bit, since a search by bare name passes over files that
    // lack it.
    Folders() {
        for (const fs::path& program : {build(), installed()}) {
            fs::create_directories(program.parent_path());
            EXPECT_TRUE(common::writeFile(program, common::view("#!/bin/sh\n"), 0755));
        }
        fs::create_directories(bin());
        // The link gives the installed copy a second path, so a match through it works only if
        // links are resolved.
        fs::create_symlink(installed(), bin() / "korvel");
    }
    void entry(const fs::path& folder, const std::string& name, const std::string& body) const {
        // The parent is taken from the full path because the name may contain a subfolder, as in
        // kde/korvel.desktop.
        fs::create_directories((folder / "applications" / name).parent_path());
        std::ofstream(folder / "applications" / name) << body;
    }
    // The user's folder comes first, which the case of two files with the same name relies on. The
    // search path holds only the scratch bin folder, so programs of the real system can't be found
    // by bare name.
    WayBack find(const fs::path& program) const { return WayBack::find(program, {user(), system()}, bin().string()); }
};

// The extra lines follow Exec directly and so belong to the same group, which is how NoDisplay and
// Hidden reach the entry.
std::string app(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Korvel\nExec=" + exec + "\n" + extra;
}

TEST(WayBack, TheMenuEntryThatStartsThisCopyElseItsCommand) {
    struct Case {
        const char* name;
        bool installedCopy;  // else the build's
        std::vector<std::tuple<bool, std::string, std::string>> entries;  // user folder?, file, contents
        std::optional<std::string> menuEntry;
    };
    // Paths in the contents are rewritten to the scratch tree before use. The entry with the bare
    // name "korvel" is left as written, so it has to be found through the search path.
    const Case cases[] = {
        {"no menu entry", false, {}, std::nullopt},
        {"the package's entry names the link to the installed copy", true,
         {{false, "com.brisalt.tolvane.desktop", app("/usr/bin/korvel")}}, "Korvel"},
        {"by a bare name on PATH", true, {{false, "com.brisalt.tolvane.desktop", app("korvel %U")}}, "Korvel"},
        {"the package's entry does not start a build", false,
         {{false, "com.brisalt.tolvane.desktop", app("/usr/bin/korvel")}}, std::nullopt},
        {"the build's own entry, quoted, in the user's folder", false,
         {{true, "korvel-build.desktop",
           "[Desktop Entry]\nType=Application\nName=Korvel (build)\nExec=\"BUILD\" --x\n"}},
         "Korvel (build)"},
        {"an entry the menu hides", true,
         {{false, "com.brisalt.tolvane.desktop", app("/usr/bin/korvel", "NoDisplay=true\n")}}, std::nullopt},
        {"the user's file of the same name hides the system's", true,
         {{true, "com.brisalt.tolvane.desktop", app("/usr/bin/korvel", "Hidden=true\n")},
          {false, "com.brisalt.tolvane.desktop", app("/usr/bin/korvel")}},
         std::nullopt},
        {"another group's Exec does not count", true,
         {{false, "a.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n"
                               "[Desktop Action x]\nExec=/usr/bin/korvel\n"}},
         std::nullopt},
        {"in a subfolder", true, {{false, "kde/korvel.desktop", app("/usr/bin/korvel")}}, "Korvel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps one case's desktop files from deciding another's result.
        Folders f;
        for (const auto& [inUser, file, contents] : c.entries) {
            std::string body = contents;
            // Replaces the five letters of BUILD with the real build path. The quotes around it in
            // the entry stay and protect the space.
            if (const auto at = body.find("BUILD"); at != std::string::npos) body.replace(at, 5, f.build().string());
            // The 15 is the length of "/usr/bin/korvel". The scratch link takes its place, so the
            // match goes through the link and not straight to the program.
            if (const auto at = body.find("/usr/bin/korvel"); at != std::string::npos)
                body.replace(at, 15, (f.bin() / "korvel").string());
            f.entry(inUser ? f.user() : f.system(), file, body);
        }
        const fs::path program = c.installedCopy ? f.installed() : f.build();
        const WayBack way = f.find(program);
        EXPECT_EQ(way.menuEntry, c.menuEntry);
        if (c.menuEntry) {
            // The plain name needs no repeating in the phrase; another one, such as "Korvel
            // (build)", is quoted so the person can find it in the menu.
            EXPECT_EQ(way.phrase(), *c.menuEntry == "Korvel"
                                        ? std::string("from the applications menu")
                                        : "from the applications menu (\xE2\x80\x9C" + *c.menuEntry + "\xE2\x80\x9D)");
        } else {
            // The command, quoted where a shell would split it.
            const std::string expected = c.installedCopy ? program.string() : "'" + program.string() + "'";
            EXPECT_EQ(way.phrase(), "by running " + expected);
        }
    }
}

}  // namespace
}  // namespace tolvane
