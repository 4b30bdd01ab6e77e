/*
 * Tests the UDP endpoint over real loopback sockets: whom it accepts as its client, where its
 * datagrams go, which address it binds and how it stops. A Laptop plays the client: its ping makes
 * the endpoint's receive thread record the laptop's address, and what the endpoint then sends is
 * read back with receive(). That thread runs beside the test, so a test waits for the address, the
 * callback or a counter to change before relying on it. Endpoints are opened with open(), which
 * expects success, or attempt(), which hands back the refusal.
 */
#include "HostCore/Streaming/UDPEndpoint.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/AudioSender.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "common/Log.h"
#include "common/Process.h"

#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using common::Bytes;

// A laptop's media socket on a loopback address.
class Laptop {
public:
    // The port is left at 0, so the kernel picks a free one and several laptops can share an
    // address.
    explicit Laptop(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // Asks the kernel to attach the TOS byte of incoming datagrams as a control message;
        // without it receive() would report -1.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << address;
        // Reads the address back, because the port is known only after the bind.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Laptop() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    void sendTo(std::uint16_t port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram and its TOS byte, if one comes in time.
    std::optional<std::pair<std::string, int>> receive(int timeoutMs = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buf[2048];
        alignas(cmsghdr) char control[64];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) return std::nullopt;
        // Stays -1 when no TOS message came with the datagram, a value no real TOS byte can have.
        int tos = -1;
        for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
        }
        return std::pair{std::string(buf, static_cast<std::size_t>(n)), tos};
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

common::StatusOr<std::shared_ptr<UDPEndpoint>> attempt(std::uint16_t port) {
    return UDPEndpoint::create(port, std::nullopt, 8388608, 0xA0, std::nullopt);
}

// Records a failure but cannot end the calling test from here; the caller then gets a null
// pointer.
std::shared_ptr<UDPEndpoint> open(std::uint16_t port, std::optional<std::string> expected = std::nullopt,
                                  std::optional<std::string> local = std::nullopt, int tos = 0xA0) {
    auto made = UDPEndpoint::create(port, local, 8388608, tos, expected);
    EXPECT_TRUE(made.ok()) << made.status().text();
    return std::move(made).valueOr(nullptr);
}

TEST(UDPEndpoint, LearnsTheClientFromItsPingAndSendsToIt) {
    Log::Capture log;
    const auto port = testing::freeUdpPort();
    auto endpoint = open(port, "127.0.0.1");
    // Atomic because the callback raises it on the receive thread while the test thread polls it.
    std::atomic<int> firstPings{0};
    endpoint->setOnFirstPing([&] { ++firstPings; });

    Laptop laptop;
    endpoint->send(common::view("too early"));  // no client yet: dropped, not counted
    // These two are queued ahead of the valid ping below. Had either been accepted, the client
    // would first be this laptop and the logged port would not be the other's.
    laptop.sendTo(port, "ping");                // not a ping
    laptop.sendTo(port, "PINGS");               // not a ping
    Laptop other;
    other.sendTo(port, "PING");
    ASSERT_TRUE(common::testing::waitFor([&] { return firstPings == 1; }));  // called after the line is logged
    EXPECT_EQ(ntohs(endpoint->client()->sin_port), other.port());
    EXPECT_TRUE(log.contains("info [udp] port " + std::to_string(port) +
                             ": client at 127.0.0.1:" + std::to_string(other.port()) + ", sending from any address"));

    endpoint->send(common::view("frame"));
    auto got = other.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "frame");
    EXPECT_EQ(got->second, 0xA0);

    // A 20-byte datagram of any content moves the stream to its source port.
    laptop.sendTo(port, std::string(20, '\x7f'));
    // The move happens on the receive thread, so sending before the new port shows could still
    // reach the old one.
    ASSERT_TRUE(common::testing::waitFor([&] { return ntohs(endpoint->client()->sin_port) == laptop.port(); }));
    endpoint->send(common::view("next"));
    got = laptop.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "next");
    // Moving to another port neither runs the callback again nor logs a second client line.
    EXPECT_EQ(firstPings.load(), 1);
    EXPECT_EQ(log.count("client at"), 1u);
    // The malformed datagrams came from the expected address, and they do not count as ignored
    // pings.
    EXPECT_EQ(endpoint->ignoredPings(), 0u);

    const auto counters = endpoint->takeSendCounters();
    EXPECT_EQ(counters.failures, 0u);
    EXPECT_EQ(counters.retries, 0u);

    const auto before = std::chrono::steady_clock::now();
    endpoint->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    // The laptop is still the last client learnt, so silence here comes from the closed socket and
    // not from a missing address.
    endpoint->send(common::view("after close"));  // dropped
    EXPECT_FALSE(laptop.receive(100));
}

TEST(UDPEndpoint, SendsWhileTheClientMovesEachReachOneOfItsPorts) {
    // The receive thread moves the client while another thread sends: each
    // datagram goes whole to the old port or the new one.
    const auto port = testing::freeUdpPort();
    auto endpoint = open(port, "127.0.0.1");
    Laptop a;
    Laptop b;
    a.sendTo(port, "PING");
    ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->hasClient(); }));
    constexpr int kSends = 100;
    // 100 sends at least 200 µs apart and 40 pings at least 500 µs apart both take 20 ms or more,
    // so the two loops overlap.
    std::thread sender([&] {
        for (int i = 0; i < kSends; ++i) {
            endpoint->send(common::view("datagram " + std::to_string(i)));
            std::this_thread::sleep_for(200us);
        }
    });
    // Even rounds ping from b and odd ones from a. The first client is a, so round 0 already moves
    // the stream.
    for (int i = 0; i < 40; ++i) {
        (i % 2 ? a : b).sendTo(port, "PING");
        std::this_thread::sleep_for(500us);
    }
    sender.join();
    // The texts differ by their number, so a failed insert means a datagram arrived twice, and 100
    // entries mean that none was lost. Both sockets are drained because the split between them
    // depends on timing.
    std::set<std::string> received;
    for (Laptop* laptop : {&a, &b}) {
        while (auto got = laptop->receive(100)) EXPECT_TRUE(received.insert(got->first).second) << got->first;
    }
    EXPECT_EQ(received.size(), std::size_t(kSends));
    // Either port is right: the sends and pings are not synchronised with the receive thread, so
    // the test does not insist on the last ping.
    const auto last = ntohs(endpoint->client()->sin_port);
    EXPECT_TRUE(last == a.port() || last == b.port());
    EXPECT_EQ(endpoint->takeSendCounters().failures, 0u);
    endpoint->close();
}

TEST(UDPEndpoint, PingsFromAnyOtherAddressAreRefused) {
    Log::Capture log;
    const auto port = testing::freeUdpPort();
    {
        auto endpoint = open(port, "10.20.30.40");
        Laptop laptop;
        for (int i = 0; i < 3; ++i) laptop.sendTo(port, "PING");
        // Three refused pings raise the counter to 3 but leave one warning in the log, so a stray
        // sender cannot flood it.
        ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->ignoredPings() == 3; }));
        EXPECT_FALSE(endpoint->client());
        EXPECT_EQ(log.count("WARN [udp] port " + std::to_string(port) +
                            ": ignoring pings from 127.0.0.1, which is not the client"),
                  1u);
        endpoint->close();
    }
    {
        // The IPv4-mapped form names the same address.
        auto endpoint = open(port, "::ffff:127.0.0.1");
        Laptop laptop;
        laptop.sendTo(port, "PING");
        EXPECT_TRUE(common::testing::waitFor([&] { return endpoint->client().has_value(); }));
        endpoint->close();
    }
    {
        // Without an expected address, the first pinging address wins.
        auto endpoint = open(port, "not an address");
        Laptop first("127.0.0.1");
        Laptop second("127.0.0.2");
        first.sendTo(port, "PING");
        // The second ping is sent only after the first is accepted; otherwise which address wins
        // would be left to chance.
        ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->client().has_value(); }));
        second.sendTo(port, "PING");
        ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->ignoredPings() == 1; }));
        EXPECT_EQ(UDPEndpoint::dotted(*endpoint->client()), "127.0.0.1");
        endpoint->close();
    }
}

TEST(UDPEndpoint, LocalAddressAndPortConflicts) {
    Log::Capture log;
    const auto port = testing::freeUdpPort();
    {
        // The wildcard address is reported as no bound address, the same as passing none. Each
        // endpoint is closed before the next because they share the port.
        auto any = open(port, std::nullopt, "0.0.0.0");
        EXPECT_FALSE(any->boundIP());
        any->close();
        auto loopback = open(port, std::nullopt, "::ffff:127.0.0.1");
        // The IPv4-mapped form is stored as plain dotted text.
        EXPECT_EQ(loopback->boundIP(), "127.0.0.1");
        loopback->close();
        // An address this machine does not have.
        auto fallback = open(port, std::nullopt, "192.0.2.55");
        EXPECT_FALSE(fallback->boundIP());
        EXPECT_TRUE(
            log.contains("WARN [udp] port " + std::to_string(port) +
                         ": could not bind to 192.0.2.55 (Cannot assign requested address); using any address"));
        EXPECT_EQ(log.count("could not bind"), 1u);

        // The port is taken now: a second endpoint names the holder.
        const common::Status taken = attempt(port).status();
        EXPECT_EQ(taken.code(), common::StatusCode::unavailable);
        // The owner can be looked up only where lsof is installed; elsewhere the status must equal
        // the one built without an owner.
        if (common::findProgram("lsof")) {
            EXPECT_NE(taken.message().find("(process " + std::to_string(::getpid()) + ") is using UDP port " +
                                           std::to_string(port) + ", which Korvel needs."),
                      std::string::npos)
                << taken.message();
        } else {
            EXPECT_EQ(taken, HostError::portInUse(port, PortTransport::udp, std::nullopt).asStatus());
        }
        fallback->close();
    }
    // Closed means the port is free again at once.
    auto again = open(port);
    again->close();

    // Port 1 is a privileged port: not in use, but not ours to bind.
    if (::geteuid() != 0) {
        // Root may bind port 1, so the check runs only for other users. It shows that EACCES is
        // reported as bindFailed and not as a port in use.
        EXPECT_EQ(attempt(1).status(), HostError::bindFailed(1, EACCES).asStatus());
    }
}

TEST(UDPEndpoint, DroppingTheLastReferenceStopsTheReceiveThread) {
    const auto port = testing::freeUdpPort();
    std::weak_ptr<UDPEndpoint> weak;
    {
        auto endpoint = open(port);
        // The weak pointer watches the endpoint without keeping it alive; close() is deliberately
        // not called.
        weak = endpoint;
    }
    ASSERT_TRUE(common::testing::waitFor([&] { return weak.expired(); }));
    // The socket went with it.
    ASSERT_TRUE(common::testing::waitFor([&] {
        // The weak pointer expires when the last reference goes, before the destructor has
        // finished, so the port may stay taken a moment longer and the bind is retried. A
        // successful probe is closed at once to free the port again.
        auto made = attempt(port);
        if (made.ok()) (*made)->close();
        return made.ok();
    }));
}

TEST(UDPEndpoint, SendRetryRule) {
    struct Case {
        const char* name;
        std::vector<int> results;  // errno of each send, 0 for success
        bool sent;
        bool retried;
        // Counts the first send too, while waits fall between sends: 8 sends have 7 waits, and
        // none follows the last refusal.
        int sends;
        int waits;
    };
    const Case cases[] = {
        {"sent at once", {0}, true, false, 1, 0},
        {"no buffer space twice", {ENOBUFS, ENOBUFS, 0}, true, true, 3, 2},
        {"would block, then sent on the 8th",
         {EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, 0},
         true,
         true,
         8,
         7},
        {"still refused after 8 sends", std::vector<int>(10, ENOBUFS), false, true, 8, 7},
        {"any other error", {EMSGSIZE}, false, false, 1, 0},
        {"other error after a retry", {EAGAIN, EHOSTUNREACH}, false, true, 2, 1},
    };
    // The refused case lists 10 results, more than the 8 sends allowed, so a loop that ran too
    // long would show as a wrong count and not as an exception from at().
    for (const auto& c : cases) {
        int sends = 0;
        int waits = 0;
        const auto outcome = UDPEndpoint::sendWithRetries([&] { return c.results.at(sends++); }, [&] { ++waits; });
        EXPECT_EQ(outcome.sent, c.sent) << c.name;
        EXPECT_EQ(outcome.retried, c.retried) << c.name;
        EXPECT_EQ(sends, c.sends) << c.name;
        EXPECT_EQ(waits, c.waits) << c.name;
    }

    // A datagram the network refuses outright is counted as a failure.
    const auto port = testing::freeUdpPort();
    auto endpoint = open(port);
    Laptop laptop;
    laptop.sendTo(port, "PING");
    ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->client().has_value(); }));
    // An IPv4 UDP datagram carries at most 65507 bytes (65535 less 20 for IP and 8 for UDP), so
    // 70000 fails with EMSGSIZE. That is not a lack of room, so it counts as a failure without a
    // retry.
    endpoint->send(Bytes(70000, 0));
    endpoint->send(Bytes(10, 0));
    const auto counters = endpoint->takeSendCounters();
    EXPECT_EQ(counters.failures, 1u);
    EXPECT_EQ(counters.retries, 0u);
    // Taking the counters reset them, so the failure is not reported twice.
    EXPECT_EQ(endpoint->takeSendCounters().failures, 0u);
    endpoint->close();
}

TEST(UDPEndpoint, MediaSendersWriteThroughIt) {
    const auto port = testing::freeUdpPort();
    // A TOS other than the default of open() shows that the value passed to create() is the one on
    // the wire.
    auto endpoint = open(port, "127.0.0.1", std::nullopt, 0xE0);
    AudioSender audio(endpoint, Bytes(16, 1), 7, false, 5, false);
    audio.send(Bytes{0xAA});  // no client yet: nothing is sent, no sequence number used
    EXPECT_EQ(audio.seq(), 0u);
    Laptop laptop;
    laptop.sendTo(port, "PING");
    ASSERT_TRUE(common::testing::waitFor([&] { return endpoint->hasClient(); }));
    audio.send(Bytes{0xAB, 0xCD});
    auto got = laptop.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, 0xE0);
    // Only the tail is compared: the two payload bytes end the datagram unchanged, whatever the
    // sender puts before them.
    EXPECT_EQ(got->first.substr(got->first.size() - 2), "\xAB\xCD");
    endpoint->close();
}

}  // namespace
}  // namespace tolvane
