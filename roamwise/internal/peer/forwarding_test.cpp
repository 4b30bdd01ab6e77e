// Port forwarding end to end: two agents, a session over the direct path
// or the relay, tunnels on both sides, real TCP and UDP bytes.

#include <gtest/gtest.h>

#include "roamwise/internal/peer/testing/forwarding.h"
#include "roamwise/internal/peer/testing/pair.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::AgentPair;
using testing::RawUDP;

void forwardBothKinds(AgentPair& pair, common::ManualClock& clock, const char* wantPath) {
    auto s = pair.connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = pair.macSide();
    ASSERT_TRUE(m);
    ASSERT_EQ(s.value->Path().Kind, wantPath);
    testing::checkForwarding(s.value, m, clock, pair.scheduler());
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
