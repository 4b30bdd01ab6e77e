/*
 * Finds a dconf profile, loads the databases it names and answers key lookups across them. Opening
 * does all the file reading: it picks the profile file, turns each line into a source and parses
 * that source's database, gathering texts for what went wrong. Lookups then work on the loaded
 * sources alone, so later changes on disk are not seen. The order of the sources carries meaning,
 * because both locks and values are decided by position.
 */
#include "HostCore/System/DconfProfile.h"

#include <cerrno>
#include <cstring>
#include <variant>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The leading slash has to go first: joining a root with an absolute path would drop the root.
// With root "/tmp/t", "/etc/dconf/db/gdm" becomes "/tmp/t/etc/dconf/db/gdm".
fs::path under(const fs::path& root, const std::string& absolute) {
    return root / fs::path(absolute).relative_path();
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A profile line as dconf takes it: blanks around it and a "#" comment
// left out; empty when nothing is left.
std::string_view lineOf(std::string_view line) {
    // The comment is cut before the blanks are trimmed, so the blanks in front of it go too:
    // "user-db:user  # mine" becomes "user-db:user".
    const auto comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

DconfProfile DconfProfile::open(const fs::path& root, const std::string& name,
                                const std::optional<fs::path>& userConfig, const std::vector<std::string>& dataFolders) {
    DconfProfile profile;
    // Where dconf looks, in its order; it stops at the first file it finds,
    // or at an error other than a missing file.
    std::vector<std::string> places;
    if (name.find('/') != std::string::npos) {
        places.push_back(name);
    } else {
        places.push_back("/etc/dconf/profile/" + name);
        for (const auto& folder : dataFolders) places.push_back(folder + "/dconf/profile/" + name);
    }
    std::optional<std::string> text;
    for (const auto& place : places) {
        const fs::path path = under(root, place);
        // Reads at most 1 MiB (1 << 20 bytes) of profile text.
        auto read = common::readWholeText(path, 1u << 20);
        if (auto* failure = std::get_if<common::ReadFailure>(&read)) {
            // Just a file that isn't there lets the search go on. Any other failure ends it with
            // no text, so the profile has no sources, and a file in a later folder isn't used in
            // its place.
            if (failure->step == common::ReadFailure::Step::open && failure->error == ENOENT) continue;
            profile.problems_.push_back("couldn't read the dconf profile " + path.string() + ": " +
                                        std::strerror(failure->error));
            break;
        }
        text = std::move(std::get<std::string>(read));
        profile.file_ = path;
        break;
    }
    if (!text) return profile;
    for (const auto raw : common::splitLines(*text)) {
        const std::string_view line = lineOf(raw);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        // Splits at the first colon, so a path may hold more of them: "file-db:/a:b" gives the
        // kind "file-db" and the value "/a:b".
        const std::string kind(line.substr(0, colon == std::string_view::npos ? 0 : colon));
        const std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
        Source source{std::string(line), std::nullopt};
        std::optional<fs::path> database;
        // A line that names no database adds no source and so takes no position, unlike a database
        // that is named but can't be loaded.
        if (colon == std::string_view::npos || value.empty()) {
            profile.problems_.push_back("the dconf profile " + profile.file_->string() + " names no database in \"" +
                                        std::string(line) + "\"");
            continue;
        }
        if (kind == "user-db") {
            // The user's folder is used as given; it is not put below the root as the other two
            // kinds are.
            if (userConfig) database = *userConfig / "dconf" / value;
            else profile.problems_.push_back("no user to read " + std::string(line) + " for");
        } else if (kind == "system-db") {
            database = under(root, "/etc/dconf/db/" + value);
        } else if (kind == "file-db") {
            database = under(root, value);
        } else if (kind == "service-db") {
            profile.problems_.push_back(std::string(line) + " is a service's database, not read here");
        } else {
            profile.problems_.push_back("the dconf profile " + profile.file_->string() + " names no database in \"" +
                                        std::string(line) + "\"");
            continue;
        }
        if (database) {
            auto read = common::readWholeText(*database, DconfDatabase::maxBytes);
            if (auto* failure = std::get_if<common::ReadFailure>(&read)) {
                // No file: no database, as for dconf.
                if (failure->step != common::ReadFailure::Step::open || failure->error != ENOENT)
                    profile.problems_.push_back("couldn't read the dconf database " + database->string() + ": " +
                                                std::strerror(failure->error));
            } else if (!(source.database = DconfDatabase::parse(common::view(std::get<std::string>(read))))) {
                profile.problems_.push_back(database->string() + " is no dconf database dconf can read");
            }
        }
        // Kept even without a database, so the line holds its position. If a missing user database
        // were dropped, the next one would become the first, and its locks would no longer count.
        profile.sources_.push_back(std::move(source));
    }
    return profile;
}

std::vector<std::string> DconfProfile::databases() const {
    std::vector<std::string> out;
    for (const auto& source : sources_) out.push_back(source.description);
    return out;
}

std::optional<DconfDatabase::Value> DconfProfile::read(const std::string& key) const {
    // A lock counts in any database but the first; the last one that locks
    // the key decides where the search starts.
    std::size_t from = 0;
    // Runs from the last index down to 1: with three sources it checks 2, then 1. With none or one
    // the condition fails at once and the search starts at 0.
    for (std::size_t i = sources_.size(); i-- > 1;) {
        if (sources_[i].database && sources_[i].database->locks(key)) {
            from = i;
            break;
        }
    }
    // With sources 0, 1 and 2 and the key locked in 2, the values in 0 and 1 are passed over. If 2
    // locks the key without having a value, the answer is none.
    for (std::size_t i = from; i < sources_.size(); ++i)
        if (sources_[i].database)
            if (auto value = sources_[i].database->value(key)) return value;
    return std::nullopt;
}

}  // namespace tolvane
