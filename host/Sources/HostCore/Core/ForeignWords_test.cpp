// Every text a person or the laptop reads is written in the sources as a
// string literal: the app's and the engine's texts, notices, setup prompts,
// log lines, the texts sent to the laptop and the programs' help. This test
// reads those literals from the sources of every program and library, and
// the packaging files whole, and fails on words of another operating system:
// its name, its settings, tools, keys and glyphs, its application layout and
// its names for the login screen and for what starts at login.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

struct Literal {
    int line = 0;
    std::string text;  // escapes left as written
};

bool identifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the R at `at` begins a raw string literal: it stands alone or
// after an encoding prefix (u8, u, U, L) that stands alone.
bool rawStart(std::string_view src, std::size_t at) {
    std::size_t begin = at;
    if (begin >= 2 && src.substr(begin - 2, 2) == "u8") begin -= 2;
    else if (begin >= 1 && (src[begin - 1] == 'u' || src[begin - 1] == 'U' || src[begin - 1] == 'L')) begin -= 1;
    return begin == 0 || !identifierChar(src[begin - 1]);
}

// The string literals of a C++ source, adjacent ones joined as the compiler
// joins them (across lines and comments). Comments, character literals and
// #include lines are skipped.
std::vector<Literal> literals(std::string_view src) {
    std::vector<Literal> out;
    std::optional<Literal> current;
    int line = 1;
    bool lineStart = true;
    auto close = [&] {
        if (current) out.push_back(std::move(*current));
        current.reset();
    };
    auto extend = [&](std::string_view text) {
        if (!current) current = Literal{line, ""};
        current->text += text;
    };
    std::size_t i = 0;
    while (i < src.size()) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            lineStart = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (lineStart && c == '#' && src.substr(i).starts_with("#include")) {
            i = std::min(src.find('\n', i), src.size());
            continue;
        }
        lineStart = false;
        if (src.substr(i).starts_with("//")) {
            i = std::min(src.find('\n', i), src.size());
            continue;
        }
        if (src.substr(i).starts_with("/*")) {
            const std::size_t end = std::min(src.find("*/", i + 2), src.size());
            line += static_cast<int>(std::count(src.begin() + i, src.begin() + end, '\n'));
            i = end + 2;
            continue;
        }
        // A raw string: R"delimiter( ... )delimiter", with an optional prefix.
        if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' && rawStart(src, i)) {
            const std::size_t open = src.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string terminator = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
            const std::size_t end = std::min(src.find(terminator, open + 1), src.size());
            const std::string_view body = src.substr(open + 1, end - open - 1);
            extend(body);
            line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
            i = end + terminator.size();
            continue;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            std::string text;
            while (j < src.size() && src[j] != '"' && src[j] != '\n') {
                if (src[j] == '\\' && j + 1 < src.size()) {
                    text += src.substr(j, 2);
                    j += 2;
                } else {
                    text += src[j++];
                }
            }
            extend(text);
            i = j + 1;
            continue;
        }
        if (c == '\'' && (i == 0 || !identifierChar(src[i - 1]))) {  // not a digit separator
            std::size_t j = i + 1;
            while (j < src.size() && src[j] != '\'' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
            close();
            i = j + 1;
            continue;
        }
        close();
        ++i;
    }
    close();
    return out;
}

struct Foreign {
    std::string_view word;
    bool wholeWord;  // not part of a longer word ("MacBook", "mac_offline")
};

// Words of another operating system, of its settings, tools, keys and glyphs.
constexpr Foreign kForeign[] = {
    {"Mac", true},
    {"macOS", false},
    {"\u2318", false},   // the command key's glyph
    {"\\u2318", false},  // the same, escaped
    {"\\xE2\\x8C\\x98", false},
    {"Finder", true},
    {"System Settings", false},
    {"System Preferences", false},
    {"Keychain", true},
    {"Bonjour", false},
    {"bonjour", false},
    {"Accessibility permission", false},
    {"accessibility permission", false},
    // Its application layout.
    {"MacOS", true},
    {"Info.plist", false},
    {"Korvel.app", false},
    {"_CodeSignature", false},
    {"CFBundle", false},
    {"keychain", true},
    // Its words for the login screen and for what starts at login.
    {"login window", false},
    {"Login Window", false},
    {"login item", false},
    {"Login Item", false},
};

// The first foreign word in `text`, or none.
std::optional<std::string_view> foreignWord(std::string_view text) {
    for (const Foreign& f : kForeign) {
        for (std::size_t at = text.find(f.word); at != std::string_view::npos; at = text.find(f.word, at + 1)) {
            const std::size_t end = at + f.word.size();
            const bool alone = (at == 0 || !identifierChar(text[at - 1])) &&
                               (end >= text.size() || !std::isalpha(static_cast<unsigned char>(text[end])));
            if (!f.wholeWord || alone) return f.word;
        }
    }
    return std::nullopt;
}

// What may keep such a word, and why. `fragment` empty: every literal of
// the file.
struct Allowed {
    std::string_view file;  // below the source folder
    std::string_view fragment;
    std::string_view reason;
};

constexpr Allowed kAllowed[] = {
    {"host/Sources/HostCore/System/LoginWindowAccess.h", "/opt/korvel/Korvel.app",
     "the place an earlier version kept the login screen's copy, which an install removes"},
    {"host/Sources/HostCore/Engine/HostController.cpp", "keychain",
     "the name an earlier version gave the microphone's secrets folder, moved once"},
    {"packaging/postinst", "/opt/korvel/Korvel",
     "the layout an earlier version installed the login screen's copy in, which the upgrade moves"},
};

bool allowed(const std::string& file, const std::string& text) {
    return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) {
        return file == a.file && (a.fragment.empty() || text.find(a.fragment) != std::string::npos);
    });
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sources of the programs and libraries; tests, benchmarks, fuzz targets and
// test helpers are not read by anybody but their developers.
bool shippedSource(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string full = path.generic_string();
    const bool cxx = name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".c") || name.ends_with(".in");
    return cxx && !name.ends_with("_test.cpp") && !name.ends_with("_bench.cpp") && !name.ends_with("_fuzz.cpp") &&
           full.find("/testing/") == std::string::npos && full.find("/fuzz/") == std::string::npos;
}

TEST(ForeignWords, LiteralsAreReadAsTheCompilerJoinsThem) {
    const struct Case {
        const char* name;
        std::string_view source;
        std::vector<std::string> texts;
    } cases[] = {
        {"plain", R"(f("a b");)", {"a b"}},
        {"joined across lines", "f(\"open Korvel on your \"\n  \"Mac\");", {"open Korvel on your Mac"}},
        {"joined across a comment", "f(\"a\" /* x */ \"b\" // y\n \"c\");", {"abc"}},
        {"separate", R"(f("a", "b");)", {"a", "b"}},
        {"escaped quote", R"(f("say \"Mac\" twice");)", {R"(say \"Mac\" twice)"}},
        {"raw", "f(R\"x(a \"Mac\" b)x\");", {"a \"Mac\" b"}},
        {"comments are not texts", "// the Mac\n/* Finder */ f(1);", {}},
        {"includes are not texts", "#include \"Platform/Finder.h\"\nint x;", {}},
        {"character literals", R"(f('"', "a", '\'');)", {"a"}},
        {"digit separators", "int n = 1'000; f(\"a\");", {"a"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (const Literal& l : literals(c.source)) texts.push_back(l.text);
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST(ForeignWords, AreFoundAsWordsOnly) {
    const struct Case {
        std::string_view text;
        bool foreign;
    } cases[] = {
        {"open Korvel on your Mac and choose Pair a laptop", true},
        {"muted the Mac's Speakers", true},
        {"macOS refused the systemIdle assertion", true},
        {"Allow it in System Settings", true},
        {"[bonjour]", true},
        {"Accessibility permission is missing", true},
        {"\u2318Q", true},
        {"Finder didn't answer", true},
        {"Contents/MacOS/Tolvane", true},
        {"/usr/lib/korvel/Korvel.app", true},
        {"the login window host", true},
        {"Login Items settings", true},
        {"keychain/secrets.json", true},
        {"/usr/lib/korvel/Tolvane", false},
        {"the login screen", false},
        {"Keyboard", false},
        {"disconnectedOnMac", false},
        {"Anna's MacBook", false},
        {"mac_offline", false},
        {"bad MAC", false},
        {"open Korvel on your Linux computer", false},
    };
    for (const Case& c : cases) EXPECT_EQ(foreignWord(c.text).has_value(), c.foreign) << c.text;
}

TEST(ForeignWords, NoShippedTextNamesAnotherSystem) {
    const fs::path root = common::testing::sourceDir();
    std::vector<std::string> found;
    std::size_t files = 0;
    std::size_t texts = 0;
    bool sawPairingText = false;
    for (const char* folder : {"host/Sources", "roamwise", "mic", "common"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file() || !shippedSource(entry.path())) continue;
            const std::string file = entry.path().lexically_relative(root).generic_string();
            ++files;
            for (const Literal& l : literals(readAll(entry.path()))) {
                ++texts;
                sawPairingText |= l.text == "open Korvel on your Linux computer and choose Pair a laptop";
                if (const auto word = foreignWord(l.text); word && !allowed(file, l.text))
                    found.push_back(file + ":" + std::to_string(l.line) + ": \"" + std::string(*word) + "\" in \"" +
                                    l.text + "\"");
            }
        }
    }
    // Packaging: the menu entry, the metadata, the manual pages, the
    // maintainer scripts, read whole.
    for (const auto& entry : fs::recursive_directory_iterator(root / "packaging")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string text = readAll(entry.path());
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const std::string file = entry.path().lexically_relative(root).generic_string();
            if (const auto word = foreignWord(line); word && !allowed(file, line))
                found.push_back(entry.path().lexically_relative(root).generic_string() + ":" + std::to_string(number) +
                                ": \"" + std::string(*word) + "\" in \"" + line + "\"");
        }
    }
    // The sources were read, not an empty folder.
    EXPECT_GT(files, 500u);
    EXPECT_GT(texts, 5000u);
    EXPECT_TRUE(sawPairingText);
    EXPECT_TRUE(found.empty()) << found.size() << " texts name another system:\n"
                               << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace tolvane
