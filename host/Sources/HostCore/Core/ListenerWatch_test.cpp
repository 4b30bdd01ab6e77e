/*
 * Checks how a listener's failures turn into registered problems, with a manual clock and a
 * counting lookup so that cache expiry can be tested to the second. Most tests drive one watch and
 * read both ends: the state it reports and the error stored in HostProblems under "tcp:47989". The
 * last test leaves the fixture aside and runs the real lookup against a UDP socket bound by this
 * process.
 */
#include "HostCore/Core/ListenerWatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using State = ListenerWatch::State;
using T = HostError::Transport;

// The watch keeps references to `clock` and `problems`, so both are declared before it and
// destroyed after it. The callbacks capture `this`, so the fixture must stay where it was built.
struct ListenerWatchFixture {
    common::ManualClock clock;
    HostProblems problems{clock};
    ListenerWatch watch{47989, T::tcp, problems, clock};
    int lookups = 0;
    std::optional<PortOwner> owner = PortOwner{812, "node"};
    std::vector<State> changes;

    ListenerWatchFixture() {
        watch.setLookup([this](std::uint16_t port, T transport) {
            EXPECT_EQ(port, 47989);
            EXPECT_EQ(transport, T::tcp);
            ++lookups;
            // Read at call time, so a test can change `owner` between two lookups.
            return owner;
        });
        watch.setOnChange([this](const State& s) { changes.push_back(s); });
    }
};

TEST(ListenerWatch, OwnerLookupIsCachedForThirtySeconds) {
    ListenerWatchFixture f;
    const auto first = f.watch.inUse();
    EXPECT_EQ(first, HostError::portInUse(47989, T::tcp, PortOwner{812, "node"}));
    // At 29 s the cached owner still counts, so the change to nobody goes unseen and `lookups`
    // stays at 1.
    f.clock.advance(29s);
    f.owner = std::nullopt;
    EXPECT_EQ(f.watch.inUse(), first);
    EXPECT_EQ(f.lookups, 1);

    // Exactly 30 s after the first lookup the entry has expired, so the bound is exclusive.
    f.clock.advance(1s);
    const auto ownerless = f.watch.inUse();
    EXPECT_EQ(f.lookups, 2);
    EXPECT_EQ(ownerless, HostError::portInUse(47989, T::tcp, std::nullopt));
    EXPECT_EQ(f.problems.error("tcp:47989"), ownerless);

    // A lookup that found nobody is cached too; ready() drops the cache.
    f.watch.inUse();
    EXPECT_EQ(f.lookups, 2);
    f.watch.ready();
    f.watch.inUse();
    EXPECT_EQ(f.lookups, 3);
}

TEST(ListenerWatch, PlatformErrorsBecomeHostErrors) {
    ListenerWatchFixture f;
    const auto denied = f.watch.failed(std::error_code(EACCES, std::generic_category()));
    EXPECT_EQ(denied, HostError::listenFailed(47989, T::tcp, "Permission denied"));
    EXPECT_EQ(f.watch.state(), State::failed(denied));
    EXPECT_EQ(f.problems.error("tcp:47989"), denied);

    const auto inUse = f.watch.failed(std::error_code(EADDRINUSE, std::system_category()));
    EXPECT_EQ(inUse, HostError::portInUse(47989, T::tcp, PortOwner{812, "node"}));
    EXPECT_EQ(f.problems.error("tcp:47989"), inUse);
    // The second failure replaced the first under the same key.
    EXPECT_EQ(f.problems.current().size(), 1u);
}

TEST(ListenerWatch, StatesChangeOnlyWhenDifferent) {
    ListenerWatchFixture f;
    int registryChanges = 0;
    f.problems.setOnChange([&] { ++registryChanges; });
    EXPECT_EQ(f.watch.state(), State::starting());

    const auto error = HostError::listenFailed(47989, T::tcp, "boom");
    f.watch.failed(error);
    f.watch.failed(error);
    EXPECT_EQ(registryChanges, 1);
    f.watch.ready();
    f.watch.ready();
    f.watch.failed(error);
    f.watch.stopped();
    EXPECT_EQ(f.watch.state(), State::starting());
    EXPECT_FALSE(f.problems.error("tcp:47989"));
    // Failed, ready, failed and stopped count once each; the repeated failed() and ready() add
    // nothing.
    EXPECT_EQ(registryChanges, 4);
    EXPECT_EQ(f.changes,
              (std::vector<State>{State::failed(error), State::ready(), State::failed(error), State::starting()}));
}

TEST(ListenerWatch, DefaultLookupNamesTheProcessHoldingTheUdpPort) {
    // The default lookup runs lsof; here the port is one this process holds.
    HostProblems problems;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname() reads it back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto port = ntohs(addr.sin_port);

    ListenerWatch watch(port, T::udp, problems);
    // The socket must stay open until the lookup is done.
    const auto error = watch.inUse();
    ::close(fd);
    ASSERT_TRUE(error.owner()) << error.description();
    EXPECT_EQ(error.owner()->pid, ::getpid());
}

}  // namespace
}  // namespace tolvane
