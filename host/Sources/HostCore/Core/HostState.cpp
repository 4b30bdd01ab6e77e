/*
 * Keeps the host's identifier and its paired clients in memory and mirrors the list to a JSON
 * file. Construction prepares the folder, reads or makes the identifier, then loads the list,
 * which stays empty when reading or decoding fails. A change edits the list under `lock_`,
 * releases it and calls save(), which copies the list, encodes it, replaces the file and then runs
 * the callback. In read-only mode file writes and problem reports are skipped, while changes in
 * memory and the callback still happen.
 */
#include "HostCore/Core/HostState.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "HostCore/Core/AtomicFile.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostProblems.h"
#include "common/Clock.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/Uuid.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kWhat = "the paired laptops";
// Load and save failures are reported under this one key, whatever the list file is called, so a
// successful save also clears a problem left by loading.
constexpr const char* kProblemKey = "paired.json";
// Far more than any real list; a larger file is refused before it is read.
constexpr std::size_t kMaxPairedFileBytes = 4u << 20;
constexpr std::size_t kMaxUniqueIDBytes = 4096;

std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

// 2025-01-31T08:15:00Z: UTC, whole seconds.
std::string formatDate(common::WallTime time) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day non-negative even before 1970. For
    // 1738311300.7 s, secs is 1738311300, the day is 2025-01-31 and the remaining 29700 s give
    // 08:15:00.
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return text;
}

// Accepts exactly the 20-character form that formatDate writes for four-digit years. Separators
// are checked by position first, so the digit reads below can't run past the end.
std::optional<common::WallTime> parseDate(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Takes digits only, so a sign or a blank inside a field makes the whole date invalid.
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    const auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // The ranges of month and day are checked here, together with the length of the month:
    // 2025-02-30 is refused.
    if (!ymd.ok()) return std::nullopt;
    return common::wallTime(sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s});
}

// Creates `dir` and its missing parents with mode 0700; an existing folder is
// left as it is.
void makeDirectory(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw fs::filesystem_error("cannot create the state folder", dir,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        return;
    }
    // Parents are made first by recursion, which ends at an existing folder or at a path that is
    // its own parent, such as the root.
    if (dir.has_parent_path() && dir.parent_path() != dir) makeDirectory(dir.parent_path());
    // EEXIST is no failure, since another process may have made the folder after the stat call
    // above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create the state folder", dir,
                                   std::error_code(errno, std::generic_category()));
    }
}

// What HostState::write does, its failure as the error the state keeps and
// reports, none when the list was written.
std::optional<HostError> writeFailure(const std::vector<HostState::PairedClient>& clients, const fs::path& file) {
    std::string text;
    // Encoding may throw, for example when memory runs out; that becomes the same kind of error as
    // a failed write, so save() has one outcome to handle.
    try {
        text = HostState::encode(clients);
    } catch (const std::exception& e) {
        return HostError::saveFailed(kWhat, file.string(), e.what());
    }
    if (const auto written = AtomicFile::write(common::view(text), file, 0600); !written.ok()) {
        return HostError::saveFailed(kWhat, file.string(), written.text());
    }
    return std::nullopt;
}

}  // namespace

std::string HostState::encode(const std::vector<PairedClient>& clients) {
    json list = json::array();
    for (const auto& c : clients) {
        json entry = json::object();
        entry["uniqueID"] = c.uniqueID;
        entry["certFingerprint"] = c.certFingerprint;
        entry["pairedAt"] = formatDate(c.pairedAt);
        // The key is left out when there is no name; decode reads a missing key and a null alike
        // as no name.
        if (c.name) entry["name"] = *c.name;
        list.push_back(std::move(entry));
    }
    // Text that is not UTF-8 is written with replacement characters rather
    // than losing the whole list.
    return list.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<HostState::PairedClient>> HostState::decode(std::string_view text) {
    // With exceptions turned off, a syntax error or invalid UTF-8 yields a discarded value, which
    // the next line turns into nothing.
    const json list = json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<PairedClient> clients;
    clients.reserve(list.size());
    for (const auto& entry : list) {
        if (!entry.is_object()) return std::nullopt;
        const auto uniqueID = entry.find("uniqueID");
        const auto fingerprint = entry.find("certFingerprint");
        const auto pairedAt = entry.find("pairedAt");
        const auto name = entry.find("name");
        if (uniqueID == entry.end() || !uniqueID->is_string() || fingerprint == entry.end() ||
            !fingerprint->is_string() || pairedAt == entry.end() || !pairedAt->is_string()) {
            return std::nullopt;
        }
        const auto date = parseDate(pairedAt->get_ref<const std::string&>());
        if (!date) return std::nullopt;
        PairedClient client{uniqueID->get<std::string>(), fingerprint->get<std::string>(), *date, std::nullopt};
        // A name of another type makes the whole list invalid rather than dropping just the name.
        if (name != entry.end() && !name->is_null()) {
            if (!name->is_string()) return std::nullopt;
            client.name = name->get<std::string>();
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

common::Status HostState::write(const std::vector<PairedClient>& clients, const fs::path& file) {
    if (auto failure = writeFailure(clients, file)) return failure->asStatus();
    return {};
}

HostState::HostState(std::optional<fs::path> directory, std::optional<fs::path> pairedFile, bool readOnly,
                     HostProblems& problems, const common::Clock& clock)
    : directory_(directory ? *directory : Brand::stateDirectory()),
      problems_(problems),
      readOnly_(readOnly),
      clock_(clock) {
    // This comes before anything is read, because the new identifier below needs the folder to
    // exist.
    if (!readOnly_) makeDirectory(directory_);

    const fs::path idFile = directory_ / "uniqueid";
    if (const auto text = common::readTextFile(idFile, kMaxUniqueIDBytes); text && common::isValidUtf8(*text)) {
        uniqueID_ = std::string(common::trim(*text));
    }
    // A file without usable text, one that isn't UTF-8 and one with only white space all end here,
    // and a writable state then replaces the file.
    if (uniqueID_.empty()) {
        if (readOnly_) {
            throw fs::filesystem_error("cannot read the unique identifier", idFile,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        const std::string fresh = common::uuidUpper();
        if (const auto written = AtomicFile::write(common::view(fresh), idFile, 0666); !written.ok()) {
            throw fs::filesystem_error("cannot write the unique identifier", idFile,
                                       std::error_code(written.systemError(), std::generic_category()));
        }
        uniqueID_ = fresh;
    }

    pairedFile_ = pairedFile ? *pairedFile : directory_ / "paired.json";
    // Loading comes last, so an identifier failure throws before the list is touched. No lock is
    // needed, as no other thread can have the object yet.
    paired_ = loadPaired(pairedFile_, readOnly_, problems_);
}

std::vector<HostState::PairedClient> HostState::loadPaired(const fs::path& file, bool readOnly,
                                                           HostProblems& problems) {
    const auto bytes = common::readFile(file, kMaxPairedFileBytes);
    if (!bytes) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        // A missing file is the normal first start and is neither logged nor reported.
        if (error == ENOENT) return {};
        const HostError failure = HostError::readFailed(kWhat, file.string(), reasonOf(error));
        Log::error("state", failure.errorDescription());
        if (!readOnly) problems.report(kProblemKey, failure);
        return {};
    }
    if (auto clients = decode(common::toString(*bytes))) return std::move(*clients);

    const HostError failure = HostError::readFailed(kWhat, file.string(), "it isn't a valid list");
    Log::error("state", failure.errorDescription());
    if (readOnly) return {};
    const fs::path copy = file.string() + ".unreadable";
    std::error_code ignored;
    fs::remove(copy, ignored);
    // The raw bytes are copied, not a decoded form, so the kept file matches the damaged one
    // exactly. The original stays in place until the next save overwrites it.
    if (const auto written = AtomicFile::write(*bytes, copy, 0600); written.ok()) {
        Log::info("state", "kept the unreadable paired list as " + copy.string());
    } else {
        Log::error("state", "could not keep a copy of the unreadable paired list: " + written.text());
    }
    problems.report(kProblemKey, failure);
    return {};
}

bool HostState::isPaired(std::string_view fingerprint) const {
    std::lock_guard guard(lock_);
    for (const auto& c : paired_) {
        if (c.certFingerprint == fingerprint) return true;
    }
    return false;
}

std::optional<std::string> HostState::name(std::string_view fingerprint) const {
    std::lock_guard guard(lock_);
    for (const auto& c : paired_) {
        // The search stops at the first match, so nothing is returned both for an unknown
        // fingerprint and for an entry without a name.
        if (c.certFingerprint == fingerprint) return c.name;
    }
    return std::nullopt;
}

bool HostState::isPairedUniqueID(std::string_view uniqueID) const {
    std::lock_guard guard(lock_);
    for (const auto& c : paired_) {
        if (c.uniqueID == uniqueID) return true;
    }
    return false;
}

std::size_t HostState::pairedCount() const {
    std::lock_guard guard(lock_);
    return paired_.size();
}

std::vector<HostState::PairedClient> HostState::pairedClients() const {
    std::lock_guard guard(lock_);
    return paired_;
}

void HostState::addPaired(const std::string& uniqueID, const std::string& fingerprint,
                          std::optional<std::string> name) {
    {
        std::lock_guard guard(lock_);
        // Removal and insertion share one lock, so no reader sees the client missing while its
        // entry is being replaced.
        std::erase_if(paired_, [&](const PairedClient& c) { return c.certFingerprint == fingerprint; });
        paired_.push_back(PairedClient{uniqueID, fingerprint, clock_.wallNow(), std::move(name)});
    }
    // Called after the block has released `lock_`: save() takes it again, and a std::mutex locked
    // twice by one thread would deadlock.
    save();
}

void HostState::removePaired(std::string_view uniqueID) {
    {
        std::lock_guard guard(lock_);
        // Several entries may share an identifier, because only the fingerprint is kept unique by
        // addPaired.
        std::erase_if(paired_, [&](const PairedClient& c) { return c.uniqueID == uniqueID; });
    }
    save();
}

void HostState::removeAllPaired() {
    {
        std::lock_guard guard(lock_);
        paired_.clear();
    }
    save();
}

std::optional<HostError> HostState::lastSaveError() const {
    std::lock_guard guard(lock_);
    return saveError_;
}

void HostState::save() {
    if (!readOnly_) {
        // Held from the copy to the end of the write, so files are written in the order of their
        // copies. Otherwise a thread holding [A] could write after one holding [A, B], and B would
        // be lost from the file.
        std::lock_guard saving(saveLock_);
        std::vector<PairedClient> copy;
        {
            std::lock_guard guard(lock_);
            // Working on a copy lets isPaired and the other readers go on during slow disk writes.
            copy = paired_;
        }
        const std::optional<HostError> outcome = writeFailure(copy, pairedFile_);
        std::optional<HostError> previous;
        {
            std::lock_guard guard(lock_);
            // The former error is needed to log the recovery only on the first success after a
            // failure, not on every save.
            previous = std::exchange(saveError_, outcome);
        }
        if (!outcome) {
            if (previous) Log::info("state", "the paired list saved again (" + pairedFile_.string() + ")");
            problems_.clear(kProblemKey);
        } else {
            Log::error("state", outcome->errorDescription() + " Pairing changes last only until " +
                                    std::string(Brand::name) + " quits.");
            problems_.report(kProblemKey, *outcome);
        }
    }
    // Both locks are free by now, so the callback may query this state without deadlocking.
    if (onPairedChange_) onPairedChange_();
}

}  // namespace tolvane
