/*
 * Pins down how the notices text is split into an introduction and parts, how wrapped licence text
 * is joined, and where the text the app shows comes from. The parsing and reflow tests work on
 * short literals. The last test starts from the real THIRD_PARTY.md of the source tree, copies it
 * into a temporary program folder and then damages and replaces that copy, so its checks depend on
 * the order of its steps.
 */
#include "TolvaneAppCore/Acknowledgements.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using Part = Acknowledgements::Part;

TEST(Acknowledgements, ParsesIntroPartsAndTheLastFenceOfEachPart) {
    // One input packs in the edge cases: the fence before the first heading is left out of the
    // introduction, the whitespace-only line gives no prose, and "## stays licence" opens no part
    // because it stands inside a fence. OpenSSL has two fences, so "first" gives way to the
    // second, whose blank first and last lines are trimmed.
    const auto a = Acknowledgements::parse(
        "# Notices\n"
        "Korvel uses\n"
        "these parts.\n"
        "```\nthrown away\n```\n"
        "## OpenSSL\n"
        "Crypto library.\n"
        "\t \n"
        "### not a heading\n"
        "```text\nfirst\n```\n"
        "```\n\n## stays licence\nApache\n\n```\n"
        "After the licence.\n"
        "## Empty fence\n"
        "```\n```\n"
        "## Unclosed\n"
        "```\nlost\n");
    EXPECT_EQ(a.intro, "Korvel uses these parts.");
    ASSERT_EQ(a.parts.size(), 3u);
    EXPECT_EQ(a.parts[0], (Part{"OpenSSL", {"Crypto library.", "### not a heading", "After the licence."},
                                "## stays licence\nApache"}));
    EXPECT_EQ(a.parts[1], (Part{"Empty fence", {}, ""}));
    // A fence that is still open at the end of the text gives no licence, and its "lost" line does
    // not become prose either.
    EXPECT_EQ(a.parts[2], (Part{"Unclosed", {}, ""}));
}

TEST(Acknowledgements, WindowsLineEndingsGiveTheSameSections) {
    const std::string unix = "intro\n## A\nprose\n```\nL1\nL2\n```\n";
    std::string windows;
    // Puts \r before each \n, so that the two texts differ in nothing but their line ends; the
    // licence "L1\r\nL2" has to come out as "L1\nL2" for the parts to compare equal.
    for (char c : unix) {
        if (c == '\n') windows += '\r';
        windows += c;
    }
    const auto a = Acknowledgements::parse(unix);
    const auto b = Acknowledgements::parse(windows);
    EXPECT_EQ(a.intro, b.intro);
    EXPECT_EQ(a.parts, b.parts);
    EXPECT_TRUE(Acknowledgements::parse("# Only\nintro one\nintro two\n").parts.empty());
}

TEST(Acknowledgements, ReflowJoinsWrappedParagraphs) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"wrapped paragraph", "Permission is hereby\n  granted, free of\ncharge.", "Permission is hereby granted, free of charge."},
        {"blank lines stay", "a\nb\n\nc", "a b\n\nc"},
        {"copyright starts and ends a line", "text goes\nCopyright 2024 X\nnext line\nmore", "text goes\nCopyright 2024 X\nnext line more"},
        {"colon ends joining", "Conditions:\nfirst\nsecond", "Conditions:\nfirst second"},
        {"bullets take their wrapped lines", "* one\n  wraps\n- two", "* one wraps\n- two"},
        {"one-digit number starts a line, two digits join", "para\n1. item\n10. joined", "para\n1. item 10. joined"},
        {"all rights reserved", "A\nAll rights reserved.\nB", "A\nAll rights reserved.\nB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Acknowledgements::reflow(c.in), c.out);
    }
}

TEST(Acknowledgements, TheShippedFileHasANoticeAndLicenceForEachComponent) {
    common::testing::TempDir dir;
    const auto source = common::testing::sourceDir() / "host/Sources/TolvaneApp/THIRD_PARTY.md";
    const auto text = common::readTextFile(source);
    ASSERT_TRUE(text) << source;
    // Read through a program folder, as the window does.
    const auto folder = dir.path() / "korvel";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(common::writeFile(folder / "THIRD_PARTY.md", common::view(*text)));
    const auto bundled = Acknowledgements::bundled(folder);
    ASSERT_TRUE(bundled);
    const auto a = Acknowledgements::parse(*bundled);
    EXPECT_FALSE(a.intro.empty());
    ASSERT_GE(a.parts.size(), 6u);
    for (const auto& part : a.parts) {
        SCOPED_TRACE(part.title);
        EXPECT_FALSE(part.prose.empty());
        EXPECT_FALSE(part.license.empty());
    }
    EXPECT_EQ(Acknowledgements::bundled(dir.path() / "missing"), std::nullopt);
    // The byte 0xff cannot occur in UTF-8, so the file exists and can be read but still counts as
    // no notices. The first forApp(folder) check below relies on this damaged copy being in place.
    ASSERT_TRUE(common::writeFile(folder / "THIRD_PARTY.md", common::view("a\xff\n")));
    EXPECT_EQ(Acknowledgements::bundled(folder), std::nullopt);

    // The app shows the built-in copy, the file's own text, where the folder
    // has none or none it can read, or where there is no folder at all.
    EXPECT_EQ(Acknowledgements::builtIn(), *text);
    EXPECT_EQ(Acknowledgements::forApp(folder), *text);
    EXPECT_EQ(Acknowledgements::forApp(std::nullopt), *text);
    // A readable file wins over the built-in text even when it has no parts: forApp() does not
    // judge the contents.
    ASSERT_TRUE(common::writeFile(folder / "THIRD_PARTY.md", common::view("# Another\n")));
    EXPECT_EQ(Acknowledgements::forApp(folder), "# Another\n");
}

}  // namespace
}  // namespace tolvane
