/*
 * Exercises address parsing, host and port resolution, UDP sockets and TCP connections, the last
 * two over real loopback sockets. The address tests run tables of texts through the parser or
 * resolver and compare the printed result or the error text. The socket tests bind port 0 and hand
 * the address the system chose to the peer, which avoids clashes over fixed ports. Blocking calls
 * run in a std::async task while the test thread calls Close, and the task's result shows whether
 * the call woke with ErrClosed.
 */
#include "roamwise/internal/gocompat/net.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace roamwise::gocompat::net {
namespace {

using namespace std::chrono_literals;

TEST(Net, AddressTextsReadAndWrite) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // The refused texts cover a missing port, a port past 16 bits (65536), a port that is no
    // number, IPv6 without brackets, IPv4 inside brackets, a name and an empty host.
    const Case cases[] = {
        {"1.2.3.4:5", "1.2.3.4:5"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:x", nullptr},
        {"2001:db8::1:80", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"host:80", nullptr},
        {":80", nullptr},
    };
    for (const auto& c : cases) {
        auto a = ParseAddrPort(c.in);
        if (!c.out) {
            EXPECT_FALSE(a) << c.in;
            continue;
        }
        // Must stop the test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->String(), c.out);
    }
    EXPECT_EQ(ParseAddrPort("[::ffff:1.2.3.4]:7")->Unmap().String(), "1.2.3.4:7");
}

TEST(Net, AddressKinds) {
    // Dereferences the parse result unchecked, so only valid literals may be passed in.
    auto ip = [](const char* s) { return *IP::Parse(s); };
    EXPECT_TRUE(ip("0.0.0.0").IsUnspecified());
    EXPECT_TRUE(ip("::").IsUnspecified());
    EXPECT_TRUE(ip("::ffff:127.0.0.1").IsLoopback());
    for (const char* yes : {"8.8.8.8", "10.0.0.1", "2001:db8::1", "fd00::1"})
        EXPECT_TRUE(ip(yes).IsGlobalUnicast()) << yes;
    for (const char* no : {"127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255", "fe80::1", "ff02::1", "::1"})
        EXPECT_FALSE(ip(no).IsGlobalUnicast()) << no;
    // A /10 fixes the top two bits of the second byte: 64 and 127 both start with 01, while 128
    // starts with 10.
    EXPECT_TRUE(ip("100.127.255.255").InPrefix(ip("100.64.0.0"), 10));
    EXPECT_FALSE(ip("100.128.0.0").InPrefix(ip("100.64.0.0"), 10));
    // A /7 ignores the lowest bit of the first byte, so 0xfd matches 0xfc but 0xfe does not.
    EXPECT_TRUE(ip("fdff::1").InPrefix(ip("fc00::"), 7));
    EXPECT_FALSE(ip("fe00::1").InPrefix(ip("fc00::"), 7));
    // Both hold the same 16 bytes inside; only the family tag tells them apart.
    EXPECT_NE(ip("1.2.3.4"), ip("::ffff:1.2.3.4"));
    EXPECT_EQ(ip("1.2.3.4"), ip("::ffff:1.2.3.4").Unmap());
}

TEST(Net, SplittingAndResolving) {
    struct Case {
        const char* in;
        bool v4;
        const char* want;  // address text, or the error text
        bool ok;
    };
    // "[::1]:80" appears twice to show that the IPv4-only flag alone decides between success and
    // an error.
    const Case cases[] = {
        {"127.0.0.1:80", true, "127.0.0.1:80", true},
        {"[::ffff:127.0.0.1]:80", true, "127.0.0.1:80", true},
        {"localhost:80", true, "127.0.0.1:80", true},
        {":0", true, "0.0.0.0:0", true},
        {"[::1]:80", false, "[::1]:80", true},
        {"[::1]:80", true, "address ::1: no suitable address found", false},
        {"127.0.0.1", true, "address 127.0.0.1: missing port in address", false},
        {"a:b:c", true, "address a:b:c: too many colons in address", false},
    };
    for (const auto& c : cases) {
        auto r = ResolveAddr(c.in, c.v4);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.err;
            EXPECT_EQ(r.value.String(), c.want) << c.in;
        } else {
            EXPECT_EQ(r.err.text(), c.want) << c.in;
        }
    }
    EXPECT_EQ(JoinHostPort("::1", "5"), "[::1]:5");
    EXPECT_EQ(JoinHostPort("a", "5"), "a:5");
}

TEST(Net, UdpDeadlinesAndCloseWakeTheReader) {
    auto a = UDPConn::Listen({IP::V4(127, 0, 0, 1), 0}).value;
    auto b = UDPConn::Listen({IP::V4(127, 0, 0, 1), 0}).value;
    std::vector<std::uint8_t> buf(16);
    AddrPort from;
    // Sends 19 bytes to a 16-byte buffer, so the last three are dropped.
    ASSERT_FALSE(b->WriteTo(common::view("0123456789abcdefXYZ"), a->LocalAddr()));
    auto n = a->ReadFrom(buf, from);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value, 16u);  // cut to the buffer
    EXPECT_EQ(from, b->LocalAddr());

    a->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    EXPECT_EQ(a->ReadFrom(buf, from).err, ErrTimeout);
    // Without this the deadline that has already passed would end the next read with ErrTimeout.
    a->SetReadDeadline(std::nullopt);
    auto blocked = std::async(std::launch::async, [&] { return a->ReadFrom(buf, from).err; });
    // Gives the task time to block inside ReadFrom, so that Close has a waiting reader to wake.
    std::this_thread::sleep_for(30ms);
    a->Close();
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ErrClosed);
}

TEST(Net, DualStackSocketTakesIPv4) {
    auto d = UDPConn::Listen({IP(), 0}, true);
    ASSERT_TRUE(d.ok()) << d.err;
    if (!d.value->dualStack()) GTEST_SKIP() << "no IPv6 here";
    auto b = UDPConn::Listen({IP::V4(127, 0, 0, 1), 0}).value;
    ASSERT_FALSE(b->WriteTo(common::view("x"), {IP::V4(127, 0, 0, 1), d.value->LocalAddr().port}));
    std::vector<std::uint8_t> buf(4);
    AddrPort from;
    d.value->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(d.value->ReadFrom(buf, from).ok());
    EXPECT_EQ(from, b->LocalAddr());  // given as IPv4, not mapped
    // The reply goes to a plain IPv4 address through an IPv6 socket, which needs it turned back
    // into mapped form.
    ASSERT_FALSE(d.value->WriteTo(common::view("y"), from));
}

TEST(Net, TcpHalfCloseAndRefusedDial) {
    auto l = TCPListener::Listen({IP::V4(127, 0, 0, 1), 0}).value;
    auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
    auto c = DialTCP(l->Addr(), 1s);
    ASSERT_TRUE(c.ok()) << c.err;
    auto s = accepted.get();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(c.value->Write(common::view("abc")));
    ASSERT_FALSE(c.value->CloseWrite());
    std::vector<std::uint8_t> buf(8);
    auto n = s.value->Read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value, 3u);
    // Zero bytes come back because of CloseWrite; on a connection still open for writing this read
    // would wait.
    EXPECT_EQ(s.value->Read(buf).value, 0u);  // the end of input
    ASSERT_FALSE(s.value->Write(common::view("back")));  // the other direction still works
    EXPECT_EQ(c.value->Read(buf).value, 4u);

    // A copy, because Addr returns a reference into the listener that is destroyed below.
    const AddrPort gone = l->Addr();
    auto blocked = std::async(std::launch::async, [&] { return l->Accept().err; });
    std::this_thread::sleep_for(20ms);
    l->Close();
    EXPECT_EQ(blocked.get(), ErrClosed);
    // Destroying the listener releases its descriptor, so the dial that follows finds nobody on
    // the port. The accept task has finished by then, which matters because it uses the same
    // pointer.
    l.reset();
    auto refused = DialTCP(gone, 1s);
    EXPECT_EQ(refused.err.text(), "dial tcp " + gone.String() + ": connect: connection refused");
    EXPECT_EQ(TCPConn::Placeholder()->Read(buf).err, ErrClosed);
}

}  // namespace
}  // namespace roamwise::gocompat::net
