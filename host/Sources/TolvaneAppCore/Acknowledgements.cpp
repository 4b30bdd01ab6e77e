/*
 * Turns a Markdown-like notices text into an intro plus parts with prose and licence text, and
 * picks which notices text the app shows. The parser and the reflow both walk the text line by
 * line over views into the caller's string, so that string must outlive the walk. Reading from the
 * program folder checks the text's encoding, and any failure there falls back to the built-in
 * text. No state is kept between calls.
 */
#include "TolvaneAppCore/Acknowledgements.h"

#include "HostCore/Core/Brand.h"
#include "Platform/ProgramFolder.h"
#include "common/Files.h"

namespace tolvane {

namespace {

// A text ending in a newline yields a final empty line, and an empty text yields one empty line,
// so the result is never empty.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte calls for, -1 for a byte that can't
        // lead. For C3 A9, C3 >> 5 is 6, so n is 1 and i moves on by 2.
        const int n = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (n < 0) return false;
        for (int k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

Acknowledgements Acknowledgements::parse(std::string_view text) {
    Acknowledgements out;
    std::vector<std::string> fence;
    bool inside = false;
    for (std::string_view line : splitLines(text)) {
        while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Tested before the headings, so a "## " line inside a fence stays licence text.
        if (line.starts_with("```")) {
            // The closing fence stores the block in the latest part, replacing an earlier block
            // there; a block before the first "## " heading has no part and is dropped.
            if (inside && !out.parts.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < fence.size(); ++i) {
                    if (i) joined += '\n';
                    joined += fence[i];
                }
                // Only newlines are cut at the ends, so the first line keeps its indentation.
                const auto first = joined.find_first_not_of('\n');
                joined = first == std::string::npos ? std::string() : joined.substr(first, joined.find_last_not_of('\n') - first + 1);
                out.parts.back().license = joined;
            }
            fence.clear();
            inside = !inside;
            continue;
        }
        if (inside) {
            fence.emplace_back(line);
            continue;
        }
        if (line.starts_with("## ")) {
            out.parts.push_back({std::string(line.substr(3)), {}, {}});
            continue;
        }
        if (line.starts_with("# ")) continue;
        if (trim(line, " \t").empty()) continue;
        if (!out.parts.empty()) {
            out.parts.back().prose.emplace_back(line);
        } else {
            if (!out.intro.empty()) out.intro += ' ';
            out.intro += line;
        }
    }
    return out;
}

bool Acknowledgements::keepsLine(std::string_view line) {
    const std::string_view t = trim(line, " \t");
    if (t.empty()) return true;
    if (lower(t).starts_with("copyright")) return true;
    if (t.front() == '*' || t.front() == '-' || t.front() == '=') return true;
    // Matches a one-digit list item such as "2. Redistributions".
    if (t.size() >= 2 && t[0] >= '0' && t[0] <= '9' && t[1] == '.') return true;
    return t == "All rights reserved." || t == "All rights reserved";
}

// Undoes hard wrapping: "Permission is" followed by "granted" becomes one line, while blank lines
// and lines that keepsLine accepts still start afresh.
std::string Acknowledgements::reflow(std::string_view text) {
    std::vector<std::string> out;
    bool joining = false;
    for (std::string_view line : splitLines(text)) {
        const std::string_view t = trim(line, " \t");
        if (t.empty()) {
            out.emplace_back();
            joining = false;
            continue;
        }
        if (!joining || keepsLine(t) || out.empty()) {
            out.emplace_back(t);
        } else {
            out.back() += ' ';
            out.back() += t;
        }
        joining = !(t.ends_with(':') || lower(t).starts_with("copyright") || t.starts_with("All rights reserved"));
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

std::optional<std::string> Acknowledgements::bundled(const std::optional<std::filesystem::path>& programFolder) {
    if (!programFolder) return std::nullopt;
    auto text = common::readTextFile(platform::ProgramFolder::file(*programFolder, platform::ProgramFolder::noticesFile),
                                     4u << 20);
    if (!text || !validUTF8(*text)) return std::nullopt;
    return text;
}

// The built-in text serves when there is no folder, the file can't be read or it fails the UTF-8
// check.
std::string Acknowledgements::forApp(const std::optional<std::filesystem::path>& programFolder) {
    if (auto text = bundled(programFolder)) return std::move(*text);
    return std::string(builtIn());
}

std::string Acknowledgements::missingText() {
    const std::string name(Brand::name);
    return "This copy of " + name + " is missing its notices file. The same text is in THIRD_PARTY.md in the " + name +
           " source.";
}

}  // namespace tolvane
