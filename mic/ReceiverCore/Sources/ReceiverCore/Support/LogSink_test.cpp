/*
 * Tests the in-memory sink's format and order, the category and level that VXLLog passes to its
 * sink, and how OSLogSink follows the syslog mask.
 */
#include "ReceiverCore/Support/LogSink.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ReceiverCore/Support/VXLLog.h"

namespace vxl {
namespace {

TEST(CapturingLogSinkTest, KeepsLinesInOrderWithTheirCategory) {
    auto sink = std::make_shared<CapturingLogSink>();
    sink->write("a", LogLevel::fault, "first");
    sink->write("b", LogLevel::debug, "second line");
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"[a] first", "[b] second line"}));
}

TEST(VXLLogTest, WritesItsCategoryAndLevel) {
    // Keeps the three arguments apart, since CapturingLogSink drops the level and could not show a
    // wrong one.
    struct Recorder : LogSink {
        std::vector<std::tuple<std::string, LogLevel, std::string>> seen;
        void write(std::string_view c, LogLevel l, std::string_view m) override { seen.emplace_back(c, l, m); }
    };
    auto rec = std::make_shared<Recorder>();
    const VXLLog log("session", rec);
    log.info("i");
    log.error("e");
    log.debug("d");
    ASSERT_EQ(rec->seen.size(), 3u);
    EXPECT_EQ(rec->seen[0], std::make_tuple(std::string("session"), LogLevel::info, std::string("i")));
    EXPECT_EQ(rec->seen[1], std::make_tuple(std::string("session"), LogLevel::error, std::string("e")));
    EXPECT_EQ(rec->seen[2], std::make_tuple(std::string("session"), LogLevel::debug, std::string("d")));
}

TEST(OSLogSinkTest, FollowsTheSystemLogMask) {
    // The mask belongs to the whole process, so the old one is kept and put back at the end.
    // LOG_UPTO(LOG_INFO) admits LOG_INFO and everything more severe, which leaves out just debug.
    const int old = ::setlogmask(LOG_UPTO(LOG_INFO));
    EXPECT_FALSE(OSLogSink::isEnabled(LogLevel::debug));
    EXPECT_TRUE(OSLogSink::isEnabled(LogLevel::info));
    EXPECT_TRUE(OSLogSink::isEnabled(LogLevel::fault));
    ::setlogmask(LOG_MASK(LOG_ERR));
    // LOG_MASK admits a single priority rather than a range, so info is now off while error stays
    // on.
    EXPECT_FALSE(OSLogSink::isEnabled(LogLevel::info));
    EXPECT_TRUE(OSLogSink::isEnabled(LogLevel::error));
    ::setlogmask(old);
}

}  // namespace
}  // namespace vxl
