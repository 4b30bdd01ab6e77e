/*
 * Exercises the interface rules through a simulated platform source, comparing the reported MAC,
 * the address list and the menu label. The first test follows typical Debian names, the second
 * runs a table of selection cases, the third feeds raw address entries to reach the placeholder
 * fallback, and the last checks the MAC and name-order helpers directly. The shared MAC constants
 * differ mainly in the locally administered bit, since that bit decides how wired interfaces rank
 * and whether they are listed.
 */
#include "HostCore/GameStream/NetInfo.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimNetworkInterfaces.h"

namespace tolvane {
namespace {

using platform::SimNetworkInterfaces;
using Address = platform::NetworkInterfaces::Address;

const common::Bytes kWiredMAC = {0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30};      // universally administered
const common::Bytes kWifiMAC = {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03};
// 0x0a is binary 00001010, so the 0x02 bit is set, yet isReal() accepts it. It stands for a Wi-Fi
// address that must still be usable.
const common::Bytes kPrivateWifiMAC = {0x0a, 0x83, 0xe7, 0x01, 0x02, 0x04};  // locally administered
// Starts with 0x02 like the kernel placeholder, but its other bytes are not zero, so isReal()
// accepts it and only the rank holds it back.
const common::Bytes kBridgeMAC = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};       // locally administered

TEST(NetInfo, EthernetAndWifiOnADebianHost) {
    SimNetworkInterfaces net;
    net.addInterface("wlp2s0", kWifiMAC, "192.168.1.31", true);
    net.addInterface("enp3s0", kWiredMAC, "192.168.1.20", false);
    // docker0 and lo are up with IPv4 addresses, so it is their names that keep them out of both
    // answers.
    net.addInterface("docker0", kBridgeMAC, "172.17.0.1", false);
    net.addInterface("lo", {}, "127.0.0.1", false);
    // Making Wi-Fi primary shows that wired still comes first: the type of link is compared before
    // the primary flag in both sort orders.
    net.setPrimary("wlp2s0");
    EXPECT_EQ(NetInfo::macAddress(net), "3c:22:fb:10:20:30");
    EXPECT_EQ(NetInfo::addressList(NetInfo::interfaces(net)), "ethernet:192.168.1.20,wifi:192.168.1.31");
    EXPECT_EQ(NetInfo::primaryAddressLabel(net), "Ethernet 192.168.1.20");

    // eth0 counts as wired; "wl" names are Wi-Fi even when the system does not say so.
    SimNetworkInterfaces plain;
    plain.addInterface("eth0", kWiredMAC, "10.0.0.5", false);
    // The false says the system does not report wlan0 as wireless; only the "wl" prefix makes it
    // Wi-Fi.
    plain.addInterface("wlan0", kPrivateWifiMAC, "10.0.0.6", false);
    EXPECT_EQ(NetInfo::addressList(NetInfo::interfaces(plain)), "ethernet:10.0.0.5,wifi:10.0.0.6");
    EXPECT_EQ(NetInfo::macAddress(plain), "3c:22:fb:10:20:30");
}

// Each row checks the MAC and the list together, because the two apply different filters to the
// same interfaces and can disagree on purpose, for example a reported MAC beside an empty list.
TEST(NetInfo, MacChoiceRules) {
    struct Iface {
        const char* name;
        common::Bytes mac;
        std::optional<std::string> ipv4;
        bool wifi;
        // Defaults to true, so only the row about down interfaces has to spell it out.
        bool up = true;
    };
    struct Case {
        const char* name;
        std::vector<Iface> interfaces;
        std::optional<std::string> primary;
        std::optional<std::string> expectedMAC;
        std::string expectedList;
    };
    // Rows give interfaces in an order unlike the expected one, where order matters, so a pass
    // cannot come from input order. In the "no en0" row, en2 wins by being wired (rank 0 against
    // 1) before names are compared. In the "primary first" row all three are wired with universal
    // MACs, so en7 leads through the primary flag and en2 precedes en10 by number.
    const Case cases[] = {
        {"Ethernet before Wi-Fi on a Mac",
         {{"en1", kWifiMAC, "10.0.0.2", true}, {"en0", kWiredMAC, "10.0.0.1", false}},
         std::nullopt, "3c:22:fb:10:20:30", "ethernet:10.0.0.1,wifi:10.0.0.2"},
        {"private Wi-Fi listed, bridge-like wired MAC not listed and ranked last",
         {{"en5", kBridgeMAC, "10.0.0.9", false}, {"en1", kPrivateWifiMAC, "10.0.0.2", true}},
         std::nullopt, "0a:83:e7:01:02:04", "wifi:10.0.0.2"},
        {"link-local only: not listed, still active for the MAC",
         {{"en0", kWiredMAC, "169.254.3.4", false}, {"en1", kWifiMAC, std::nullopt, true}},
         std::nullopt, "3c:22:fb:10:20:30", ""},
        {"nothing active: en0 when it has a real MAC",
         {{"en3", kWifiMAC, std::nullopt, true}, {"en0", kWiredMAC, std::nullopt, false}},
         std::nullopt, "3c:22:fb:10:20:30", ""},
        {"nothing active, no en0: first in order",
         {{"en10", kWifiMAC, std::nullopt, true}, {"en2", kWiredMAC, std::nullopt, false}},
         std::nullopt, "3c:22:fb:10:20:30", ""},
        {"down interfaces are not active",
         {{"en0", kWiredMAC, "10.0.0.1", false, false}, {"en1", kWifiMAC, "10.0.0.2", true}},
         std::nullopt, "a4:83:e7:01:02:03", "wifi:10.0.0.2"},
        {"primary first among equals, names ordered by number",
         {{"en10", kWiredMAC, "10.0.0.10", false}, {"en2", {0x3c, 0, 0, 0, 0, 2}, "10.0.0.2", false},
          {"en7", {0x3c, 0, 0, 0, 0, 7}, "10.0.0.7", false}},
         "en7", "3c:00:00:00:00:07", "ethernet:10.0.0.7,ethernet:10.0.0.2,ethernet:10.0.0.10"},
        {"other kinds of interface never count",
         {{"veth12ab", kWiredMAC, "172.18.0.1", false}, {"br-4f", kWiredMAC, "172.19.0.1", false},
          {"utun0", kWiredMAC, "10.8.0.1", false}},
         std::nullopt, std::nullopt, ""},
        {"no interfaces", {}, std::nullopt, std::nullopt, ""},
    };
    // A fresh source per row keeps interfaces and the primary name from leaking into the next; the
    // row's name is printed on failure.
    for (const auto& c : cases) {
        SimNetworkInterfaces net;
        for (const auto& i : c.interfaces) net.addInterface(i.name, i.mac, i.ipv4, i.wifi, i.up);
        net.setPrimary(c.primary);
        EXPECT_EQ(NetInfo::macAddress(net), c.expectedMAC) << c.name;
        EXPECT_EQ(NetInfo::addressList(NetInfo::interfaces(net)), c.expectedList) << c.name;
    }
}

// Uses setAddresses() and setHardware() to control each entry, so the kernel and the hardware list
// can disagree about a MAC.
TEST(NetInfo, KernelPlaceholderMACsFallBackToTheHardwareList) {
    SimNetworkInterfaces net;
    Address link{"en0", true, true, Address::Family::link, "", {0x02, 0, 0, 0, 0, 0}};
    Address inet{"en0", true, true, Address::Family::ipv4, "10.1.1.1", {}};
    Address zero{"en1", true, true, Address::Family::link, "", {0, 0, 0, 0, 0, 0}};
    // A second IPv4 entry for en0, placed last so that a later entry overwriting the first would
    // show up.
    Address second{"en0", true, true, Address::Family::ipv4, "10.1.1.2", {}};
    net.setAddresses({link, inet, zero, second});
    // en0 gets a real replacement MAC, while en1 is known as Wi-Fi but has an empty one.
    net.setHardware({{"en0", {kWiredMAC, false}}, {"en1", {{}, true}}});
    const auto all = NetInfo::interfaces(net);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& i : all) {
        if (i.name == "en0") {
            EXPECT_EQ(i.mac, kWiredMAC);
            EXPECT_EQ(i.ipv4, "10.1.1.1");  // the first one seen
            EXPECT_TRUE(i.active);
        } else {
            // The all-zero kernel MAC is replaced by the empty one from the hardware list, rather
            // than kept.
            EXPECT_TRUE(i.mac.empty());  // known without a usable address
            EXPECT_FALSE(i.wired);
            EXPECT_FALSE(i.active);
        }
    }
    // en1's empty MAC fails isReal(), which leaves en0 with its hardware MAC as the only
    // candidate.
    EXPECT_EQ(NetInfo::macAddress(net), "3c:22:fb:10:20:30");
    EXPECT_EQ(NetInfo::primaryAddressLabel(SimNetworkInterfaces()), std::nullopt);
}

TEST(NetInfo, RealAndNameOrder) {
    EXPECT_TRUE(NetInfo::isReal(kWiredMAC));
    EXPECT_FALSE(NetInfo::isReal(common::Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(NetInfo::isReal(common::Bytes{2, 0, 0, 0, 0, 0}));
    // Five nonzero bytes: rejected for length alone.
    EXPECT_FALSE(NetInfo::isReal(common::Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(NetInfo::localizedStandardLess("en2", "en10"));
    EXPECT_FALSE(NetInfo::localizedStandardLess("en10", "en2"));
    // Bytewise, "E" already sorts before "e"; ignoring case, the result comes from 1 being less
    // than 2.
    EXPECT_TRUE(NetInfo::localizedStandardLess("EN1", "en2"));
    EXPECT_TRUE(NetInfo::localizedStandardLess("eth0", "wlan0"));
    // One name is a prefix of the other, so the leftover length decides and the shorter goes
    // first.
    EXPECT_TRUE(NetInfo::localizedStandardLess("en", "en0"));
}

}  // namespace
}  // namespace tolvane
