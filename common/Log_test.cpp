#include "common/Log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace common
