/*
 * Turns the small KEY=value text beside a program into a Release and decides from it whether that
 * program runs from a program folder. around() takes the parent folder, readRelease() loads the
 * file there, and parseRelease() checks it line by line, with releaseValue() undoing the quoting.
 * Broken syntax refuses the whole text, while a well-formed but unsuitable ID or PROGRAM leaves
 * just that field empty. No state is kept between calls.
 */
#include "Platform/ProgramFolder.h"

#include <algorithm>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

// A bare name such as "Tolvane" has an empty parent, and file() then gives a path relative to the
// working directory.
fs::path ProgramFolder::of(const fs::path& program) { return program.parent_path(); }

fs::path ProgramFolder::file(const fs::path& folder, std::string_view name) { return folder / fs::path(name); }

bool ProgramFolder::isFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool ProgramFolder::isIdentifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

namespace {

// A value as os-release writes it: bare, or in single quotes (taken as they
// stand), or in double quotes (where a backslash makes the next $, `, " or \
// literal). Nothing for a quote left open or text after the closing one.
std::optional<std::string> releaseValue(std::string_view raw) {
    // An empty value counts as bare, so "NAME=" gives an empty string, not a refusal.
    if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) {
        if (raw.find_first_of("\"'\\`$ \t") != std::string_view::npos) return std::nullopt;
        return std::string(raw);
    }
    const char quote = raw.front();
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        // An escaped quote never gets here, because the branch below steps over it; a matching
        // quote seen here must be the last character.
        if (c == quote) return i + 1 == raw.size() ? std::optional(value) : std::nullopt;
        // In double quotes, \" becomes " but \n stays as backslash and n, since n is not in the
        // set.
        if (quote == '"' && c == '\\' && i + 1 < raw.size() && std::string_view("$`\"\\").find(raw[i + 1]) != std::string_view::npos) {
            value += raw[++i];
            continue;
        }
        value += c;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProgramFolder::Release> ProgramFolder::parseRelease(std::string_view text) {
    Release release;
    for (const auto rawLine : common::splitLines(text)) {
        const std::string_view line = common::trim(rawLine);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        const std::string_view key = line.substr(0, equals);
        if (!std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
            return std::nullopt;
        // The value is checked before the key is looked at, so a malformed value refuses the text
        // even under an unknown key.
        auto value = releaseValue(line.substr(equals + 1));
        if (!value) return std::nullopt;
        if (key == "ID") {
            // A repeated key overwrites the earlier one: "ID=a" followed by "ID=a/b" ends with no
            // identifier.
            release.identifier = isIdentifier(*value) ? std::optional(*value) : std::nullopt;
        } else if (key == "NAME") {
            release.name = std::move(*value);
        } else if (key == "VERSION_ID") {
            release.version = std::move(*value);
        } else if (key == "PROGRAM") {
            release.program = isFileName(*value) ? std::optional(*value) : std::nullopt;
        }
    }
    return release;
}

std::optional<ProgramFolder::Release> ProgramFolder::readRelease(const fs::path& folder) {
    const auto text = common::readTextFile(file(folder, releaseFile), 64u << 10);
    if (!text) return std::nullopt;
    return parseRelease(*text);
}

std::optional<fs::path> ProgramFolder::around(const fs::path& program) {
    if (program.empty()) return std::nullopt;
    const fs::path folder = of(program);
    const auto release = readRelease(folder);
    // Text without an ID still parses, so both the release and its identifier have to be tested.
    if (!release || !release->identifier) return std::nullopt;
    return folder;
}

}  // namespace tolvane::platform
