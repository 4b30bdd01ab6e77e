// Golden values: what the reference standard library prints for the same
// arguments and flag definitions.

#include "roamwise/internal/gocompat/flag.h"

#include <gtest/gtest.h>

#include <sstream>

#include "roamwise/internal/gocompat/fmt.h"

namespace roamwise::gocompat::flag {
namespace {

using namespace std::chrono_literals;

// The whole usage text for the flags of RunFlags, in name order rather than order of definition.
// \012 is a newline and \011 a tab; an octal escape stops after three digits, so \042127 is a
// quote followed by 127. Zero defaults such as that of listen-offset are absent, and "-n count"
// takes its word from the back quotes in the usage.
const char* const kUsage =
    "Usage of run:\012  -config string\012    \011this device's Roamwise config file\012  -listen string\012    \011laptop: where to listen for the stream (default \042127.0.0.1\042)\012  -listen-offset int\012    \011laptop: add this to every listening port\012  -max-age duration\012    \011check: status older than this counts as not running (default 15s)\012  -n count\012    \011a count of things\012    \011second line\012  -no-direct\012    \011laptop: always use the relay (testing)\012  -no-vpn\012    \011leave VPN addresses out (default true)\012  -secs float\012    \011speedtest: seconds per video rate (default 4)\012  -v\011verbose\012";

// What must appear on the output: nothing on success, the usage alone for help, or the error
// message followed by the usage.
enum class Output { none, usage, messageAndUsage };

// One command line and the state it must leave. An empty err means success, and values has to
// match RunFlags::values() character for character.
struct Case {
    std::vector<std::string> args;
    const char* err;
    Output output;
    const char* values;
    const char* rest;  // remaining arguments joined by |
};

// Failing rows also pin what is left behind. An overflowing listen-offset ends at
// 9223372036854775807, and a max-age of "15" ends at 0s instead of its 15s default. The rest
// column shows how far parsing got: the unknown "-x" is consumed, while the malformed "---v"
// stays. In "-no-direct false" the flag becomes true and "false" is left as the first plain
// argument.
const Case cases[] = {
{{}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-config", "a.json", "rest", "-v"}, "", Output::none, "config=a.json listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "rest|-v"},
{{"--config=b.json", "-listen-offset=5", "-listen-offset", "7"}, "", Output::none, "config=b.json listen=127.0.0.1 off=7 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-no-direct", "-no-vpn=false", "-v=1"}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=false nod=true secs=4 age=15s v=true n=0", ""},
{{"-no-direct", "false"}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=true nod=true secs=4 age=15s v=false n=0", "false"},
{{"--", "-config", "x"}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "-config|x"},
{{"-", "-v"}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "-|-v"},
{{"-x"}, "flag provided but not defined: -x", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-config"}, "flag needs an argument: -config", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-listen-offset", "abc"}, "invalid value \042abc\042 for flag -listen-offset: parse error", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-listen-offset", "99999999999999999999"}, "invalid value \04299999999999999999999\042 for flag -listen-offset: value out of range", Output::messageAndUsage, "config= listen=127.0.0.1 off=9223372036854775807 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-listen-offset", "0x10"}, "", Output::none, "config= listen=127.0.0.1 off=16 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-no-direct=maybe"}, "invalid boolean value \042maybe\042 for -no-direct: parse error", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"---v"}, "bad flag syntax: ---v", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "---v"},
{{"-=v"}, "bad flag syntax: -=v", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "-=v"},
{{"-secs", "1.5", "-max-age", "2m30s"}, "", Output::none, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=1.5 age=2m30s v=false n=0", ""},
{{"-max-age", "15"}, "invalid value \04215\042 for flag -max-age: parse error", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=0s v=false n=0", ""},
{{"-secs", "x"}, "invalid value \042x\042 for flag -secs: parse error", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=0 age=15s v=false n=0", ""},
{{"-h"}, "flag: help requested", Output::usage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-help", "-config", "z"}, "flag: help requested", Output::usage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", "-config|z"},
{{"--help"}, "flag: help requested", Output::usage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
{{"-n", "-3"}, "invalid value \042-3\042 for flag -n: parse error", Output::messageAndUsage, "config= listen=127.0.0.1 off=0 novpn=true nod=false secs=4 age=15s v=false n=0", ""},
};

// Member order matters: out is built before fs, which keeps its address, and fs before the
// pointers that its definitions return. Destruction runs the other way, so the stream outlives the
// set.
struct RunFlags {
    std::ostringstream out;
    FlagSet fs{"run", out};
    std::string* config = fs.String("config", "", "this device's Roamwise config file");
    std::string* listen = fs.String("listen", "127.0.0.1", "laptop: where to listen for the stream");
    std::int64_t* offset = fs.Int("listen-offset", 0, "laptop: add this to every listening port");
    bool* noVpn = fs.Bool("no-vpn", true, "leave VPN addresses out");
    bool* noDirect = fs.Bool("no-direct", false, "laptop: always use the relay (testing)");
    double* secs = fs.Float64("secs", 4, "speedtest: seconds per video rate");
    gocompat::Duration* maxAge =
        fs.Duration("max-age", 15s, "check: status older than this counts as not running");
    bool* verbose = fs.Bool("v", false, "verbose");
    // The back quotes and the newline cover the value word and the indented second line in the
    // usage text.
    std::uint64_t* count = fs.Uint("n", 0, "a `count` of things\nsecond line");

    // Reads through the pointers the definitions returned, so it checks that Parse writes to the
    // very storage callers hold.
    std::string values() const {
        return "config=" + *config + " listen=" + *listen + " off=" + fmt::V(*offset) +
               " novpn=" + fmt::V(*noVpn) + " nod=" + fmt::V(*noDirect) + " secs=" + fmt::V(*secs) +
               " age=" + fmt::V(*maxAge) + " v=" + fmt::V(*verbose) + " n=" + fmt::V(*count);
    }
};

TEST(Flag, ParseGolden) {
    for (const auto& c : cases) {
        // A fresh set for each row, since values and the record of set flags would carry over from
        // one Parse to the next.
        RunFlags f;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // Names the arguments in a failure report; otherwise all rows would fail at the same
        // source lines with nothing to tell them apart.
        SCOPED_TRACE(joined);
        const Error err = f.fs.Parse(c.args);
        EXPECT_EQ(err.text(), c.err);
        switch (c.output) {
        case Output::none: EXPECT_EQ(f.out.str(), ""); break;
        case Output::usage: EXPECT_EQ(f.out.str(), kUsage); break;
        // The returned text must also be the first line printed, so a caller need not print it
        // again.
        case Output::messageAndUsage: EXPECT_EQ(f.out.str(), std::string(c.err) + "\n" + kUsage); break;
        }
        EXPECT_EQ(f.values(), c.values);
        std::string rest;
        for (const auto& a : f.fs.Args()) rest += (rest.empty() ? "" : "|") + a;
        EXPECT_EQ(rest, c.rest);
        // The conditional binds more loosely than ||, so this reads as (no error or help) ? 0 : 2.
        EXPECT_EQ(ExitStatus(err), !err || err == ErrHelp ? 0 : 2);
    }
}

TEST(Flag, HelpAndErrorsGiveTheirExitStatus) {
    // Separate sets keep the three outcomes independent of one another.
    RunFlags help;
    EXPECT_EQ(ExitStatus(help.fs.Parse({"-help"})), 0);
    RunFlags bad;
    EXPECT_EQ(ExitStatus(bad.fs.Parse({"-nope"})), 2);
    RunFlags good;
    EXPECT_EQ(ExitStatus(good.fs.Parse({"-v"})), 0);
}

TEST(Flag, VisitLookupSetAndCustomUsage) {
    RunFlags f;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(f.fs.Parse({"-v", "-config", "x", "-config", "y"}));
    std::vector<std::string> set;
    f.fs.Visit([&](const Flag& fl) { set.push_back(fl.Name); });
    // Visit goes by name and reports a flag once: -v was given first and -config twice, yet the
    // list is config, v.
    EXPECT_EQ(set, (std::vector<std::string>{"config", "v"}));
    EXPECT_EQ(*f.config, "y");  // the last one wins
    ASSERT_NE(f.fs.Lookup("listen"), nullptr);
    EXPECT_EQ(f.fs.Lookup("listen")->DefValue, "127.0.0.1");
    EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
    // Set works outside Parse too, and false again means success.
    EXPECT_FALSE(f.fs.Set("secs", "2.5"));
    EXPECT_EQ(*f.secs, 2.5);
    // Unlike a failure in Parse, this one prints nothing, which is why the output checked below
    // holds only the redefinition message.
    EXPECT_EQ(f.fs.Set("nope", "1").text(), "no such flag -nope");
    // The second definition is refused although v already has a value; the first one and its
    // storage stay in place.
    EXPECT_THROW(f.fs.Bool("v", false, "again"), std::logic_error);
    EXPECT_EQ(f.out.str(), "run flag redefined: v\n");

    std::ostringstream out;
    FlagSet custom("x", out);
    // The hook replaces only the usage text. failf still writes the message first, as the expected
    // output shows.
    custom.Usage = [&] { out << "custom usage\n"; };
    EXPECT_EQ(custom.Parse({"-bad"}).text(), "flag provided but not defined: -bad");
    EXPECT_EQ(out.str(), "flag provided but not defined: -bad\ncustom usage\n");
}

// Names that no command line could give are refused where they are defined,
// the message written to the output as well as thrown.
TEST(Flag, DefinitionsThatCannotBeGivenAreRefused) {
    // Hides the table of the same name above within this test.
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"-x", "flag \"-x\" begins with -"},
        {"--x", "flag \"--x\" begins with -"},
        {"a=b", "flag \"a=b\" contains ="},
        {"=", "flag \"=\" contains ="},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        FlagSet fs("run", out);
        try {
            fs.String(c.name, "", "");
            // Reached only if String returned instead of throwing.
            ADD_FAILURE() << c.name << " was defined";
        } catch (const std::logic_error& e) {
            // Both sides are C strings, so EXPECT_EQ would compare their addresses rather than
            // their text.
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(out.str(), std::string(c.message) + "\n");
        // The refused name must leave no entry in the set.
        EXPECT_EQ(fs.Lookup(c.name), nullptr);
    }
}

TEST(Flag, UnnamedSetPrintsPlainUsage) {
    std::ostringstream out;
    FlagSet fs("", out);
    fs.Bool("x", false, "one letter");
    fs.Int("count", 3, "how many");
    // Compares by identity, so a different error with the same text would fail here.
    EXPECT_EQ(fs.Parse({"-h"}), ErrHelp);
    // count comes before x by name, though x was defined first. "  -x" is 4 characters long and
    // keeps its usage on the same line; its false default is left out, while the 3 is shown.
    EXPECT_EQ(out.str(), "Usage:\n  -count int\n    \thow many (default 3)\n  -x\tone letter\n");
}

}  // namespace
}  // namespace roamwise::gocompat::flag
