#include "roamwise/internal/bench/bench.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/PortReservations.h"
#include "roamwise/internal/gocompat/net.h"

namespace roamwise::bench {
namespace {

using namespace std::chrono_literals;
namespace net = gocompat::net;

// A base port whose bulk, video and echo ports are this test process's.
int freeBase() { return common::testing::reservedPortOffset({0, VideoPortDelta, EchoPortDelta}); }

// The bytes the target sends for "GET n", read until it closes.
std::string get(int base, const std::string& line) {
    auto c = net::DialTCP({net::IP::V4(127, 0, 0, 1), std::uint16_t(base)}, 5s);
    if (c.err) return "dial failed";
    (void)c.value->Write(common::view(line));
    std::string got;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = c.value->Read(buf);
        if (!n.ok() || n.value == 0) break;
        got.append(reinterpret_cast<const char*>(buf), n.value);
    }
    return got;
}

TEST(Bench, TargetCommands) {
    const int base = freeBase();
    auto stop = Serve("127.0.0.1", base);
    ASSERT_FALSE(stop.err) << stop.err.text();
    EXPECT_EQ(get(base, "GET 0\n"), "");
    const std::string big = get(base, "GET 70000\n");
    ASSERT_EQ(big.size(), 70000u);
    for (std::size_t i : {std::size_t(0), std::size_t(22), std::size_t(65535), std::size_t(65536), std::size_t(69999)})
        EXPECT_EQ(big[i], Fill[(i % 65536) % 23]) << i;  // each write starts the buffer again
    EXPECT_EQ(get(base, "HELLO\n"), "");

    // Video: a START with a size below the header is ignored; a good one
    // sends its burst once, then five end markers.
    auto u = net::UDPConn::Dial({net::IP::V4(127, 0, 0, 1), std::uint16_t(base + VideoPortDelta)});
    ASSERT_FALSE(u.err);
    u.value->SetReadBuffer(4 << 20);  // the whole burst, should this reader be late to run
    (void)u.value->Write(common::view("START 8000000.000000 1.000000 23 6"));
    (void)u.value->Write(common::view("START 8000000.000000 1.000000 1000 7"));
    (void)u.value->Write(common::view("START 8000000.000000 1.000000 1000 7"));
    int data = 0, markers = 0;
    std::uint8_t buf[2048];
    for (;;) {
        u.value->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
        auto n = u.value->Read(buf);
        if (!n.ok()) break;
        ASSERT_GE(n.value, VideoHeader);
        EXPECT_EQ(common::loadBE64(buf + 16), 7u);
        if (common::loadBE64(buf) == ~std::uint64_t(0)) {
            EXPECT_EQ(n.value, VideoHeader);
            ++markers;
        } else {
            EXPECT_EQ(n.value, 1000u);
            ++data;
        }
    }
    EXPECT_EQ(markers, 5);
    EXPECT_GE(data, 950);
    EXPECT_LE(data, 1000);
    stop.value();
}

TEST(Bench, ClientAgainstTarget) {
    const int base = freeBase();
    auto stop = Serve("127.0.0.1", base);
    ASSERT_FALSE(stop.err);
    RunOpts o;
    o.host = "127.0.0.1";
    o.basePort = base;
    o.rates = "20, 50 ,fast";
    o.bulkMB = 2;
    o.echoCount = 20;
    o.videoSeconds = 0.5;
    o.noOneWay = true;
    const auto r = bench::Run(o);
    EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
    ASSERT_EQ(r.Video.size(), 2u);
    EXPECT_EQ(r.Video[0].TargetMbps, 20);
    EXPECT_EQ(r.Video[1].TargetMbps, 50);
    EXPECT_EQ(r.Video[0].PacketsSent, 925u);  // floor(0.5 x 20e6 / 8 / 1350)
    EXPECT_EQ(r.Video[0].OneWayP50Ms, 0);
    EXPECT_EQ(r.BulkMB, 2);
    EXPECT_GT(r.BulkMbps, 0);
    EXPECT_LT(r.EchoLossPct, 50);
    EXPECT_GT(r.RequestRTTMs, 0);
    stop.value();

    auto none = bench::Run(o);  // no target: every phase fails
    EXPECT_EQ(none.EchoLossPct, 100);
    EXPECT_EQ(none.EchoP50Ms, 0);
    EXPECT_TRUE(none.Video.empty());
    ASSERT_GE(none.Errors.size(), 3u);
    EXPECT_EQ(none.Errors[0], "video 20: no packets");
    auto v = gocompat::json::Value::Object();
    AppendJSON(v, none);
    EXPECT_TRUE(v.find("video")->isNull());
}

TEST(Bench, Percentile) {
    EXPECT_EQ(pct({}, 50), 0);
    EXPECT_EQ(pct({5}, 1), 5);
    EXPECT_EQ(pct({5}, 99), 5);
    EXPECT_EQ(pct({4, 1, 3, 2}, 50), 2);
    EXPECT_EQ(pct({4, 1, 3, 2}, 99), 4);
}

}  // namespace
}  // namespace roamwise::bench
