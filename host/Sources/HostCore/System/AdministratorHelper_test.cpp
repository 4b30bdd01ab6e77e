#include "HostCore/System/AdministratorHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/ProgramFolder.h"
#include "common/Bytes.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using Task = AdministratorTasks::Task;

// The helper as the package installs it (built beside the tests), run as
// root (the tests' user) against a scratch system root, home and tools.
// Every tool is a stand-in in the tools folder that records its arguments
// ("name arg arg" a line in "calls"), prints the file "<name>.out" and exits
// with the number in "<name>.status" (0 without one). Stand-ins use shell
// builtins only, so that a trace of the helper's executions shows each tool
// once and nothing else.
struct Scratch {
    // Has to stay the first member: the paths below are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    // The space and the apostrophe are there to be awkward: a task that pasted this path into a
    // command line without proper quoting would split it or leave a quote open, and its test would
    // fail.
    fs::path root = dir / "it's root";
    fs::path home = dir / "home";
    fs::path tools = dir / "tools";
    fs::path calls = dir / "calls";

    Scratch() {
        fs::create_directories(root);
        fs::create_directories(tools);
        fs::create_directories(home / AdministratorHelper::stateFolder);
    }

    // Plants three files: the script, its output and its status. Calling it again for the same
    // name replaces all three, which is how a test makes a tool fail from then on. The script logs
    // its call before it reads the status, so a tool that fails is recorded too.
    void tool(const std::string& name, const std::string& out = "", int status = 0) {
        const fs::path path = tools / name;
        std::ofstream(path) << "#!/bin/sh\n"
                            << "echo \"" << name << " $*\" >> '" << calls.string() << "'\n"
                            << "if [ -f '" << path.string() << ".out' ]; then\n"
                            << "  while IFS= read -r line; do echo \"$line\"; done < '" << path.string() << ".out'\n"
                            << "fi\n"
                            << "read -r status < '" << path.string() << ".status'\n"
                            << "exit $status\n";
        ::chmod(path.c_str(), 0755);
        // `out` has to end in a newline, or be empty: the script's `read` loop drops a last line
        // that has none.
        std::ofstream(path.string() + ".out") << out;
        std::ofstream(path.string() + ".status") << status << "\n";
    }

    // "--tools" is what lets tasks run programs at all here. With a root other than "/" and no
    // tools of the test's own, the helper looks none up.
    std::vector<std::string> options() const {
        return {"--root", root.string(), "--home", home.string(), "--tools", tools.string()};
    }

    // The order is the helper, the scratch options, `extra`, then the task's verb and its
    // arguments. Options have to come before the verb, since what follows it is taken as the task.
    common::ProcessResult run(const Task& task, std::vector<std::string> extra = {}) const {
        common::ProcessOptions o;
        o.argv = {TOLVANE_ADMIN_HELPER};
        const auto opts = options();
        o.argv.insert(o.argv.end(), opts.begin(), opts.end());
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.argv.insert(o.argv.end(), task.begin(), task.end());
        return common::runProcess(o, {}, std::chrono::seconds(30));
    }

    std::string called() const { return common::readTextFile(calls).value_or(""); }
};

// Runs the helper with `arguments`, traced when strace is here: its result,
// and the programs it executed (none when untraced). A sanitizer's leak
// check cannot run under a tracer.
struct Traced {
    common::ProcessResult result;
    // An engaged set means the run was traced, even if the set is empty. It drops repeats, so it
    // tells which programs ran, not how often or in what order.
    std::optional<std::set<std::string>> executed;
};
// `arguments` are all the helper gets: unlike Scratch::run, nothing is added, so a caller can
// leave out "--tools" on purpose.
Traced runTraced(const fs::path& trace, const std::vector<std::string>& arguments, const std::string& path) {
    const bool traced = ::access("/usr/bin/strace", X_OK) == 0;
    common::ProcessOptions o;
    // "-f" follows the helper's children, without which only the helper's own start would be seen.
    // "-o" keeps the trace in a file, away from the helper's standard error, whose words the tests
    // compare.
    if (traced) o.argv = {"strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", trace.string()};
    o.argv.push_back(TOLVANE_ADMIN_HELPER);
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    o.environment = std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0", "PATH=" + path};
    // Callers use one trace path for a whole loop of tasks. A leftover trace would otherwise be
    // read as this run's if strace wrote none.
    fs::remove(trace);
    Traced out{common::runProcess(o, {}, std::chrono::seconds(60)), std::nullopt};
    if (!traced) return out;
    // A trace that can't be read ends up as an engaged, empty set. A caller that wants proof
    // therefore has to check that the set isn't empty.
    const auto text = common::readTextFile(trace).value_or("");
    // Takes the path that execve was given: a line starting `execve("/t/tools/ufw", ["ufw"` gives
    // "/t/tools/ufw". The result at the end of the line isn't looked at, so an attempt that failed
    // counts as well.
    const std::regex exec(R"(execve\("([^"]*)\")");
    out.executed.emplace();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), exec); it != std::sregex_iterator(); ++it)
        out.executed->insert((*it)[1]);
    return out;
}

// --- Arguments

TEST(AdministratorTasks, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        Task task;
        bool good;
    };
    // The bad rows sit just outside the good ones. Ports 1 and 65535 pass, 0 and 65536 don't;
    // "047984" falls to its leading zero and "47984," to the empty number after the comma. The
    // long interface name has 21 characters where Linux allows 15, and 24 is one past a PC TPM's
    // registers, 0 to 23. The last row has no verb at all.
    const Case cases[] = {
        {{"allow-ports", "ufw", "47984,47989", "47998"}, true},
        {{"allow-ports", "firewalld", "1,65535", "80"}, true},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "filter", "input", "lasting"}, true},
        {{"allow-ports", "nftables", "47984", "47998", "ip", "my-table_1.x", "INPUT", "live"}, true},
        {{"wake-on-lan", "enp3s0"}, true},
        {{"wake-on-lan", "wlan0@x:1.5-a"}, true},
        {{"read-settings", "ethtool", "eth0"}, true},
        {{"read-settings", "nftables"}, true},
        {{"input-access"}, true},
        {{"sync-paired"}, true},
        {{"arm-restart", "7"}, true},
        {{"arm-restart", "0,2,7"}, true},
        {{"disarm-restart"}, true},
        // Not a number, a path, a quote, a separator a shell would read.
        {{"allow-ports", "ufw", "47984;reboot", "47998"}, false},
        {{"allow-ports", "ufw", "47984", "'47998'"}, false},
        {{"allow-ports", "ufw", "/etc/passwd", "47998"}, false},
        {{"allow-ports", "ufw", "0", "47998"}, false},
        {{"allow-ports", "ufw", "65536", "47998"}, false},
        {{"allow-ports", "ufw", "047984", "47998"}, false},
        {{"allow-ports", "ufw", " 47984", "47998"}, false},
        {{"allow-ports", "ufw", "47984,,47989", "47998"}, false},
        {{"allow-ports", "ufw", "47984,", "47998"}, false},
        {{"allow-ports", "ufw", "", "47998"}, false},
        {{"allow-ports", "ufw", "47984"}, false},
        {{"allow-ports", "iptables", "47984", "47998"}, false},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "my table", "input", "live"}, false},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "filter", "in\"put", "live"}, false},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "filter", "-input", "live"}, false},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "filter", "input", "forever"}, false},
        {{"allow-ports", "nftables", "47984", "47998", "inet", "filter", "input"}, false},
        {{"wake-on-lan", "../../etc"}, false},
        {{"wake-on-lan", "-eth0"}, false},
        {{"wake-on-lan", "eth0 wol d"}, false},
        {{"wake-on-lan", "averyveryverylongname"}, false},
        {{"wake-on-lan"}, false},
        {{"read-settings", "ethtool", "eth0;id"}, false},
        {{"read-settings", "iptables"}, false},
        {{"input-access", "/tmp/x"}, false},
        {{"login-screen-on", "/home/someone/.local/share/Korvel"}, false},
        {{"arm-restart"}, false},
        {{"arm-restart", "24"}, false},
        {{"arm-restart", "7,7"}, false},
        {{"arm-restart", "07"}, false},
        {{"arm-restart", "7;reboot"}, false},
        {{"arm-restart", "7", "/dev/sda3"}, false},
        {{"disarm-restart", "/dev/sda3"}, false},
        {{"sh", "-c", "id"}, false},
        {{}, false},
    };
    // One Scratch serves every row, so the "calls" file has to stay empty through the whole loop.
    // The tools are planted so that a bad task that got through would leave a line there.
    Scratch s;
    for (const char* name : {"ufw", "firewall-cmd", "nft", "ethtool", "nmcli"}) s.tool(name);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.task));
        EXPECT_EQ(!AdministratorTasks::checkArguments(c.task).has_value(), c.good);
        // Good rows end here, tested through checkArguments alone. Running them would log calls,
        // "ufw allow" for the first row, and break the check for an empty log in the bad rows
        // after them.
        if (c.good) continue;
        // The helper refuses it as it stands, before any tool runs.
        const auto result = s.run(c.task);
        EXPECT_EQ(result.exitStatus, AdministratorHelper::badArguments) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(s.called(), "");
    }
}

// An option such as "--tools" would let the person who asked choose the programs that root runs.
// The task itself is a good one and its tool is there, so the option is the one thing left to
// refuse; the words are checked too, because a bad task gives the same status.
TEST(AdministratorTasks, OptionsAreRefusedThroughPkexec) {
    Scratch s;
    s.tool("ufw");
    common::ProcessOptions o;
    o.argv = {TOLVANE_ADMIN_HELPER, "--tools", s.tools.string(), "allow-ports", "ufw", "1", "2"};
    // PKEXEC_UID in the environment marks a start through pkexec. Its value here is 0, so a caller
    // who is root gets no exception either.
    o.environment = std::vector<std::string>{"PKEXEC_UID=0", "PATH=/usr/bin:/bin"};
    const auto result = common::runProcess(o, {}, std::chrono::seconds(10));
    EXPECT_EQ(result.exitStatus, AdministratorHelper::badArguments);
    EXPECT_NE(result.err.find("through pkexec"), std::string::npos) << result.err;
    EXPECT_EQ(s.called(), "");
}

// --- Firewall

// ufw's rules and firewalld's ports are opened now (and for good) and
// recorded once each for the package's removal to close again, however
// often they are opened.
TEST(AdministratorHelper, OpeningsAreMadeAndRecordedForTheRemoval) {
    struct Case {
        const char* kind;
        std::string calls;
        const char* record;
        std::string recorded;
    };
    // hostPorts(0) gives these four TCP and four UDP ports. ufw takes them as one comma list per
    // protocol, firewalld as one "--add-port" each. firewalld is called twice because
    // "--permanent" changes only its stored settings; the second call, without it, opens the ports
    // at once.
    const Case cases[] = {
        {"ufw",
         "ufw allow proto tcp to any port 47984,47989,48010,48112\n"
         "ufw allow proto udp to any port 47998,47999,48000,48111\n",
         "ufw",
         "proto tcp to any port 47984,47989,48010,48112\n"
         "proto udp to any port 47998,47999,48000,48111\n"},
        {"firewalld",
         "firewall-cmd --permanent --add-port=47984/tcp --add-port=47989/tcp --add-port=48010/tcp --add-port=48112/tcp "
         "--add-port=47998/udp --add-port=47999/udp --add-port=48000/udp --add-port=48111/udp\n"
         "firewall-cmd --add-port=47984/tcp --add-port=47989/tcp --add-port=48010/tcp --add-port=48112/tcp "
         "--add-port=47998/udp --add-port=47999/udp --add-port=48000/udp --add-port=48111/udp\n",
         "firewalld",
         "47984/tcp\n47989/tcp\n48010/tcp\n48112/tcp\n47998/udp\n47999/udp\n48000/udp\n48111/udp\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Scratch s;
        // Both tools are planted for either kind, so a call to the wrong firewall would show up in
        // the log instead of failing as a missing program.
        s.tool("ufw");
        s.tool("firewall-cmd");
        SetupChecks::Facts f;
        f.firewall = std::string(c.kind) == "ufw" ? SetupChecks::FirewallKind::ufw : SetupChecks::FirewallKind::firewalld;
        // Taking the task from SetupChecks rather than spelling it out also shows that what it
        // builds passes the helper's check of its arguments.
        const auto task = SetupChecks::allowPortsTask(f, SetupChecks::hostPorts(0));
        ASSERT_TRUE(task);
        for (int run = 0; run < 2; ++run) {
            const auto result = s.run(*task);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
        }
        // The two runs call the tool twice, but the record still holds each line once: recording
        // skips a line that is already in the file.
        EXPECT_EQ(s.called(), c.calls + c.calls);
        EXPECT_EQ(common::readTextFile(s.root / SetupChecks::undoFolder / c.record), c.recorded);
    }
    // A tool that fails fails the task, with its words, and nothing is recorded.
    Scratch s;
    // tool() comes first for the sake of its chmod. Writing the script anew below truncates the
    // file but keeps its mode, so it stays executable.
    s.tool("ufw", "", 1);
    std::ofstream(s.tools / "ufw") << "#!/bin/sh\necho 'ERROR: problem running ufw' >&2\nexit 1\n";
    const auto failed = s.run({"allow-ports", "ufw", "47984", "47998"});
    EXPECT_EQ(failed.exitStatus, AdministratorHelper::failed);
    // The tool's own words come first, then its exit status in brackets.
    EXPECT_NE(failed.err.find("ERROR: problem running ufw (1)"), std::string::npos) << failed.err;
    // The record may only follow a success. Written earlier, it would have the package's removal
    // close a rule that was never made.
    EXPECT_FALSE(fs::exists(s.root / SetupChecks::undoFolder / "ufw"));
}

// The lasting nftables fix below a scratch root, with an nft that records
// what it is asked and accepts a check unless told otherwise.
TEST(AdministratorHelper, NftablesFixLastsThroughAnIncludeNftAccepts) {
    struct Case {
        const char* name;
        // Whether the chain comes from nftables.conf. It goes into the facts below and decides
        // whether the opening is kept in files or made live only.
        bool inConfig;
        bool nftAcceptsConf;
        bool alreadyIncluded;
        bool succeeds;
        bool confIncludes;
    };
    // In the third row the task fails, and nftables.conf must come out untouched. In the last row
    // it succeeds without any file, since a chain that nftables.conf doesn't make couldn't be
    // found when that file is loaded.
    const Case cases[] = {
        {"chain from nftables.conf", true, true, false, true, true},
        {"include already there", true, true, true, true, true},
        {"nft refuses the new file", true, false, false, false, false},
        {"chain made elsewhere: live only", false, true, false, true, false},
    };
    // The path is the one the running system will see, without the scratch root in front.
    const std::string include = "include \"/etc/korvel/nftables.nft\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        fs::create_directories(s.root / "etc");
        const std::string original = "#!/usr/sbin/nft -f\nflush ruleset\n" +
                                     std::string(c.alreadyIncluded ? include + "\n" : "");
        std::ofstream(s.root / SetupChecks::nftablesConf) << original;
        ::chmod((s.root / SetupChecks::nftablesConf).c_str(), 0640);
        // Written by hand because tool() gives one status for all calls, and this one has to tell
        // them apart: "-c" asks nft to check without changing anything and gets the row's answer,
        // while any other call succeeds.
        std::ofstream(s.tools / "nft") << "#!/bin/sh\necho \"nft $*\" >> '" << s.calls.string() << "'\n"
                                       << "[ \"$1\" = -c ] && exit " << (c.nftAcceptsConf ? 0 : 1) << "\nexit 0\n";
        ::chmod((s.tools / "nft").c_str(), 0755);

        SetupChecks::Facts f;
        f.firewall = SetupChecks::FirewallKind::nftables;
        f.nftFamily = "inet";
        f.nftTable = "filter";
        f.nftChain = "input";
        f.nftInConfig = c.inConfig;
        // For names nft can take, this follows nftInConfig alone. The `odd` facts at the end show
        // that a bad name turns it false even when nftInConfig is true.
        EXPECT_EQ(SetupChecks::allowPortsLasts(f), c.inConfig);
        const auto task = SetupChecks::allowPortsTask(f, SetupChecks::hostPorts(0));
        ASSERT_TRUE(task);
        const auto result = s.run(*task);
        EXPECT_EQ(result.exitStatus == 0, c.succeeds) << result.err;

        const auto calls = s.called();
        // `insert` puts a rule at the head of the chain, so it comes before a rule further down
        // that drops the packet. These live rules are asked for in all four rows, also where the
        // new configuration is then refused: a failed task doesn't mean that no rule was inserted.
        EXPECT_NE(calls.find("nft insert rule inet filter input udp dport { 47998, 47999, 48000, 48111 } accept\n"),
                  std::string::npos) << calls;
        EXPECT_NE(calls.find("nft insert rule inet filter input tcp dport { 47984, 47989, 48010, 48112 } accept\n"),
                  std::string::npos) << calls;
        const auto conf = common::readTextFile(s.root / SetupChecks::nftablesConf).value_or("");
        EXPECT_EQ(conf.find(include) != std::string::npos, c.confIncludes) << conf;
        // The same position from both ends means the line is there at most once; with no such line
        // both are npos and the check holds as well. It matters most in the row where the include
        // was there already.
        EXPECT_EQ(conf.find(include), conf.rfind(include));
        // Compared byte for byte: when nft refuses the new configuration, the old file has to be
        // left as it was, not written back in a similar form.
        if (!c.confIncludes) EXPECT_EQ(conf, original);
        struct stat st {};
        ASSERT_EQ(::stat((s.root / SetupChecks::nftablesConf).c_str(), &st), 0);
        // The file was given 0640, narrower than the 0644 a new file usually gets, so a
        // replacement that didn't take over the mode would be noticed.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // No draft may stay beside the configuration, whether nft accepted it or not.
        EXPECT_FALSE(fs::exists(s.root / "etc/nftables.conf.korvel-new"));
        // The file holds the live commands without the leading "nft", as `nft -f` reads them. It
        // is expected in the refused row too, where it has no effect because nftables.conf doesn't
        // include it.
        if (c.inConfig) {
            EXPECT_EQ(common::readTextFile(s.root / SetupChecks::nftablesRules),
                      "insert rule inet filter input udp dport { 47998, 47999, 48000, 48111 } accept\n"
                      "insert rule inet filter input tcp dport { 47984, 47989, 48010, 48112 } accept\n");
        } else {
            EXPECT_FALSE(fs::exists(s.root / SetupChecks::nftablesRules));
        }
    }
    // A chain name nft would read otherwise than the probe saw it gets no task.
    SetupChecks::Facts odd;
    odd.firewall = SetupChecks::FirewallKind::nftables;
    odd.nftTable = "my table";
    odd.nftChain = "input";
    odd.nftInConfig = true;
    EXPECT_FALSE(SetupChecks::allowPortsLasts(odd));
    EXPECT_FALSE(SetupChecks::allowPortsTask(odd, SetupChecks::hostPorts(0)));
}

// The real nftables, in a network namespace of the test's own: the rules
// the helper inserts are in the chain afterwards, and a chain that is not
// there fails the task.
TEST(AdministratorHelper, NftablesRulesReachTheRealFirewall) {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    TempDir dir;
    const std::string helper = TOLVANE_ADMIN_HELPER;
    // `set -e` ends the script with an error at the first command that fails, but a command tested
    // by `if` is exempt. That is why the last call stands in one: there the helper has to fail,
    // and if it succeeds the script exits with 9 and the assertion below fails.
    const std::string script =
        "set -e\n"
        "nft add table inet filter\n"
        "nft add chain inet filter input '{ type filter hook input priority 0; }'\n"
        "\"$1\" --root \"$2\" --tools /usr/sbin allow-ports nftables 47984,47989 47998 inet filter input live\n"
        "nft list chain inet filter input\n"
        "if \"$1\" --root \"$2\" --tools /usr/sbin allow-ports nftables 1 2 inet filter missing live; then exit 9; fi\n";
    common::ProcessOptions o;
    // A new network namespace has an empty ruleset of its own, so this computer's firewall isn't
    // touched. The argument "sh" fills $0, which makes the helper $1 and the scratch folder $2.
    o.argv = {"unshare", "--net", "/bin/sh", "-c", script, "sh", helper, dir.path().string()};
    const auto result = common::runProcess(o, {}, std::chrono::seconds(30));
    // Skips only on unshare's own words. Any other failure, the helper's included, goes on to the
    // assertion.
    if (result.exitStatus != 0 && result.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << result.err;
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    // nft prints a set of ports in braces but a single port without them, hence the two forms.
    EXPECT_NE(result.out.find("tcp dport { 47984, 47989 } accept"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("udp dport 47998 accept"), std::string::npos) << result.out;
}

// The program's output and status are passed on even when it fails: ethtool's 3 comes back as 3
// together with its line. ufw's 127 becomes 125, since the app couldn't tell it from pkexec's own
// 127.
TEST(AdministratorHelper, ReadSettingsHandsBackWhatTheProgramSaid) {
    Scratch s;
    s.tool("nft", "table inet filter {\n}\n", 0);
    s.tool("ethtool", "Wake-on: g\n", 3);
    s.tool("ufw", "", 127);
    const auto ruleset = s.run({"read-settings", "nftables"});
    EXPECT_EQ(ruleset.exitStatus, 0);
    EXPECT_EQ(ruleset.out, "table inet filter {\n}\n");
    const auto wake = s.run({"read-settings", "ethtool", "eth0"});
    EXPECT_EQ(wake.exitStatus, 3);
    EXPECT_EQ(wake.out, "Wake-on: g\n");
    // pkexec's own statuses are not handed back as the program's.
    EXPECT_EQ(s.run({"read-settings", "ufw"}).exitStatus, 125);
    EXPECT_EQ(s.called(), "nft list ruleset\nethtool eth0\nufw status verbose\n");
    // No firewall-cmd was planted. The helper's `failed` is 1, a status a program could have given
    // too, so the words are what tells the two apart.
    const auto missing = s.run({"read-settings", "firewalld"});
    EXPECT_EQ(missing.exitStatus, AdministratorHelper::failed);
    EXPECT_NE(missing.err.find("firewall-cmd isn't installed"), std::string::npos) << missing.err;
}

// Aimed at a scratch root without programs for it, no task runs a program
// of this computer (its firewall above all): each says so and fails, and
// traced, nothing but the helper ran.
TEST(AdministratorHelper, AnotherRootWithoutItsProgramsRunsNoneOfThisComputers) {
    // Each of these tasks fails when its program can't be run. input-access, which carries on when
    // udevadm fails, isn't among them.
    const Task tasks[] = {
        {"allow-ports", "ufw", "47984", "47998"},
        {"allow-ports", "firewalld", "47984", "47998"},
        {"allow-ports", "nftables", "47984", "47998", "inet", "filter", "input", "lasting"},
        {"read-settings", "nftables"},
        {"read-settings", "ethtool", "eth0"},
        {"wake-on-lan", "eth0"},
        {"sound-tools"},
    };
    Scratch s;
    fs::create_directories(s.root / "etc");
    std::ofstream(s.root / SetupChecks::nftablesConf) << "flush ruleset\n";
    for (const auto& task : tasks) {
        SCOPED_TRACE(::testing::PrintToString(task));
        // "--tools" is left out here, which turns the lookup of programs off for a root other than
        // "/". The PATH passed below does name this computer's real program folders, so the helper
        // can't be finding nothing merely because PATH is empty.
        std::vector<std::string> arguments{"--root", s.root.string(), "--home", s.home.string()};
        arguments.insert(arguments.end(), task.begin(), task.end());
        const auto run = runTraced(s.dir / "trace", arguments, "/usr/sbin:/usr/bin:/sbin:/bin");
        EXPECT_EQ(run.result.exitStatus, AdministratorHelper::failed) << run.result.err;
        EXPECT_NE(run.result.err.find("isn't run for the system root " + s.root.string()), std::string::npos)
            << run.result.err;
        // strace isn't in its own trace, so the helper is the one entry expected. Without strace,
        // the message and the unchanged files have to do.
        if (run.executed) EXPECT_EQ(*run.executed, std::set<std::string>{TOLVANE_ADMIN_HELPER});
    }
    // Nothing of the scratch root changed either.
    EXPECT_EQ(common::readTextFile(s.root / SetupChecks::nftablesConf), "flush ruleset\n");
    EXPECT_FALSE(fs::exists(s.root / fs::path(SetupChecks::undoFolder).relative_path()));
}

// --- Wake-on-LAN, input, sound

TEST(AdministratorHelper, WakeOnLanNowAndForGood) {
    const fs::path rule = fs::path(AdministratorTasks::wakeOnLanRule);
    {
        // NetworkManager's connection keeps it; its name is one argument.
        Scratch s;
        s.tool("ethtool");
        s.tool("nmcli", "Wired connection 1\n");
        ASSERT_EQ(s.run({"wake-on-lan", "enp3s0"}).exitStatus, 0);
        // The interface is switched first. Then nmcli is asked which connection it belongs to, and
        // the setting is stored on the connection so named.
        EXPECT_EQ(s.called(), "ethtool -s enp3s0 wol g\n"
                              "nmcli -g GENERAL.CONNECTION device show enp3s0\n"
                              "nmcli connection modify Wired connection 1 802-3-ethernet.wake-on-lan magic\n");
        EXPECT_FALSE(fs::exists(s.root / rule));
    }
    {
        // Without NetworkManager, a udev rule.
        Scratch s;
        s.tool("ethtool");
        ASSERT_EQ(s.run({"wake-on-lan", "enp3s0"}).exitStatus, 0);
        EXPECT_EQ(common::readTextFile(s.root / rule),
                  "ACTION==\"add\", SUBSYSTEM==\"net\", KERNEL==\"enp3s0\", RUN+=\"/usr/sbin/ethtool -s enp3s0 wol g\"\n");
    }
    {
        // ethtool refuses: nothing is kept.
        Scratch s;
        s.tool("ethtool", "", 75);
        // nmcli isn't planted here either, so a working ethtool would have led to the rule. That
        // there is none shows the live change comes first and that its failure ends the task.
        // ethtool's 75 isn't passed on; the task gives `failed`.
        EXPECT_EQ(s.run({"wake-on-lan", "enp3s0"}).exitStatus, AdministratorHelper::failed);
        EXPECT_FALSE(fs::exists(s.root / rule));
    }
}

// The input rule is written, loaded and applied.
TEST(AdministratorHelper, InputAccessWritesTheRuleAndTheModule) {
    Scratch s;
    s.tool("modprobe");
    s.tool("udevadm");
    ASSERT_EQ(s.run({"input-access"}).exitStatus, 0);
    EXPECT_EQ(common::readTextFile(s.root / AdministratorTasks::inputRuleFile),
              std::string(AdministratorTasks::inputRule) + "\n");
    EXPECT_EQ(common::readTextFile(s.root / AdministratorTasks::inputModuleFile), "uinput\n");
    // The order matters: the module makes the device, the rules are read again, and the trigger
    // then applies them to that device. A trigger before the reload would apply the old rules.
    EXPECT_EQ(s.called(),
              "modprobe uinput\n"
              "udevadm control --reload-rules\n"
              "udevadm trigger --subsystem-match=misc --sysname-match=uinput\n");
    // Without udev (a container) the rule is still in place, for the next start.
    s.tool("udevadm", "", 2);
    // Taken away so that finding it again shows this second run wrote it, not the first.
    fs::remove(s.root / AdministratorTasks::inputRuleFile);
    ASSERT_EQ(s.run({"input-access"}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(s.root / AdministratorTasks::inputRuleFile));
    // A file where a folder must be fails the task.
    Scratch blocked;
    fs::create_directories(blocked.root / "etc");
    // With a plain file at etc/udev, the folders below it can't be made, so the rule has nowhere
    // to go.
    std::ofstream(blocked.root / "etc/udev") << "not a folder";
    const auto result = blocked.run({"input-access"});
    EXPECT_EQ(result.exitStatus, AdministratorHelper::failed);
    EXPECT_FALSE(result.err.empty());
}

TEST(AdministratorHelper, SoundToolsInstallsThePackageWithoutQuestions) {
    Scratch s;
    std::ofstream(s.tools / "apt-get") << "#!/bin/sh\necho \"apt-get $* $DEBIAN_FRONTEND\" >> '" << s.calls.string()
                                       << "'\n";
    ::chmod((s.tools / "apt-get").c_str(), 0755);
    ASSERT_EQ(s.run({"sound-tools"}).exitStatus, 0);
    EXPECT_EQ(s.called(), "apt-get install -y --no-install-recommends pulseaudio-utils noninteractive\n");
}

// --- GDM

// GDM's program as GDM's builds compile it, naming Debian's settings file.
void plantDebiansGdm(const fs::path& root) {
    fs::create_directories(root / "usr/sbin");
    using namespace std::string_literals;
    // The `s` suffix keeps the zero bytes. As a plain C string the text would end at its first
    // byte and the file would be empty. The zero bytes set the path off from its neighbours, as
    // strings lie in a compiled program.
    std::ofstream(root / "usr/sbin/gdm3", std::ios::binary) << "\0/etc/gdm3/daemon.conf\0Debian-gdm\0"s;
}

TEST(AdministratorHelper, GdmUseXReplacesTheFileAndKeepsWhatUndoNeeds) {
    Scratch s;
    plantDebiansGdm(s.root);
    const fs::path conf = s.root / "etc/gdm3/daemon.conf";
    const fs::path saved = s.root / GdmLoginScreen::undoFolder / "gdm-daemon.conf";
    fs::create_directories(conf.parent_path());
    const std::string before = "[daemon]\nAutomaticLoginEnable=true\nWaylandEnable=true\n";
    std::ofstream(conf) << before;
    ::chmod(conf.c_str(), 0640);
    ASSERT_EQ(s.run({"gdm-use-x"}).exitStatus, 0);
    // WaylandEnable=false goes in right below "[daemon]" and the old WaylandEnable=true is gone;
    // the other line keeps its place after it.
    const std::string after = "[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=true\n";
    EXPECT_EQ(common::readTextFile(conf), after);
    EXPECT_EQ(common::readTextFile(saved), before);
    EXPECT_EQ(common::readTextFile(saved.string() + ".after"), after);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Again, after someone else's edit: the first saved copy stays.
    std::ofstream(conf, std::ios::app) << "[debug]\nEnable=true\n";
    ASSERT_EQ(s.run({"gdm-use-x"}).exitStatus, 0);
    // Saving again would have put the task's own WaylandEnable=false into the saved copy and lost
    // the person's settings. Only the ".after" copy moves on, and it takes in the edit made in
    // between.
    EXPECT_EQ(common::readTextFile(saved), before);
    EXPECT_EQ(common::readTextFile(saved.string() + ".after"), after + "[debug]\nEnable=true\n");
    // No file at first: the record says so.
    Scratch none;
    plantDebiansGdm(none.root);
    ASSERT_EQ(none.run({"gdm-use-x"}).exitStatus, 0);
    EXPECT_EQ(common::readTextFile(none.root / "etc/gdm3/daemon.conf"), "[daemon]\nWaylandEnable=false\n");
    // A marker of its own tells "there was no file" from "the file was empty", which an empty
    // saved copy couldn't.
    EXPECT_TRUE(fs::exists(none.root / GdmLoginScreen::undoFolder / "gdm-daemon.conf.absent"));
    EXPECT_FALSE(fs::exists(none.root / GdmLoginScreen::undoFolder / "gdm-daemon.conf"));
    // No GDM: nothing is made, and the helper says why.
    Scratch noGdm;
    const auto refused = noGdm.run({"gdm-use-x"});
    EXPECT_EQ(refused.exitStatus, AdministratorHelper::failed);
    EXPECT_NE(refused.err.find("GDM is not installed"), std::string::npos) << refused.err;
    // Not even the folder is there, so GDM is looked for before anything is written.
    EXPECT_FALSE(fs::exists(noGdm.root / "etc"));
}

// --- The login screen

// The test's signing key; the helper is given its public half.
const common::crypto::Ed25519KeyPair& testKey() {
    // Made once, at first use, so every folder signed in this process matches every public key
    // handed to the helper.
    static const auto key = common::crypto::ed25519Generate();
    return key;
}

std::string testKeyBase64() {
    return common::base64(common::ByteView(testKey().publicKey.data(), testKey().publicKey.size()));
}

// A program folder as the package lays it out, with its signed manifest.
void makeProgramFolder(const fs::path& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // Sorted by name in byte order, as the manifest lists them.
    const std::pair<const char*, const char*> files[] = {
        {"THIRD_PARTY.md", "notices\n"},
        {"Tolvane", "#!/bin/sh\necho the host\n"},
        {"TolvaneAdmin", "#!/bin/sh\necho the helper\n"},
        {"app-release", "ID=com.brisalt.tolvane\nNAME=Korvel\nVERSION_ID=1.0\nPROGRAM=Tolvane\n"},
    };
    // One line for each file: the SHA-256 of its contents in hex, two spaces, the name. The
    // manifest lists neither itself nor its signature.
    std::string manifest;
    for (const auto& [name, text] : files) {
        // The prefix fits "Tolvane" and "TolvaneAdmin", which become executable; the other two
        // files get 0644.
        const bool program = std::string(name).starts_with("Tolvane");
        // The chmod that follows sets the same mode again, so the result doesn't depend on the
        // umask. The check refuses a file that others may write, so the modes count.
        EXPECT_TRUE(common::writeFile(folder / name, common::view(text), program ? 0755 : 0644));
        ::chmod((folder / name).c_str(), program ? 0755 : 0644);
        const auto digest = common::crypto::sha256(common::view(text));
        manifest += common::hex(common::ByteView(digest.data(), digest.size())) + "  " + name + "\n";
    }
    EXPECT_TRUE(common::writeFile(folder / "SHA256SUMS", common::view(manifest), 0644));
    // The signature covers the manifest's exact bytes and, through the digests in it, the files. A
    // test that changes a file afterwards therefore breaks the match without touching the
    // signature.
    const auto signature = common::crypto::ed25519Sign(
        common::ByteView(testKey().seed.data(), testKey().seed.size()), common::view(manifest));
    EXPECT_TRUE(common::writeFile(folder / "SHA256SUMS.sig", common::ByteView(signature.data(), signature.size()), 0644));
}

// A paired list as the host writes it.
const std::string kPaired = R"([{"uniqueID":"A1","certFingerprint":")" + std::string(64, 'a') +
                            R"(","pairedAt":"2024-05-01T10:00:00Z","name":"laptop"}])";

// The person's state folder with the host's identity and a paired list.
void makeState(const fs::path& home, const std::string& paired = kPaired) {
    const fs::path state = home / AdministratorHelper::stateFolder;
    fs::create_directories(state);
    // Each file's contents name the file, such as "the key.pem", so a copy that went to the wrong
    // name would be found out.
    for (const char* name : LoginWindowAccess::identityFiles)
        EXPECT_TRUE(common::writeFile(state / name, common::view(std::string("the ") + name), 0600));
    EXPECT_TRUE(common::writeFile(state / AdministratorHelper::pairedFile, common::view(paired), 0600));
}

// A Scratch in which login-screen-on can succeed: programs that pass the check, a complete state
// folder and a systemctl. Tests then spoil one thing and see what is refused.
struct LoginScreen : Scratch {
    // Lies beside the scratch root, not below it. The helper takes it from "--programs" as it
    // stands, and the unit file names this path.
    fs::path programs = dir / "usr/lib/korvel";
    LoginScreen() {
        makeProgramFolder(programs);
        makeState(home);
        tool("systemctl");
    }
    common::ProcessResult run(const Task& task, std::vector<std::string> extra = {}) const {
        // Put before the caller's own `extra`, so a test that gives "--manifest-key" again has the
        // later value used. This run hides Scratch::run, it doesn't override it: a call through a
        // Scratch reference would leave these options out.
        extra.insert(extra.begin(), {"--programs", programs.string(), "--manifest-key", testKeyBase64()});
        return Scratch::run(task, extra);
    }
    // relative_path() takes off the leading slash. Joined as it is, an absolute path would replace
    // the scratch root, and the tests would look at this computer's own folder.
    fs::path state() const { return root / fs::path(LoginWindowAccess::stateCopy).relative_path(); }
};

TEST(AdministratorHelper, LoginScreenRunsThePackagesProgramsWithRootsCopies) {
    LoginScreen s;
    // What earlier versions left: a copy of the programs, an older state folder and logs.
    fs::create_directories(s.root / "opt/korvel/lib");
    std::ofstream(s.root / "opt/korvel/lib/Tolvane") << "an old copy";
    fs::create_directories(s.root / "Library/Application Support/Korvel");
    std::ofstream(s.root / "Library/Application Support/Korvel/display-layout.json") << "{\"layout\":1}";
    fs::create_directories(s.root / "Library/Logs/Korvel");
    std::ofstream(s.root / "Library/Logs/Korvel/host.log") << "old log";

    const auto on = s.run({"login-screen-on"});
    ASSERT_EQ(on.exitStatus, 0) << on.err;
    // systemd has to read the new unit before the restart, or it would start the service from what
    // it knew before.
    EXPECT_EQ(s.called(), "systemctl daemon-reload\nsystemctl restart com.brisalt.tolvane.loginwindow.service\n");
    const auto unit = common::readTextFile(s.root / fs::path(LoginWindowAccess::unitPath).relative_path());
    ASSERT_TRUE(unit);
    // The newlines on both sides pin the whole line: nothing stands before ExecStart, and no
    // argument follows "--login-window". The quotes keep a path with a space in one piece.
    EXPECT_NE(unit->find("\nExecStart=\"" + (s.programs / "Tolvane").string() + "\" --login-window\n"), std::string::npos)
        << *unit;
    EXPECT_NE(unit->find("Environment=\"VDHOST_PAIRED_FILE=/var/lib/korvel/state/paired.json\""), std::string::npos);
    // The link is relative, one folder up from where it lies, so it holds below any root.
    EXPECT_EQ(fs::read_symlink(s.root / fs::path(LoginWindowAccess::unitLink).relative_path()),
              "../com.brisalt.tolvane.loginwindow.service");
    // The installed service counts as current only for the folder it was installed from; the same
    // service asked about another folder isn't.
    EXPECT_TRUE(LoginWindowAccess::copyIsCurrent(s.programs, s.root));
    EXPECT_FALSE(LoginWindowAccess::copyIsCurrent(s.dir / "elsewhere", s.root));
    // The service's files are root's, closed to others; the paired list is a copy.
    for (const char* name : {"cert.pem", "key.pem", "identity.p12", "uniqueid", "paired.json", "login-screen-owner"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        // lstat, not stat: a link must be seen as a link here, not as the file it leads to.
        ASSERT_EQ(::lstat((s.state() / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(common::readTextFile(s.state() / "key.pem"), "the key.pem");
    EXPECT_EQ(common::readTextFile(s.state() / "paired.json"), kPaired);
    struct stat folder {};
    ASSERT_EQ(::stat(s.state().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The old copy is gone; what earlier layouts kept moved over.
    EXPECT_FALSE(fs::exists(s.root / "opt/korvel"));
    EXPECT_EQ(common::readTextFile(s.root / "var/lib/korvel/display-layout.json"), "{\"layout\":1}");
    EXPECT_FALSE(fs::exists(s.root / "Library/Application Support/Korvel"));
    EXPECT_EQ(common::readTextFile(s.root / "var/log/korvel/host.log"), "old log");
    // The old log folder becomes a link to the new one, so a path that still names the old place
    // leads to the logs. Its target is the path on a running system, hence no scratch root in it.
    EXPECT_EQ(fs::read_symlink(s.root / "Library/Logs/Korvel"), "/var/log/korvel");

    // A change of the person's list reaches the service through sync-paired.
    makeState(s.home, R"([])");
    ASSERT_EQ(s.run({"sync-paired"}).exitStatus, 0);
    EXPECT_EQ(common::readTextFile(s.state() / "paired.json"), "[]");
    // Someone else may not replace it.
    const auto other = s.run({"sync-paired"}, {"--caller", "65534"});
    EXPECT_EQ(other.exitStatus, AdministratorHelper::notYours) << other.err;
    EXPECT_EQ(common::readTextFile(s.state() / "paired.json"), "[]");

    // Off: the service, its copies and the key go.
    fs::remove(s.calls);
    ASSERT_EQ(s.run({"login-screen-off"}).exitStatus, 0);
    // The service is stopped while systemd still knows its unit; the reload comes last, once the
    // unit is gone. There is no "systemctl disable", as the helper takes the link away itself.
    EXPECT_EQ(s.called(), "systemctl stop com.brisalt.tolvane.loginwindow.service\nsystemctl daemon-reload\n");
    EXPECT_FALSE(LoginWindowAccess::isInstalled(s.root));
    EXPECT_FALSE(fs::exists(s.root / fs::path(LoginWindowAccess::unitLink).relative_path()));
    EXPECT_FALSE(fs::exists(s.state()));
    // The record of who turned the service on went with the state folder. Nobody matches now, not
    // even the person who did it.
    const auto afterOff = s.run({"sync-paired"});
    EXPECT_EQ(afterOff.exitStatus, AdministratorHelper::notYours);
}

// Only a program folder that checks out against its signed manifest runs at
// the login screen: a link, a FIFO, a changed or added file, or a build
// without the package's key is refused, and nothing is installed.
TEST(AdministratorHelper, LoginScreenRefusesProgramsThatAreNotThePackages) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& programs)> spoil;
        bool withKey = true;
    };
    // Each row breaks another part of the check. The FIFO and the extra file leave all listed
    // files intact, so the folder's contents must be compared with the manifest too. In the row
    // with 0777 the contents still match and the mode alone is wrong.
    const Case cases[] = {
        {"the program a link", [](const fs::path& p) {
             fs::rename(p / "Tolvane", p / "Tolvane.real");
             fs::create_symlink("/usr/bin/id", p / "Tolvane");
         }},
        {"a FIFO added", [](const fs::path& p) { ::mkfifo((p / "pipe").c_str(), 0644); }},
        {"a changed file", [](const fs::path& p) { std::ofstream(p / "Tolvane", std::ios::app) << "id\n"; }},
        {"a file added", [](const fs::path& p) { std::ofstream(p / "extra") << "x"; }},
        {"others may write", [](const fs::path& p) { ::chmod((p / "Tolvane").c_str(), 0777); }},
        {"a build without the key", [](const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginScreen s;
        c.spoil(s.programs);
        std::vector<std::string> extra;
        if (!c.withKey) extra = {"--manifest-key", ""};
        const auto result = s.run({"login-screen-on"}, extra);
        EXPECT_EQ(result.exitStatus, AdministratorHelper::notThePackage) << result.err;
        EXPECT_NE(result.err.find("installed from its package"), std::string::npos) << result.err;
        EXPECT_FALSE(LoginWindowAccess::isInstalled(s.root));
        // The programs are checked before the state folder is made, so the person's key hasn't
        // been copied anywhere when the task is refused.
        EXPECT_FALSE(fs::exists(s.state()));
    }
}

// What the helper takes from the person's folder is a plain file of theirs,
// read as them: a link, a FIFO, a file of another user, a folder that is a
// link, a list that is not JSON, too large, nested deeper than a list of
// records or not of paired laptops is refused.
TEST(AdministratorHelper, ThePersonsFilesAreTakenOnlyAsPlainFiles) {
    // Relative on purpose: each row joins it to the home of the LoginScreen it is given.
    const fs::path paired = fs::path(AdministratorHelper::stateFolder) / AdministratorHelper::pairedFile;
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> spoil;
        const char* says;
    };
    // `says` is a piece of the reason the helper gives. All rows end in the same status, so the
    // words show that a row was refused for its own fault and not for another one on the way.
    const Case cases[] = {
        {"a link to root's file", [&](const fs::path& h) {
             fs::remove(h / paired);
             fs::create_symlink("/etc/shadow", h / paired);
         }, "is a link"},
        {"a FIFO", [&](const fs::path& h) {
             fs::remove(h / paired);
             ::mkfifo((h / paired).c_str(), 0600);
         }, "isn't a regular file"},
        {"another user's file", [&](const fs::path& h) { (void)::chown((h / paired).c_str(), 65534, 65534); },
         "belongs to another user"},
        {"the folder a link", [&](const fs::path& h) {
             fs::rename(h / AdministratorHelper::stateFolder, h / "elsewhere");
             fs::create_symlink(h / "elsewhere", h / AdministratorHelper::stateFolder);
         }, "isn't a folder"},
        {"not a list", [&](const fs::path& h) { std::ofstream(h / paired) << "{\"uniqueID\":1}"; }, "JSON list"},
        {"a list too large", [&](const fs::path& h) {
             // Stays a valid list, so size is all that is wrong with it. Cutting the brackets off
             // kPaired leaves one record, which is repeated with commas until the text is over
             // 1,048,576 bytes; the last copy keeps its closing bracket.
             std::string list = "[";
             while (list.size() <= AdministratorHelper::maxFileSize) list += kPaired.substr(1, kPaired.size() - 2) + ",";
             std::ofstream(h / paired) << list << kPaired.substr(1);
         }, "larger than"},
        {"a list 500,000 deep", [&](const fs::path& h) {
             // 1,000,000 bytes in all, below the limit of 1,048,576, so it isn't the size that
             // stops it. The depth has to be checked without recursing 500,000 times, which could
             // exhaust the stack.
             std::ofstream(h / paired) << std::string(500000, '[') << std::string(500000, ']');
         }, "nests deeper"},
        {"records in records", [&](const fs::path& h) {
             // The list is level one, the record two, "name" three and "first" four, where two are
             // allowed.
             std::ofstream(h / paired) << R"([{"uniqueID":"A1","name":{"first":["laptop"]}}])";
         }, "nests deeper"},
        {"an entry without a fingerprint", [&](const fs::path& h) {
             std::ofstream(h / paired) << R"([{"uniqueID":"A1","name":"laptop"}])";
         }, "not every entry"},
        {"an entry that is no record", [&](const fs::path& h) {
             // A good record followed by a plain string: looking at the first entry alone would
             // let this list pass.
             std::ofstream(h / paired) << "[" << kPaired.substr(1, kPaired.size() - 2) << ",\"A2\"]";
         }, "not every entry"},
        {"the key a link", [&](const fs::path& h) {
             // This row spoils an identity file, not the list, which is why sync-paired is
             // expected to succeed for it below.
             const fs::path key = h / AdministratorHelper::stateFolder / "key.pem";
             fs::remove(key);
             fs::create_symlink("/etc/ssh/ssh_host_ed25519_key", key);
         }, "is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginScreen s;
        c.spoil(s.home);
        const auto on = s.run({"login-screen-on"});
        EXPECT_EQ(on.exitStatus, AdministratorHelper::failed);
        EXPECT_NE(on.err.find(c.says), std::string::npos) << on.err;
        EXPECT_FALSE(LoginWindowAccess::isInstalled(s.root));
        // And when the service is on, its list stays as it was.
        LoginScreen t;
        // Has to come before the spoiling. With the service off, sync-paired would end with
        // notYours and never get to the list.
        ASSERT_EQ(t.run({"login-screen-on"}).exitStatus, 0);
        c.spoil(t.home);
        const auto sync = t.run({"sync-paired"});
        if (std::string(c.name) == "the key a link") {
            EXPECT_EQ(sync.exitStatus, 0);  // the key is not read again
            continue;
        }
        EXPECT_EQ(sync.exitStatus, AdministratorHelper::failed);
        EXPECT_NE(sync.err.find(c.says), std::string::npos) << sync.err;
        // The service keeps the list it was given when it was turned on: a refused file neither
        // replaces nor empties it.
        EXPECT_EQ(common::readTextFile(t.state() / "paired.json"), kPaired);
    }
    // No list yet: no laptop reaches the login screen.
    LoginScreen s;
    // A list that isn't there is no error, unlike one that is refused: the service gets an empty
    // list, written out as "[]".
    fs::remove(s.home / paired);
    ASSERT_EQ(s.run({"login-screen-on"}).exitStatus, 0);
    EXPECT_EQ(common::readTextFile(s.state() / "paired.json"), "[]");
}

// --- No shell

// Every task, traced: the helper runs the tools it names and nothing else,
// no shell among them.
TEST(AdministratorHelper, NoTaskRunsAShell) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    LoginScreen s;
    for (const char* name : {"ufw", "firewall-cmd", "nft", "ethtool", "nmcli", "apt-get", "modprobe", "udevadm"})
        s.tool(name);
    // The order counts, since all tasks share one LoginScreen: sync-paired needs the service that
    // login-screen-on has set up, and login-screen-off would take it away.
    const Task tasks[] = {
        {"allow-ports", "ufw", "47984", "47998"},
        {"allow-ports", "firewalld", "47984", "47998"},
        {"allow-ports", "nftables", "47984", "47998", "inet", "filter", "input", "lasting"},
        {"wake-on-lan", "eth0"},
        {"input-access"},
        {"sound-tools"},
        {"gdm-use-x"},
        {"read-settings", "nftables"},
        {"read-settings", "ethtool", "eth0"},
        {"login-screen-on"},
        {"sync-paired"},
        {"login-screen-off"},
    };
    fs::create_directories(s.root / "etc");
    std::ofstream(s.root / SetupChecks::nftablesConf) << "flush ruleset\n";
    plantDebiansGdm(s.root);
    for (const auto& task : tasks) {
        SCOPED_TRACE(::testing::PrintToString(task));
        // runTraced doesn't go through LoginScreen::run, so the program folder and the key have to
        // be given here.
        std::vector<std::string> arguments{"--programs", s.programs.string(), "--manifest-key", testKeyBase64()};
        const auto opts = s.options();
        arguments.insert(arguments.end(), opts.begin(), opts.end());
        arguments.insert(arguments.end(), task.begin(), task.end());
        const auto traced = runTraced(s.dir / "trace", arguments, "/usr/bin:/bin");
        EXPECT_EQ(traced.result.exitStatus, 0) << traced.result.err;
        // An empty set would pass the loop below without checking anything, so it has to fail
        // here.
        ASSERT_TRUE(traced.executed && !traced.executed->empty());
        for (const auto& program : *traced.executed) {
            const bool allowed = program == TOLVANE_ADMIN_HELPER || fs::path(program).parent_path() == s.tools;
            EXPECT_TRUE(allowed) << program << " ran";
        }
    }
}

// --- The policy

// The package's policy names every verb as an action of its own, with the
// verb's message, for the helper's installed path; only sync-paired and
// disarm-restart are allowed without a password. It is valid against polkit's DTD.
TEST(AdministratorTasks, PolicyHasAnActionPerVerb) {
    const fs::path file = common::testing::sourceDir() / "packaging/com.brisalt.tolvane.policy";
    const auto text = common::readTextFile(file);
    ASSERT_TRUE(text);
    std::size_t actions = 0;
    // The space after the word keeps other tags that begin with the same letters out of the count.
    // Equal numbers, together with the search for each verb below, leave no room for an action
    // without a verb.
    for (std::size_t at = text->find("<action "); at != std::string::npos; at = text->find("<action ", at + 1)) ++actions;
    EXPECT_EQ(actions, AdministratorTasks::verbs().size());
    for (const auto& v : AdministratorTasks::verbs()) {
        SCOPED_TRACE(v.name);
        const auto start = text->find(std::string("<action id=\"") + v.action + "\">");
        ASSERT_NE(start, std::string::npos);
        // Cut off at the action's closing tag, so a line from the next action can't satisfy the
        // checks for this one.
        const std::string block = text->substr(start, text->find("</action>", start) - start);
        std::string message = v.message;
        EXPECT_NE(block.find("<message>" + message + "</message>"), std::string::npos) << block;
        EXPECT_NE(block.find("<annotate key=\"org.freedesktop.policykit.exec.path\">/usr/lib/korvel/TolvaneAdmin</annotate>"),
                  std::string::npos);
        // pkexec picks the action by the program's path and its first argument. Without this
        // second annotation, one program couldn't have a message and a rule of its own for each
        // verb.
        EXPECT_NE(block.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.argv1\">") + v.name +
                             "</annotate>"),
                  std::string::npos);
        // "auth_admin_keep" asks for an administrator's password and remembers the answer for a
        // short while. Both values apply to someone at an active local session.
        EXPECT_NE(block.find(v.withoutPassword ? "<allow_active>yes</allow_active>"
                                               : "<allow_active>auth_admin_keep</allow_active>"),
                  std::string::npos);
        // Holds for the verbs without a password too: being allowed in an active session doesn't
        // extend to any other.
        EXPECT_EQ(block.find("<allow_any>yes"), std::string::npos);
    }
    const fs::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
    // The skip comes last, so the checks that need neither xmllint nor the DTD have been made by
    // then.
    if (::access("/usr/bin/xmllint", X_OK) != 0 || !fs::exists(dtd)) GTEST_SKIP() << "xmllint or polkit's DTD missing";
    common::ProcessOptions o;
    o.argv = {"xmllint", "--noout", "--dtdvalid", dtd.string(), file.string()};
    const auto result = common::runProcess(o, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// polkit itself reads the policy: a polkitd of the test's own, on a private
// bus, in a mount namespace where its actions folder holds only this policy;
// pkaction --verbose lists each action with its message and annotations.
TEST(AdministratorTasks, PolkitListsEveryAction) {
    const char* polkitd = "/usr/lib/polkit-1/polkitd";
    if (::access(polkitd, X_OK) != 0 || ::access("/usr/bin/pkaction", X_OK) != 0)
        GTEST_SKIP() << "polkitd is not installed";
    // A system bus of the test's own that lets polkitd (which becomes the
    // user "polkitd") own its name.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // polkitd reads this folder after it has become another user, which is why the modes of the
    // folders and the file are opened for reading.
    const fs::path actions = dir / "actions";
    fs::create_directories(actions);
    ::chmod(actions.c_str(), 0755);
    fs::copy_file(common::testing::sourceDir() / "packaging/com.brisalt.tolvane.policy",
                  actions / "com.brisalt.tolvane.policy");
    ::chmod((actions / "com.brisalt.tolvane.policy").c_str(), 0644);
    const std::string address = "unix:path=" + (dir / "bus").string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>" << address << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    common::ProcessOptions b;
    // "--nofork" keeps the bus a direct child, so the kill and the wait at the end reach it.
    b.argv = {"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()};
    b.stdoutMode = common::ProcessOptions::Output::null;
    b.stderrMode = common::ProcessOptions::Output::null;
    auto bus = common::Subprocess::spawn(b);
    ASSERT_TRUE(bus);
    common::ProcessOptions o;
    // The bind mount is seen only inside this mount namespace; private propagation keeps it from
    // spreading to the rest of the computer. `exec` puts polkitd in the shell's place, so the
    // signal sent to this child later reaches polkitd itself.
    o.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$1\" /usr/share/polkit-1/actions && exec \"$2\" --no-debug", "sh",
              actions.string(), polkitd};
    o.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
    o.stdoutMode = common::ProcessOptions::Output::null;
    auto daemon = common::Subprocess::spawn(o);
    ASSERT_TRUE(daemon);
    common::ProcessResult listed;
    // Neither the bus nor polkitd says when it is ready, so pkaction is tried up to 100 times with
    // 100 ms between tries, about 10 s of waiting. Success alone isn't enough: the list must
    // already name this policy's actions.
    for (int attempt = 0; attempt < 100; ++attempt) {
        common::ProcessOptions p;
        p.argv = {"pkaction", "--verbose"};
        // The checks below look for pkaction's English labels, which another language setting
        // could change.
        p.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address, "LC_ALL=C"};
        listed = common::runProcess(p, {}, std::chrono::seconds(10));
        if (listed.succeeded() && listed.out.find("com.brisalt.tolvane.") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Both children are stopped before the next assertion, because a failed ASSERT returns from
    // the test at once. polkitd goes first, while the bus it is connected to still runs.
    for (auto* child : {daemon.get(), bus.get()}) {
        child->kill(SIGTERM);
        child->wait();
    }
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    for (const auto& v : AdministratorTasks::verbs()) {
        SCOPED_TRACE(v.name);
        const auto start = listed.out.find(std::string(v.action) + ":");
        ASSERT_NE(start, std::string::npos) << listed.out;
        const auto end = listed.out.find("\n\n", start);
        // Actions are separated by an empty line. The last one may have none after it, and npos
        // then takes the rest of the text; otherwise the length is `end - start`, not `end`, as
        // substr takes a count.
        const std::string block = listed.out.substr(start, end == std::string::npos ? end : end - start);
        // The run of spaces is part of the match: pkaction lines its values up in a column, 19
        // characters after the start of the label here and for "implicit active:" below.
        EXPECT_NE(block.find(std::string("message:           ") + v.message), std::string::npos) << block;
        EXPECT_NE(block.find("org.freedesktop.policykit.exec.path -> /usr/lib/korvel/TolvaneAdmin"), std::string::npos)
            << block;
        EXPECT_NE(block.find(std::string("org.freedesktop.policykit.exec.argv1 -> ") + v.name), std::string::npos)
            << block;
        EXPECT_NE(block.find(std::string("implicit active:   ") + (v.withoutPassword ? "yes" : "auth_admin_keep")),
                  std::string::npos)
            << block;
    }
}

}  // namespace
}  // namespace tolvane
