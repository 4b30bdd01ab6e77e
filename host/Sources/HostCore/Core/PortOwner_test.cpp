/*
 * Checks the lsof parser on fixed texts and the argument lists for both transports, then runs the
 * real lookup against sockets that this process opens itself. That last part needs a working lsof
 * and /proc. The expected name is read from the kernel, so it does not depend on what the test
 * program is called.
 */
#include "HostCore/Core/PortOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane {
namespace {

TEST(PortOwner, ParsesTheFirstCompleteProcessRecord) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<PortOwner> owner;
    };
    // 2147483647 is the largest process number that fits and 2147483648 is one too many, so the
    // last two cases sit on either side of the limit. In the case with a bare "p", the name "node"
    // must be skipped and not be paired with the later 7.
    const Case cases[] = {
        {"p then c", "p812\ncnode\n", PortOwner{812, "node"}},
        {"file line between", "p812\nf5\ncnode\n", PortOwner{812, "node"}},
        {"record without command", "p812\np900\ncother\n", std::nullopt},
        {"command before process", "cnode\np812\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"empty lines dropped", "\n\np812\n\ncnode", PortOwner{812, "node"}},
        {"full command name with blanks", "p42\ncGoogle Chrome Helper\nf7\n", PortOwner{42, "Google Chrome Helper"}},
        {"first of several processes", "p10\ncfirst\nf3\np11\ncsecond\n", PortOwner{10, "first"}},
        {"bad number ignored", "pabc\ncnode\n", std::nullopt},
        {"bad number then good record", "p\ncnode\np7\ncseven\n", PortOwner{7, "seven"}},
        {"number too large", "p2147483648\ncnode\n", std::nullopt},
        {"largest number", "p2147483647\ncnode\n", PortOwner{2147483647, "node"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PortOwner::parse(c.text), c.owner) << c.name;
}

TEST(PortOwner, OnlyTcpLookupsAskForListeningSockets) {
    EXPECT_EQ(PortOwner::lsofArguments(47989, PortTransport::tcp),
              (std::vector<std::string>{"-nP", "+c", "0", "-F", "pc", "-iTCP:47989", "-sTCP:LISTEN"}));
    EXPECT_EQ(PortOwner::lsofArguments(48111, PortTransport::udp),
              (std::vector<std::string>{"-nP", "+c", "0", "-F", "pc", "-iUDP:48111"}));
}

// Binds a socket of `type` to a free loopback port; returns the descriptor.
int bindLoopback(int type, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(PortOwner, LookupNamesThisProcessForItsOwnPorts) {
    // The kernel ends this text with a line feed, which has to go before the name can equal the
    // one from lsof.
    const std::string ownName(common::trim(common::readTextFile("/proc/self/comm").value_or("")));
    const PortOwner self{::getpid(), ownName};

    std::uint16_t udpPort = 0;
    const int udp = bindLoopback(SOCK_DGRAM, udpPort);
    ASSERT_GE(udp, 0);
    // A UDP socket holds its port as soon as it is bound, while the TCP socket below is found only
    // after listen.
    EXPECT_EQ(PortOwner::lookup(udpPort, PortTransport::udp), self);
    // Only TCP listeners count, and nobody holds the UDP port over TCP.
    EXPECT_EQ(PortOwner::lookup(udpPort, PortTransport::tcp), std::nullopt);
    ::close(udp);

    std::uint16_t tcpPort = 0;
    const int tcp = bindLoopback(SOCK_STREAM, tcpPort);
    ASSERT_GE(tcp, 0);
    EXPECT_EQ(PortOwner::lookup(tcpPort, PortTransport::tcp), std::nullopt) << "bound but not listening";
    // Listening is all that changes between the two TCP lookups, so their different results show
    // the LISTEN filter at work.
    ASSERT_EQ(::listen(tcp, 1), 0);
    EXPECT_EQ(PortOwner::lookup(tcpPort, PortTransport::tcp), self);
    ::close(tcp);
}

}  // namespace
}  // namespace tolvane
