#pragma once
// Checks that tunnels over a pair of sessions carry real TCP and UDP bytes
// both ways (GoogleTest assertions; tests only).

#include <gtest/gtest.h>

#include <future>

#include "common/Crypto.h"
#include "roamwise/internal/peer/session.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::peer::testing {

inline Bytes readAll(net::TCPConn& c) {
    Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = c.Read(buf);
        if (!n.ok() || n.value == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n.value));
    }
}

// Moves a manual clock along in the background, so that retransmission
// timers and session ticks run during a transfer.
struct Ticker {
    common::ManualClock& clock;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        while (!stop) {
            clock.advance(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }};
    ~Ticker() {
        stop = true;
        t.join();
    }
};

// Tunnels from the laptop's session to a TCP and a UDP service on the host:
// 1 MiB up and 256 KiB down over TCP, one datagram each way over UDP.
inline void checkForwarding(const std::shared_ptr<Session>& laptop, const std::shared_ptr<Session>& mac,
                            common::ManualClock& clock, common::Scheduler& scheduler) {
    auto svc = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    auto target = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    const std::vector<tunnel::Forward> forwards = {{1, "tcp", svc->Addr().port}, {4, "udp", target->LocalAddr().port}};
    const std::vector<tunnel::Forward> listen = {{1, "tcp", 0}, {4, "udp", 0}};
    auto quiet = [](const std::string&) {};
    auto host = tunnel::Tunnel::Host(tunnel::MakeSender(mac), forwards, "", "", 0, 0, quiet, clock, scheduler);
    ASSERT_TRUE(host.ok()) << host.err;
    auto client = tunnel::Tunnel::Client(tunnel::MakeSender(laptop), listen, "", "", 0, 0, quiet, clock, scheduler);
    ASSERT_TRUE(client.ok()) << client.err;
    struct Close {
        std::shared_ptr<tunnel::Tunnel> a, b;
        ~Close() {
            a->Close();
            b->Close();
        }
    } close{host.value, client.value};
    const auto addrs = client.value->ListenAddrs();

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
    auto c = net::DialTCP(addrs.at(1), std::chrono::seconds(2));
    ASSERT_TRUE(c.ok()) << c.err;
    auto reader = std::async(std::launch::async, [&] { return readAll(*c.value); });
    ASSERT_FALSE(c.value->Write(up));
    ASSERT_FALSE(c.value->CloseWrite());
    if (service.wait_for(std::chrono::seconds(20)) != std::future_status::ready) svc->Close();
    EXPECT_TRUE(service.get() == up);
    if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) c.value->Close();
    EXPECT_TRUE(reader.get() == down);

    auto local = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    std::vector<std::uint8_t> buf(2048);
    net::AddrPort from;
    (void)local->WriteTo(common::view("ping over udp"), addrs.at(4));
    target->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    auto n = target->ReadFrom(buf, from);
    ASSERT_TRUE(n.ok()) << n.err;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(n.value)), "ping over udp");
    (void)target->WriteTo(common::view("pong over udp"), from);
    local->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    n = local->ReadFrom(buf, from);
    ASSERT_TRUE(n.ok()) << n.err;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(n.value)), "pong over udp");
}

}  // namespace roamwise::peer::testing
