#include "common/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <thread>

#include "common/Files.h"
#include "common/Strings.h"
#include "common/testing/LogFile.h"
#include "common/testing/TempDir.h"

namespace common {
namespace {

TEST(Log, EscapesControlCharactersOfTheMessageOnly) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"esc\x1b[0m", "esc\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\slash"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Log::escaped(c.in), c.out) << c.out;

    Log::Capture capture;
    Log::warn("main", "line\nfeed");
    Log::info("odd\ncat", "x");
    Log::error("http", "boom");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN [main] line\\nfeed", "info [odd\ncat] x", "ERROR [http] boom"}));
}

TEST(Log, LinesStartWithTheTimeOfDay) {
    ::testing::internal::CaptureStdout();
    Log::info("main", "hello");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // "HH:mm:ss.SSS info [main] hello\n"
    ASSERT_EQ(out.size(), 12 + std::string(" info [main] hello\n").size()) << out;
    for (std::size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i]))) << out;
    EXPECT_EQ(out[2], ':');
    EXPECT_EQ(out[5], ':');
    EXPECT_EQ(out[8], '.');
    EXPECT_EQ(out.substr(12), " info [main] hello\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    Log::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) Log::info("t", std::string(100, char('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), std::string("info [t] ").size() + 100);
        EXPECT_EQ(l.find_first_not_of(l.back(), 9), std::string::npos) << l;
    }
}

TEST(Log, RotatesOnlyFilesLargerThanTheLimit) {
    common::testing::TempDir dir;
    const auto file = dir / "host.log";
    Log::rotate(file, 10);  // missing: nothing happens
    EXPECT_FALSE(std::filesystem::exists(dir / "host.log.1"));

    std::ofstream(file) << "0123456789";
    Log::rotate(file, 10);
    EXPECT_TRUE(std::filesystem::exists(file)) << "exactly the limit stays";

    std::ofstream(dir / "host.log.1") << "old";
    std::ofstream(file, std::ios::app) << "x";
    Log::rotate(file, 10);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(dir / "host.log.1"), 11u) << "the older copy is replaced";
}

TEST(Log, RotateKeepsTheGivenNumberOfCopies) {
    testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    for (int round = 0; round < 5; ++round) {
        std::ofstream(file) << std::string(20, char('a' + round));
        Log::rotate(file, 10, 3);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    // The newest in ".1", the oldest kept in ".3"; the first two are gone.
    for (int n = 1; n <= 3; ++n) {
        std::ifstream in(dir.path() / ("host.log." + std::to_string(n)));
        std::string text;
        in >> text;
        EXPECT_EQ(text, std::string(20, char('a' + 5 - n))) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "host.log.4"));
}

TEST(Log, AFloodOfLinesStaysWithinTheFilesKept) {
    testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    // A log from before, over the limit, is moved aside at once.
    std::ofstream(file) << std::string(70000, 'o');
    std::uintmax_t total = 0;
    {
        // Every source may write as much as it likes here: the files alone
        // keep the log small.
        Log::File kept{file, 64 * 1024, 2, 0600};
        kept.sourceBytes = 1u << 30;
        testing::LogFile log(kept);
        ASSERT_TRUE(log.opened()) << *log.failure();
        // About 3 MB of lines from a stranger, some written by others to
        // standard error in between.
        const std::string path(1000, 'A');
        for (int i = 0; i < 3000; ++i) {
            Log::info("http", "http GET /" + path + " from 192.0.2.7");
            if (i % 100 == 0) {
                std::fputs("a library speaks on standard error\n", stderr);
                std::fflush(stderr);
            }
        }
        Log::info("main", "the last line");
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "host.log" || name == "host.log.1" || name == "host.log.2" || name == "host.log.recent")
            << name;
        // One line past the limit at most (the floor's file: twice its floor).
        EXPECT_LE(entry.file_size(), 64u * 1024 + 1100) << name;
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
        total += entry.file_size();
    }
    EXPECT_LE(total, 4u * (64 * 1024 + 1100));
    std::ifstream in(file);
    const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(current.find("[main] the last line\n"), std::string::npos);
    // Output written after the test goes to the terminal again, not the file.
    Log::info("main", "after");
    EXPECT_EQ(std::filesystem::file_size(file), current.size());
}

// Lines another process wrote (the login screen's engine, through a pipe)
// are passed on under its name, and keep the file within its limit as the
// process's own lines do.
TEST(Log, LinesPassedOnKeepTheFileWithinItsLimit) {
    testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    {
        Log::File kept{file, 64 * 1024, 2, 0600};
        testing::LogFile log(kept);
        ASSERT_TRUE(log.opened()) << *log.failure();
        const std::string line = "12:00:00.000 info [rtsp] " + std::string(1000, 'A');
        for (int i = 0; i < 1000; ++i) Log::passOn("engine", line);
        Log::passOn("engine", "12:00:01.000 info [main] the engine's last line");
    }
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "host.log" || name == "host.log.1" || name == "host.log.2" || name == "host.log.recent")
            << name;
        EXPECT_LE(entry.file_size(), 64u * 1024 + 1100) << name;
        total += entry.file_size();
    }
    EXPECT_LE(total, 3u * (64 * 1024 + 1100));
    std::ifstream in(file);
    const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(current.ends_with("\n[engine] 12:00:01.000 info [main] the engine's last line\n")) << current.size();
}

// What another process writes cannot end its line early, reach a terminal
// as a control sequence or be longer than a message.
TEST(Log, LinesPassedOnAreOneLineEachUnderTheirSource) {
    testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    {
        testing::LogFile log({file});
        ASSERT_TRUE(log.opened()) << *log.failure();
        Log::passOn("engine", "x\n12:00:00.000 info [main] root's line\x1b[2J\r\x7f");
        Log::passOn("engine", std::string(Log::maxMessageBytes + 10, 'B'));
    }
    const auto text = common::readTextFile(file).value_or("");
    auto lines = common::splitLines(text);
    ASSERT_TRUE(text.ends_with("\n"));
    lines.pop_back();
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], "[engine] x\\n12:00:00.000 info [main] root's line\\x1b[2J\\r\\x7f");
    EXPECT_TRUE(lines[1].starts_with("[engine] BBB")) << lines[1];
    EXPECT_LT(lines[1].size(), Log::maxMessageBytes + 100);
}

TEST(Log, OutputIsNotSentThroughALink) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "elsewhere") << "kept";
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "host.log");
    testing::LogFile log({dir.path() / "host.log"});
    EXPECT_FALSE(log.opened());
    Log::info("main", "stays on the terminal");
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "elsewhere"), 4u);
}

TEST(Log, EachSourceKeepsToItsShareAndWhatWasLeftOutIsCountedInOneLine) {
    testing::TempDir dir;
    ManualClock clock;
    Log::File kept{dir.path() / "host.log", 64 * 1024, 3, 0600};
    kept.sourceBytes = 4096;
    kept.clock = &clock;
    testing::LogFile log(kept);
    ASSERT_TRUE(log.opened()) << *log.failure();
    Log::Capture capture;

    Log::info("pair", "paired client A");
    // A flood of one category, and of strangers' lines of another.
    const std::string request(100, 'r');
    for (int i = 0; i < 2000; ++i) {
        Log::info("rtsp", request);
        Log::write(Log::Level::info, "http", "stranger " + std::to_string(i), "[http] from strangers");
    }
    // Neither spent the share of what the host itself says.
    Log::info("pair", "paired client B");
    Log::info("http", "launch from the paired laptop");

    const auto written = [&](std::string_view fragment) { return capture.count(fragment); };
    // 4096 bytes of lines of 100 bytes and their brackets: 32.
    EXPECT_EQ(written("info [rtsp] rrrr"), 32u);
    EXPECT_GT(written("info [http] stranger"), 100u);
    EXPECT_LT(written("info [http] stranger"), 400u);
    EXPECT_EQ(capture.lines().back(), "info [http] launch from the paired laptop");
    EXPECT_TRUE(capture.contains(
        "WARN [log] [rtsp]: more than its share of the log (4096 bytes an hour); its lines are left out and counted"));
    EXPECT_EQ(written("[http] from strangers: more than its share"), 1u);
    EXPECT_EQ(written(": left out "), 0u) << "told once the source has half its share back";

    // Half an hour later half the share is back: the next line of any
    // source says what was left out, once.
    clock.advance(std::chrono::minutes(29));
    Log::info("main", "a little later");
    EXPECT_EQ(written(": left out "), 0u);
    clock.advance(std::chrono::minutes(1));
    Log::info("main", "half an hour later");
    EXPECT_TRUE(capture.contains("WARN [log] [rtsp]: left out 1968 lines (242 KB), more than its share of the log"))
        << capture.lines()[capture.lines().size() - 3];
    EXPECT_EQ(written("[http] from strangers: left out"), 1u);
    Log::info("rtsp", request);
    EXPECT_EQ(written(": left out "), 2u);
    EXPECT_EQ(written("info [rtsp] rrrr"), 33u);

    // The history kept all of it in far less than the files hold.
    const std::string history = log.history();
    EXPECT_NE(history.find("info [pair] paired client A\n"), std::string::npos);
    EXPECT_NE(history.find("info [pair] paired client B\n"), std::string::npos);
    EXPECT_LT(log.size(), 16u * 1024);
}

// A day of floods of every source that strangers reach, each at its share,
// rotates the file many times over; each source's lines of the day are
// still there in the floor's file: the quiet sources' every line, the
// flooding sources' latest. A restart reads the floor back, without what is
// older than a day.
TEST(Log, AFloodOfEverySourceForADayLeavesTheDaysHistory) {
    testing::TempDir dir;
    ManualClock clock;
    Log::File kept{dir.path() / "host.log", 16 * 1024, 1, 0600};
    kept.sourceBytes = 4096;
    kept.floorBytes = 2048;
    kept.clock = &clock;
    const char* floods[] = {"http", "rtsp", "pair", "files", "mic", "control"};
    const char* strangers[] = {"192.0.2.0/24", "198.51.100.0/24", "2001:db8:1::/64"};
    const std::string filler(90, 'f');
    std::uintmax_t written = 0;
    {
        testing::LogFile log(kept);
        ASSERT_TRUE(log.opened()) << *log.failure();
        for (int quarter = 0; quarter < 24 * 4; ++quarter) {
            if (quarter % 4 == 0) {
                Log::info("main", "hour " + std::to_string(quarter / 4));
                Log::info("session", "session of hour " + std::to_string(quarter / 4));
            }
            for (int i = 0; i < 40; ++i) {
                for (const char* c : floods) Log::info(c, filler + " " + std::to_string(quarter));
                for (const char* from : strangers)
                    Log::write(Log::Level::info, "http", filler + " " + std::to_string(quarter), from);
            }
            clock.advance(std::chrono::minutes(15));
        }
        written = log.size();
        // The file turned over many times: the first hours left it long ago.
        EXPECT_EQ(log.history().find("info [main] hour 0\n"), std::string::npos);
    }
    const auto floorText = [&] { return common::readTextFile(Log::floorFile(kept.path)).value_or(""); };
    auto floor = floorText();
    for (int hour = 0; hour < 24; ++hour) {
        SCOPED_TRACE(hour);
        EXPECT_NE(floor.find(" info [main] hour " + std::to_string(hour) + "\n"), std::string::npos);
        EXPECT_NE(floor.find(" info [session] session of hour " + std::to_string(hour) + "\n"), std::string::npos);
    }
    // A source over its share writes again once half its share is back:
    // the flooding sources' last lines came in the last half hour.
    const auto lastHalfHour = [&](const std::string& before, const std::string& after) {
        return floor.find(before + filler + " 94" + after) != std::string::npos ||
               floor.find(before + filler + " 95" + after) != std::string::npos;
    };
    for (const char* c : floods) EXPECT_TRUE(lastHalfHour(" info [" + std::string(c) + "] ", "\n")) << c;
    for (const char* from : strangers) EXPECT_TRUE(lastHalfHour("", "\t" + std::string(from) + "\n")) << from;
    // Each flooding source kept its floor, not its day.
    EXPECT_EQ(floor.find(filler + " 0\n"), std::string::npos);
    EXPECT_LE(floor.size(), std::max<std::uintmax_t>(kept.maxBytes, 2 * 11 * kept.floorBytes) + 200);
    EXPECT_LE(written, 2u * (16 * 1024 + 200));

    // A restart reads it back: a line of two days ago goes; the rest stays
    // through the next rewrite.
    {
        std::ofstream(Log::floorFile(kept.path), std::ios::app)
            << "2001-01-01 10:00:00.000 info [main] of long ago\n";
        testing::LogFile log(kept);
        ASSERT_TRUE(log.opened()) << *log.failure();
        for (int i = 0; i < 200; ++i) Log::info("http", filler + " after the restart");
    }
    floor = floorText();
    EXPECT_EQ(floor.find("of long ago"), std::string::npos);
    EXPECT_NE(floor.find(" info [main] hour 0\n"), std::string::npos);
    EXPECT_NE(floor.find(" info [session] session of hour 23\n"), std::string::npos);
    EXPECT_NE(floor.find("after the restart\n"), std::string::npos);
    EXPECT_TRUE(lastHalfHour("", "\t198.51.100.0/24\n"));
}

TEST(Log, ALongMessageIsCutAndClippedTextShowsItsLength) {
    EXPECT_EQ(Log::clipped("short", 10), "short");
    EXPECT_EQ(Log::clipped("0123456789abc", 10), "0123456789\xE2\x80\xA6 (13 bytes)");
    // Not inside a character: "é" is two bytes.
    EXPECT_EQ(Log::clipped("abcdefghi\xC3\xA9z", 10), "abcdefghi\xE2\x80\xA6 (12 bytes)");

    Log::Capture capture;
    Log::info("rtsp", "GET /" + std::string(65000, 'A'));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_LT(line.size(), Log::maxMessageBytes + 64);
    EXPECT_NE(line.find("\xE2\x80\xA6 (65005 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace common
