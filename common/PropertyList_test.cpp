/*
 * Checks the property-list reader on text built in memory and on files in a temporary directory.
 * One sample document serves both the scalar test and the file test, refusals run through a table
 * of named texts, and escaping is checked by a round trip through plistEscaped and the parser. A
 * refused text yields a result that tests false, which the refusal cases rely on.
 */
#include "common/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace common {
namespace {

constexpr std::string_view kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.viewer</string>
	<key>CFBundleExecutable</key>
	<string>Viewer</string>
	<!-- a comment between entries -->
	<key>LSUIElement</key>
	<true/>
	<key>NSHighResolutionCapable</key>
	<false></false>
	<key>Build</key>
	<integer> -42 </integer>
	<key>Scale</key>
	<real>1.5</real>
	<key>CFBundleURLTypes</key>
	<array>
		<dict>
			<key>CFBundleURLSchemes</key>
			<array><string>viewer</string></array>
		</dict>
	</array>
	<key>Released</key>
	<date>2024-05-01T10:00:00Z</date>
	<key>Blob</key>
	<data>AAEC</data>
	<key>Empty</key>
	<string/>
</dict>
</plist>
)";

TEST(PropertyList, ReadsTheScalarsOfAnInformationFile) {
    const auto list = PropertyList::parse(kInfo);
    ASSERT_TRUE(list);
    // Only the keys of the root dictionary count: CFBundleURLSchemes lies inside the array's
    // dictionary, so eleven key elements make ten entries.
    EXPECT_EQ(list->size(), 10u);
    EXPECT_EQ(list->text("CFBundleIdentifier"), "com.example.viewer");
    EXPECT_EQ(list->text("CFBundleExecutable"), "Viewer");
    EXPECT_EQ(list->boolean("LSUIElement"), true);
    EXPECT_EQ(list->boolean("NSHighResolutionCapable"), false);
    // The spaces around -42 in the sample are to be ignored, whereas the 12x of the refusal table
    // is an error.
    EXPECT_EQ(list->integer("Build"), -42);
    EXPECT_EQ(list->real("Scale"), 1.5);
    EXPECT_EQ(list->text("Empty"), "");
    // Containers, dates and data are there but hold no scalar.
    for (const char* key : {"CFBundleURLTypes", "Released", "Blob"}) {
        EXPECT_TRUE(list->contains(key)) << key;
        EXPECT_EQ(list->text(key), std::nullopt) << key;
    }
    // A value of another type reads as absent.
    EXPECT_EQ(list->integer("CFBundleIdentifier"), std::nullopt);
    EXPECT_EQ(list->text("LSUIElement"), std::nullopt);
    EXPECT_FALSE(list->contains("Missing"));
}

TEST(PropertyList, DecodesReferencesAndCdataInText) {
    const auto list = PropertyList::parse(
        "<plist><dict><key>a&amp;b</key><string>&lt;x&gt; &quot;q&quot; &apos;s&apos; &#233;&#x1F600;"
        "<![CDATA[<raw & kept>]]><!-- gone --></string>"
        "<key>first</key><string>1</string><key>first</key><string>2</string></dict></plist>");
    ASSERT_TRUE(list);
    // Character references come out as UTF-8: decimal 233 is U+00E9, the bytes C3 A9, and
    // hexadecimal 1F600 takes four bytes. The CDATA section keeps its angle brackets and ampersand
    // as they are, and the comment after it adds nothing.
    EXPECT_EQ(list->text("a&b"), "<x> \"q\" 's' \xC3\xA9\xF0\x9F\x98\x80<raw & kept>");
    EXPECT_EQ(list->text("first"), "1");  // a repeated key keeps its first value
}

TEST(PropertyList, EscapedTextReadsBackAsWritten) {
    // The ampersand and the angle brackets are replaced; both kinds of quote pass through, as they
    // need no escape in element text.
    EXPECT_EQ(plistEscaped("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
    // Each text serves as key and as value, so both must decode alike. The entry that already
    // looks like a reference has its ampersand escaped again and must be decoded once only, or it
    // would come back as a bare ampersand.
    for (const std::string text : {"", "plain", "&amp;", "<string>", "]]>", "p&ss<w>rd \"x\" 'y'"}) {
        const auto list = PropertyList::parse("<plist><dict><key>" + plistEscaped(text) + "</key><string>" +
                                              plistEscaped(text) + "</string></dict></plist>");
        ASSERT_TRUE(list) << text;
        EXPECT_EQ(list->text(text), text);
    }
}

TEST(PropertyList, RefusesWhatIsNotAWellFormedDictionary) {
    // Seventy arrays, each closed again, so the text is well formed and depth alone is the reason
    // to refuse it.
    std::string nested = "<plist><dict><key>k</key>";
    for (int i = 0; i < 70; ++i) nested += "<array>";
    for (int i = 0; i < 70; ++i) nested += "</array>";
    nested += "</dict></plist>";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"array root", "<plist><array/></plist>"},
        {"text root", "<plist><string>x</string></plist>"},
        {"unclosed dict", "<plist><dict><key>a</key><string>b</string>"},
        {"value without key", "<plist><dict><string>b</string></dict></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"mismatched end", "<plist><dict><key>a</key><string>b</key></dict></plist>"},
        {"element inside text", "<plist><dict><key>a</key><string>b<i>c</i></string></dict></plist>"},
        {"unknown element", "<plist><dict><key>a</key><number>1</number></dict></plist>"},
        {"bad integer", "<plist><dict><key>a</key><integer>12x</integer></dict></plist>"},
        {"integer too large", "<plist><dict><key>a</key><integer>99999999999999999999</integer></dict></plist>"},
        {"bad real", "<plist><dict><key>a</key><real>one</real></dict></plist>"},
        {"unknown entity", "<plist><dict><key>a</key><string>&nbsp;</string></dict></plist>"},
        {"NUL reference", "<plist><dict><key>a</key><string>&#0;</string></dict></plist>"},
        {"surrogate reference", "<plist><dict><key>a</key><string>&#xD800;</string></dict></plist>"},
        {"trailing element", "<plist><dict/></plist><dict/>"},
        {"unclosed comment", "<!-- <plist><dict/></plist>"},
        {"invalid UTF-8", "<plist><dict><key>a</key><string>\xC3(</string></dict></plist>"},
        {"nested too deep", nested},
        {"binary", "bplist00\xD1\x01\x02"},
    };
    // The message gives the name, because the failed expression alone would not tell which row it
    // was.
    for (const auto& c : cases) EXPECT_FALSE(PropertyList::parse(c.text)) << c.name;

    // A bare dictionary without the plist element is accepted, as is an
    // empty one.
    EXPECT_TRUE(PropertyList::parse("\xEF\xBB\xBF<dict><key>a</key><true/></dict>\n"));
    EXPECT_EQ(PropertyList::parse("<plist version=\"1.0\"><dict/></plist>")->size(), 0u);
}

TEST(PropertyList, ReadsFilesUpToTheSizeLimit) {
    testing::TempDir dir;
    ASSERT_TRUE(writeFile(dir / "Info.plist", view(kInfo)));
    EXPECT_EQ(PropertyList::read(dir / "Info.plist")->text("CFBundleExecutable"), "Viewer");
    EXPECT_FALSE(PropertyList::read(dir / "missing.plist"));

    std::string big = "<plist><dict><key>a</key><string>";
    // The value alone fills the limit, and the 57 bytes of markup around it push the document past
    // it, whatever maxBytes is.
    big += std::string(PropertyList::maxBytes, 'x');
    big += "</string></dict></plist>";
    ASSERT_TRUE(writeFile(dir / "big.plist", view(big)));
    EXPECT_FALSE(PropertyList::read(dir / "big.plist"));
    // The same text is refused without a file too, so the limit has to hold in parse and not just
    // for files.
    EXPECT_FALSE(PropertyList::parse(big));
}

}  // namespace
}  // namespace common
