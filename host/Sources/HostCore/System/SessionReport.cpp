/*
 * Turns the measurements of one streaming session into a record, keeps the records as one JSON
 * object per line in a log file, and reads them back as a table or short texts. SessionAccumulator
 * collects windows while a session runs and fill copies the totals into a report. Both file
 * appends share one helper that encodes and writes the line. Loading reads the whole file and
 * decodes it line by line, so a damaged line costs only itself. Such lines are logged once per
 * process through a set guarded by a mutex.
 */
#include "HostCore/System/SessionReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "HostCore/Core/AtomicFile.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostError.h"
#include "HostCore/Core/HostProblems.h"
#include "common/Clock.h"
#include "common/Bytes.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

using Json = nlohmann::json;
constexpr const char* kWhat = "the session report";
// Reporting and clearing must use the same key, or a problem would stay listed after a later write
// succeeds.
constexpr const char* kProblemKey = "sessions.jsonl";

std::string iso8601(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&s, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// Reads exactly n digits, so signs and spaces that the usual number parsers skip are refused. "05"
// gives 0, then 5. On false, `out` may hold a partial value and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// An ISO 8601 date-time with whole seconds and a zone ("Z" or +hh:mm).
std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test comes first because it makes the fixed positions and substr(19) valid. 20 is
    // the shortest form: 19 characters of date and time, then "Z".
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    long offset = 0;
    // Whatever follows the seconds has to be a zone, so a time with a fraction such as ".5Z" is
    // refused here.
    const std::string_view zone = s.substr(19);
    if (zone != "Z") {
        int zh, zm;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) || zone[3] != ':' ||
            !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
            return std::nullopt;
        // Seconds east of UTC, subtracted at the end: 12:00:00+02:00 has offset 7200 and becomes
        // 10:00:00 UTC.
        offset = (zh * 3600L + zm * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // timegm takes the fields as UTC. mktime would apply the computer's own zone and shift each
    // stored time.
    const std::time_t t = timegm(&tm);
    return common::wallTime(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(t) - offset)));
}

// Required members: present and of the right JSON type, else decoding fails.
struct Reader {
    // A reference, so the JSON value must outlive the reader.
    const Json& j;
    // Goes false at the first bad member and stays so. A caller can thus read all members in a row
    // and check once at the end; until then the values may be mere placeholders.
    bool ok = true;
    const Json* member(const char* key) {
        auto it = j.find(key);
        if (it == j.end()) {
            ok = false;
            return nullptr;
        }
        return &*it;
    }
    std::string text(const char* key) {
        const Json* v = member(key);
        if (!v || !v->is_string()) return ok = false, std::string();
        return v->get<std::string>();
    }
    std::int64_t integer(const char* key) {
        const Json* v = member(key);
        if (!v || !v->is_number_integer()) return ok = false, 0;
        // The parser keeps non-negative numbers as unsigned. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below, so it fails instead.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return ok = false, 0;
        return v->get<std::int64_t>();
    }
    double number(const char* key) {
        const Json* v = member(key);
        // Whole numbers are accepted too, so 60 is as good as 60.0 here, while integer() refuses
        // 60.0.
        if (!v || !v->is_number()) return ok = false, 0.0;
        return v->get<double>();
    }
    std::chrono::system_clock::time_point date(const char* key) {
        const std::string s = text(key);
        // `ok` may already be false from an earlier member; the record is lost in that case and
        // the date no longer matters.
        if (!ok) return {};
        auto d = parseDate(s);
        if (!d) return ok = false, std::chrono::system_clock::time_point{};
        return *d;
    }
    // Optional members: absent (or null) is fine, a member of another type is not.
    bool has(const char* key) const {
        const auto it = j.find(key);
        return it != j.end() && !it->is_null();
    }
    std::optional<std::int64_t> optionalInteger(const char* key) {
        // Once the member is known to be there, the strict reader takes over, so a wrong type
        // still fails the record.
        if (!has(key)) return std::nullopt;
        return integer(key);
    }
    std::optional<double> optionalNumber(const char* key) {
        if (!has(key)) return std::nullopt;
        return number(key);
    }
    std::optional<std::string> optionalText(const char* key) {
        if (!has(key)) return std::nullopt;
        return text(key);
    }
};

// The pieces point into `text`, which must outlive them. There is at least one piece, and text
// ending in a line break yields an empty last one: "a\nb\n" gives "a", "b" and "". Piece i is line
// i + 1, which parse and reportBadLines both rely on.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find('\n', from);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(from));
            return lines;
        }
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t") == std::string_view::npos;
}

// Allocated and not freed on purpose, as is the set below, so both still exist if something loads
// reports while static objects are being destroyed at exit.
std::mutex& badLinesLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Keys of the lines already logged, kept for the life of the process. Hold badLinesLock while
// using it.
std::set<std::string>& reportedBadLines() {
    static auto* s = new std::set<std::string>();
    return *s;
}

std::string format(const char* fmt, auto... args) {
    // The first pass writes nothing and returns the length needed. A negative result means a
    // format error and leads to an empty string.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    // The extra byte is the string's own terminator, which snprintf overwrites with the same zero.
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

// printf's %-Ns / %Ns over texts, counting characters rather than bytes.
std::string pad(const std::string& s, std::size_t width, bool left) {
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a character, so a two-byte letter counts once. Counting
    // bytes would leave columns with accented text too narrow.
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    // Long text is kept whole: the column shifts rather than losing data.
    if (chars >= width) return s;
    const std::string fill(width - chars, ' ');
    return left ? s + fill : fill + s;
}

// The first n characters (code points) of UTF-8 text.
std::string firstCharacters(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size()) {
        // The limit is tested only at a byte that starts a character, so the last one taken keeps
        // all its bytes. For "aéb" and n = 2 the loop stops at the b, giving "aé".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
        ++i;
    }
    return std::string(s.substr(0, i));
}

// Halves go away from zero: 2.5 gives 3. The caller must bring x into the 64-bit range first,
// since converting a larger double is undefined; clampForText does that.
std::int64_t roundHalfAway(double x) {
    return static_cast<std::int64_t>(std::round(x));
}

// Values outside what a record can honestly hold (only a damaged record
// gives them) are clamped.
double clampForText(double x) {
    // NaN compares false with everything, so x < 0 alone would let it pass. The upper limit of
    // 9.0e18 lies below the largest 64-bit integer (about 9.22e18), which keeps the later
    // conversion valid.
    if (!std::isfinite(x) || x < 0) return 0;
    return std::min(x, 9.0e18);
}

// Appends the report's line to `file`; the failure as the error the
// problems registry keeps, none when the line was written.
std::optional<HostError> appendFailure(const SessionReport& report, const std::filesystem::path& file) {
    std::string line;
    // json() throws when a number isn't finite. Catching it before the file is touched means such
    // a report writes nothing, and the error names the member.
    try {
        line = report.json();
    } catch (const std::exception& e) {
        return HostError::saveFailed(kWhat, file.string(), e.what());
    }
    // Added before the write so that the record and its line break go out in one append.
    line.push_back('\n');
    std::error_code ec;
    // A bare file name has no parent path, and creating an empty path would be an error. A
    // directory that already exists is not one.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return HostError::saveFailed(kWhat, file.string(), ec.message());
    if (const auto appended = AtomicFile::append(common::view(line), file, 0600); !appended.ok()) {
        return HostError::saveFailed(kWhat, file.string(), appended.text());
    }
    return std::nullopt;
}

}  // namespace

// Gives a single line: line breaks inside texts are escaped. Invalid UTF-8 in a name is replaced
// instead of thrown on, which matters because load refuses the whole file if any of it isn't valid
// UTF-8. Throws std::invalid_argument for a number that isn't finite.
std::string SessionReport::json() const {
    // JSON has no NaN or infinity and the library would write null, which decode then rejects as a
    // missing number. Failing here reports the problem while the session is still known.
    const auto finite = [](double v, const char* key) {
        if (!std::isfinite(v)) throw std::invalid_argument(std::string("invalid number for \"") + key + "\"");
        return v;
    };
    Json j = Json::object();
    j["start"] = iso8601(start);
    j["end"] = iso8601(end);
    j["client"] = client;
    // An absent optional leaves out its key, which decode reads back as absent.
    if (clientName) j["clientName"] = *clientName;
    j["width"] = width;
    j["height"] = height;
    j["fps"] = fps;
    j["codec"] = codec;
    j["bitrateKbps"] = bitrateKbps;
    j["display"] = display;
    j["avgFps"] = finite(avgFps, "avgFps");
    j["minFps"] = finite(minFps, "minFps");
    j["avgMbps"] = finite(avgMbps, "avgMbps");
    j["peakMbps"] = finite(peakMbps, "peakMbps");
    j["keyframeRequests"] = keyframeRequests;
    j["sendFailures"] = sendFailures;
    j["skippedFrames"] = skippedFrames;
    j["maxFrameKB"] = maxFrameKB;
    j["endReason"] = endReason;
    j["source"] = source;
    if (adaptations) {
        Json list = Json::array();
        for (const auto& a : *adaptations) {
            list.push_back(
                {{"t", finite(a.t, "t")}, {"fps", a.fps}, {"bitrateKbps", a.bitrateKbps}, {"reason", a.reason}});
        }
        j["adaptations"] = std::move(list);
    }
    if (appliedFpsAvg) j["appliedFpsAvg"] = finite(*appliedFpsAvg, "appliedFpsAvg");
    if (appliedFpsMin) j["appliedFpsMin"] = *appliedFpsMin;
    if (captureStalls) j["captureStalls"] = *captureStalls;
    if (longestCaptureStallMs) j["longestCaptureStallMs"] = *longestCaptureStallMs;
    // nlohmann keeps object members sorted by key.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The inverse of json(). Gives nothing for broken JSON, for a value that isn't an object and for a
// required member that is missing or of the wrong type. Unknown members are ignored.
std::optional<SessionReport> SessionReport::decode(std::string_view line) {
    // The last argument turns exceptions off; broken text comes back as a discarded value.
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Reader r{j};
    SessionReport s;
    // Nothing is checked after each read: a failure is remembered in `r` and decides at the end.
    s.start = r.date("start");
    s.end = r.date("end");
    s.client = r.text("client");
    s.clientName = r.optionalText("clientName");
    s.width = r.integer("width");
    s.height = r.integer("height");
    s.fps = r.integer("fps");
    s.codec = r.text("codec");
    s.bitrateKbps = r.integer("bitrateKbps");
    s.display = r.text("display");
    s.avgFps = r.number("avgFps");
    s.minFps = r.number("minFps");
    s.avgMbps = r.number("avgMbps");
    s.peakMbps = r.number("peakMbps");
    s.keyframeRequests = r.integer("keyframeRequests");
    s.sendFailures = r.integer("sendFailures");
    s.skippedFrames = r.integer("skippedFrames");
    s.maxFrameKB = r.integer("maxFrameKB");
    s.endReason = r.text("endReason");
    s.source = r.text("source");
    // Asked before j[...] is used, because that operator would insert a null member when the key
    // is missing.
    if (r.has("adaptations")) {
        const Json& list = j["adaptations"];
        if (!list.is_array()) return std::nullopt;
        std::vector<Adaptation> out;
        for (const Json& item : list) {
            if (!item.is_object()) return std::nullopt;
            // Each entry has its own reader, and a bad entry fails the whole record rather than
            // silently shortening the list.
            Reader a{item};
            Adaptation ad;
            ad.t = a.number("t");
            ad.fps = a.integer("fps");
            ad.bitrateKbps = a.integer("bitrateKbps");
            ad.reason = a.text("reason");
            if (!a.ok) return std::nullopt;
            out.push_back(std::move(ad));
        }
        s.adaptations = std::move(out);
    }
    // Optional, so a line without these four still decodes.
    s.appliedFpsAvg = r.optionalNumber("appliedFpsAvg");
    s.appliedFpsMin = r.optionalInteger("appliedFpsMin");
    s.captureStalls = r.optionalInteger("captureStalls");
    s.longestCaptureStallMs = r.optionalInteger("longestCaptureStallMs");
    if (!r.ok) return std::nullopt;
    return s;
}

std::filesystem::path SessionReport::fileURL() {
    return Brand::logsDirectory() / "sessions.jsonl";
}

// Doesn't tell its caller about a failure: it goes to the log and the problems registry, where the
// next successful append clears it.
void SessionReport::append(HostProblems& problems) const {
    if (const auto failure = appendFailure(*this, fileURL())) {
        Log::error("session", failure->errorDescription());
        problems.report(kProblemKey, *failure);
        return;
    }
    problems.clear(kProblemKey);
}

// For a file of the caller's choice. The failure is only returned: nothing is logged and the
// problems registry isn't touched.
common::Status SessionReport::append(const std::filesystem::path& file) const {
    if (const auto failure = appendFailure(*this, file)) return failure->asStatus();
    return {};
}

std::vector<SessionReport> SessionReport::load() {
    return load(fileURL());
}

std::vector<SessionReport> SessionReport::load(const std::filesystem::path& file) {
    std::error_code ec;
    // A file that doesn't exist yet is the normal start and gives an empty list without a log
    // line. If even that question fails, for example for lack of permission, go on, so that the
    // reason gets logged below.
    if (!std::filesystem::exists(file, ec) && !ec) return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    // For an empty file this sets the fail bit on `buffer`, not on `in`, so the file counts as
    // readable and gives no records.
    if (in) buffer << in.rdbuf();
    std::string reason;
    if (!in || in.bad()) {
        // The error from exists() says more than the stream can, so it is preferred when there is
        // one.
        reason = ec ? ec.message() : std::string("the file couldn't be opened");
    } else if (!common::isValidUtf8(buffer.view())) {
        reason = "the file isn't valid UTF-8 text";
    }
    if (!reason.empty()) {
        Log::error("session", "couldn't read " + file.string() + ": " + reason);
        return {};
    }
    const std::string text = std::move(buffer).str();
    Parsed parsed = parse(text);
    if (!parsed.badLines.empty()) reportBadLines(parsed.badLines, file, text);
    // A member isn't moved on return by itself; without the move all records would be copied.
    return std::move(parsed.records);
}

SessionReport::Parsed SessionReport::parse(std::string_view text) {
    Parsed out;
    const auto lines = splitLines(text);
    // Blank lines are skipped but still counted, so a number in badLines is the line's place in
    // the file, starting at 1.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (blank(lines[i])) continue;
        if (auto r = decode(lines[i]))
            out.records.push_back(std::move(*r));
        else
            out.badLines.push_back(i + 1);
    }
    return out;
}

// `text` must be the text the numbers came from, since the lines are split from it again. Each
// call to recent or table(last) loads the file anew, and without the memory of earlier reports the
// same warning would be logged each time.
void SessionReport::reportBadLines(const std::vector<std::size_t>& bad, const std::filesystem::path& file,
                                   std::string_view text) {
    const auto lines = splitLines(text);
    std::vector<std::size_t> sorted = bad;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> kept;
    {
        std::lock_guard guard(badLinesLock());
        for (const std::size_t n : sorted) {
            // Numbers start at 1, so 0 or one past the end would index outside `lines` below.
            if (n == 0 || n > lines.size()) continue;
            // The hash of the content is part of the key: a different bad line at the same place
            // is logged again, an unchanged one isn't.
            const std::string key = file.string() + ":" + std::to_string(n) + ":" +
                                    std::to_string(std::hash<std::string_view>{}(lines[n - 1]));
            if (reportedBadLines().insert(key).second) kept.push_back(n);
        }
    }
    // Logging runs after the lock is released, so a slow log doesn't hold up other threads loading
    // reports.
    for (const std::size_t n : kept) {
        Log::warn("session", "skipped line " + std::to_string(n) + " of " + file.string() +
                                 ": it isn't a session report (" + firstCharacters(lines[n - 1], 80) + ")");
    }
}

// Newest first, as new records go to the end of the file: from a, b, c with n = 2 comes c, b.
// Asking for more than there are gives them all.
std::vector<SessionReport> SessionReport::recent(std::size_t n) {
    auto all = load();
    const std::size_t take = std::min(n, all.size());
    return {all.rbegin(), all.rbegin() + static_cast<std::ptrdiff_t>(take)};
}

std::string SessionReport::table(std::size_t last) {
    auto all = load();
    // Capped so that the start below can't fall before the first record. Unlike recent, this keeps
    // the file's order: the last 2 of a, b, c are b, c.
    const std::size_t take = std::min(last, all.size());
    return table({all.end() - static_cast<std::ptrdiff_t>(take), all.end()}, fileURL());
}

std::string SessionReport::table(const std::vector<SessionReport>& records, const std::filesystem::path& file) {
    if (records.empty()) return "No sessions recorded yet (" + file.string() + ").";
    // The widths and gaps here have to match the row formats in the loop below ("mins" has 5 and
    // goes with %5.1f). Change both together or the columns drift apart.
    std::string out = pad("started", 12, true) + " " + pad("mins", 5, false) + "  " + pad("size", 10, true) + " " +
                      pad("fps", 4, false) + " " + pad("codec", 5, true) + " " + pad("Mbps", 5, false) + "  " +
                      pad("avgfps", 6, false) + " " + pad("minfps", 6, false) + " " + pad("avgMb", 6, false) + "  " +
                      pad("hiccups", 8, false) + " " + pad("/min", 6, false) + " " + pad("skip", 5, false) + "  " +
                      "ended\n";
    for (const auto& r : records) {
        // Stored times are UTC; the table shows them in this computer's zone.
        const std::time_t t = std::chrono::system_clock::to_time_t(r.start);
        std::tm local{};
        localtime_r(&t, &local);
        char started[64];
        std::strftime(started, sizeof started, "%b %-d %H:%M", &local);
        // The Mbps column divides whole numbers and so drops the rest: 20500 kbps shows as 20.
        out += pad(started, 12, true) + " " + format("%5.1f", r.minutes()) + "  " +
               pad(std::to_string(r.width) + "x" + std::to_string(r.height), 10, true) + " " +
               format("%4lld", static_cast<long long>(r.fps)) + " " + pad(r.codec, 5, true) + " " +
               format("%5lld", static_cast<long long>(r.bitrateKbps / 1000)) + "  " +
               format("%6.1f %6.1f %6.1f", r.avgFps, r.minFps, r.avgMbps) + "  " +
               format("%8lld", static_cast<long long>(r.keyframeRequests)) + " " +
               format("%6.2f", r.requestsPerMinute()) + " " +
               format("%5lld", static_cast<long long>(r.skippedFrames)) + "  " + r.endReason + "\n";
    }
    out += "\nhiccups = times the client asked for a fresh frame after the first 5 s (lower is better).";
    return out;
}

std::string SessionReport::lengthText(double seconds) {
    // Rounded before the unit is chosen, so 59.6 becomes 60 and reads "1 min", not "60 s". After
    // that minutes are cut, not rounded: 3599 gives "59 min", 3660 gives "1 h 1 min" and 7200
    // gives "2 h".
    const std::int64_t s = roundHalfAway(clampForText(seconds));
    if (s <= 59) return std::to_string(s) + " s";
    if (s <= 3599) return std::to_string(s / 60) + " min";
    const std::int64_t h = s / 3600, m = (s / 60) % 60;
    return m == 0 ? std::to_string(h) + " h" : std::to_string(h) + " h " + std::to_string(m) + " min";
}

std::string SessionReport::dataText(double bytes) {
    // Decimal units, kilobytes to terabytes, in the style of a file size.
    const double b = static_cast<double>(roundHalfAway(clampForText(bytes)));
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = b / 1000;
    int unit = 0;
    // The limit is 999.5 rather than 1000 because rounding would otherwise print "1000 KB":
    // 999,500 bytes become 0.9995 MB and read "1 MB". Terabytes are the last unit and may grow
    // past it.
    while (unit < 3 && value >= 999.5) {
        value /= 1000;
        ++unit;
    }
    // Has to come before the rule for small amounts at the end, which would turn 0 into "1 KB".
    if (b == 0) return "Zero KB";
    // Larger units get more decimals: none for KB, one for MB, two for GB and TB. 1,234,567,890
    // bytes read "1.23 GB".
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    std::string text = format("%.*f", decimals, value);
    // Zeros are dropped only after a decimal point, otherwise "500" would shrink to "5". "1.50"
    // becomes "1.5" and "2.00" becomes "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // 300 bytes would round to "0"; any amount above zero shows as at least 1 KB.
    if (unit == 0 && value < 1) text = "1";
    return text + " " + units[unit];
}

double SessionReport::length() const {
    // The clock can be set back during a session, leaving the end before the start; that counts as
    // 0.
    return std::max(0.0, std::chrono::duration<double>(end - start).count());
}

double SessionReport::minutes() const {
    // At least one second, so requestsPerMinute doesn't divide by zero: 3 requests in a session of
    // length 0 give 180 a minute.
    return std::max(std::chrono::duration<double>(end - start).count() / 60, 1.0 / 60);
}

double SessionReport::requestsPerMinute() const {
    return double(keyframeRequests) / minutes();
}

double SessionReport::bytesSent() const {
    // Megabits per second times 1,000,000 gives bits, times 0.125 bytes: 8 Mbps over 60 s is
    // 60,000,000 bytes. It uses length, not minutes, so a session without length sent nothing.
    return std::max(avgMbps, 0.0) * 1000000 * 0.125 * length();
}

std::string SessionReport::pictureText() const {
    return std::to_string(width) + " \u00d7 " + std::to_string(height) + ", " + std::to_string(fps) + " fps, " + codec;
}

std::string SessionReport::averageFpsText() const {
    return format("%.1f", avgFps);
}

// Takes one finished window and returns its frame rate and megabits per second. If windowSeconds
// were 5, 300 frames would give 60 fps and 12,500,000 bytes 20 Mbps.
std::pair<double, double> SessionAccumulator::add(const Window& w) {
    captureStalls += w.captureStalls;
    longestCaptureStallMs = std::max(longestCaptureStallMs, w.longestCaptureStallMs);
    const double fps = double(w.frames) / windowSeconds;
    const double mbps = double(w.bytes) * 8 / windowSeconds / 1000000;
    // Must come before the sample is added: an empty list marks the first window, whose requests
    // for a fresh frame aren't counted. Stalls, send failures and skipped frames do count from the
    // first window on.
    if (!samples.empty()) keyframeRequests += w.keyframeRequests;
    samples.emplace_back(fps, mbps);
    sendFailures += w.sendFailures;
    skipped += w.skipped;
    maxFrame = std::max(maxFrame, w.maxFrame);
    return {fps, mbps};
}

bool SessionAccumulator::fill(SessionReport& report) const {
    // Without a window there is nothing to average; the report is left as it was and the caller
    // learns so from false.
    if (samples.empty()) return false;
    // The first window is left out of the rates once there is a second one; a lone window is used,
    // which also keeps the divisor above zero. Windows of 20, 60 and 50 fps give an average of 55
    // and a minimum of 50.
    const std::size_t first = samples.size() >= 2 ? 1 : 0;
    double fpsSum = 0, mbpsSum = 0;
    // Start from the first window that counts: a minimum starting at 0 would stay 0.
    double minFps = samples[first].first, peak = samples[first].second;
    for (std::size_t i = first; i < samples.size(); ++i) {
        fpsSum += samples[i].first;
        mbpsSum += samples[i].second;
        minFps = std::min(minFps, samples[i].first);
        peak = std::max(peak, samples[i].second);
    }
    const double n = double(samples.size() - first);
    report.avgFps = fpsSum / n;
    report.minFps = minFps;
    report.avgMbps = mbpsSum / n;
    report.peakMbps = peak;
    report.keyframeRequests = keyframeRequests;
    report.sendFailures = sendFailures;
    report.skippedFrames = skipped;
    // Units of 1024, rounded down: 2047 gives 1.
    report.maxFrameKB = maxFrame / 1024;
    report.captureStalls = captureStalls;
    report.longestCaptureStallMs = longestCaptureStallMs;
    return true;
}

}  // namespace tolvane
