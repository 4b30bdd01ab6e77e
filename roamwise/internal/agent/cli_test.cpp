/*
 * Runs the command line in-process through Main, with string streams for input and output, and
 * checks exit statuses and printed text to the letter. The config and status tests work on files
 * in a temporary folder, and often run one command to set up the file that the next one reads.
 * Some checks go past the output and load the saved config, to see which keys, names and servers a
 * second run kept. ParseForwards calls its parser directly.
 */
#include "roamwise/internal/agent/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/Files.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/direct.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::agent {
namespace {

using common::testing::TempDir;
using namespace std::chrono_literals;

// What one call left behind: the exit status and all the text sent to each of the two streams.
struct Ran {
    int status;
    std::string out, err;
};

// Each call gets fresh streams, so results don't mix; what carries over between calls is the files
// they write. The default empty input acts as a stdin that is already at its end.
Ran run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = Main("roamwise-agent", args, {in, out, err});
    return {status, out.str(), err.str()};
}

// The flag part of the usage text, the same for every subcommand because they share one flag set.
// It is sorted by name, not in the order of registration, and a default is shown only if it isn't
// the type's zero value: -secs shows 4, while -listen-offset shows nothing for 0.
const char* const kSubcommandFlags =
    "  -allow-vpn\n    \tlet the direct path use Tailscale and other VPN addresses\n"
    "  -bulk-mb int\n    \tspeedtest: TCP download size, MB (default 8)\n"
    "  -code string\n    \tthe pairing code the host shows\n"
    "  -config string\n    \tthis device's Roamwise config file\n"
    "  -force\n    \tselftest -live: run even if a laptop is connected\n"
    "  -key-file string\n    \trun, account mode: read the private key (hex) from this file\n"
    "  -key-stdin\n    \trun, account mode: read the private key (hex) from the first line of stdin\n"
    "  -listen string\n    \tlaptop: where to listen for the stream (default \"127.0.0.1\")\n"
    "  -listen-offset int\n    \tlaptop: add this to every listening port\n"
    "  -live\n    \tselftest: go through the real server to the installed host agent\n"
    "  -log string\n    \tappend log lines to this file instead of stderr\n"
    "  -max-age duration\n    \tcheck: status older than this counts as not running (default 15s)\n"
    "  -name string\n    \ta name for this device\n"
    "  -no-direct\n    \tlaptop: always use the relay (testing)\n"
    "  -no-speedtest-target\n    \thost: don't start the built-in speed test target\n"
    "  -no-vpn\n    \tleave Tailscale and other VPN addresses out of the direct path (the default now; see "
    "-allow-vpn) (default true)\n"
    "  -out string\n    \tspeedtest, selftest: also append the result to this file (JSON lines)\n"
    "  -proof string\n    \tproof log (one JSON line every 5 s)\n"
    "  -rates string\n    \tspeedtest: video rates to try, Mbps (default \"5,10,20\")\n"
    "  -relay\n    \tselftest -live: force the relay path\n"
    "  -secs float\n    \tspeedtest: seconds per video rate (default 4)\n"
    "  -servers string\n    \tcomma-separated server host:port list\n"
    "  -speedtests string\n    \tsummarize: speed test results (JSON lines) to include\n"
    "  -state string\n    \trun, account mode: the agent's own token file (default: the config path + .state)\n"
    "  -status string\n    \tstatus file (JSON, rewritten every second)\n"
    "  -target-offset int\n    \trun, account mode, host: add this to every host port (a test host started with "
    "VDHOST_PORT_OFFSET)\n";

// A parse error gives status 2 and the usage text; asking for help gives status 0 and the same
// text without an error line.
TEST(CLI, UsageAndParseErrors) {
    auto bad = run({"check", "-nope"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, std::string("flag provided but not defined: -nope\nUsage of check:\n") + kSubcommandFlags);
    auto help = run({"code", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, std::string("Usage of code:\n") + kSubcommandFlags);
    auto badValue = run({"check", "-max-age", "soon"});
    // Only the first line is compared, since the usage text follows it.
    EXPECT_EQ(badValue.status, 2);
    EXPECT_EQ(badValue.err.substr(0, badValue.err.find('\n')),
              "invalid value \"soon\" for flag -max-age: parse error");

    // The leading '-' routes this to the flag-only mode, whose usage carries the program's name
    // where a subcommand's carries its word.
    auto direct = run({"-role"});
    EXPECT_EQ(direct.status, 2);
    EXPECT_EQ(direct.err.substr(0, direct.err.find('\n')), "flag needs an argument: -role");
    EXPECT_NE(direct.err.find("Usage of roamwise-agent:\n"), std::string::npos);
    EXPECT_NE(direct.err.find("  -forwards string\n    \t\"gamestream\" or a list like tcp:1:47984,udp:4:47998 "
                              "(default \"gamestream\")\n"),
              std::string::npos);
}

// Each case must stop with status 1, one prefixed line on the error stream and nothing on the
// output. "setup-client -config x" lacks only the code, and fails before x is opened. The empty
// word is reported like any unknown one, and the extra argument after "frob" changes nothing.
TEST(CLI, MissingFlagsAndUnknownWords) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"run"}, "run needs -config"},
        {{"code"}, "code needs -config"},
        {{"check"}, "check needs -status"},
        {{"probe"}, "probe needs -servers or a -config with servers"},
        {{"summarize"}, "summarize needs -proof"},
        {{"setup-host"}, "setup-host needs -config"},
        {{"set-servers"}, "set-servers needs -config"},
        {{"setup-client", "-config", "x"}, "setup-client needs -config and -code"},
        {{""}, "unknown command \"\" (setup-host, setup-client, set-servers, code, run, speedtest, selftest, check, "
               "summarize, probe, keygen)"},
        {{"frob", "extra"}, "unknown command \"frob\" (setup-host, setup-client, set-servers, code, run, speedtest, "
                         "selftest, check, summarize, probe, keygen)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "roamwise-agent: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// "-role host" after the word must have no effect, not even a parse error.
TEST(CLI, KeygenIgnoresFlagsAndPrintsOneLine) {
    auto r = run({"keygen", "-role", "host"});
    ASSERT_EQ(r.status, 0);
    auto v = json::Parse(r.out);
    ASSERT_FALSE(v.err);
    // Position is checked along with the name, so the order private, public key, device_id is part
    // of the format.
    ASSERT_EQ(v.value.members().size(), 3u);
    EXPECT_EQ(v.value.members()[0].first, "private");
    EXPECT_EQ(v.value.members()[2].first, "device_id");
    const auto pub = common::fromHex(v.value.members()[1].second.text());
    ASSERT_TRUE(pub && pub->size() == 32);
    // The three values must belong together: the id is derived again from the printed public key,
    // and below the public key from the printed private one.
    EXPECT_EQ(v.value.members()[2].second.text(), token::DeviceID(*pub));
    auto kp = noise::KeypairFromPrivate(*common::fromHex(v.value.members()[0].second.text()));
    EXPECT_EQ(common::hex(kp.value.Public), v.value.members()[1].second.text());
    // Compact JSON without spaces, ended by a newline.
    EXPECT_EQ(r.out.find(' '), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(CLI, SetupHostTwiceKeepsKeysAndCode) {
    TempDir dir;
    // The folder "mac" doesn't exist yet, so the first save has to create it.
    const auto path = (dir / "mac" / "config.json").string();
    auto first = run({"setup-host", "-config", path, "-servers", "a:1, b:2", "-name", "Studio"});
    ASSERT_EQ(first.status, 0) << first.err;
    auto c1 = loadConfig(path);
    ASSERT_FALSE(c1.err);
    // Keys come out sorted and indented by two spaces, and "b:2" has lost the space it had after
    // the comma in -servers.
    EXPECT_EQ(first.out, "{\n  \"config\": \"" + path + "\",\n  \"name\": \"Studio\",\n  \"pairing_code\": \"" +
                             c1.value.code() + "\",\n  \"servers\": [\n    \"a:1\",\n    \"b:2\"\n  ]\n}\n");
    // Without -servers the second run must leave the list alone and change just the name. A new
    // key or secret here would break the pairing with a laptop that already has the code.
    auto second = run({"setup-host", "-config", path, "-name", "Den"});
    ASSERT_EQ(second.status, 0);
    auto c2 = loadConfig(path);
    EXPECT_EQ(c2.value.PrivateKey, c1.value.PrivateKey);
    EXPECT_EQ(c2.value.PairingSecret, c1.value.PairingSecret);
    EXPECT_EQ(c2.value.Name, "Den");
    EXPECT_EQ(c2.value.Servers, c1.value.Servers);

    auto code = run({"code", "-config", path});
    EXPECT_EQ(code.out, c1.value.code() + "\n");

    // Nothing but blanks between the commas gives an empty list, which both the output and the
    // saved file show as null, not as [].
    auto clear = run({"set-servers", "-config", path, "-servers", " , ,"});
    EXPECT_EQ(clear.out, "{\n  \"servers\": null\n}\n");
    EXPECT_NE(common::readTextFile(path)->find("\"servers\": null"), std::string::npos);

    // A laptop configuration is not a host's.
    const auto lap = (dir / "lap.json").string();
    // This config takes the host's code, but its role is client, so setup-host must refuse it
    // instead of turning it into a host's.
    ASSERT_EQ(run({"setup-client", "-config", lap, "-code", c1.value.code()}).status, 0);
    auto wrong = run({"setup-host", "-config", lap});
    EXPECT_EQ(wrong.err, "roamwise-agent: " + lap + " is a client config\n");
}

TEST(CLI, SetupClientKeepsOrReplaces) {
    TempDir dir;
    const auto mac = (dir / "mac.json").string();
    ASSERT_EQ(run({"setup-host", "-config", mac}).status, 0);
    // The host's code is the only thing handed to the laptop; the equal secrets checked below show
    // that it carries the whole pairing secret.
    const auto code = loadConfig(mac).value.code();
    const auto lap = (dir / "lap.json").string();
    ASSERT_EQ(run({"setup-client", "-config", lap, "-code", code, "-name", "Lap"}).status, 0);
    const auto first = loadConfig(lap).value;
    EXPECT_EQ(first.PairingSecret, loadConfig(mac).value.PairingSecret);

    // Same code in another spelling: kept, name and key too.
    std::string spaced = code;
    // Lower case is the other spelling: setup-client must compare the parsed code, not the text as
    // typed.
    for (auto& ch : spaced) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(run({"setup-client", "-config", lap, "-code", spaced, "-name", "Other"}).status, 0);
    EXPECT_EQ(loadConfig(lap).value.PrivateKey, first.PrivateKey);
    // "Other" is ignored, because -name counts only when a new config is made.
    EXPECT_EQ(loadConfig(lap).value.Name, "Lap");

    // Another code: a whole new configuration.
    const auto other = (dir / "other.json").string();
    ASSERT_EQ(run({"setup-host", "-config", other}).status, 0);
    ASSERT_EQ(run({"setup-client", "-config", lap, "-code", loadConfig(other).value.code(), "-name", "New"}).status, 0);
    // A different code means a different pairing, so the old key must not survive, and this time
    // -name is used.
    EXPECT_NE(loadConfig(lap).value.PrivateKey, first.PrivateKey);
    EXPECT_EQ(loadConfig(lap).value.Name, "New");

    // The bad code is refused before the config at this path is touched.
    auto bad = run({"setup-client", "-config", lap, "-code", "nope"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "roamwise-agent: that pairing code doesn't look right: it is 16 letters and digits, like "
                       "ABCD-EFGH-JKLM-NPQR\n");
}

// Covers the three exit statuses. 65 s is fine under -max-age 2m and prints as 1m5s; 20 s is over
// the default of 15s and so stale, though the state is good; a fresh "error" state gives 2 and
// adds the detail. The "server" key in that document is not the "server_in_use" that check prints,
// hence <nil>. "[1]" is valid JSON but no object, and counts as no status file.
TEST(CLI, Check) {
    TempDir dir;
    const auto path = (dir / "status.json").string();
    // Start early in a second: the ages below are whole seconds rounded.
    while (std::chrono::system_clock::now().time_since_epoch() % 1s > 150ms) std::this_thread::sleep_for(10ms);
    const auto now = std::chrono::system_clock::now();
    // The text holds whole seconds, so the fraction of now adds to the age: starting at .15, a 20
    // s age is read as about 20.15 and rounds to 20, but starting at .60 it would round to 21.
    auto at = [&](std::chrono::seconds ago) { return gocompat::FormatRFC3339(now - ago); };
    struct Case {
        std::string doc;
        std::vector<std::string> flags;
        int status;
        std::string line;
    } cases[] = {
        {R"({"state":"connected","server_in_use":"1.2.3.4:5","public_address":"6.7.8.9:10","updated":")" + at(65s) +
             R"(","session":{"path":{"kind":"direct"},"rtt":{"p50_ms":12.5}}})",
         {"-max-age", "2m"}, 0,
         "OK: state=connected server=1.2.3.4:5 public=6.7.8.9:10 updated=1m5s ago path=direct rtt_p50=12.5ms\n"},
        {R"({"state":"connected","updated":")" + at(20s) + R"("})", {}, 1,
         "NOT RUNNING (status is stale): state=connected server=<nil> public=<nil> updated=20s ago\n"},
        {R"({"v":1,"state":"error","detail":"no way","server":"1.2.3.4:5","updated":")" + at(0s) + R"("})", {}, 2,
         "PROBLEM: state=error server=<nil> public=<nil> updated=0s ago detail=no way\n"},
        {"[1]", {}, 1, "NOT RUNNING: no status file at " + path + "\n"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same file, so each run sees only its own document.
        ASSERT_TRUE(common::writeFile(path, common::view(c.doc)));
        std::vector<std::string> args = {"check", "-status", path};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = run(args);
        EXPECT_EQ(r.status, c.status) << c.doc;
        EXPECT_EQ(r.out, c.line);
    }
}

// An entry is protocol:channel:port, and commas separate entries.
TEST(CLI, ParseForwards) {
    auto two = parseForwards("tcp:1:47984,udp:4:47998");
    ASSERT_FALSE(two.err);
    ASSERT_EQ(two.value.size(), 2u);
    EXPECT_EQ(two.value[1].Proto, "udp");
    EXPECT_EQ(two.value[1].Chan, 4);
    EXPECT_EQ(two.value[1].Port, 47998);
    // The word stands for a built-in list of eight forwards.
    EXPECT_EQ(parseForwards("gamestream").value.size(), 8u);
    // Channels 0 and 256 are out of range, the protocol must be in lower case, and an entry has
    // exactly three parts with a numeric port. The good entry in front shows that the error names
    // just the bad one and that one bad entry fails the whole list.
    for (const char* bad : {"tcp:0:1", "tcp:256:1", "TCP:1:1", "tcp:1", "tcp:1:x", "tcp:1:2:3"}) {
        EXPECT_EQ(parseForwards(std::string("udp:2:5,") + bad).err.text(),
                  std::string("bad forward \"") + bad + "\"");
    }
    // An empty text is an error, neither an empty list nor the default one.
    EXPECT_EQ(parseForwards("").err.text(), "bad forward \"\"");
}

// The config selects account mode, the only mode that reads a key. Stdin is at its end, so no key
// can be read, and run must stop before the agent starts.
TEST(CLI, RunWithEmptyKeyStdinFailsBeforeWriting) {
    TempDir dir;
    const auto path = dir / "config.json";
    ASSERT_TRUE(common::writeFile(path, common::view(R"({"mode":"account","role":"host"})")));
    auto r = run({"run", "-config", path.string(), "-key-stdin", "-status", (dir / "status.json").string()}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "roamwise-agent: -key-stdin: the key must be 64 hex characters (X25519 private key)\n");
    // The app takes the status file as a sign of a running agent, so a start that failed on its
    // key must not leave one.
    EXPECT_FALSE(std::filesystem::exists(dir / "status.json"));
}

// The log's folder is missing, so the log file can't be opened. The command goes on all the same
// and fails later on the missing config, and that is the one error the caller's stream shows.
TEST(CLI, LogFileInMissingFolderKeepsRunning) {
    TempDir dir;
    auto r = run({"code", "-log", (dir / "no" / "agent.log").string(), "-config", (dir / "none.json").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "roamwise-agent: open " + (dir / "none.json").string() + ": no such file or directory\n");
}

}  // namespace
}  // namespace roamwise::agent
