/*
 * Checks LinuxNetworkInterfaces against fixed text, a made-up directory tree and the running
 * kernel. The two static parsers take strings directly, so their edge cases need no files. The
 * route and sysfs tests pass temporary paths to the constructor, which keeps the machine's own
 * network out of the result. Only the last test uses the default constructor, so it asserts
 * nothing beyond the loopback interface.
 */
#include "Platform/linux/LinuxNetworkInterfaces.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;
using Family = NetworkInterfaces::Address::Family;

TEST(LinuxNetworkInterfaces, ParsesHardwareAddresses) {
    struct Case {
        const char* text;
        common::Bytes bytes;
    };
    // Six bytes or nothing: five or seven good groups give an empty result. Case, a single digit
    // ("B" is 0x0b) and a trailing newline do not matter. An empty or non-hex group is passed
    // over, so "zz" plus six good groups still gives six bytes.
    const Case cases[] = {
        {"a4:83:e7:0b:1c:2d\n", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}},
        {"A4:83:E7:B:1C:2D", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}},
        {"00:00:00:00:00:00", {0, 0, 0, 0, 0, 0}},
        {"a4:83:e7:0b:1c", {}},
        {"a4:83:e7:0b:1c:2d:99", {}},
        {"a4::83:e7:0b:1c:2d", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}},
        {"zz:a4:83:e7:0b:1c:2d", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxNetworkInterfaces::parseHardwareAddress(c.text), c.bytes) << c.text;
}

TEST(LinuxNetworkInterfaces, PrimaryInterfaceIsTheBestDefaultRoute) {
    // Each row rules out one wrong pick. wlan0 loses on metric, 600 against 100; the second eth0
    // row has a destination, so it is no default route; down0 has the lowest metric, 1, but its
    // flags 0002 lack the up bit 0001.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string table = header +
                              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                              "down0\t00000000\t0100000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";
    EXPECT_EQ(LinuxNetworkInterfaces::defaultRouteInterface(table), "eth0");
    EXPECT_EQ(LinuxNetworkInterfaces::defaultRouteInterface(header), std::nullopt);
    EXPECT_EQ(LinuxNetworkInterfaces::defaultRouteInterface(""), std::nullopt);

    TempDir tmp;
    ASSERT_TRUE(common::writeFile(tmp / "route", common::view(table)));
    EXPECT_EQ(LinuxNetworkInterfaces(tmp / "net", tmp / "route").primaryInterfaceName(), "eth0");
    EXPECT_EQ(LinuxNetworkInterfaces(tmp / "net", tmp / "none").primaryInterfaceName(), std::nullopt);
}

TEST(LinuxNetworkInterfaces, HardwareListFromSysClassNet) {
    TempDir tmp;
    const auto net = tmp / "net";
    std::filesystem::create_directories(net / "eth0");
    // The "wireless" entry alone makes wlan0 read as wireless. tun0 gets no address file and must
    // still be listed, with empty bytes.
    std::filesystem::create_directories(net / "wlan0" / "wireless");
    std::filesystem::create_directories(net / "tun0");
    ASSERT_TRUE(common::writeFile(net / "eth0" / "address", common::view("52:54:00:12:34:56\n")));
    ASSERT_TRUE(common::writeFile(net / "wlan0" / "address", common::view("02:aa:bb:cc:dd:ee\n")));
    const auto list = LinuxNetworkInterfaces(net, tmp / "route").hardwareInterfaces();
    EXPECT_EQ(list, (std::map<std::string, NetworkInterfaces::Hardware>{
                        {"eth0", {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, false}},
                        {"tun0", {{}, false}},
                        {"wlan0", {{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, true}},
                    }));
}

TEST(LinuxNetworkInterfaces, KernelListHasTheLoopbackInterface) {
    const auto list = LinuxNetworkInterfaces().addresses();
    bool ipv4 = false, link = false;
    for (const auto& a : list) {
        if (a.name != "lo") continue;
        EXPECT_TRUE(a.up && a.running);
        if (a.family == Family::ipv4 && a.ipv4 == "127.0.0.1") ipv4 = true;
        // The kernel gives loopback a hardware address of six zero bytes, not an empty one.
        if (a.family == Family::link) link = a.linkAddress == common::Bytes(6, 0);
    }
    EXPECT_TRUE(ipv4);
    EXPECT_TRUE(link);
}

}  // namespace
}  // namespace tolvane::platform
