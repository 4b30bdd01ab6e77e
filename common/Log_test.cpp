#include "common/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iterator>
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

// Standard output and error pointed at a file for the life of the object.
class RedirectedOutput {
public:
    RedirectedOutput() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {}
    ~RedirectedOutput() {
        Log::stopRotating();
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }

private:
    int out_;
    int err_;
};

TEST(Log, AFloodOfLinesStaysWithinTheFilesKept) {
    testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    // A log from before, over the limit, is moved aside at once.
    std::ofstream(file) << std::string(70000, 'o');
    std::uintmax_t total = 0;
    {
        RedirectedOutput restore;
        ASSERT_EQ(Log::sendOutputTo({file, 64 * 1024, 2, 0600}), std::nullopt);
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
        EXPECT_TRUE(name == "host.log" || name == "host.log.1" || name == "host.log.2") << name;
        // One line past the limit at most.
        EXPECT_LE(entry.file_size(), 64u * 1024 + 1100) << name;
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
        total += entry.file_size();
    }
    EXPECT_LE(total, 3u * (64 * 1024 + 1100));
    std::ifstream in(file);
    const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(current.find("[main] the last line\n"), std::string::npos);
    // Output written after the test goes to the terminal again, not the file.
    Log::info("main", "after");
    EXPECT_EQ(std::filesystem::file_size(file), current.size());
}

TEST(Log, OutputIsNotSentThroughALink) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "elsewhere") << "kept";
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "host.log");
    RedirectedOutput restore;
    EXPECT_NE(Log::sendOutputTo({dir.path() / "host.log"}), std::nullopt);
    Log::info("main", "stays on the terminal");
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "elsewhere"), 4u);
}

}  // namespace
}  // namespace common
