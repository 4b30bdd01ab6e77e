// The test port reservations of common/testing/PortReservations.h.
#include "common/testing/PortReservations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "common/testing/TempDir.h"

namespace common::testing {
namespace {

// A layout shaped like a server's: ports 1 apart, and others a hundred
// and more away.
constexpr std::uint16_t kBases[] = {0, 5, 14, 15, 16, 26, 127, 128};
constexpr std::uint16_t kSpan = 128;
// Ports below the kernel's local ports that no test binds: only this file
// takes them, each test a thousand of its own with a lock file of its own.
// The tests may run side by side as processes of their own, and a holder
// binds each port it looks at for a moment to see that it is free: in a
// range another test probes or binds, a free port can look taken.
constexpr std::uint16_t kTwoHolders = 28000;
constexpr std::uint16_t kUntilItGoes = 29000;
constexpr std::uint16_t kSteppedOver = 30000;
constexpr std::uint16_t kOtherProcess = 31000;

struct PortReservationsTest : ::testing::Test {
    TempDir dir;

    PortReservations::Options options(std::uint16_t low, std::uint16_t highest = 0) const {
        PortReservations::Options o;
        o.lockFile = dir / "ports.lock";
        o.lowestPort = low;
        o.highestPort = highest != 0 ? highest : static_cast<std::uint16_t>(low + 999);
        o.randomStart = false;
        return o;
    }
};

std::set<std::uint16_t> portsOf(std::uint16_t offset) {
    std::set<std::uint16_t> ports;
    for (const auto base : kBases) ports.insert(static_cast<std::uint16_t>(base + offset));
    return ports;
}

bool disjoint(const std::set<std::uint16_t>& a, const std::set<std::uint16_t>& b) {
    for (const auto port : a) {
        if (b.count(port)) return false;
    }
    return true;
}

// Two objects on one lock file stand for two test processes: each open of
// the file holds locks of its own.
TEST_F(PortReservationsTest, TwoHoldersNeverShareAPort) {
    PortReservations a(options(kTwoHolders)), b(options(kTwoHolders));
    std::vector<std::uint16_t> offsets;
    for (int round = 0; round < 6; ++round) {
        for (PortReservations* r : {&a, &b}) {
            const auto offset = r->reserve(kBases);
            ASSERT_TRUE(offset) << "round " << round;
            EXPECT_GE(*offset + kBases[0], kTwoHolders);
            EXPECT_LE(*offset + kSpan, kTwoHolders + 999);
            offsets.push_back(*offset);
        }
    }
    std::set<std::uint16_t> all;
    for (const auto offset : offsets) {
        for (const auto port : portsOf(offset)) EXPECT_TRUE(all.insert(port).second) << "port " << port;
    }
    EXPECT_EQ(a.held().size() + b.held().size(), offsets.size() * std::size(kBases));
    EXPECT_TRUE(disjoint(a.held(), b.held()));
}

TEST_F(PortReservationsTest, EveryPortIsTheHoldersUntilItGoes) {
    // A range that holds exactly one layout.
    auto one = options(kUntilItGoes, kUntilItGoes + kSpan);
    std::optional<std::uint16_t> first;
    {
        PortReservations a(one);
        first = a.reserve(kBases);
        ASSERT_EQ(first, std::optional<std::uint16_t>(kUntilItGoes));
        EXPECT_FALSE(a.reserve(kBases)) << "the holder's own layout again";
        PortReservations b(one);
        EXPECT_FALSE(b.reserve(kBases));
        // Ports are reserved one by one: another shape may take the ports
        // between the held ones.
        const std::uint16_t between[] = {1, 2};
        EXPECT_EQ(b.reserve(between), std::optional<std::uint16_t>(kUntilItGoes));
    }
    PortReservations c(one);
    EXPECT_EQ(c.reserve(kBases), first);
}

TEST_F(PortReservationsTest, APortBoundOutsideTheTestsIsSteppedOver) {
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"TCP", SOCK_STREAM}, {"UDP", SOCK_DGRAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kSteppedOver + 15);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        {
            PortReservations r(options(kSteppedOver));
            const auto offset = r.reserve(kBases);
            ASSERT_TRUE(offset);
            EXPECT_FALSE(portsOf(*offset).count(kSteppedOver + 15)) << *offset;
        }
        // Stepped over, not kept: a holder that starts after it is closed
        // may take it.
        ::close(fd);
        PortReservations later(options(kSteppedOver));
        EXPECT_EQ(later.reserve(kBases), std::optional<std::uint16_t>(kSteppedOver));
    }
}

// Another process holds the first layout of the range; it comes back when
// that process ends.
TEST_F(PortReservationsTest, ALayoutHeldByAnotherProcessIsSkipped) {
    const auto lockFile = options(kOtherProcess).lockFile;
    PortReservations made(options(kOtherProcess));  // makes the lock file
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the locks as the class takes them.
        ::close(done[1]);
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        char ok = fd >= 0 ? 1 : 0;
        for (const auto base : kBases) {
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = kOtherProcess + base;
            l.l_len = 1;
            if (ok && ::fcntl(fd, F_OFD_SETLK, &l) != 0) ok = 0;
        }
        (void)!::write(ready[1], &ok, 1);
        (void)!::read(done[0], &ok, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    {
        PortReservations r(options(kOtherProcess));
        const auto offset = r.reserve(kBases);
        ASSERT_TRUE(offset);
        EXPECT_NE(*offset, kOtherProcess);
        EXPECT_TRUE(disjoint(portsOf(*offset), portsOf(kOtherProcess))) << *offset;
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    PortReservations after(options(kOtherProcess));
    EXPECT_EQ(after.reserve(kBases), std::optional<std::uint16_t>(kOtherProcess));
}

}  // namespace
}  // namespace common::testing
