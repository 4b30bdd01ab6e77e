/*
 * Checks how interface addresses are chosen and ordered for pairing links. A table of made-up
 * interfaces goes through rankedIPv4Hosts(), which covers name matching, the tunnel block and the
 * up and running flags without depending on the machine. A second test reads the real interfaces
 * and so needs a machine with a loopback address.
 */
#include "ReceiverCore/Pairing/InterfaceAddress.h"

#include <gtest/gtest.h>

#include "ReceiverCore/Pairing/PairingManager.h"

namespace vxl {
namespace {

// With the default kind the name decides; passing a kind overrides it.
InterfaceAddress addr(std::string name, std::array<std::uint8_t, 4> ip, InterfaceKind kind = InterfaceKind::unknown,
                      bool up = true, bool running = true) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.kind = kind;
    a.ipv4 = ip;
    a.isUp = up;
    a.isRunning = running;
    return a;
}

TEST(InterfaceAddressTest, LinkOrder) {
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"mac names",
         {addr("utun3", {100, 101, 1, 2}), addr("en0", {192, 168, 1, 20}), addr("en1", {10, 0, 0, 5}),
          addr("utun4", {10, 8, 0, 2})},
         {"192.168.1.20", "10.0.0.5", "100.101.1.2"}},
        {"wired before wireless before tunnel",
         {addr("tailscale0", {100, 64, 0, 1}), addr("wlp2s0", {192, 168, 0, 7}), addr("enp3s0", {192, 168, 0, 8}),
          addr("eth1", {172, 16, 0, 2})},
         {"192.168.0.8", "172.16.0.2", "192.168.0.7", "100.64.0.1"}},
        {"tunnel block edges",
         {addr("tun0", {100, 63, 255, 255}), addr("tun1", {100, 127, 0, 1}), addr("wg0", {100, 128, 0, 1}),
          addr("tun2", {101, 64, 0, 1})},
         {"100.127.0.1"}},
        {"left out",
         {addr("lo", {127, 0, 0, 1}), addr("docker0", {172, 17, 0, 1}), addr("br-5f3", {172, 18, 0, 1}),
          addr("virbr0", {192, 168, 122, 1}), addr("veth12", {169, 254, 1, 1})},
         {}},
        {"down or not running",
         {addr("eth0", {10, 0, 0, 1}, InterfaceKind::unknown, false, true),
          addr("wlan0", {10, 0, 0, 2}, InterfaceKind::unknown, true, false), addr("wlan1", {10, 0, 0, 3})},
         {"10.0.0.3"}},
        {"kind from the platform beats the name",
         {addr("usb0", {10, 1, 0, 1}, InterfaceKind::wired), addr("eth9", {10, 1, 0, 2}, InterfaceKind::other),
          addr("ppp0", {100, 70, 0, 1}, InterfaceKind::tunnel), addr("lo9", {10, 1, 0, 3}, InterfaceKind::loopback)},
         {"10.1.0.1", "100.70.0.1"}},
    };
    // Whole lists are compared, so order counts as well as membership.
    for (const auto& c : cases) EXPECT_EQ(rankedIPv4Hosts(c.input), c.expected) << c.name;
}

TEST(InterfaceAddressTest, LocalListingHasLoopbackAndNeverLinksIt) {
    const auto local = localInterfaceAddresses();
    bool sawLoopback = false;
    for (const auto& a : local)
        if (a.ipv4[0] == 127) {
            sawLoopback = true;
            EXPECT_EQ(a.kind, InterfaceKind::loopback);
        }
    // Without this check, an empty listing would pass the loop above unnoticed.
    EXPECT_TRUE(sawLoopback);
    for (const auto& host : PairingManager::enumerateLocalIPv4Hosts()) EXPECT_NE(host.rfind("127.", 0), 0u) << host;
}

}  // namespace
}  // namespace vxl
