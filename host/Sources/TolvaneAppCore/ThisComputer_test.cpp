/*
 * Checks the address list, the ports line and the start lines on hand-made interface entries and
 * facts, so no engine or real network is needed. The expected texts are compared whole, so any
 * change of wording, order or punctuation in the code must be repeated here.
 */
#include "TolvaneAppCore/ThisComputer.h"

#include <gtest/gtest.h>

namespace tolvane::thiscomputer {
namespace {

using Entry = platform::NetworkInterfaces::Address;
using Family = Entry::Family;

// Defaults to an interface that is up and running, so only the entries meant to be left out have
// to spell out their flags.
Entry ipv4(const char* name, const char* address, bool up = true, bool running = true) {
    Entry e;
    e.name = name;
    e.up = up;
    e.running = running;
    e.family = Family::ipv4;
    e.ipv4 = address;
    return e;
}

TEST(ThisComputer, EachRunningInterfacesAddressTheDefaultRoutesFirst) {
    // A link-level entry shares its name with a real address but has no IPv4 text; it must not
    // produce a line of its own.
    Entry link;
    link.name = "enp3s0";
    link.up = link.running = true;
    link.family = Family::link;
    const std::vector<Entry> list{
        ipv4("lo", "127.0.0.1"),
        link,
        ipv4("enp3s0", "192.168.1.20"),
        ipv4("wlp2s0", "10.0.0.7"),
        ipv4("docker0", "172.17.0.1", true, false),  // no carrier: nobody reaches it
        ipv4("eth1", "192.168.7.2", false, false),   // down
        ipv4("tailscale0", "100.88.12.7"),
        ipv4("enp3s0", "192.168.1.20"),  // listed twice by the kernel
    };
    // Of the eight entries three remain. wlp2s0 is named as the primary interface and moves ahead
    // of enp3s0, though it comes later in the list; the other two keep their order.
    EXPECT_EQ(addresses(list, "wlp2s0", PortLayout{0}),
              (std::vector<Address>{{"10.0.0.7", "Wi-Fi (wlp2s0)"},
                                    {"192.168.1.20", "Ethernet (enp3s0)"},
                                    {"100.88.12.7", "tailscale0"}}));
    // With a port offset the address carries the HTTP port, as clients take it.
    EXPECT_EQ(addresses({ipv4("eth0", "192.168.1.5")}, std::nullopt, PortLayout{1000}),
              (std::vector<Address>{{"192.168.1.5:48989", "Ethernet (eth0)"}}));
    // Loopback stays out even when it is named as the primary interface, because filtering comes
    // before ordering.
    EXPECT_TRUE(addresses({ipv4("lo", "127.0.0.1")}, "lo", PortLayout{0}).empty());
}

TEST(ThisComputer, ThePortsLineNamesEveryPortByProtocol) {
    // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
    // and the digits of 48000 would become part of it.
    EXPECT_EQ(portsLine(PortLayout{0}),
              "TCP 47984, 47989, 48010, 48112 \xC2\xB7 UDP 47998\xE2\x80\x93" "48000, 48111");
    // An offset of 10 moves each port by 10, both ends of the UDP range included.
    EXPECT_EQ(portsLine(PortLayout{10}),
              "TCP 47994, 47999, 48020, 48122 \xC2\xB7 UDP 48008\xE2\x80\x93" "48010, 48121");
}

TEST(ThisComputer, TheHostSaysAtStartWhereAClientFindsIt) {
    // The addresses are given in their final order, since startLines joins them as they come and
    // does no sorting.
    const Facts facts{"studio", {{"10.0.0.7", "Wi-Fi (wlp2s0)"}, {"192.168.1.20", "Ethernet (enp3s0)"}},
                      portsLine(PortLayout{0})};
    EXPECT_EQ(startLines(facts, true),
              (std::vector<std::string>{
                  "a GameStream client adds this computer (\"studio\") by one of its addresses: 10.0.0.7 (Wi-Fi "
                  "(wlp2s0)), 192.168.1.20 (Ethernet (enp3s0)); it pairs by the PIN it shows or by the code of Pair "
                  "a Laptop",
                  "ports to let through a firewall: TCP 47984, 47989, 48010, 48112 \xC2\xB7 UDP 47998\xE2\x80\x93"
                  "48000, 48111"}));
    // Headless: no code pairing; the PIN is asked on the terminal.
    EXPECT_EQ(startLines(Facts{"studio", {}, "x"}, false).front(),
              "a GameStream client adds this computer (\"studio\") by its address, once a network is up (no IPv4 "
              "address now); it pairs by the PIN it shows, typed on this terminal");
}

}  // namespace
}  // namespace tolvane::thiscomputer
