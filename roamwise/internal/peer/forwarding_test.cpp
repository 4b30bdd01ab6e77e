// Port forwarding end to end: two agents, a session over the direct path
// or the relay, tunnels on both sides, real TCP and UDP bytes.

#include <gtest/gtest.h>

#include <future>

#include "common/Crypto.h"
#include "roamwise/internal/peer/testing/pair.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::AgentPair;
using testing::RawUDP;

Bytes readAll(net::TCPConn& c) {
    Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = c.Read(buf);
        if (!n.ok() || n.value == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n.value));
    }
}

// Moves a manual clock along in the background, so that the tunnels'
// retransmission timers and the sessions' ticks run during a transfer.
struct Ticker {
    common::ManualClock& clock;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        while (!stop) {
            clock.advance(5ms);
            std::this_thread::sleep_for(1ms);
        }
    }};
    ~Ticker() {
        stop = true;
        t.join();
    }
};

void forwardBothKinds(AgentPair& pair, common::ManualClock& clock, const char* wantPath) {
    auto s = pair.connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = pair.macSide();
    ASSERT_TRUE(m);
    ASSERT_EQ(s.value->Path().Kind, wantPath);

    auto svc = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    auto target = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    ASSERT_FALSE(pair.tunnels(s.value, m, {{1, "tcp", svc->Addr().port}, {4, "udp", target->LocalAddr().port}}));
    const auto listen = pair.clientTunnel->ListenAddrs();

    Ticker ticker{clock};
    const Bytes up = common::crypto::randomBytes(1 << 20);
    const Bytes down = common::crypto::randomBytes(256 << 10);
    auto service = std::async(std::launch::async, [&] {
        auto c = svc->Accept();
        if (!c.ok()) return Bytes{};
        Bytes got = readAll(*c.value);
        (void)c.value->Write(down);
        (void)c.value->CloseWrite();
        return got;
    });
    auto c = net::DialTCP(listen.at(1), 2s);
    ASSERT_TRUE(c.ok()) << c.err;
    auto reader = std::async(std::launch::async, [&] { return readAll(*c.value); });
    ASSERT_FALSE(c.value->Write(up));
    ASSERT_FALSE(c.value->CloseWrite());
    ASSERT_EQ(service.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(service.get(), up);
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.get(), down);

    auto local = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    std::vector<std::uint8_t> buf(2048);
    net::AddrPort from;
    (void)local->WriteTo(common::view("ping over udp"), listen.at(4));
    target->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    auto n = target->ReadFrom(buf, from);
    ASSERT_TRUE(n.ok()) << n.err;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(n.value)), "ping over udp");
    (void)target->WriteTo(common::view("pong over udp"), from);
    local->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    n = local->ReadFrom(buf, from);
    ASSERT_TRUE(n.ok()) << n.err;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(n.value)), "pong over udp");
    EXPECT_EQ(s.value->Path().Kind, wantPath);
    pair.close();
}

TEST(Forwarding, TcpAndUdpOverTheDirectPath) {
    common::ManualClock clock;
    AgentPair pair(&clock);
    ASSERT_FALSE(pair.start());
    forwardBothKinds(pair, clock, "direct");
}

TEST(Forwarding, TcpAndUdpOverTheRelay) {
    common::ManualClock clock;
    AgentPair pair(&clock);
    RawUDP blackhole;
    pair.server.candidates = [&](const std::string&) { return std::vector<std::string>{blackhole.addr().String()}; };
    ASSERT_FALSE(pair.start());
    forwardBothKinds(pair, clock, "relay");
    EXPECT_GT(pair.server.relayed.load(), 1000);
}

}  // namespace
}  // namespace roamwise::peer
