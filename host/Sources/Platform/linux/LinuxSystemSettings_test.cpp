/*
 * Checks how wake-on-LAN and firewall settings are read, with no particular network card and no
 * real firewalld needed. The wake tests give hand-composed netlink bytes to parseWolReply and
 * compare wolRequest's output byte for byte, and one more asks the running kernel. The firewall
 * tests put a BusService on the fixture's system bus whose handlers answer from StandIn's maps, so
 * the data goes from the maps over D-Bus into the rules that firewalld() returns. The maps are
 * filled before the service starts; after that the test changes only denyPorts. Throughout, an
 * empty optional means "could not be read" and is kept apart from false or an empty list.
 */
#include "Platform/linux/LinuxSystemSettings.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/genetlink.h>
#include <net/if.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "Platform/linux/testing/BusService.h"

namespace tolvane::platform {
namespace {

using testing::BusService;

// Turns spaced hex pairs into bytes. The stream reads into an unsigned, because a read into a
// uint8_t would take a single character and not a number. Reading stops at the first token that is
// not hex, without an error, and an empty text gives no bytes.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> out;
    unsigned byte = 0;
    while (in >> std::hex >> byte) out.push_back(static_cast<std::uint8_t>(byte));
    return out;
}

// The kernel hands out generic-netlink family numbers at run time, so parseWolReply takes the
// number as an argument and the tests can fix one that matches their messages.
constexpr std::uint16_t kEthtoolFamily = 0x14;

// Kernel answers to ETHTOOL_MSG_WOL_GET for eth0 (ifindex 2) of a card that
// supports p, u, m, b and g, composed byte by byte after the kernel's layout.
const char* const kMagicCompact =
    "48 00 00 00 14 00 00 00 02 00 00 00 d2 04 00 00 09 01 00 00 18 00 01 80 08 00 01 00 02 00 00 00 09 00 02 00 "
    "65 74 68 30 00 00 00 00 1c 00 02 80 08 00 02 00 08 00 00 00 08 00 04 00 20 00 00 00 08 00 05 00 2f 00 00 00";
const char* const kOffCompact =
    "48 00 00 00 14 00 00 00 02 00 00 00 d2 04 00 00 09 01 00 00 18 00 01 80 08 00 01 00 02 00 00 00 09 00 02 00 "
    "65 74 68 30 00 00 00 00 1c 00 02 80 08 00 02 00 08 00 00 00 08 00 04 00 00 00 00 00 08 00 05 00 2f 00 00 00";
// The list form: ucast off, magic on.
const char* const kMagicVerbose =
    "70 00 00 00 14 00 00 00 02 00 00 00 d2 04 00 00 09 01 00 00 18 00 01 80 08 00 01 00 02 00 00 00 09 00 02 00 "
    "65 74 68 30 00 00 00 00 44 00 02 80 08 00 02 00 08 00 00 00 38 00 03 80 18 00 01 80 08 00 01 00 01 00 00 00 "
    "0a 00 02 00 75 63 61 73 74 00 00 00 1c 00 01 80 08 00 01 00 05 00 00 00 0a 00 02 00 6d 61 67 69 63 00 00 00 "
    "04 00 03 00";
const char* const kNotSupported =
    "24 00 00 00 02 00 00 01 02 00 00 00 d2 04 00 00 a1 ff ff ff 10 00 00 00 14 00 01 00 02 00 00 00 00 00 00 00";
const char* const kNoDevice =
    "24 00 00 00 02 00 00 01 02 00 00 00 d2 04 00 00 ed ff ff ff 10 00 00 00 14 00 01 00 02 00 00 00 00 00 00 00";

// An error answer is not one result: "not supported" is a definite false, while "no such device"
// leaves the setting unknown. Malformed or foreign messages must also come out as unknown and
// never as false.
TEST(LinuxSystemSettings, WolRepliesRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t family;
        std::optional<bool> magic;
    };
    // Twelve characters of this text are four bytes, so 68 of the 72 bytes remain while the length
    // stated at the front is left as it was.
    std::string truncated = kMagicCompact;
    truncated.resize(truncated.size() - 12);
    // Only the nest's own length changes, from 0x1c (28) to 0x7c (124), in a message that stays 72
    // bytes long.
    std::string badNest = kMagicCompact;
    badNest.replace(badNest.find("1c 00 02 80"), 2, "7c");  // a nest longer than the message
    const Case cases[] = {
        {"magic on", kMagicCompact, kEthtoolFamily, true},
        {"magic off", kOffCompact, kEthtoolFamily, false},
        {"list form", kMagicVerbose, kEthtoolFamily, true},
        {"no wake support", kNotSupported, kEthtoolFamily, false},
        {"no such device", kNoDevice, kEthtoolFamily, std::nullopt},
        {"another family's message", kMagicCompact, 0x15, std::nullopt},
        {"cut short", truncated, kEthtoolFamily, std::nullopt},
        {"nest past the end", badNest, kEthtoolFamily, std::nullopt},
        {"empty", "", kEthtoolFamily, std::nullopt},
    };
    for (const auto& c : cases) {
        // For the empty case data() may be null with a size of 0, so the parser has to look at the
        // size before it reads a header.
        const auto bytes = hex(c.bytes);
        EXPECT_EQ(LinuxSystemSettings::parseWolReply(bytes.data(), bytes.size(), c.family), c.magic) << c.name;
    }
}

// Comparing the whole message pins the lengths, the padding and the place of the family and
// sequence numbers, not only the name.
TEST(LinuxSystemSettings, WolRequestNamesTheInterface) {
    const auto request = LinuxSystemSettings::wolRequest(kEthtoolFamily, 7, "enp3s0");
    // nlmsghdr, genlmsghdr (WOL_GET 9, version 1), the header nest with the
    // name and the compact-bitset flag.
    EXPECT_EQ(request, hex("2c 00 00 00 14 00 01 00 07 00 00 00 00 00 00 00 09 01 00 00 "
                           "18 00 01 80 0b 00 02 00 65 6e 70 33 73 30 00 00 08 00 03 00 01 00 00 00"));
}

// The real kernel: loopback has no wake support; a name no device has
// cannot be read. Skipped where the kernel has no ethtool netlink family.
TEST(LinuxSystemSettings, WolFromTheKernel) {
    LinuxSystemSettings settings;
    // Loopback is there on any ordinary Linux, so no answer for it is taken to mean that the
    // interface itself is missing, and the test is skipped, not failed.
    const auto loopback = settings.magicPacketWake("lo");
    if (!loopback) GTEST_SKIP() << "the kernel answers no ethtool netlink request (an old kernel or a sandbox)";
    // An empty optional does not equal false, so this asks for a definite "no".
    EXPECT_EQ(loopback, false);
    // At 12 characters this name is within Linux's limit of 15, so it is the lookup of the device
    // that fails, not the length.
    EXPECT_EQ(settings.magicPacketWake("korvel-none0"), std::nullopt);
    EXPECT_EQ(settings.magicPacketWake(""), std::nullopt);
    // 25 characters don't fit the kernel's 16-byte name field, which includes the terminating
    // zero.
    EXPECT_EQ(settings.magicPacketWake("a-name-too-long-for-linux"), std::nullopt);
}

// --- firewalld

constexpr const char* kFirewalldName = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewalldObject = "/org/fedoraproject/FirewallD1";
constexpr const char* kFirewalldZoneInterface = "org.fedoraproject.FirewallD1.zone";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Answers `call` with what `fill` appends to the reply.
int replyWith(sd_bus_message* call, const std::function<void(sd_bus_message*)>& fill) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    fill(reply);
    // With a null bus the reply goes out on the bus the message belongs to. Sending takes its own
    // reference when it has to queue, so ours can be dropped straight after.
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Answers the firewalld calls from plain maps. The handlers capture this, so the object must
// outlive the service that runs them and must not be moved or copied once methods() has been
// called.
struct StandIn {
    std::map<std::string, std::string> zoneOfInterface;
    std::string defaultZone = "home";
    std::map<std::string, Pairs> zonePorts;
    std::map<std::string, std::vector<std::string>> zoneServices;
    std::map<std::string, Pairs> servicePorts;
    // Atomic because the test sets it while the service is already running.
    std::atomic<bool> denyPorts{false};

    std::vector<BusService::Method> methods() {
        // Copies the argument, since the string read belongs to the message. If the read fails, s
        // keeps its initial value and the lookup simply finds nothing.
        auto stringArg = [](sd_bus_message* m) {
            const char* s = "";
            sd_bus_message_read(m, "s", &s);
            return std::string(s);
        };
        return {
            {kFirewalldObject, kFirewalldZoneInterface, "getZoneOfInterface",
             [this, stringArg](sd_bus_message* m) {
                 const auto it = zoneOfInterface.find(stringArg(m));
                 // An interface in no zone gets an empty name and not an error; the reader then
                 // has to ask for the default zone.
                 return sd_bus_reply_method_return(m, "s", it == zoneOfInterface.end() ? "" : it->second.c_str());
             }},
            {kFirewalldObject, kFirewalldName, "getDefaultZone",
             [this](sd_bus_message* m) { return sd_bus_reply_method_return(m, "s", defaultZone.c_str()); }},
            {kFirewalldObject, kFirewalldZoneInterface, "getPorts",
             [this, stringArg](sd_bus_message* m) {
                 if (denyPorts)
                     return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Not authorized");
                 // operator[] adds an empty entry for an unknown zone, so the answer is then an
                 // empty list.
                 const Pairs& pairs = zonePorts[stringArg(m)];
                 return replyWith(m, [&](sd_bus_message* reply) {
                     // Here each port is an array of two strings (aas), unlike the (ss) structs in
                     // the service settings below, so a reader needs separate code for the two.
                     sd_bus_message_open_container(reply, 'a', "as");
                     for (const auto& [port, protocol] : pairs) {
                         sd_bus_message_open_container(reply, 'a', "s");
                         sd_bus_message_append(reply, "ss", port.c_str(), protocol.c_str());
                         sd_bus_message_close_container(reply);
                     }
                     sd_bus_message_close_container(reply);
                 });
             }},
            {kFirewalldObject, kFirewalldZoneInterface, "getServices",
             [this, stringArg](sd_bus_message* m) {
                 const auto& services = zoneServices[stringArg(m)];
                 return replyWith(m, [&](sd_bus_message* reply) {
                     sd_bus_message_open_container(reply, 'a', "s");
                     for (const auto& s : services) sd_bus_message_append(reply, "s", s.c_str());
                     sd_bus_message_close_container(reply);
                 });
             }},
            {kFirewalldObject, kFirewalldName, "getServiceSettings2",
             [this, stringArg](sd_bus_message* m) {
                 const auto name = stringArg(m);
                 const Pairs& pairs = servicePorts[name];
                 return replyWith(m, [&](sd_bus_message* reply) {
                     // The settings are a dictionary of variants. The ports stand between two
                     // string entries, so a reader has to find them by key and skip values of
                     // another type both before and after.
                     sd_bus_message_open_container(reply, 'a', "{sv}");
                     sd_bus_message_append(reply, "{sv}", "short", "s", name.c_str());
                     sd_bus_message_open_container(reply, 'e', "sv");
                     sd_bus_message_append(reply, "s", "ports");
                     sd_bus_message_open_container(reply, 'v', "a(ss)");
                     sd_bus_message_open_container(reply, 'a', "(ss)");
                     for (const auto& [port, protocol] : pairs)
                         sd_bus_message_append(reply, "(ss)", port.c_str(), protocol.c_str());
                     // Closes the port list, the variant and the dictionary entry, innermost
                     // first; the outer array stays open for the last entry.
                     sd_bus_message_close_container(reply);
                     sd_bus_message_close_container(reply);
                     sd_bus_message_close_container(reply);
                     sd_bus_message_append(reply, "{sv}", "description", "s", "after the ports");
                     sd_bus_message_close_container(reply);
                 });
             }},
        };
    }
};

class FirewalldTest : public testing::TwoBusTest {
protected:
    // A new object for each call, so no result can come from something an earlier one kept.
    LinuxSystemSettings settings() const { return LinuxSystemSettings({system_->address()}); }
};

// Expects the zone's own ports first, then those of its services in the order the zone lists them,
// each written as "port/protocol" with ranges left as they are.
TEST_F(FirewalldTest, ZonePortsAndServicePortsOverTheBus) {
    EXPECT_EQ(settings().firewalld("eth0"), std::nullopt) << "no firewalld on the bus";

    // Declared before the service, so it is destroyed after it and the handlers' pointer stays
    // valid.
    StandIn firewalld;
    firewalld.zoneOfInterface["eth0"] = "public";
    firewalld.zonePorts["public"] = {{"47984", "tcp"}, {"47998-48000", "udp"}};
    firewalld.zoneServices["public"] = {"ssh", "korvel"};
    firewalld.servicePorts["ssh"] = {{"22", "tcp"}};
    firewalld.servicePorts["korvel"] = {{"48010", "tcp"}};
    // "home" is the default zone. Its one wide range differs from everything in "public", so a
    // wrong choice of zone shows at once.
    firewalld.zonePorts["home"] = {{"1-65535", "udp"}};
    auto service = BusService::start(system_->address(), {kFirewalldName}, firewalld.methods());
    ASSERT_TRUE(service);

    struct Case {
        std::optional<std::string> interface;
        std::vector<std::string> ports;
    };
    const Case cases[] = {
        {"eth0", {"47984/tcp", "47998-48000/udp", "22/tcp", "48010/tcp"}},
        {"wlan0", {"1-65535/udp"}},  // in no zone: the default zone
        {std::nullopt, {"1-65535/udp"}},
    };
    for (const auto& c : cases) {
        const auto rules = settings().firewalld(c.interface);
        ASSERT_TRUE(rules) << c.interface.value_or("(none)");
        EXPECT_EQ(rules->ports, c.ports) << c.interface.value_or("(none)");
    }

    // A refusal of getPorts must leave ports empty as an optional, not as a list: an empty list
    // would claim that nothing is open. The rules themselves are still returned.
    firewalld.denyPorts = true;
    const auto denied = settings().firewalld("eth0");
    ASSERT_TRUE(denied) << "firewalld runs even when it won't tell";
    EXPECT_EQ(denied->ports, std::nullopt);
}

// The socket does not exist, so connecting fails, and that must read like a bus without firewalld.
TEST(LinuxSystemSettingsBus, NoBusNoFirewalld) {
    LinuxSystemSettings nowhere({std::string("unix:path=/nonexistent/bus")});
    EXPECT_EQ(nowhere.firewalld("eth0"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
