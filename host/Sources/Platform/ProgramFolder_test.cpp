/*
 * Checks the parsing of release text and the lookup of a program's folder. The first test runs a
 * table of texts through parseRelease() and compares the fields; the second takes the
 * app-release.in of the source tree and walks one temporary folder through three states, in order:
 * no file, a file without an ID, and the full file.
 */
#include "Platform/ProgramFolder.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, ReadsTheAppReleaseAsOsReleaseWritesIt) {
    using R = ProgramFolder::Release;
    const struct Case {
        const char* name;
        const char* text;
        // std::nullopt expects the whole text to be refused; R{} expects it to parse with every
        // field empty.
        std::optional<R> release;
    } cases[] = {
        {"plain", "ID=com.brisalt.tolvane\nNAME=Korvel\nVERSION_ID=1.4.0\nPROGRAM=Tolvane\n",
         R{"com.brisalt.tolvane", "Korvel", "1.4.0", "Tolvane"}},
        {"quoted, with comments and blank lines",
         "# Korvel\n\nID=\"com.brisalt.tolvane\"\nNAME='Korvel \"host\"'\nVERSION_ID=\"1.4 \\\"beta\\\"\"\n",
         R{"com.brisalt.tolvane", "Korvel \"host\"", "1.4 \"beta\"", std::nullopt}},
        {"unknown keys are skipped", "PRETTY_NAME=\"Korvel 1.4\"\nID=a-b.C9\n", R{"a-b.C9", {}, {}, {}}},
        {"an identifier or program that could lead elsewhere is none",
         "ID=../../x\nPROGRAM=../bin/sh\n", R{}},
        {"an identifier with a space or a slash is none", "ID=\"a b\"\nPROGRAM=\"a/b\"\n", R{}},
        {"empty", "", R{}},
        {"a quote left open", "ID=\"com.brisalt.tolvane\n", std::nullopt},
        {"text after the closing quote", "ID=\"a\"b\n", std::nullopt},
        {"a bare value with a space", "NAME=Korvel host\n", std::nullopt},
        {"a line that is no assignment", "ID com.brisalt.tolvane\n", std::nullopt},
        {"a lower-case key", "id=x\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ProgramFolder::parseRelease(c.text);
        // This has to be fatal: the comparisons below dereference both optionals, which is valid
        // only once they agree on holding a value.
        ASSERT_EQ(got.has_value(), c.release.has_value());
        // Both are empty here, so the refusal was expected and there are no fields to compare.
        if (!got) continue;
        EXPECT_EQ(got->identifier, c.release->identifier);
        EXPECT_EQ(got->name, c.release->name);
        EXPECT_EQ(got->version, c.release->version);
        EXPECT_EQ(got->program, c.release->program);
    }
}

// The app-release the build writes names the app and its program, and a
// program lies in a program folder only with one beside it.
TEST(ProgramFolder, AProgramLiesInOneOnlyWithAnAppReleaseBesideIt) {
    // The .in file is parsed just as it stands in the source tree, so it must itself remain valid
    // release syntax.
    const auto shipped = common::readTextFile(common::testing::sourceDir() / "host/Sources/TolvaneApp/app-release.in");
    ASSERT_TRUE(shipped);
    const auto release = ProgramFolder::parseRelease(*shipped);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->identifier, "com.brisalt.tolvane");
    // Ties the file's PROGRAM to the constant in the code; renaming the program in one place alone
    // fails here.
    EXPECT_EQ(release->program, ProgramFolder::appProgram);

    common::testing::TempDir dir;
    const fs::path folder = dir.path() / "lib" / "korvel";
    fs::create_directories(folder);
    // The program itself is never created: around() works from the path and the release file
    // alone.
    EXPECT_EQ(ProgramFolder::around(folder / "Tolvane"), std::nullopt);
    ASSERT_TRUE(common::writeFile(folder / "app-release", common::view("NAME=Korvel\n")));
    EXPECT_EQ(ProgramFolder::around(folder / "Tolvane"), std::nullopt);  // no identifier
    // Replaces the file that had only a NAME, so the ID is what turns the answer from nothing into
    // the folder.
    ASSERT_TRUE(common::writeFile(folder / "app-release", common::view(*shipped)));
    EXPECT_EQ(ProgramFolder::around(folder / "Tolvane"), folder);
    EXPECT_EQ(ProgramFolder::file(folder, ProgramFolder::noticesFile), folder / "THIRD_PARTY.md");
    // An empty path is turned down before any file is read.
    EXPECT_EQ(ProgramFolder::around(""), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
