// The helpers checked against Go's standard library itself: the Go program in
// testing/godiff is built with the installed Go toolchain, both sides answer
// the same generated cases (a fixed seed, a few thousand per function, plus
// hand-picked edges), and the answers are compared byte for byte. Where the
// installed Go is older than the behaviour the helpers follow on purpose, the
// table of known differences below names the change; nothing else may differ.
// Without a Go toolchain the tests are skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "common/Bytes.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/flag.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/testing/record.h"
#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat {
namespace {

namespace fs = std::filesystem;

// One question put to both sides. `op` picks the branch in ours() and is written as it stands at
// the start of the line the Go program reads; `args` may hold arbitrary bytes, since goAnswers()
// hex-encodes them, and numbers travel as decimal text.
struct Case {
    std::string op;
    std::vector<std::string> args;
};

// ------------------------------------------------------------ our answers

std::string bitsText(double f) {
    // A double crosses to the Go side as the decimal value of its 64 bits, so NaN payloads, -0 and
    // infinities arrive intact and no float formatting, which is itself under test, is involved.
    // 1.0 becomes "4607182418800017408".
    std::uint64_t u;
    std::memcpy(&u, &f, sizeof u);
    return std::to_string(u);
}

double fromBits(const std::string& text) {
    // The inverse of bitsText(). std::stoull throws on text that does not start with a number, so
    // the argument has to come from bitsText().
    const std::uint64_t u = std::stoull(text);
    double f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::string hex64(std::uint64_t v) {
    // Sixteen hex digits and the closing NUL fit exactly. Leading zeros are not written: 0 gives
    // "0", and the bits of 1.0 give "3ff0000000000000".
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A flag set with flags of each type, built afresh for each case so that no parsed value or output
// carries over to the next. Member order matters: `out` has to exist before `set` is given it, and
// `set` before the pointers it hands out, because members are initialised in the order they are
// declared.
struct Flags {
    std::ostringstream out;
    flag::FlagSet set{"roamwise-agent", out};
    std::string* config = set.String("config", "", "this device's Roamwise config `file`");
    std::string* listen = set.String("listen", "127.0.0.1", "laptop: where to listen for the stream");
    std::int64_t* offset = set.Int("listen-offset", 0, "laptop: add this to every listening port");
    std::uint64_t* bulk = set.Uint("bulk-mb", 8, "speedtest: TCP download size, MB");
    double* secs = set.Float64("secs", 4, "speedtest: seconds per video rate");
    // The line break inside this usage text makes PrintDefaults show how it lays out a text of
    // several lines.
    double* rate = set.Float64("rate", 0, "a rate\nover two lines");
    bool* noVPN = set.Bool("no-vpn", true, "leave VPN addresses out");
    bool* relay = set.Bool("relay", false, "force the relay path");
    Duration* maxAge = set.Duration("max-age", std::chrono::seconds(15),
                                    "check: status older than this counts as not running");
    // In Go's flag package a back-quoted word in the usage text becomes the name shown for the
    // value, so this flag, like "config", exercises that naming. Its zero default also contrasts
    // with the 15 seconds of "max-age", as Go's usage output leaves zero defaults out.
    Duration* wait = set.Duration("wait", Duration(0), "how long to `wait`");
    std::string* x = set.String("x", "", "");

    // Writes the value behind each pointer in a fixed order. Strings are quoted so that an empty
    // one, or one with spaces, cannot be confused with the text around it.
    std::string values() const {
        const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        return "config=" + strconv::Quote(*config) + " listen=" + strconv::Quote(*listen) +
               " listen-offset=" + std::to_string(*offset) + " bulk-mb=" + std::to_string(*bulk) +
               " secs=" + strconv::FormatFloat(*secs, 'g', -1) + " rate=" + strconv::FormatFloat(*rate, 'g', -1) +
               " no-vpn=" + b(*noVPN) + " relay=" + b(*relay) + " max-age=" + DurationString(*maxAge) +
               " wait=" + DurationString(*wait) + " x=" + strconv::Quote(*x);
    }
};

// Answers one case with our helpers, as a single text laid out like the Go program's answer. Where
// a call can fail, a "|" separates the value from the error text, and several entries in the table
// of known differences search for that "|". A change of layout here therefore has to be made in
// the Go program and in those entries too.
std::string ours(const Case& c) {
    const auto& a = c.args;
    const auto withErr = [](const std::string& v, const Error& e) { return v + "|" + e.text(); };
    if (c.op == "quote") return strconv::Quote(a[0]);
    if (c.op == "jstr") {
        auto r = json::Marshal(json::Value::String(a[0]));
        return withErr(r.value, r.err);
    }
    if (c.op == "jfloat") {
        auto r = json::Marshal(json::Value::Float(fromBits(a[0])));
        return withErr(r.value, r.err);
    }
    // The arguments are the bits of the double, the format letter and the precision, where -1 asks
    // for the shortest digits that read back as the same double.
    if (c.op == "ffmt") return strconv::FormatFloat(fromBits(a[0]), a[1][0], std::stoi(a[2]));
    if (c.op == "pfloat") {
        auto r = strconv::ParseFloat(a[0]);
        // The result is compared by its bits, so a last digit rounded the wrong way or a lost
        // minus sign on zero shows up. The value is given even with an error, because Go's
        // ParseFloat returns an infinity along with its range error.
        std::uint64_t u;
        std::memcpy(&u, &r.value, sizeof u);
        return withErr(hex64(u), r.err);
    }
    if (c.op == "pint") {
        auto r = strconv::ParseInt(a[0], std::stoi(a[1]), std::stoi(a[2]));
        return withErr(std::to_string(r.value), r.err);
    }
    if (c.op == "puint") {
        auto r = strconv::ParseUint(a[0], std::stoi(a[1]), std::stoi(a[2]));
        return withErr(std::to_string(r.value), r.err);
    }
    if (c.op == "dstr") return DurationString(Duration(std::stoll(a[0])));
    if (c.op == "dparse") {
        auto r = ParseDuration(a[0]);
        return withErr(std::to_string(r.value.count()), r.err);
    }
    // The second argument is the zone's offset from UTC in seconds, so 19800 stands for +05:30.
    if (c.op == "tfmt") return FormatRFC3339(UnixTime{std::stoll(a[0]), 0}, std::stoi(a[1]));
    if (c.op == "tparse") {
        auto r = ParseRFC3339(a[0]);
        // A refusal starts with "|" and a success with the seconds. The entry for bad zones tells
        // by that first character whether Go accepted the text.
        if (!r.ok()) return "|" + r.err.text();
        return std::to_string(r.value.seconds) + " " + std::to_string(r.value.nanos) + "|";
    }
    // Parses, converts to the untyped form and writes JSON again. The first step that refuses the
    // text gives the answer, with nothing in front of the "|".
    if (c.op == "roundtrip") {
        auto parsed = json::Parse(a[0]);
        if (!parsed.ok()) return "|" + parsed.err.text();
        auto any = json::AsAny(parsed.value);
        if (!any.ok()) return "|" + any.err.text();
        auto out = json::Marshal(any.value);
        return withErr(out.value, out.err);
    }
    if (c.op == "fields") {
        testing::Record r;
        // The record is printed whether or not there was an error. Go's decoder carries on after a
        // value of the wrong type and reports the first such error at the end, so the fields
        // filled around it have to agree as well.
        const Error e = testing::readRecord(a[0], r);
        return testing::recordJSON(r) + "|" + e.text();
    }
    if (c.op == "flags") {
        Flags f;
        const Error e = f.set.Parse(a);
        std::string rest;
        // The remaining arguments are joined with NUL bytes, because a word such as "a b" holds a
        // space and would look like two arguments if spaces joined them.
        for (std::size_t i = 0; i < f.set.Args().size(); ++i) rest += (i ? std::string(1, '\0') : "") + f.set.Args()[i];
        return e.text() + "|" + f.values() + "|" + rest + "|" + f.out.str();
    }
    if (c.op == "usage") {
        Flags f;
        f.set.PrintDefaults();
        return f.out.str();
    }
    if (c.op == "flagdef") {
        Flags f;
        std::string msg;
        try {
            // Defines one more flag on a set that already has the ones above, so the name "config"
            // tests a second definition. A refusal arrives as std::logic_error and its text
            // becomes the first part of the answer.
            f.set.String(a[0], "", "");
        } catch (const std::logic_error& e) {
            msg = e.what();
        }
        return msg + "|" + f.out.str();
    }
    return "unknown operation " + c.op;
}

// ------------------------------------------------------------ known differences

// \u0008 and \u000c escapes in JSON text, as Go before 1.22 writes them, in
// the \b and \f form of later releases.
std::string newerControlEscapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Ordinary bytes are copied one at a time, and so is a backslash at the very end, which
        // has no partner to be read with.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const auto rest = text.substr(i);
        if (rest.starts_with("\\u0008")) {
            out += "\\b";
            // The escape is six characters long: five are skipped here and the loop's own ++i
            // skips the last.
            i += 5;
        } else if (rest.starts_with("\\u000c")) {
            out += "\\f";
            i += 5;
        } else {
            out += text.substr(i, 2);
            ++i;
        }
    }
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of an RFC 3339 text with well-formed two-digit fields up to the
// seconds: the fraction (a "." or "," and digits, when there is one) and
// what follows, the zone.
struct Stamp {
    // Both members are views into the text given to stampParts(), which has to outlive them.
    std::string_view fraction, zone;
};
std::optional<Stamp> stampParts(std::string_view s) {
    // Each 'd' stands for a digit and the other characters have to match exactly. Ranges are not
    // looked at, so month 13 passes. The shape is 19 characters long, which is where the fraction
    // or the zone begins.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (s.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return std::nullopt;
    }
    std::size_t n = shape.size();
    // The separator counts as a fraction only with a digit behind it. After "05.Z" the fraction is
    // empty and the zone is ".Z"; after "05,25Z" the fraction is ",25" and the zone is "Z".
    if (n + 1 < s.size() && (s[n] == '.' || s[n] == ',') && isDigit(s[n + 1])) {
        for (++n; n < s.size() && isDigit(s[n]);) ++n;
    }
    return Stamp{s.substr(shape.size(), n - shape.size()), s.substr(n)};
}

// "Z" or "±hh:mm" with hh <= 23 and mm <= 59.
bool strictZone(std::string_view z) {
    if (z == "Z") return true;
    // The length is tested first, so the indexes that follow stay inside the text. The hour is
    // checked as a number, which lets "+23:59" through and stops "+24:00". For the minutes the
    // tens digit is enough, since with two digits known a first digit up to 5 means at most 59.
    return z.size() == 6 && (z[0] == '+' || z[0] == '-') && isDigit(z[1]) && isDigit(z[2]) && z[3] == ':' &&
           isDigit(z[4]) && isDigit(z[5]) && (z[1] - '0') * 10 + (z[2] - '0') <= 23 && z[4] <= '5';
}

// The sum of the whole parts of a duration text's components in
// nanoseconds, in 128 bits (it may be past any int64); nothing when the text
// is not a sign and number-unit components.
std::optional<__int128> durationSum(std::string_view s) {
    // Both code points that look like the Greek mu are listed, as Go accepts either one before the
    // "s" of microseconds.
    static const std::vector<std::pair<std::string_view, std::int64_t>> units = {
        {"ns", 1}, {"us", 1000}, {"\u00b5s", 1000}, {"\u03bcs", 1000}, {"ms", 1000000}, {"s", 1000000000},
        {"m", 60000000000}, {"h", 3600000000000}};
    // The sign is dropped, so the sum is a magnitude and a negative text gives a positive result.
    if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
    __int128 sum = 0;
    while (!s.empty()) {
        __int128 whole = 0;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) whole = std::min<__int128>(whole * 10 + (s[i] - '0'), __int128(1) << 100);
        if (i < s.size() && s[i] == '.')
            for (++i; i < s.size() && isDigit(s[i]);) ++i;
        // Neither a digit nor a point was found where a number has to start. Fraction digits were
        // stepped over without being counted, so "1.5h" adds 3600000000000, the same as "1h".
        if (i == 0) return std::nullopt;
        s.remove_prefix(i);
        // The extra test keeps "m" from matching the start of "ms", which would leave a stray "s"
        // behind; with it the result does not depend on the order of the table.
        const auto unit = std::find_if(units.begin(), units.end(), [&](const auto& u) {
            return s.starts_with(u.first) && (u.first != "m" || !s.starts_with("ms"));
        });
        if (unit == units.end()) return std::nullopt;
        sum += whole * unit->second;
        s.remove_prefix(unit->first.size());
    }
    // A text with nothing after the sign, or nothing at all, gives 0 rather than no value. That is
    // far below the range limit, so the caller does not take it for an overflow.
    return sum;
}

// Our answer when the text is refused at `at` (a suffix of it) for the
// layout element `element`.
std::string refusedAt(std::string_view text, std::string_view at, std::string_view element) {
    // The whole message is built so that callers can compare for equality: a refusal at another
    // place or for another layout element does not match. `at` may be empty.
    return "|parsing time " + QuoteForTime(text) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " + QuoteForTime(at) +
           " as " + QuoteForTime(element);
}

// The differences between the installed Go 1.19 and the later Go behaviour
// that the helpers follow on purpose. Each entry says what changed and when,
// and recognises exactly the cases that change touches: our answer is the
// one the later rule gives, whatever Go 1.19 said instead.
struct KnownDifference {
    // An entry has to check our answer as well as recognise the case. If it looked at the input
    // alone, a wrong answer of ours to the same input would pass as a known difference.
    const char* ops;   // the operations it concerns, space-separated
    const char* what;  // the change and the Go release that made it
    std::function<bool(const Case&, const std::string& go, const std::string& ours)> applies;
};

// The table is built on the first call and lives until the program ends, so pointers to its
// entries stay valid. Entries are tried in this order and the first match is taken.
const std::vector<KnownDifference>& knownDifferences() {
    static const std::vector<KnownDifference> table = {
        // Go 1.22: encoding/json writes U+0008 and U+000C as \b and \f, not
        // as \u0008 and \u000c.
        {"jstr roundtrip fields", "\\b and \\f escapes (Go 1.22)",
         [](const Case&, const std::string& go, const std::string& ours) {
             // Go's answer is rewritten as a whole and then has to equal ours, so any second
             // difference in the same text still fails the test.
             return newerControlEscapes(go) == ours;
         }},
        // Go 1.20 made reading RFC 3339 times strict (as times are read from
        // JSON and text). Only "." comes before the fraction of a second; the
        // comma is refused where it stands (Go 1.19 read it, and then
        // possibly refused something later).
        {"tparse", "no comma fraction (strict RFC 3339, Go 1.20)",
         [](const Case& c, const std::string&, const std::string& ours) {
             const std::string_view s = c.args[0];
             const auto parts = stampParts(s);
             // Position 19 is where the separator stands, and stampParts() has already made sure
             // the text is at least that long. For "2006-01-02T15:04:05,5Z" our error has to quote
             // ",5Z" as the part that is not a zone.
             return parts && parts->fraction.starts_with(",") && ours == refusedAt(s, s.substr(19), "Z07:00");
         }},
        // The hour has two digits (Go 1.19 read one).
        {"tparse", "two-digit hours (strict RFC 3339, Go 1.20)",
         [](const Case& c, const std::string&, const std::string& ours) {
             const std::string_view s = c.args[0];
             // The length test protects the reads of s[11] and s[12]. "2006-01-02T5:04:05Z" has a
             // digit and then a colon there, and our error has to quote "5:04:05Z" for the hour,
             // which Go's layout writes as "15".
             return s.size() > 12 && s[10] == 'T' && isDigit(s[11]) && !isDigit(s[12]) &&
                    ours == refusedAt(s, s.substr(11), "15");
         }},
        // The zone is "Z" or ±hh:mm within ±23:59 and nothing follows it,
        // and a refused zone is quoted (Go 1.19 took any two-character
        // numbers, said "extra text" for what followed, and quoted an empty
        // text for a zone it could not read).
        {"tparse", "zone in range, nothing after it (strict RFC 3339, Go 1.20)",
         [](const Case& c, const std::string& go, const std::string& ours) {
             const std::string_view s = c.args[0];
             const auto parts = stampParts(s);
             // Three conditions meet here: the date and time are well formed, the zone is not
             // strict, and Go either accepted the text, complained of extra text or quoted an
             // empty zone. A Go error of another sort, such as a day out of range, is not excused.
             // For a text ending in "+24:00" ours has to quote exactly "+24:00".
             return parts && !strictZone(parts->zone) &&
                    (!go.starts_with("|") || go.find(": extra text: ") != std::string::npos ||
                     go == refusedAt(s, "", "Z07:00")) &&
                    ours == refusedAt(s, parts->zone, "Z07:00");
         }},
        // Later releases report a year that is not four digits with the text
        // from the year on (Go 1.19 quoted what followed its first four bytes).
        {"tparse", "a bad year is quoted from the year on (later releases)",
         [](const Case& c, const std::string& go, const std::string& ours) {
             const std::string_view s = c.args[0];
             // The length is checked before substr(4), which would throw on a shorter text. For
             // "x006-01-02" the Go answer quotes "-01-02" and ours the whole text.
             return s.size() >= 4 && go == refusedAt(s, s.substr(4), "2006") && ours == refusedAt(s, s, "2006");
         }},
        // Later releases refuse a duration whose components add up past the
        // range (Go 1.19 let the sum wrap around when it came back into it).
        {"dparse", "a sum past the range is refused (later releases)",
         [](const Case& c, const std::string& go, const std::string& ours) {
             const auto sum = durationSum(c.args[0]);
             // "9223372036854775808ns" written twice adds up to 2^64, which wraps to 0 in 64 bits.
             // The sum ignores the sign, so "-9223372036854775808ns", which just fits an int64,
             // reaches the limit of 2^63 too; it is not excused, because our answer then has to be
             // a refusal. Go's answer must carry no error, otherwise both sides refused and the
             // difference lies elsewhere.
             return sum && *sum >= (__int128(1) << 63) && go.find("|time: ") == std::string::npos &&
                    ours == "0|time: invalid duration " + QuoteForTime(c.args[0]);
         }},
        // Not a version difference but the one limit of the typed reader's
        // shape: a list of records is read through the elements it returns,
        // so when the last occurrence of a repeated list key leaves it
        // empty, the records an earlier occurrence held are never read and
        // their errors go unseen (Go reports the first of them). With any
        // element left, they are read through it.
        {"fields", "errors inside records of a list emptied by a later occurrence (the reader's shape)",
         [](const Case&, const std::string& go, const std::string& ours) {
             // "}|" marks the end of the record's JSON and the start of the error. The records
             // have to be the same on both sides and the list empty; the last search starts at
             // that mark, so it finds the phrase in Go's error and not in the record's own data.
             const auto goEnd = go.find("}|"), oursEnd = ours.find("}|");
             return goEnd != std::string::npos && go.substr(0, goEnd) == ours.substr(0, oursEnd) &&
                    go.find("\"items\":[]") != std::string::npos &&
                    go.find("into Go struct field Item.items.", goEnd) != std::string::npos;
         }},
    };
    return table;
}

// Returns the first entry that explains the difference, or null. The operations are split at
// spaces and compared as whole words, so an operation whose name is part of another one's cannot
// match by accident.
const KnownDifference* knownDifference(const Case& c, const std::string& go, const std::string& ours) {
    for (const auto& k : knownDifferences()) {
        std::istringstream ops(k.ops);
        for (std::string op; ops >> op;) {
            if (op == c.op && k.applies(c, go, ours)) return &k;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ the Go side

std::string hexText(std::string_view s) {
    // Hex text contains no tab, line break or NUL, so any argument can be put in the case file,
    // where tabs separate arguments and line ends separate cases.
    return common::hex(common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// For failure messages: the text with control and non-ASCII bytes escaped.
std::string shown(std::string_view s, std::size_t max = 600) {
    // The limit counts bytes of the input, not of the output: an escaped byte takes four
    // characters, so the result can be up to four times as long. The limit can also fall in the
    // middle of a UTF-8 sequence.
    std::string out;
    for (const char ch : s.substr(0, max)) {
        // Without this conversion a byte such as 0xff could be negative as a char, and %02x would
        // print it as ffffffff, which does not fit the buffer.
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 0x20 && u < 0x7f) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    if (s.size() > max) out += "...";
    return out;
}

// Builds the Go program once for the whole suite and lets each test send it a list of cases.
// SetUpTestSuite() only records what happened, in the static members; SetUp() then turns that into
// a skip or a failure for each test, so a test body runs only when the program was built.
// compare() is the entry point for the tests and calls goAnswers() and ours().
class GoDiff : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto go = common::findProgram("go");
        if (!go) {
            skip_ = "the Go toolchain (\"go\", Debian package golang-go) is not installed";
            // Returning here leaves dir_ null and program_ empty. That is enough because SetUp()
            // skips each test once skip_ is set, so goAnswers() is not reached.
            return;
        }
        dir_ = std::make_unique<common::testing::TempDir>();
        const fs::path source = common::testing::sourceDir() / "roamwise/internal/gocompat/testing/godiff";
        // Builds the package in the source directory but writes the program, cache and home
        // directory under the temporary one, so the build puts its output outside the source tree.
        // GOPROXY=off and GOTOOLCHAIN=local keep Go from fetching modules or another toolchain,
        // and CGO_ENABLED=0 means no C compiler is needed.
        common::ProcessOptions build;
        build.argv = {*go, "build", "-o", (*dir_ / "godiff").string(), "."};
        build.workingDirectory = source.string();
        // Offline, with a cache of its own: only the standard library is used.
        build.environment = std::vector<std::string>{
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + dir_->path().string(), "GOCACHE=" + (*dir_ / "cache").string(),
            "GOPATH=" + (*dir_ / "gopath").string(), "GOPROXY=off", "GOFLAGS=", "GO111MODULE=on",
            "GOTOOLCHAIN=local", "CGO_ENABLED=0"};
        const auto r = common::runProcess(build, {}, std::chrono::seconds(120));
        // A failed build is a test failure, unlike a missing toolchain: with Go installed the
        // comparison is expected to run.
        buildError_ = r.succeeded() ? "" : "go build failed (status " + std::to_string(r.exitStatus) + "): " + r.err;
        program_ = *dir_ / "godiff";
    }
    // Releases the directory after the last test of the suite. It is static and would otherwise
    // live until the program's static objects are destroyed. With no Go toolchain it is null and
    // this does nothing.
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        // Both macros return from SetUp(), and googletest does not run a test body after a skip or
        // a fatal failure there.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_EQ(buildError_, "");
    }

    // Go's answers to the cases, in order.
    static std::vector<std::string> goAnswers(const std::vector<Case>& cases) {
        const fs::path input = *dir_ / "cases.txt";
        {
            // The inner block closes the stream, which flushes the file, before the Go program is
            // started to read it.
            std::ofstream out(input, std::ios::binary);
            for (const auto& c : cases) {
                out << c.op;
                // An empty argument still writes its tab, so it stays distinct from having no
                // argument: {"flags", {}} is the bare word, {"quote", {""}} the word and a tab.
                for (const auto& a : c.args) out << '\t' << hexText(a);
                out << '\n';
            }
        }
        common::ProcessOptions run;
        run.argv = {program_.string(), input.string()};
        // The fixed zone keeps the time zone of the machine out of the answers.
        run.environment = std::vector<std::string>{"TZ=UTC"};
        const auto r = common::runProcess(run, {}, std::chrono::seconds(120));
        // This cannot be an ASSERT, which returns without a value and so does not compile in a
        // function that returns a vector. When the program fails, the missing answers are caught
        // by the count in compare().
        EXPECT_TRUE(r.succeeded()) << r.err.substr(0, 2000);
        std::vector<std::string> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Each line is one answer, an empty line included, and a line that cannot be decoded
            // keeps its place too. Dropping one would pair the answers after it with the wrong
            // cases.
            const auto bytes = common::fromHex(line);
            answers.push_back(bytes ? common::toString(*bytes) : "<bad hex>");
        }
        return answers;
    }

    // Runs the cases on both sides; every difference that no known
    // difference explains fails the test (the first few of each operation
    // are shown).
    static void compare(const std::vector<Case>& cases) {
        // GODIFF_SHOW=n shows n differences of each operation instead of 8.
        const char* show = std::getenv("GODIFF_SHOW");
        // Text that is not a number gives 0. Then no single difference is shown, but the totals at
        // the end still fail the test.
        const int shownPerOperation = show ? std::atoi(show) : 8;
        const auto go = goAnswers(cases);
        // The loop reads go[i] for each case, so with a different count it must not start.
        ASSERT_EQ(go.size(), cases.size());
        std::map<std::string, int> failures, known;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string mine = ours(c);
            if (mine == go[i]) continue;
            // The table is asked only after the answers were found to differ. An entry that would
            // also match equal answers therefore does no harm, and the cost is paid for
            // differences alone.
            if (knownDifference(c, go[i], mine)) {
                ++known[c.op];
                continue;
            }
            // Counts first and then decides whether to show it, so the total is complete. With the
            // usual limit of 8 the ninth difference of an operation is counted but not printed.
            if (++failures[c.op] > shownPerOperation) continue;
            std::string args;
            for (const auto& a : c.args) args += " [" + shown(a, 200) + "]";
            ADD_FAILURE() << c.op << args << "\n   go: " << shown(go[i]) << "\n  ours: " << shown(mine);
        }
        for (const auto& [op, n] : failures) ADD_FAILURE() << op << ": " << n << " difference(s) in all";
        // Known differences are printed and do not fail the test. A count that suddenly grows is a
        // hint that an entry matches more than was meant.
        for (const auto& [op, n] : known) std::cout << "  " << op << ": " << n << " known version difference(s)\n";
    }

    // Static because googletest makes a new fixture object for each test, while the directory and
    // the built program are shared by the suite.
    static inline std::unique_ptr<common::testing::TempDir> dir_;
    static inline fs::path program_;
    static inline std::string skip_;
    // Empty after a successful build, which is what SetUp() checks for.
    static inline std::string buildError_;
};

// ------------------------------------------------------------ generators

using Rng = std::mt19937_64;

// Picks one element with equal chance, so an entry listed twice comes up twice as often. The list
// must not be empty, or size() - 1 would wrap around to the largest index. The result refers into
// the list: when a braced list is passed it lasts only until the end of the full expression, so
// callers copy or append it at once. Such calls also have to name the type, which cannot be
// deduced from braces.
template <class T>
const T& pick(Rng& rng, const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// Both ends are included, and lo must not be above hi. range(rng, 0, 3) == 0 is therefore a chance
// of one in four.
int range(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string utf8Of(char32_t r) {
    std::string s;
    utf8::AppendRune(s, r);
    return s;
}

// Texts of every kind: ASCII, controls, any scalar value, bytes that are not
// UTF-8, surrogates and overlong forms.
std::string randomText(Rng& rng) {
    std::string s;
    // This is the number of pieces, not bytes; a piece may be several bytes long, and 0 gives the
    // empty text.
    const int n = range(rng, 0, 12);
    for (int i = 0; i < n; ++i) {
        switch (range(rng, 0, 9)) {
            // NUL is among these, so the text must be handled by its length and not as a C string.
            case 0: s += char(range(rng, 0, 0x1f)); break;
            case 1: s += pick<std::string>(rng, {"<", ">", "&", "\"", "\\", "/", "\x7f", "'", "\b", "\f"}); break;
            // A single high byte. It is usually invalid by itself, but next to other pieces it can
            // complete or break a sequence, which tests where the decoder resumes.
            case 2: s += char(range(rng, 0x80, 0xff)); break;
            case 3: s += pick<std::string>(rng, {"\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82", "\xef\xbf\xbf"});
                    break;
            case 4: s += utf8Of(char32_t(range(rng, 0x80, 0x7ff))); break;
            case 5: {
                char32_t r = char32_t(range(rng, 0x800, 0xffff));
                // Surrogates are not scalar values and have no valid UTF-8 form; the replacement
                // character takes their place so that this case yields only well-formed text.
                if (r >= 0xd800 && r <= 0xdfff) r = 0xfffd;
                s += utf8Of(r);
                break;
            }
            case 6: s += utf8Of(char32_t(range(rng, 0x10000, 0x10ffff))); break;
            case 7: s += pick<std::string>(rng, {"\u2028", "\u2029", "\u00ad", "\ufeff", "\u200b", "\u00a0"}); break;
            default: s += char(range(rng, 0x20, 0x7e)); break;
        }
    }
    return s;
}

// Mixes several distributions, because a uniform one would hardly ever hit the values where
// formatting is difficult: short decimals, powers of ten, halves and the ends of the exponent
// range.
double randomDouble(Rng& rng) {
    switch (range(rng, 0, 7)) {
        case 0: {
            // Any bit pattern at all, so NaNs, infinities and subnormals can occur, and the
            // exponents are spread over the full range.
            const std::uint64_t u = rng();
            double f;
            std::memcpy(&f, &u, sizeof f);
            return f;
        }
        case 1: return double(range(rng, -1000000, 1000000));
        case 2: return range(rng, -100000, 100000) / 1000.0;
        case 3: return std::pow(10.0, range(rng, -30, 30)) * (range(rng, 0, 1) ? 1 : -1);
        // Values ending in a half, moved by up to three decimal places, such as 12.5 or 1.25.
        // Cutting them by one digit lands on a tie or right beside one, where the rounding rule
        // shows.
        case 4: return (range(rng, 0, 1999) + 0.5) / std::pow(10.0, range(rng, 0, 3));
        // Reaches both ends of the range: 1 * 2^-1100 is below the smallest subnormal, 2^-1074,
        // and becomes 0, while 2^20 * 2^1000 is still finite.
        case 5: return std::ldexp(double(range(rng, 1, 1 << 20)), range(rng, -1100, 1000));
        case 6: return std::uniform_real_distribution<double>(-1e22, 1e22)(rng);
        default: return std::uniform_real_distribution<double>(-1e-5, 1e-5)(rng);
    }
}

// Includes the smallest subnormal, the smallest normal and the largest finite double, and values
// around 1e-6 and 1e21, where Go's JSON writer changes between plain and exponent form. NaN and
// the infinities have no JSON form, so with "jfloat" they test the error.
const std::vector<double> edgeDoubles = {0.0,     -0.0,   1.0,    0.1,     0.5,     1.5,     2.5,      1e21,
                                         1e20,    1e-6,   1e-7,   123456789, 5e-324, 2.2250738585072014e-308,
                                         1.7976931348623157e308, HUGE_VAL, -HUGE_VAL, NAN, 100, 1e23, 0.3};

// The fixed seed gives the same cases on each run with the same standard library. The generators
// share one random sequence, so adding or removing a draw changes the random cases that come after
// it.
std::vector<Case> numberCases() {
    Rng rng(20261215);
    std::vector<Case> cases;
    const auto add = [&](std::string op, std::vector<std::string> args) { cases.push_back({std::move(op), std::move(args)}); };
    // Quote: every scalar value, 1024 to a case, then random texts.
    for (char32_t from = 0; from <= 0x10ffff; from += 1024) {
        std::string s;
        for (char32_t r = from; r < from + 1024 && r <= 0x10ffff; ++r) {
            // Surrogates are left out, so the two blocks from U+D800 to U+DFFF become empty texts.
            // The loop makes 1088 cases in all, 0x110000 divided by 1024.
            if (r < 0xd800 || r > 0xdfff) utf8::AppendRune(s, r);
        }
        add("quote", {s});
    }
    for (int i = 0; i < 3000; ++i) add("quote", {randomText(rng)});

    // FormatFloat, every format, precisions from shortest to past any buffer.
    const std::vector<std::string> formats = {"e", "E", "f", "g", "G"};
    // Together with the 21 edge values and five formats, these 22 precisions make 2310 cases.
    std::vector<int> precisions = {-1, 0, 1, 2, 3, 5, 6, 15, 16, 17, 18, 20, 30, 57, 58, 59, 60, 100, 330, 400, 767, 1100};
    for (double f : edgeDoubles)
        for (const auto& fmt : formats)
            for (int p : precisions) add("ffmt", {bitsText(f), fmt, std::to_string(p)});
    for (int i = 0; i < 6000; ++i) {
        // One case in four asks for the shortest form. Three quarters of the others take 0 to 25
        // digits and the rest 26 to 800, so long outputs occur without dominating the run.
        const int p = range(rng, 0, 3) == 0 ? -1 : range(rng, 0, 3) ? range(rng, 0, 25) : range(rng, 26, 800);
        add("ffmt", {bitsText(randomDouble(rng)), pick(rng, formats), std::to_string(p)});
    }

    // ParseFloat: numbers written every way, and near misses.
    const std::vector<std::string> floatPieces = {"0", "1", "9", ".", "e", "E", "+", "-", "_", "x", "0x", "p",
                                                  "inf", "Inf", "infinity", "nan", "NaN", "1e308", "1e309", "5e-324",
                                                  "2e-324", "a", "f", " ", "00", "1_000", "0x1p-2", "0X1.8P1"};
    // Several texts lie at rounding limits. 9007199254740993 is 2^53 + 1, halfway between two
    // doubles, and goes to the even one, 9007199254740992. The two texts starting 2.47 lie on
    // either side of half the smallest subnormal, so one becomes 0 and the other 5e-324.
    // 1.7976931348623159e308 is just past what rounds to the largest double.
    for (const char* s : {"", "1", "-0", "+1.5", "1e", "1e+", ".5", "5.", ".", "0x", "0x1", "0x1p", "0x.8p1", "1_0",
                          "_1", "1__0", "0x_1p0", "infinity", "+Inf", "-nan", "nan", "infinit", "1e400", "-1e400",
                          "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623159e308",
                          "0.000000000000000000000000000000000000001e+40", "100000000000000016777215",
                          "9007199254740993", "0x1.fffffffffffff8p1023", "0x1p-1075", "1e-400"})
        add("pfloat", {s});
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        // Half of the texts are numbers our own formatter wrote, so they are mostly valid; the
        // other half are pieces joined at random, and mostly not.
        if (range(rng, 0, 1)) {
            s = strconv::FormatFloat(randomDouble(rng), pick(rng, formats)[0], range(rng, -1, 20));
        } else {
            for (int n = range(rng, 1, 6); n > 0; --n) s += pick(rng, floatPieces);
        }
        add("pfloat", {s});
    }

    // ParseInt and ParseUint, valid and invalid bases and bit sizes.
    const std::vector<std::string> intPieces = {"0", "1", "7", "9", "a", "z", "Z", "_", "+", "-", "0x", "0o", "0b",
                                                "9223372036854775807", "9223372036854775808", "18446744073709551615",
                                                "18446744073709551616", "255", "256", "127", "128", "-128", "-129"};
    // In Go base 0 means that the prefix decides and 2 to 36 are valid, so 1, 37, -1 and 64 test
    // the error for a bad base. Among the bit sizes, 0 stands for the size of int, and 65, -1 and
    // 128 are refused.
    const std::vector<int> bases = {0, 0, 2, 8, 10, 10, 16, 36, 1, 37, -1, 64};
    const std::vector<int> bitSizes = {0, 8, 16, 32, 64, 64, 1, 63, 65, -1, 128};
    for (int i = 0; i < 4000; ++i) {
        std::string s;
        for (int n = range(rng, 0, 3); n > 0; --n) s += pick(rng, intPieces);
        add(range(rng, 0, 1) ? "pint" : "puint", {s, std::to_string(pick(rng, bases)), std::to_string(pick(rng, bitSizes))});
    }
    for (const char* s : {"", "+", "-", "0", "-0", "+0x1F", "0b1_0", "0_7", "08", "0o8", "1_", "-9223372036854775808"}) {
        for (int base : {0, 10, 37, 1})
            for (int bits : {0, 32, 65}) {
                // Each text goes to both functions with each combination, 288 cases in all. Base 0
                // accepts prefixes and underscores, so "0_7" is 7 there, while base 10 refuses it;
                // ParseUint takes no sign at all.
                add("pint", {s, std::to_string(base), std::to_string(bits)});
                add("puint", {s, std::to_string(base), std::to_string(bits)});
            }
    }
    // JSON marshal of floats.
    for (double f : edgeDoubles) add("jfloat", {bitsText(f)});
    for (int i = 0; i < 3000; ++i) add("jfloat", {bitsText(randomDouble(rng))});
    // JSON marshal of strings.
    for (int i = 0; i < 3000; ++i) add("jstr", {randomText(rng)});
    return cases;
}

// Covers durations and RFC 3339 times, writing and reading each, with a random sequence of its
// own, so changes to the other case lists leave these cases alone.
std::vector<Case> timeCases() {
    Rng rng(1955);
    std::vector<Case> cases;
    const auto add = [&](std::string op, std::vector<std::string> args) { cases.push_back({std::move(op), std::move(args)}); };
    // Duration text.
    const std::vector<std::int64_t> durations = {0, 1, -1, 999, 1000, 1001, 1500000, 999999999, 1000000000,
                                                 -1000000000, 3600000000000, 86400000000000, INT64_MAX, INT64_MIN,
                                                 60000000000, 3599999999999};
    for (auto d : durations) add("dstr", {std::to_string(d)});
    for (int i = 0; i < 3000; ++i) {
        std::int64_t d = static_cast<std::int64_t>(rng());
        // Unshifted values are mostly many hours long. Shifting right by up to 62 bits spreads the
        // sizes down to single nanoseconds and keeps the sign: after 62 bits only -2 to 1 are
        // left.
        if (range(rng, 0, 1)) d >>= range(rng, 1, 62);
        add("dstr", {std::to_string(d)});
    }
    // Duration parsing.
    const std::vector<std::string> durPieces = {"0", "1", "15", "2.5", ".5", "5.", "-", "+", "h", "m", "s", "ms",
                                                "us", "µs", "μs", "ns", "d", "", "9223372036854775807",
                                                "9223372036", "2562047", "1.0000000000000000001", " ", "x"};
    // Many of these sit right at the int64 limit: 2562047h47m16.854775807s is the largest
    // duration, and one nanosecond more is refused, while with a minus sign ...808s still fits and
    // ...809s does not. The texts of two components test the sum, where each part fits by itself
    // but the total may not.
    for (const char* s : {"", "0", "-0", "+0", "0s", "1", "1h2m3.5s", "-1.5h", ".s", "1.s", "-", "2562047h47m16.854775807s",
                          "2562047h47m16.854775808s", "9223372036854775807ns", "9223372036854775808ns",
                          "-9223372036854775808ns", "0.9223372036854775807s", "1d", "1\xffs", "3000000h", "2562047h48m",
                          "9223372036854775807ns1ns", "-9223372036854775807ns1ns", "-2562047h47m16.854775808s",
                          "-2562047h47m16.854775809s", "5124095h", "0.9999999999999999999h", "1.00000000000000000000001s",
                          "-1ns9223372036854775807ns", "9223372036854775807ns-1ns", "2562047h2562047h",
                          "9223372036854775808ns9223372036854775808ns", "4611686018427387904ns4611686018427387904ns"})
        add("dparse", {s});
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        for (int n = range(rng, 1, 5); n > 0; --n) s += pick(rng, durPieces);
        add("dparse", {s});
    }
    // RFC 3339: formatting at fixed offsets, every year 0000-9999.
    const std::vector<int> offsets = {0, 3600, -3600, 19800, -34200, 45900, 50400, -43200, 1, -59, 86399, -86399,
                                      5 * 3600 + 30 * 60 + 15, 20700, -12600};
    for (int i = 0; i < 3000; ++i) {
        // The limits are 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z. The offset is applied on
        // top, so near the lower end a negative one gives a local date in year 0. Offsets such as
        // 1 or -59 seconds cannot be written exactly as hh:mm.
        const std::int64_t sec = std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(rng);
        add("tfmt", {std::to_string(sec), std::to_string(pick(rng, offsets))});
    }
    // The Unix epoch, both ends of the range and the leap day 2000-02-29 are each combined with
    // all 15 offsets.
    for (std::int64_t sec : {std::int64_t(0), std::int64_t(-62135596800), std::int64_t(253402300799), std::int64_t(951782400)})
        for (int off : offsets) add("tfmt", {std::to_string(sec), std::to_string(off)});
    // RFC 3339: parsing well-formed stamps and stamps with one thing wrong.
    for (int i = 0; i < 4000; ++i) {
        const std::int64_t sec = std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(rng);
        std::string s = FormatRFC3339(UnixTime{sec, 0}, pick(rng, offsets));
        if (range(rng, 0, 2) == 0) {
            // One digit repeated up to twelve times, so some fractions are longer than the nine
            // digits that nanoseconds can hold. One in six gets a comma in place of the point,
            // which feeds the comma entry of the known differences.
            const std::string frac = "." + std::string(std::size_t(range(rng, 1, 12)), char('0' + range(rng, 0, 9)));
            s.insert(19, range(rng, 0, 5) ? frac : "," + frac.substr(1));
        }
        // Values 8 to 12 change nothing, and 7 does so only for a stamp ending in "Z", so a good
        // share stays well formed. The fixed columns 5, 8, 11 and 17 are month, day, hour and
        // second; they lie before column 19, so an inserted fraction does not move them.
        switch (range(rng, 0, 12)) {
            case 0: s[std::size_t(range(rng, 0, int(s.size()) - 1))] = pick<char>(rng, {'0', '9', ':', '-', 'T', 't', 'Z', 'z', ' ', 'x'}); break;
            case 1: s.erase(std::size_t(range(rng, 0, int(s.size()) - 1)), 1); break;
            case 2: s += pick<std::string>(rng, {"x", " ", "Z", "00", "\xff"}); break;
            case 3: s.replace(5, 2, pick<std::string>(rng, {"00", "13", "02", "1"})); break;
            case 4: s.replace(8, 2, pick<std::string>(rng, {"00", "29", "30", "31", "32"})); break;
            case 5: s.replace(11, 2, pick<std::string>(rng, {"24", "23", "5", "05"})); break;
            case 6: s.replace(17, 2, pick<std::string>(rng, {"60", "59", "61"})); break;
            case 7:
                if (s.back() == 'Z') s.replace(s.size() - 1, 1, pick<std::string>(rng, {"+24:00", "-00:60", "+23:59", "+1:00", "+01:0"}));
                break;
            default: break;
        }
        add("tparse", {s});
    }
    return cases;
}

// A JSON text of a random shape; `depth` bounds the nesting.
std::string randomJSON(Rng& rng, int depth) {
    // At depth 0 only the first six choices remain. None of them recurses, so the nesting ends
    // there.
    switch (range(rng, 0, depth > 0 ? 9 : 5)) {
        case 0: return "null";
        case 1: return range(rng, 0, 1) ? "true" : "false";
        // Some of these do not fit a double: 1e400 is past its range, 1e-400 vanishes to 0, and
        // the long integers lose digits when read as one.
        case 2: return pick<std::string>(rng, {"0", "-0", "1", "-12", "1.5", "1e3", "1E-2", "123456789012345678901234567890",
                                              "1e400", "-1e400", "0.1", "9007199254740993", "5e-324", "1e-400"});
        case 3:
        case 4: {
            std::string s = "\"";
            for (int n = range(rng, 0, 6); n > 0; --n) {
                // The pieces include a surrogate pair, a lone surrogate escape, a raw byte that is
                // not UTF-8, and escapes that may be written in another form than they were read.
                s += pick<std::string>(rng, {"a", "Z", " ", "\\n", "\\u0041", "\\ud83d\\ude00", "\\ud800", "\\/", "\\\\",
                                             "\\\"", "<", "&", "\xc3\xa9", "\xff", "\\b", "\\f", "\\u2028", "\x7f"});
            }
            return s + "\"";
        }
        case 5: return pick<std::string>(rng, {"\"x\"", "2", "[]", "{}"});
        case 6:
        case 7: {
            std::string s = "[";
            for (int n = range(rng, 0, 4), i = 0; i < n; ++i) s += (i ? "," : "") + randomJSON(rng, depth - 1);
            return s + "]";
        }
        default: {
            std::string s = "{";
            for (int n = range(rng, 0, 4), i = 0; i < n; ++i) {
                s += (i ? "," : "") + pick<std::string>(rng, {"\"a\"", "\"b\"", "\"A\"", "\"\"", "\"\\u0061\""}) + ":" +
                     randomJSON(rng, depth - 1);
            }
            return s + "}";
        }
    }
}

// Damages a JSON text in one place (or not at all).
std::string damaged(Rng& rng, std::string s) {
    // Three texts in four are returned unchanged. The empty text is returned first because there
    // is no position in it to pick.
    if (s.empty() || range(rng, 0, 3)) return s;
    const auto at = std::size_t(range(rng, 0, int(s.size()) - 1));
    switch (range(rng, 0, 3)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, pick<char>(rng, {',', ':', '{', ']', '"', 'x', ' ', '\x01', '\xff'})); break;
        case 2: s.resize(at); break;
        // Trailing white space leaves the JSON valid, whereas a second value or a stray letter
        // after the end has to be refused.
        default: s += pick<std::string>(rng, {" ", " x", "{}", "\n", "0"}); break;
    }
    return s;
}

// A document for the record: its keys in any case, repeated, null, or of the
// wrong type.
std::string randomRecordJSON(Rng& rng) {
    // Works on its own copy of the name, so value() still sees the original key and makes a value
    // for that field. Go matches keys to fields without regard to case, so "Name" and "NAME" both
    // reach the field "name".
    const auto key = [&](std::string k) {
        if (range(rng, 0, 5) == 0) k[0] = char(std::toupper(static_cast<unsigned char>(k[0])));
        if (range(rng, 0, 15) == 0) k = pick<std::string>(rng, {"zzz", "NAME", "Ts", "item", "sub.x"});
        return "\"" + k + "\":";
    };
    // The list is the same for all fields, so the value drawn is sometimes right for the field
    // after all, such as 1 for a number, or null, which Go accepts for any field.
    const auto wrong = [&] { return pick<std::string>(rng, {"null", "\"s\"", "1", "-1", "1.5", "true", "[]", "{}", "[1]",
                                                             "{\"a\":1}", "1e400", "99999999999999999999"}); };
    const auto stringList = [&] {
        std::string s = "[";
        for (int n = range(rng, 0, 4), i = 0; i < n; ++i)
            s += std::string(i ? "," : "") + (range(rng, 0, 3) ? "\"" + std::string(1, char('a' + i)) + "\"" : wrong());
        return s + "]";
    };
    const auto value = [&](const std::string& k) -> std::string {
        // One value in five is drawn from `wrong`. Otherwise the name decides the type, and the
        // nested objects' short names share the branch of a top-level field of like type.
        if (range(rng, 0, 4) == 0) return wrong();
        if (k == "name" || k == "opt" || k == "s" || k == "a") return "\"" + std::string(1, char('a' + range(rng, 0, 25))) + "\"";
        if (k == "ts" || k == "x") return pick<std::string>(rng, {"0", "-7", "9223372036854775807", "9223372036854775808", "1e3", "12"});
        // Go reads an integer field from the literal itself, so "3.0" is an error though its value
        // is whole, while "-0" is accepted.
        if (k == "count" || k == "n")
            return pick<std::string>(rng, {"0", "5", "2147483648", "-2147483649", "9223372036854775807", "-0", "3.0"});
        if (k == "size") return pick<std::string>(rng, {"0", "18446744073709551615", "18446744073709551616", "-1", "42"});
        if (k == "on") return range(rng, 0, 1) ? "true" : "false";
        if (k == "rate") return pick<std::string>(rng, {"0.5", "1e308", "1e309", "-2", "3"});
        if (k == "list" || k == "l") return stringList();
        if (k == "extra") return randomJSON(rng, 2);
        if (k == "tags") {
            std::string s = "{";
            for (int n = range(rng, 0, 3), i = 0; i < n; ++i)
                s += std::string(i ? "," : "") + pick<std::string>(rng, {"\"k\":", "\"K\":", "\"j\":"}) +
                     (range(rng, 0, 3) ? "\"v" + std::to_string(i) + "\"" : wrong());
            return s + "}";
        }
        return "";
    };
    const auto object = [&](const std::vector<std::string>& keys, int members) {
        std::string s = "{";
        for (int i = 0; i < members; ++i) {
            // Keys are drawn with repetition, so one object can hold the same key twice and the
            // later value has to be combined with the earlier one as Go does it.
            const std::string& k = pick(rng, keys);
            s += (i ? "," : "") + key(k) + value(k);
        }
        return s + "}";
    };
    const std::vector<std::string> top = {"name", "ts", "count", "size", "on", "rate", "list", "opt", "extra", "tags",
                                          "sub", "items"};
    std::string s = "{";
    for (int n = range(rng, 0, 7), i = 0; i < n; ++i) {
        const std::string& k = pick(rng, top);
        s += (i ? "," : "") + key(k);
        // "sub" and "items" are handled here because they need object(), which is built on
        // value(); value() itself returns an empty text for them.
        if (k == "sub") {
            s += range(rng, 0, 4) ? object({"x", "s", "l"}, range(rng, 0, 3)) : wrong();
        } else if (k == "items") {
            if (range(rng, 0, 4)) {
                s += "[";
                for (int m = range(rng, 0, 3), j = 0; j < m; ++j)
                    s += (j ? "," : "") + (range(rng, 0, 4) ? object({"a", "n"}, range(rng, 0, 2)) : wrong());
                s += "]";
            } else {
                s += wrong();
            }
        } else {
            s += value(k);
        }
    }
    return s + "}";
}

// Untyped round trips and typed reading share one random sequence. The documents listed by hand
// concentrate on repeated keys: Go reads a later occurrence into the field already filled, so what
// the first one left behind can remain visible.
std::vector<Case> jsonCases() {
    Rng rng(77);
    std::vector<Case> cases;
    for (int i = 0; i < 3000; ++i) cases.push_back({"roundtrip", {damaged(rng, randomJSON(rng, 3))}});
    for (int i = 0; i < 4000; ++i) cases.push_back({"fields", {damaged(rng, randomRecordJSON(rng))}});
    // The cases the typed reader got wrong before, by hand.
    for (const char* doc : {
             R"({"ts":"x","name":1})", R"({"name":1,"ts":"x"})", R"({"sub":{"x":1},"sub":{}})",
             R"({"sub":{"x":"a"},"items":[{"n":"b"}]})", R"({"list":["a","b"],"list":[null,1]})",
             R"({"list":["a","b"],"list":["c"],"list":[null,null]})", R"({"opt":5})", R"({"opt":"a","opt":5})",
             R"({"count":2147483648})", R"({"count":-9223372036854775808})", R"({"tags":{"k":1}})",
             R"({"tags":{"k":"v"},"tags":{"k":null}})", R"({"extra":[1,1e400,{"b":2,"a":1e999}]})",
             R"({"items":[{"a":"x"},{"a":"y"}],"items":[{"n":1}]})", R"({"items":[{"a":"x"}],"items":[],"items":[{}]})",
             R"({"items":[{"a":"x"},{"a":"y"}],"items":[{"n":1}],"items":[{},{}]})", R"({"items":[1,{"a":"q"}]})",
             R"({"sub":null,"sub":{"l":["z"]},"sub":"x"})", R"([1])", R"(null)", R"({"Name":"a","NAME":"b"})",
             R"({"list":null})", R"({"list":"x","items":7,"sub":[],"tags":[]})"})
        cases.push_back({"fields", {doc}});
    return cases;
}

std::vector<Case> flagCases() {
    Rng rng(9101);
    std::vector<Case> cases;
    // Some flags stand without their value and some values stand alone, so a random sequence can
    // give a value as the next word, leave it out at the end, or take another flag for it. "-",
    // "--" and plain words test where parsing stops.
    const std::vector<std::string> words = {"-config", "--config", "-config=a.json", "-listen", "-listen=", "-listen-offset",
                                            "-listen-offset=0x10", "-listen-offset=-3", "-listen-offset=1e3",
                                            "-bulk-mb=-1", "-bulk-mb", "18446744073709551616", "-secs=2.5", "-secs",
                                            "-rate=inf", "-rate=1e400", "-no-vpn", "-no-vpn=false", "-no-vpn=F",
                                            "-no-vpn=maybe", "--relay", "-relay=1", "-max-age=1m", "-max-age", "1h",
                                            "-max-age=5", "-wait=-1.5s", "-x", "-x=y", "-h", "-help", "--help", "-",
                                            "--", "---x", "-=x", "-unknown", "-c", "value", "a b", "", "-listen=\xff",
                                            "-config=\"q\""};
    // No arguments at all, which shows each flag's default through values().
    cases.push_back({"flags", {}});
    cases.push_back({"usage", {}});
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::string> args;
        for (int n = range(rng, 0, 5); n > 0; --n) args.push_back(pick(rng, words));
        cases.push_back({"flags", args});
    }
    for (const char* name : {"-x", "--x", "a=b", "=", "-", "x", "config", "new", "", "a b", "ü"})
        cases.push_back({"flagdef", {name}});
    return cases;
}

// The tests share the built program and the file cases.txt, which goAnswers() overwrites on each
// call; that works because googletest runs the tests of one process one after another.
TEST_F(GoDiff, NumbersAndQuoting) { compare(numberCases()); }
TEST_F(GoDiff, DurationsAndTimes) { compare(timeCases()); }
TEST_F(GoDiff, JsonRoundTripsAndTypedReading) { compare(jsonCases()); }
TEST_F(GoDiff, FlagParsingAndUsage) { compare(flagCases()); }

}  // namespace
}  // namespace roamwise::gocompat
