/*
 * Pins down the JSON line format, the append and load cycle, the parser's treatment of damaged
 * lines, the printed table and the derived values of a session record. The tests start from one
 * fixed record and change either its fields or the text of its JSON line, so a failure points at
 * the single thing that was changed. Files live in a temporary folder, and tests that go through
 * the default path redirect the logs folder with an environment variable first. Log output is
 * captured where a warning or its absence is part of the contract.
 */
#include "HostCore/System/SessionReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "HostCore/Core/HostProblems.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono;
using common::testing::ScopedEnv;
using common::testing::TempDir;

system_clock::time_point at(std::int64_t unix) {
    return system_clock::time_point(seconds(unix));
}

// The session is exactly 600 s long. Its values are repeated in the expected JSON, the table row
// and the derived texts below, so changing one here means changing those too.
SessionReport sample() {
    SessionReport r;
    r.start = at(1772388245);  // 2026-03-01T18:04:05Z
    r.end = at(1772388245 + 600);
    r.client = "192.168.1.20";
    r.width = 2560;
    r.height = 1440;
    r.fps = 60;
    r.codec = "HEVC";
    r.bitrateKbps = 20000;
    r.display = "2560x1440 @60";
    r.avgFps = 59.5;
    r.minFps = 58;
    r.avgMbps = 12.25;
    r.peakMbps = 18.5;
    r.keyframeRequests = 3;
    r.sendFailures = 1;
    r.skippedFrames = 2;
    r.maxFrameKB = 300;
    r.endReason = "client disconnected";
    // Zero is set explicitly so that the optional is present: the JSON line then holds
    // "captureStalls":0, which a later test looks up and replaces with null.
    r.captureStalls = 0;
    r.longestCaptureStallMs = 0;
    return r;
}

// A file that cannot be opened reads as an empty string.
std::string sessionReportRead(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller reads it back. Existing content is replaced.
void sessionReportWrite(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(SessionReport, LineHasSortedKeysWholeSecondsAndNoAbsentOptionals) {
    SessionReport r = sample();
    // The fraction must be cut, not rounded: 18:04:05.7 is still written as 18:04:05Z.
    r.start += milliseconds(700);
    EXPECT_EQ(r.json(),
              R"({"avgFps":59.5,"avgMbps":12.25,"bitrateKbps":20000,"captureStalls":0,"client":"192.168.1.20",)"
              R"("codec":"HEVC","display":"2560x1440 @60","end":"2026-03-01T18:14:05Z","endReason":"client )"
              R"(disconnected","fps":60,"height":1440,"keyframeRequests":3,"longestCaptureStallMs":0,)"
              R"("maxFrameKB":300,"minFps":58.0,"peakMbps":18.5,"sendFailures":1,"skippedFrames":2,)"
              R"("source":"live","start":"2026-03-01T18:04:05Z","width":2560})");
    r.adaptations = std::vector<SessionReport::Adaptation>{{12.5, 30, 8000, "loss"}};
    r.appliedFpsAvg = 45.5;
    r.appliedFpsMin = 30;
    const std::string line = r.json();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also shows that keys inside an adaptation are sorted like the outer ones.
    EXPECT_EQ(line.rfind(R"({"adaptations":[{"bitrateKbps":8000,"fps":30,"reason":"loss","t":12.5}],)"
                         R"("appliedFpsAvg":45.5,"appliedFpsMin":30,"avgFps")",
                         0),
              0u)
        << line;
}

TEST(SessionReport, AppendThenLoadRoundTripsWithCutDates) {
    TempDir dir;
    // Neither "logs" nor "sub" exists yet, so the first append has to create both.
    const auto file = dir.path() / "logs" / "sub" / "sessions.jsonl";
    SessionReport a = sample();
    a.start += milliseconds(900);
    SessionReport b = sample();
    b.captureStalls.reset();
    b.longestCaptureStallMs.reset();
    // An empty list differs from an absent one and must come back as present but empty.
    b.adaptations = std::vector<SessionReport::Adaptation>{};
    b.appliedFpsAvg = 60;
    b.appliedFpsMin = 60;
    ASSERT_TRUE(a.append(file).ok());
    ASSERT_TRUE(b.append(file).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = sessionReportRead(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');

    const auto loaded = SessionReport::load(file);
    ASSERT_EQ(loaded.size(), 2u);
    // Saving loses the 900 ms of the start, so the loaded record equals the original with its
    // start cut to the whole second. The length is then 600 s, not 599.1 s.
    SessionReport cut = a;
    cut.start = at(1772388245);
    EXPECT_EQ(loaded[0], cut);
    EXPECT_EQ(loaded[0].length(), 600);
    EXPECT_EQ(loaded[1], b);
    EXPECT_FALSE(loaded[1].captureStalls.has_value());
    ASSERT_TRUE(loaded[1].adaptations.has_value());
    EXPECT_TRUE(loaded[1].adaptations->empty());
}

// Mode 0600 is for a file that append creates. One that already exists keeps the mode its owner
// gave it.
TEST(SessionReport, ExistingFileKeepsItsPermissions) {
    TempDir dir;
    const auto file = dir.path() / "sessions.jsonl";
    sessionReportWrite(file, "");
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(sample().append(file).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SessionReport, ParseSkipsBlankPiecesAndNumbersBadLines) {
    const std::string good = sample().json();
    std::string noSource = good;
    // The 16 characters include the trailing comma, so the line stays valid JSON and the missing
    // key is its one fault.
    noSource.replace(noSource.find(R"("source":"live",)"), 16, "");
    std::string fraction = good;
    // The time 18:04:05Z occurs in the start alone, since the end is ten minutes later, so just
    // one date gets a fraction.
    fraction.replace(fraction.find("18:04:05Z"), 9, "18:04:05.5Z");
    std::string extra = good;
    // Position 1 is right after the opening brace. The key is out of sorted order there, which the
    // reader has to accept as well.
    extra.insert(1, R"("zzz":true,)");
    std::string wrongType = good;
    wrongType.replace(wrongType.find(R"("width":2560)"), 12, R"("width":"2560")");
    std::string badAdaptation = good;
    // The single adaptation lacks its reason, and that must reject the whole record instead of
    // dropping the one entry.
    badAdaptation.insert(1, R"("adaptations":[{"fps":1,"bitrateKbps":2,"t":3}],)");
    // An optional member written as null reads as absent; a required one does not sessionReportRead.
    std::string optionalNull = good;
    optionalNull.replace(optionalNull.find(R"("captureStalls":0)"), 17, R"("captureStalls":null)");
    optionalNull.insert(1, R"("adaptations":null,"appliedFpsAvg":null,"appliedFpsMin":null,)");
    std::string requiredNull = good;
    requiredNull.replace(requiredNull.find(R"("width":2560)"), 12, R"("width":null)");

    struct Case {
        const char* name;
        std::string text;
        std::size_t records;
        std::vector<std::size_t> bad;
    };
    const Case cases[] = {
        {"empty file", "", 0, {}},
        {"blank lines", "\n  \n\t\n", 0, {}},
        {"trailing line feed", good + "\n", 1, {}},
        {"blank line counts", good + "\n\n{truncated\n" + good, 2, {3}},
        {"missing source", noSource + "\n" + good, 1, {1}},
        {"date with fraction", fraction, 0, {1}},
        {"extra key", extra, 1, {}},
        {"wrong type", wrongType, 0, {1}},
        {"adaptation without reason", badAdaptation, 0, {1}},
        {"optional null", optionalNull, 1, {}},
        {"required null", requiredNull, 0, {1}},
        {"not an object", "[1,2]\n\"x\"", 0, {1, 2}},
    };
    for (const auto& c : cases) {
        const auto parsed = SessionReport::parse(c.text);
        EXPECT_EQ(parsed.records.size(), c.records) << c.name;
        EXPECT_EQ(parsed.badLines, c.bad) << c.name;
    }
    // Inside this test the variable hides the helper function of the same name.
    const auto sessionReportRead = SessionReport::parse(optionalNull).records;
    ASSERT_EQ(sessionReportRead.size(), 1u);
    SessionReport expected = sample();
    // The other three members written as null were already absent in the sample, so this is the
    // one difference.
    expected.captureStalls.reset();
    EXPECT_EQ(sessionReportRead.front(), expected);
}

TEST(SessionReport, DamagedLineIsWarnedOncePerProcess) {
    TempDir dir;
    const auto file = dir.path() / "sessions.jsonl";
    sessionReportWrite(file, sample().json() + "\nnot a report\n");
    Log::Capture capture;
    EXPECT_EQ(SessionReport::load(file).size(), 1u);
    // The second load skips the damaged line again but must stay silent, which the count of one
    // below checks.
    EXPECT_EQ(SessionReport::load(file).size(), 1u);
    const std::string warning =
        "WARN [session] skipped line 2 of " + file.string() + ": it isn't a session report (not a report)";
    EXPECT_TRUE(capture.contains(warning));
    EXPECT_EQ(capture.count("skipped line"), 1u);
    // The same text at another line is warned about again.
    sessionReportWrite(file, "\n\nnot a report\n");
    SessionReport::load(file);
    EXPECT_EQ(capture.count("skipped line 3 of"), 1u);
}

TEST(SessionReport, MissingFileReadsEmptySilentlyAndInvalidUtf8IsLogged) {
    TempDir dir;
    Log::Capture capture;
    EXPECT_TRUE(SessionReport::load(dir.path() / "none.jsonl").empty());
    EXPECT_TRUE(capture.lines().empty());
    // The bytes FF and FE cannot occur in UTF-8. Such a file is refused as a whole with one error,
    // not line by line as damaged records.
    sessionReportWrite(dir.path() / "bad.jsonl", "\xff\xfe\n");
    EXPECT_TRUE(SessionReport::load(dir.path() / "bad.jsonl").empty());
    EXPECT_EQ(capture.count("ERROR [session] couldn't read " + (dir.path() / "bad.jsonl").string() + ": "), 1u);
}

TEST(SessionReport, RecentAndTableReadTheLogsFolder) {
    TempDir dir;
    // Without arguments for a path, the reading functions and append use the logs folder, which
    // this variable points at the temporary one.
    ScopedEnv env("VDHOST_LOGS_DIR", dir.path().c_str());
    EXPECT_EQ(SessionReport::table(5), "No sessions recorded yet (" + (dir.path() / "sessions.jsonl").string() + ").");
    HostProblems problems;
    for (int i = 1; i <= 40; ++i) {
        SessionReport r = sample();
        r.keyframeRequests = i;
        r.append(problems);
    }
    const auto recent = SessionReport::recent(30);
    // Of the requests numbered 1 to 40, the newest 30 are 40 down to 11.
    ASSERT_EQ(recent.size(), 30u);
    EXPECT_EQ(recent.front().keyframeRequests, 40);
    EXPECT_EQ(recent.back().keyframeRequests, 11);
    EXPECT_TRUE(SessionReport::recent(0).empty());

    const std::string table = SessionReport::table(2);
    const std::string header =
        "started       mins  size        fps codec  Mbps  avgfps minfps  avgMb   hiccups   /min  skip  ended\n";
    EXPECT_EQ(table.substr(0, header.size()), header);
    // This is the older of the two rows, record 39: 39 requests in 10 minutes give 3.90 a minute.
    // The match begins at the minutes, so the text of the start column is left open.
    EXPECT_NE(table.find("  10.0  2560x1440    60 HEVC     20    59.5   58.0   12.2        39   3.90     2  client "
                         "disconnected\n"),
              std::string::npos)
        << table;
    const std::string foot =
        "\n\nhiccups = times the client asked for a fresh frame after the first 5 s (lower is better).";
    EXPECT_EQ(table.substr(table.size() - foot.size()), foot);
}

TEST(SessionReport, FailedAppendIsReportedAndClearedByTheNextOne) {
    TempDir dir;
    HostProblems problems;
    const auto blocked = dir.path() / "file";
    sessionReportWrite(blocked, "x");
    {
        // The logs folder would lie beneath a regular file, so it cannot be created and the append
        // has to fail.
        ScopedEnv env("VDHOST_LOGS_DIR", (blocked / "logs").c_str());
        Log::Capture capture;
        sample().append(problems);
        EXPECT_EQ(capture.count("ERROR [session]"), 1u);
        EXPECT_TRUE(problems.error("sessions.jsonl").has_value());
    }
    ScopedEnv env("VDHOST_LOGS_DIR", dir.path().c_str());
    // The same problems object is used again, so a successful append must remove the entry that
    // the failed one left.
    sample().append(problems);
    EXPECT_FALSE(problems.error("sessions.jsonl").has_value());
}

TEST(SessionReport, NonFiniteValueFailsToSave) {
    TempDir dir;
    SessionReport r = sample();
    // JSON has no way to write NaN. The failure must come back as a status, and it must come
    // before the file is created.
    r.avgMbps = std::numeric_limits<double>::quiet_NaN();
    const common::Status refused = r.append(dir.path() / "s.jsonl");
    EXPECT_EQ(refused.code(), common::StatusCode::failed);
    EXPECT_TRUE(refused.message().starts_with("Korvel couldn't save the session report to " +
                                              (dir.path() / "s.jsonl").string() + ": "))
        << refused.message();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.jsonl"));
}

TEST(SessionReport, DerivedValuesAndTexts) {
    SessionReport r = sample();
    r.end = r.start;
    // A session of no length counts as one second, which avoids dividing by zero: 3 requests in
    // 1/60 minute make 180 a minute.
    EXPECT_DOUBLE_EQ(r.minutes(), 1.0 / 60);
    EXPECT_DOUBLE_EQ(r.requestsPerMinute(), 180);
    // An end before the start, as after a clock change, gives length 0 instead of a negative one.
    r.end = r.start - seconds(10);
    EXPECT_EQ(r.length(), 0);
    EXPECT_EQ(r.bytesSent(), 0);
    r.end = r.start + seconds(8);
    r.avgMbps = -1;
    EXPECT_EQ(r.bytesSent(), 0);
    r.avgMbps = 2;
    // 2 Mbps over 8 s are 16 megabits, or 2,000,000 bytes.
    EXPECT_DOUBLE_EQ(r.bytesSent(), 2e6);
    EXPECT_EQ(r.pictureText(), "2560 \u00d7 1440, 60 fps, HEVC");
    EXPECT_EQ(r.averageFpsText(), "59.5");
    EXPECT_EQ(r.dataSentText(), "2 MB");

    // Seconds are rounded first, so 59.5 becomes a minute, but whole minutes are cut: 3599 s stays
    // at 59 min.
    const std::pair<double, const char*> lengths[] = {
        {59.4, "59 s"}, {59.5, "1 min"}, {3599, "59 min"}, {3600, "1 h"}, {3660, "1 h 1 min"}, {7199, "1 h 59 min"},
        {0, "0 s"},
    };
    for (const auto& [s, text] : lengths) EXPECT_EQ(SessionReport::lengthText(s), text) << s;
    EXPECT_EQ(SessionReport::lengthText(std::numeric_limits<double>::infinity()), "0 s");
    // Units are decimal, and a small amount above zero shows as 1 KB so that it is not mistaken
    // for nothing.
    const std::pair<double, const char*> sizes[] = {
        {0, "Zero KB"}, {400, "1 KB"}, {12000, "12 KB"}, {1500000, "1.5 MB"}, {2340000000, "2.34 GB"},
        {5e12, "5 TB"},
    };
    for (const auto& [b, text] : sizes) EXPECT_EQ(SessionReport::dataText(b), text) << b;
}

}  // namespace
}  // namespace tolvane
