/*
 * Checks how the setup state of a Linux host is read and turned into fixes, without touching the
 * machine's own settings. Saved or inline tool output goes straight into the parsers first; then
 * the same texts, scripted behind the callbacks of a Probes value, drive probe(), which settles on
 * one snapshot and the facts behind it. A user's report is next handed to probeAsAdministrator(),
 * which fills in only what is still unknown, and facts are turned into helper tasks. The last
 * tests run AdminScript against a simulated shell, covering its results, its queue and its
 * handover to the main loop.
 */
#include "HostCore/System/SetupChecks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Platform/SystemSettings.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/OneShotEvent.h"
#include "common/Process.h"
#include "common/Thread.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace SetupChecks;

// Reads in binary so that the parsers get the tool's bytes unchanged. A file that can't be opened
// fails the test but does not stop it: the caller goes on with an empty string, so further
// failures may follow from the first.
std::string fixture(const std::string& name) {
    const auto path = common::testing::sourceDir() / "host/Sources/HostCore/System/testdata/setupchecks" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Built during static initialization, before main(), so hostPorts() must not depend on globals of
// another source file that are themselves set up at run time.
const std::vector<HostPort> kPorts = hostPorts(0);

TEST(SetupChecks, HostPortsFollowTheOffset) {
    using P = HostPort::Protocol;
    // The comparison covers order as well as content: TCP ports come first, then UDP. The front()
    // and back() checks below and the port lists in the fix tasks rely on that order.
    EXPECT_EQ(hostPorts(0), (std::vector<HostPort>{{P::tcp, 47984}, {P::tcp, 47989}, {P::tcp, 48010}, {P::tcp, 48112},
                                                   {P::udp, 47998}, {P::udp, 47999}, {P::udp, 48000}, {P::udp, 48111}}));
    // The offset is added to each port: 47984 + 100 = 48084 for the first, 48111 + 100 = 48211 for
    // the last.
    EXPECT_EQ(hostPorts(100).front().port, 48084);
    EXPECT_EQ(hostPorts(100).back().port, 48211);
}

TEST(SetupChecks, DefaultRouteInterface) {
    EXPECT_EQ(parseDefaultRoute(fixture("proc-net-route.txt")), "eth0");
    // tun0 has metric 0 and would win on metric alone, but its flags 0002 lack the "up" bit that
    // 0003 has. That leaves wlan0 at 600 and enp3s0 at 100, so enp3s0 is chosen although it is
    // listed second.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The lowest metric wins; a route that is not up, or not the default, does not count.
    EXPECT_EQ(parseDefaultRoute(header + "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                         "enp3s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                         "tun0\t00000000\t00000000\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
              "enp3s0");
    // This route is up, but its destination and mask are not zero, so it serves one subnet only
    // and gives no default interface.
    EXPECT_EQ(parseDefaultRoute(header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"), std::nullopt);
    EXPECT_EQ(parseDefaultRoute(""), std::nullopt);
}

TEST(SetupChecks, WakeOnLanParsers) {
    struct Case {
        const char* name;
        std::string out, err;
        // Three states: true and false are firm answers, while nullopt means the output did not
        // tell. A caller must not read nullopt as "off".
        std::optional<bool> expected;
    };
    // The error text is passed along with the output because a run without root, or for a device
    // that does not exist, has to end as unknown and not as a firm no. In "pumbg" the letter g
    // stands for the magic packet, so it counts wherever it appears among other modes.
    const Case cases[] = {
        {"magic packet on", fixture("composed-ethtool-wake-magic.out"), "", true},
        {"wake disabled", fixture("composed-ethtool-wake-off.out"), "", false},
        {"virtual card, root", fixture("ethtool-eth0-virtio.out"), "", false},
        {"unprivileged", fixture("ethtool-eth0-not-root.out"), fixture("ethtool-eth0-not-root.err"), std::nullopt},
        {"no such device", "", "netlink error: no device matches name (offset 24)\n", std::nullopt},
        {"several modes", "Settings for x:\n\tWake-on: pumbg\n", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parseEthtoolWake(c.out, c.err), c.expected) << c.name;

    // "default" and "ignore" leave the card's real setting open, so they give no answer. "phy" is
    // an explicit choice without magic, hence a firm false, and in a comma list one "magic" is
    // enough.
    const std::pair<const char*, std::optional<bool>> nm[] = {
        {"magic\n", true}, {"unicast,magic\n", true}, {"default\n", std::nullopt},
        {"ignore\n", std::nullopt}, {"", std::nullopt}, {"phy\n", false},
    };
    for (const auto& [text, expected] : nm) EXPECT_EQ(parseNetworkManagerWake(text), expected) << text;
}

TEST(SetupChecks, RootEncryption) {
    // Without a second argument the parser judges the root file system; the call with "/boot"
    // below asks the same disk tree about another mount point.
    EXPECT_EQ(parseRootEncrypted(fixture("lsblk-plain-root.json")), false);
    EXPECT_EQ(parseRootEncrypted(fixture("composed-lsblk-luks-root.json")), true);
    // /boot on the same disk is not on the encrypted branch.
    EXPECT_EQ(parseRootEncrypted(fixture("composed-lsblk-luks-root.json"), "/boot"), false);
    // Valid JSON that lists no devices is a firm "not encrypted". Only text that is not the
    // expected JSON, such as an error message from lsblk, leaves the answer unknown.
    EXPECT_EQ(parseRootEncrypted(R"({"blockdevices":[]})"), false);
    EXPECT_EQ(parseRootEncrypted("lsblk: unknown column"), std::nullopt);
}

TEST(SetupChecks, FirewalldAndUfwParsers) {
    EXPECT_TRUE(parseFirewalldPorts(fixture("composed-firewalld-all-ports.txt")).allowsAll(kPorts));
    const auto some = parseFirewalldPorts(fixture("composed-firewalld-some-ports.txt"));
    // A rule holds for its protocol only: 47989 is open for TCP here, and the same number stays
    // closed for UDP.
    EXPECT_TRUE(some.allows({HostPort::Protocol::tcp, 47989}));
    EXPECT_FALSE(some.allows({HostPort::Protocol::udp, 47989}));
    EXPECT_FALSE(some.allowsAll(kPorts));

    const auto active = parseUfwStatus(fixture("ufw-active-verbose.txt"));
    // Stops the test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->active);
    // 48112/tcp was never allowed; 48111/udp only from 10.0.0.0/8, which counts as allowed.
    EXPECT_TRUE(active->allowed.allows({HostPort::Protocol::udp, 48111}));
    EXPECT_TRUE(active->allowed.allows({HostPort::Protocol::udp, 47999}));
    EXPECT_FALSE(active->allowed.allows({HostPort::Protocol::tcp, 47999}));
    EXPECT_FALSE(active->allowed.allowsAll(kPorts));
    // Three ways to write a rule together cover all eight ports: a comma list for the TCP ports, a
    // colon range for UDP 47998 to 48000, and a bare 48111 without a protocol, which has to count
    // for UDP too.
    EXPECT_TRUE(parseUfwStatus("Status: active\n\nTo Action From\n-- ------ ----\n"
                               "47984,47989,48010,48112/tcp ALLOW IN Anywhere\n47998:48000/udp ALLOW IN Anywhere\n"
                               "48111 ALLOW IN Anywhere\n")
                    ->allowed.allowsAll(kPorts));
    const auto inactive = parseUfwStatus(fixture("ufw-inactive-verbose.txt"));
    ASSERT_TRUE(inactive);
    EXPECT_FALSE(inactive->active);
    // A refusal for lack of root gives nullopt, which differs from an inactive ufw: that one is a
    // valid status with active set to false.
    EXPECT_EQ(parseUfwStatus(fixture("ufw-not-root.err")), std::nullopt);
    // The switch file can be read without root, which lets probe() learn whether ufw is on when
    // its status command is refused.
    EXPECT_TRUE(parseUfwConfEnabled("# comment\nENABLED=yes\nLOGLEVEL=low\n"));
    EXPECT_FALSE(parseUfwConfEnabled("ENABLED=no\n"));
}

TEST(SetupChecks, NftablesRulesets) {
    struct Case {
        const char* name;
        // True when some input chain can turn traffic away. When it is false, table and chain are
        // expected to be empty.
        bool filters;
        std::string table, chain;
        // Samples on both sides of the rules, not the full set. Some numbers are allowed for one
        // protocol and refused for the other, such as 47998 under the drop policy, so a parser
        // that mixed up TCP and UDP would fail.
        std::vector<std::uint16_t> tcpAllowed, tcpRefused, udpAllowed, udpRefused;
    };
    const std::pair<std::string, Case> cases[] = {
        {"nft-empty.txt", {"empty ruleset", false, "", "", {}, {}, {}, {}}},
        {"nftables-conf-debian.txt", {"Debian's default file", false, "", "", {}, {}, {}, {}}},
        {"nft-drop-policy.txt",
         {"drop policy", true, "filter", "input", {22, 47984, 48010}, {48112, 47998}, {47998, 48000}, {48111}}},
        {"nft-reject-rule.txt",
         {"closing reject rule", true, "firewall", "incoming", {22, 48112}, {47984}, {48112}, {47998}}},
        {"nft-ufw.txt",
         {"ufw through iptables-nft", true, "filter", "INPUT", {22, 47984, 48010}, {48112}, {47999, 48111}, {47984}}},
    };
    for (const auto& [file, c] : cases) {
        const NftInput input = parseNftRuleset(fixture(file));
        EXPECT_EQ(input.filters, c.filters) << c.name;
        EXPECT_EQ(input.table, c.table) << c.name;
        EXPECT_EQ(input.chain, c.chain) << c.name;
        for (auto p : c.tcpAllowed) EXPECT_TRUE(input.allowed.allows({HostPort::Protocol::tcp, p})) << c.name << " " << p;
        for (auto p : c.tcpRefused) EXPECT_FALSE(input.allowed.allows({HostPort::Protocol::tcp, p})) << c.name << " " << p;
        for (auto p : c.udpAllowed) EXPECT_TRUE(input.allowed.allows({HostPort::Protocol::udp, p})) << c.name << " " << p;
        for (auto p : c.udpRefused) EXPECT_FALSE(input.allowed.allows({HostPort::Protocol::udp, p})) << c.name << " " << p;
    }
    // An accept after an unconditional drop is never reached.
    const auto late = parseNftRuleset("table inet f {\n\tchain i {\n\t\ttype filter hook input priority 0;\n\t\tdrop\n"
                                      "\t\ttcp dport 47984 accept\n\t}\n}\n");
    // The chain states no policy, and nftables then accepts by default, so it is the bare drop
    // rule alone that makes this chain a filter.
    EXPECT_TRUE(late.filters);
    EXPECT_FALSE(late.allowed.allows({HostPort::Protocol::tcp, 47984}));
    // An IPv6-only table does not stand between a laptop and the host's IPv4 ports.
    EXPECT_FALSE(parseNftRuleset("table ip6 f {\n\tchain i {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n")
                     .filters);
}

// Answers by command line; records every call.
struct FakeSystem {
    // Keyed by the whole command line, which must match exactly. A missing key stands for a
    // program that could not be run; a tool that ran and failed is an entry with a non-zero
    // status.
    std::map<std::string, std::optional<ToolOutput>> tools;
    std::map<std::string, std::string> files;
    std::vector<std::string> calls;
    // The callbacks hold a pointer to this object, so it must outlive the Probes made from it. In
    // return, they see later changes to the maps. The null last member means no system settings
    // source: wake and firewall answers then come from the scripted tools and files.
    Probes probes() {
        return Probes{[this](const std::string& program, const std::vector<std::string>& args) -> std::optional<ToolOutput> {
                          // Arguments are joined with single spaces and no quoting, so a
                          // connection name such as "Wired connection 1" appears in a key just as
                          // it would when split into three arguments.
                          std::string call = program;
                          for (const auto& a : args) call += " " + a;
                          calls.push_back(call);
                          const auto it = tools.find(call);
                          return it == tools.end() ? std::nullopt : it->second;
                      },
                      [this](const std::string& path) -> std::optional<std::string> {
                          const auto it = files.find(path);
                          // An absent file gives nullopt, which is not the same as a file with
                          // empty content.
                          if (it == files.end()) return std::nullopt;
                          return it->second;
                      },
                      nullptr};
    }
};

TEST(SetupChecks, ProbeWithoutAnyToolKnowsNothing) {
    FakeSystem sys;
    // The interface is read from the kernel's route table, not from a tool, so it is known even
    // here. Everything in the snapshot stays at its default.
    sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
    const Report r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.snapshot, Snapshot{});
    EXPECT_EQ(r.facts.interface, "eth0");
    EXPECT_EQ(r.facts.firewall, FirewallKind::none);
}

TEST(SetupChecks, ProbeUnprivilegedOnDebian) {
    // ethtool cannot read the wake setting, NetworkManager can; ufw and nft
    // need root: ufw's switch file says on; the nftables service is off.
    FakeSystem sys;
    sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
    sys.files["/etc/ufw/ufw.conf"] = "ENABLED=no\n";
    // Status 0 does not mean that the wake setting was read: ethtool prints the rest and only its
    // error text shows the refusal, so the exit status alone can't decide.
    sys.tools["ethtool eth0"] = ToolOutput{fixture("ethtool-eth0-not-root.out"), fixture("ethtool-eth0-not-root.err"), 0};
    // The name printed here, without its newline, becomes an argument of the next nmcli command.
    // If the newline were kept, the key below would not match and the wake setting would stay
    // unknown.
    sys.tools["nmcli -g GENERAL.CONNECTION device show eth0"] = ToolOutput{"Wired connection 1\n", "", 0};
    sys.tools["nmcli -g 802-3-ethernet.wake-on-lan connection show Wired connection 1"] = ToolOutput{"magic\n", "", 0};
    sys.tools["lsblk -J -o NAME,TYPE,FSTYPE,MOUNTPOINTS"] = ToolOutput{fixture("composed-lsblk-luks-root.json"), "", 0};
    sys.tools["ufw status verbose"] = ToolOutput{"", fixture("ufw-not-root.err"), 1};
    sys.tools["nft list ruleset"] = ToolOutput{"", fixture("nft-not-root.err"), 1};
    // systemctl prints "inactive" and exits with 3, so a non-zero status is an ordinary answer
    // here and not a failed run.
    sys.tools["systemctl is-active nftables"] = ToolOutput{"inactive\n", "", 3};
    Report r = probe(kPorts, sys.probes());
    // Snapshot holds wake, root encryption and firewall. In Firewall the first value says whether
    // one is on, and the last whether it blocks a needed port: true when a port is missing, false
    // when all are open, nullopt when that can't be told or no firewall is on.
    EXPECT_EQ(r.snapshot, (Snapshot{true, true, Firewall{false, false, std::nullopt}}));
    EXPECT_EQ(r.facts.nmConnection, "Wired connection 1");

    // With the nftables service on, its file stands for the live rules.
    sys.tools["systemctl is-active nftables"] = ToolOutput{"active\n", "", 0};
    sys.files["/etc/nftables.conf"] = fixture("nft-drop-policy.txt");
    r = probe(kPorts, sys.probes());
    // The file's drop policy does not let 48112/tcp and 48111/udp through, so the last value is
    // true although other needed ports are open.
    EXPECT_EQ(r.snapshot.firewall, (Firewall{true, false, true}));
    EXPECT_EQ(r.facts.firewall, FirewallKind::nftables);
    EXPECT_EQ(r.facts.nftFamily + " " + r.facts.nftTable + " " + r.facts.nftChain, "inet filter input");
    EXPECT_TRUE(r.facts.nftInConfig);

    // As root: the live chain lasts only when nftables.conf makes it.
    sys.tools["nft list ruleset"] = ToolOutput{fixture("nft-drop-policy.txt"), "", 0};
    EXPECT_TRUE(probe(kPorts, sys.probes()).facts.nftInConfig);
    // This file has no filtering chain, yet the live rules still do: the firewall remains nftables
    // and only nftInConfig turns false.
    sys.files["/etc/nftables.conf"] = fixture("nftables-conf-debian.txt");
    r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.facts.firewall, FirewallKind::nftables);
    EXPECT_FALSE(r.facts.nftInConfig);
    // Puts back the state in which nftables.conf alone would report blocked ports. The next step
    // can then show that ufw, once switched on, is preferred even without a verdict.
    sys.tools["nft list ruleset"] = ToolOutput{"", fixture("nft-not-root.err"), 1};
    sys.files["/etc/nftables.conf"] = fixture("nft-drop-policy.txt");

    // ufw switched on but unreadable: on, verdict unknown.
    sys.files["/etc/ufw/ufw.conf"] = "ENABLED=yes\n";
    r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.snapshot.firewall, (Firewall{true, false, std::nullopt}));
    EXPECT_EQ(r.facts.firewall, FirewallKind::ufw);
}

TEST(SetupChecks, ProbeAsRootPrefersFirewalldThenUfw) {
    FakeSystem sys;
    sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
    sys.tools["ethtool eth0"] = ToolOutput{fixture("composed-ethtool-wake-off.out"), "", 0};
    sys.tools["lsblk -J -o NAME,TYPE,FSTYPE,MOUNTPOINTS"] = ToolOutput{fixture("lsblk-plain-root.json"), "", 0};
    sys.tools["ufw status verbose"] = ToolOutput{fixture("ufw-active-verbose.txt"), "", 0};
    // These are the rules ufw itself creates, and they parse as a filtering chain as well. Asking
    // ufw first keeps the report from naming nftables for a firewall that ufw manages.
    sys.tools["nft list ruleset"] = ToolOutput{fixture("nft-ufw.txt"), "", 0};
    Report r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.snapshot, (Snapshot{false, false, Firewall{true, false, true}}));
    EXPECT_EQ(r.facts.firewall, FirewallKind::ufw);

    // ufw and nft still answer as before, so the change to firewalld shows its precedence. All its
    // ports are open, which turns the last value from true to false.
    sys.tools["firewall-cmd --state"] = ToolOutput{"running\n", "", 0};
    sys.tools["firewall-cmd --list-ports"] = ToolOutput{fixture("composed-firewalld-all-ports.txt"), "", 0};
    r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.snapshot.firewall, (Firewall{true, false, false}));
    EXPECT_EQ(r.facts.firewall, FirewallKind::firewalld);

    // With firewalld stopped, ufw inactive and the ruleset empty, each candidate is passed over in
    // turn and the result is a firm "off", not an unknown one.
    sys.tools["firewall-cmd --state"] = ToolOutput{"not running\n", "", 252};
    sys.tools["ufw status verbose"] = ToolOutput{fixture("ufw-inactive-verbose.txt"), "", 0};
    sys.tools["nft list ruleset"] = ToolOutput{fixture("nft-empty.txt"), "", 0};
    r = probe(kPorts, sys.probes());
    EXPECT_EQ(r.snapshot.firewall, (Firewall{false, false, std::nullopt}));
}

// Answers each read command as scripted (a refusal when none is); records them.
struct FakeAdministrator final : platform::AdministratorShell {
    using Read = platform::AdministratorShell::Read;
    std::map<Read, ReadResult> answers;
    // Reads in the order they were asked, with the interface name given. It is empty for the reads
    // of firewall rules, which concern no single interface.
    std::vector<std::pair<Read, std::string>> reads;
    // A probe only reads and has no task to run. Should this be called anyway, the text it returns
    // counts as an error, as nullopt would mean success.
    std::optional<std::string> run(const Task&, const std::string&) override { return "not used"; }
    ReadResult read(Read what, const std::string& interface, const std::string&) override {
        reads.emplace_back(what, interface);
        const auto it = answers.find(what);
        if (it != answers.end()) return it->second;
        // Output is nullopt and the error is set, which marks a read that never ran, unlike a tool
        // that ran and exited with a failure.
        return ReadResult{std::nullopt, {}, 0, "Error executing command as another user: Not authorized (127)"};
    }
};

TEST(SetupChecks, AnAdministratorReadsOnRequestWhatTheUserCannot) {
    using Read = platform::AdministratorShell::Read;
    // ethtool needs root and nothing else tells the wake setting; ufw is on
    // and its rules are root's.
    FakeSystem sys;
    sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
    sys.files["/etc/ufw/ufw.conf"] = "ENABLED=yes\n";
    sys.tools["ethtool eth0"] = ToolOutput{fixture("ethtool-eth0-not-root.out"), fixture("ethtool-eth0-not-root.err"), 0};
    sys.tools["ufw status verbose"] = ToolOutput{"", fixture("ufw-not-root.err"), 1};
    const Report user = probe(kPorts, sys.probes());
    EXPECT_EQ(user.snapshot.wakeForNetwork, std::nullopt);
    EXPECT_EQ(user.snapshot.firewall, (Firewall{true, false, std::nullopt}));
    // These two flags, and not just the unknown values, record that root could answer what the
    // user could not. They are what the later administrator reads clear.
    EXPECT_TRUE(user.facts.wakeNeedsAdministrator);
    EXPECT_TRUE(user.facts.rulesNeedAdministrator);

    FakeAdministrator admin;
    admin.answers[Read::ethtool] = {fixture("composed-ethtool-wake-off.out"), "", 0, std::nullopt};
    admin.answers[Read::ufwStatus] = {fixture("ufw-active-verbose.txt"), "", 0, std::nullopt};
    // Starts from the user's report and does not change it, which lets the cases below reuse the
    // same report as their baseline.
    AdministratorProbe read = probeAsAdministrator(user, kPorts, admin, sys.probes());
    EXPECT_EQ(read.error, std::nullopt);
    EXPECT_EQ(read.report.snapshot.wakeForNetwork, false);
    EXPECT_EQ(read.report.snapshot.firewall, (Firewall{true, false, true}));
    EXPECT_FALSE(read.report.facts.wakeNeedsAdministrator);
    EXPECT_FALSE(read.report.facts.rulesNeedAdministrator);
    // The wake setting is read before the firewall rules, and only ufw is asked for them because
    // the user's probe had already found it switched on. The cancel and refusal cases below depend
    // on this order.
    EXPECT_EQ(admin.reads, (std::vector<std::pair<Read, std::string>>{{Read::ethtool, "eth0"}, {Read::ufwStatus, ""}}));

    // Asked again with nothing unknown, nothing runs.
    admin.reads.clear();
    // Both flags are clear in the completed report, so the person is not asked for a password
    // again.
    EXPECT_EQ(probeAsAdministrator(read.report, kPorts, admin, sys.probes()).report.snapshot, read.report.snapshot);
    EXPECT_TRUE(admin.reads.empty());

    // A cancel stops at the first read and changes nothing.
    admin.answers[Read::ethtool] = {std::nullopt, "", 0, std::string(platform::AdministratorShell::cancelMessage)};
    read = probeAsAdministrator(user, kPorts, admin, sys.probes());
    EXPECT_EQ(read.error, platform::AdministratorShell::cancelMessage);
    EXPECT_EQ(read.report.snapshot, user.snapshot);
    // The list was cleared above and the call before this one added nothing, so the single entry
    // is the cancelled ethtool read. The ufw read is not tried, which spares the person a second
    // prompt.
    EXPECT_EQ(admin.reads.size(), 1u);

    // A refusal of the second read keeps what the first learnt.
    admin.answers[Read::ethtool] = {fixture("composed-ethtool-wake-off.out"), "", 0, std::nullopt};
    // Without a scripted answer the fake falls back to its refusal, so the first read succeeds and
    // the second fails.
    admin.answers.erase(Read::ufwStatus);
    read = probeAsAdministrator(user, kPorts, admin, sys.probes());
    EXPECT_EQ(read.error, "Error executing command as another user: Not authorized (127)");
    // The error and the partial result come back together: wake is now known, while the firewall
    // keeps the user's values and its flag, so it can be asked for again later.
    EXPECT_EQ(read.report.snapshot.wakeForNetwork, false);
    EXPECT_EQ(read.report.snapshot.firewall, user.snapshot.firewall);
    EXPECT_TRUE(read.report.facts.rulesNeedAdministrator);
}

TEST(SetupChecks, AnAdministratorReadsTheLiveNftablesRulesInsteadOfItsFile) {
    using Read = platform::AdministratorShell::Read;
    FakeSystem sys;
    sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
    sys.files["/etc/nftables.conf"] = fixture("nftables-conf-debian.txt");
    sys.tools["ethtool eth0"] = ToolOutput{fixture("composed-ethtool-wake-off.out"), "", 0};
    sys.tools["nft list ruleset"] = ToolOutput{"", fixture("nft-not-root.err"), 1};
    sys.tools["systemctl is-active nftables"] = ToolOutput{"active\n", "", 0};
    const Report user = probe(kPorts, sys.probes());
    // Here ethtool gave its answer without root, so only the firewall rules are left for the
    // administrator.
    EXPECT_FALSE(user.facts.wakeNeedsAdministrator);
    // The user's view came from nftables.conf, since the service is active but its rules can't be
    // listed. The flag stays set because a file is no proof of what is loaded.
    EXPECT_TRUE(user.facts.rulesNeedAdministrator);

    // The live rules drop by policy (the file's do not), in a chain the file
    // does not make: the fix would not last.
    FakeAdministrator admin;
    admin.answers[Read::nftRuleset] = {fixture("nft-drop-policy.txt"), "", 0, std::nullopt};
    const AdministratorProbe read = probeAsAdministrator(user, kPorts, admin, sys.probes());
    EXPECT_EQ(read.error, std::nullopt);
    // A single read: the known wake setting is not asked for a second time.
    EXPECT_EQ(admin.reads, (std::vector<std::pair<Read, std::string>>{{Read::nftRuleset, ""}}));
    EXPECT_EQ(read.report.snapshot.firewall, (Firewall{true, false, true}));
    EXPECT_EQ(read.report.facts.firewall, FirewallKind::nftables);
    EXPECT_FALSE(read.report.facts.nftInConfig);
    EXPECT_FALSE(read.report.facts.rulesNeedAdministrator);
}

TEST(SetupChecks, ToolOutputWithoutAShell) {
    // The arguments reach the program as they are. A shell would have expanded $HOME and ended the
    // command at the semicolon.
    const auto echo = output("echo", {"a b", "$HOME;"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out, "a b $HOME;\n");
    EXPECT_EQ(echo->status, 0);
    // nullopt means no usable output, either because the program could not be started or because
    // its bytes are not valid text. A program that ran and failed, like "false" below, still gives
    // a result with its status.
    EXPECT_EQ(output("/nonexistent/tool", {}), std::nullopt);
    // printf turns the escape into the single byte 0xFF, which can't occur in UTF-8.
    EXPECT_EQ(output("/usr/bin/printf", {"\\377"}), std::nullopt);  // not UTF-8
    EXPECT_EQ(output("false", {})->status, 1);
}

// The fixes are tasks of the administrator helper (AdministratorHelper_test
// runs them against scratch roots), each one the helper accepts.
TEST(SetupChecks, FixTasks) {
    Facts f;
    // Empty facts name neither an interface nor a firewall, so there is nothing to fix and no task
    // is made.
    EXPECT_EQ(wakeOnLanTask(f), std::nullopt);
    EXPECT_EQ(allowPortsTask(f, kPorts), std::nullopt);
    f.interface = "enp3s0";
    EXPECT_EQ(wakeOnLanTask(f), (AdministratorTasks::Task{"wake-on-lan", "enp3s0"}));
    f.nmConnection = "Bob's wire";  // the helper asks NetworkManager itself
    EXPECT_EQ(wakeOnLanTask(f), (AdministratorTasks::Task{"wake-on-lan", "enp3s0"}));
    std::vector<AdministratorTasks::Task> tasks{*wakeOnLanTask(f)};
    f.firewall = FirewallKind::ufw;
    // Offset 1 moves each port up by one, so 47984 becomes 47985. The TCP list comes first and the
    // UDP list second, matching the argument order the helper expects.
    EXPECT_EQ(allowPortsTask(f, hostPorts(1)), (AdministratorTasks::Task{"allow-ports", "ufw", "47985,47990,48011,48113",
                                                                         "47999,48000,48001,48112"}));
    tasks.push_back(*allowPortsTask(f, kPorts));
    f.firewall = FirewallKind::firewalld;
    EXPECT_EQ(allowPortsTask(f, kPorts), (AdministratorTasks::Task{"allow-ports", "firewalld", "47984,47989,48010,48112",
                                                                   "47998,47999,48000,48111"}));
    tasks.push_back(*allowPortsTask(f, kPorts));
    f.firewall = FirewallKind::nftables;
    f.nftFamily = "inet";
    f.nftTable = "filter";
    f.nftChain = "input";
    // nftables needs more than the ports: family, table and chain say where the rule goes, and the
    // last word says whether it can also be kept in the configuration file ("lasting") or changes
    // the loaded rules only ("live").
    EXPECT_EQ(allowPortsTask(f, kPorts),
              (AdministratorTasks::Task{"allow-ports", "nftables", "47984,47989,48010,48112", "47998,47999,48000,48111",
                                        "inet", "filter", "input", "live"}));
    f.nftInConfig = true;
    EXPECT_EQ(allowPortsTask(f, kPorts)->back(), "lasting");
    tasks.push_back(*allowPortsTask(f, kPorts));
    // An empty family becomes "ip", the family nft itself assumes when none is written. It is
    // argument 4, after the action, the firewall and the two port lists.
    f.nftFamily.clear();
    EXPECT_EQ(allowPortsTask(f, kPorts)->at(4), "ip");
    // checkArguments() gives an error for a task it refuses, so a false result means accepted.
    // This ties the tasks built here to the helper's own checks: changing one side alone fails the
    // test.
    for (const auto& task : tasks) EXPECT_FALSE(AdministratorTasks::checkArguments(task)) << ::testing::PrintToString(task);
    // An interface name the helper would refuse gets no task.
    f.interface = "en p3s0";
    EXPECT_FALSE(wakeOnLanTask(f));
}

// What the system tells without root (the bus and the kernel), as a test sets it.
class FakeSettings final : public platform::SystemSettings {
public:
    // Two levels of optional: no value at all means firewalld is not on the bus, a value holding
    // nullopt means it runs but won't list its ports, and otherwise it holds the open ports.
    std::optional<FirewalldRules> rules;
    std::optional<bool> wake;
    // Both kinds of question share one list, so a test can check their order as well as their
    // number.
    std::vector<std::string> asked;
    std::optional<FirewalldRules> firewalld(const std::optional<std::string>& interface) override {
        asked.push_back("firewalld " + interface.value_or("-"));
        return rules;
    }
    std::optional<bool> magicPacketWake(const std::string& interface) override {
        asked.push_back("wake " + interface);
        return wake;
    }
};

TEST(SetupChecks, ProbeReadsTheBusAndTheKernelBeforeThePrograms) {
    using Rules = platform::SystemSettings::FirewalldRules;
    // Six entries cover the eight ports, because the UDP range stands for 47998, 47999 and 48000.
    const std::vector<std::string> all = {"47984/tcp", "47989/tcp", "48010/tcp", "48112/tcp", "47998-48000/udp",
                                          "48111/udp"};
    struct Case {
        const char* name;
        std::optional<bool> wake;
        std::optional<Rules> rules;
        std::optional<bool> wakeSeen;
        std::optional<Firewall> firewall;
        FirewallKind kind;
    };
    // The second case leaves out the first entry, 47984/tcp, and that one gap is enough for
    // "blocked". In the third, firewalld is still named, with no verdict, instead of falling back
    // to ufw.
    const Case cases[] = {
        {"every port open, wake on", true, Rules{all}, true, Firewall{true, false, false}, FirewallKind::firewalld},
        {"one port missing", false, Rules{std::vector<std::string>(all.begin() + 1, all.end())}, false,
         Firewall{true, false, true}, FirewallKind::firewalld},
        {"firewalld won't tell", std::nullopt, Rules{std::nullopt}, std::nullopt, Firewall{true, false, std::nullopt},
         FirewallKind::firewalld},
        // Without firewalld on the bus ufw answers; without the kernel's answer, ethtool's.
        {"no firewalld", std::nullopt, std::nullopt, std::nullopt, Firewall{true, false, true}, FirewallKind::ufw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        sys.files["/proc/net/route"] = fixture("proc-net-route.txt");
        // ufw is active in every case, so the firewalld results show that the bus comes first. The
        // ethtool text is the unprivileged one, so without the kernel's answer the wake setting
        // stays unknown.
        sys.tools["ufw status verbose"] = ToolOutput{fixture("ufw-active-verbose.txt"), "", 0};
        sys.tools["ethtool eth0"] =
            ToolOutput{fixture("ethtool-eth0-not-root.out"), fixture("ethtool-eth0-not-root.err"), 0};
        auto settings = std::make_shared<FakeSettings>();
        settings->wake = c.wake;
        settings->rules = c.rules;
        Probes probes = sys.probes();
        probes.settings = settings;
        const Report r = probe(kPorts, probes);
        EXPECT_EQ(r.snapshot.wakeForNetwork, c.wakeSeen);
        EXPECT_EQ(r.snapshot.firewall, c.firewall);
        EXPECT_EQ(r.facts.firewall, c.kind);
        // Each source is asked exactly once and for the default interface, even when it has no
        // answer to give.
        EXPECT_EQ(settings->asked, (std::vector<std::string>{"wake eth0", "firewalld eth0"}));
    }
}

TEST(SetupChecks, RemoteDesktopStates) {
    // The first argument decides alone when it is false: a confirmation makes no difference if
    // none is needed. When it is true, the state is settled only once the second is true as well.
    EXPECT_EQ(remoteDesktopState(false, true), RemoteDesktop::notNeeded);
    EXPECT_EQ(remoteDesktopState(true, false), RemoteDesktop::unconfirmed);
    EXPECT_FALSE(isSettled(remoteDesktopState(true, false)));
    EXPECT_TRUE(isSettled(remoteDesktopState(true, true)));
}

TEST(AdminScript, OutcomesAndCancel) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop main;
    AdminScript admin(shell, main);
    // Results are used up in the order they were queued, one for each command; nullopt stands for
    // success.
    shell->queueResult(std::nullopt);
    shell->queueResult(std::string("User canceled. (-128)"));
    shell->queueResult(std::string("Not authorized (127)"));
    Log::Capture capture;
    EXPECT_EQ(admin.runAndWait({"cmd", "1"}, "p"), std::nullopt);
    EXPECT_EQ(admin.runAndWait({"cmd", "2"}, "p"), "User canceled. (-128)");
    EXPECT_EQ(admin.runAndWait({"cmd", "3"}, "p"), "Not authorized (127)");
    // Three commands, one warning: a success and a cancel by the person are not logged as
    // failures, though the cancel's text is still returned to the caller.
    EXPECT_EQ(capture.count("administrator command failed"), 1u);
    EXPECT_TRUE(capture.contains("WARN [setup] administrator command failed: Not authorized (127)"));
    ASSERT_EQ(shell->requests().size(), 3u);
    EXPECT_EQ(shell->requests()[2].task, (std::vector<std::string>{"cmd", "3"}));
    // Without a shell the call still returns an error text, so callers need no null check of their
    // own.
    AdminScript without(nullptr, main);
    EXPECT_EQ(without.runAndWait({"x"}, "p"), "Korvel couldn't ask for an administrator password.");

    EXPECT_TRUE(AdminScript::isCancel("execution error: User canceled. (-128)"));
    EXPECT_TRUE(AdminScript::isCancel("the USER CANCELED it"));
    // The code must match as a whole number: -1280 begins with the digits of -128 but is a
    // different error. The words are recognised without regard to case, as the line above shows.
    EXPECT_FALSE(AdminScript::isCancel("(-1280)"));
    EXPECT_FALSE(AdminScript::isCancel("wrong password (-60005)"));
}

TEST(AdminScript, RunHandsTheResultToTheMainLoop) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop main;
    AdminScript admin(shell, main);
    shell->queueResult(std::string("User canceled. (-128)"));
    // The outer optional tells whether the callback has run, the inner one is its result. With a
    // single level, a success (nullopt) would look the same as "not called yet".
    std::optional<std::optional<std::string>> got;
    admin.run({"wake-on-lan", "eth0"}, AdminPrompt::wakeForNetwork, [&](std::optional<std::string> r) {
        EXPECT_TRUE(main.runsTasksInCurrentSequence());
        got = r;
    });
    // The callback arrives as a task of this loop, so the test thread has to run the loop; merely
    // blocking here would leave the callback waiting until the time limit.
    main.runUntil([&] { return got.has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "User canceled. (-128)");
    ASSERT_EQ(shell->requests().size(), 1u);
    EXPECT_EQ(shell->requests()[0].task, (std::vector<std::string>{"wake-on-lan", "eth0"}));
}

TEST(AdminScript, AJobOnTheQueueAsksWithoutWaitingForAnotherThread) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop main;
    AdminScript admin(shell, main);
    shell->queueResult(std::string("Not authorized (127)"));
    shell->queueResult(std::nullopt);
    std::vector<std::optional<std::string>> results;
    std::vector<std::string> threads;
    common::OneShotEvent finished;
    // Two asks in one job: each runs on the job's own thread (waiting on the
    // queue from the queue would never end).
    admin.post([&] {
        for (const char* command : {"cmd1", "cmd2"}) {
            // runAndWait() has to notice that it is already on the queue's thread and run the
            // command directly. Queued behind the current job, it would wait for a job that can't
            // finish before it.
            results.push_back(admin.runAndWait({command}, "p"));
            threads.push_back(common::currentThreadName());
        }
        finished.signal();
    });
    // The job fills both vectors on another thread. They may be read only after this signal, which
    // is given once the last element has been added.
    ASSERT_TRUE(finished.wait(std::chrono::seconds(10)));
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::string("Not authorized (127)"), std::nullopt}));
    // Both entries carry the queue's own thread name, which shows that neither command was moved
    // to another thread.
    EXPECT_EQ(threads, (std::vector<std::string>{"com.brisalt.kor", "com.brisalt.kor"}));
    ASSERT_EQ(shell->requests().size(), 2u);
}

}  // namespace
}  // namespace tolvane
