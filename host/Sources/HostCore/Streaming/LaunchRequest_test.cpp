/*
 * Exercises the launch reader on whole requests and its parsing helpers on single strings. A
 * shared builder makes a request that is accepted as it stands, and each test overrides just the
 * items it is about. The helper tests are tables of text and expected value, with the text printed
 * on failure.
 */
#include "HostCore/Streaming/LaunchRequest.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "HostCore/Core/X509.h"

namespace tolvane {
namespace {

// The given items are laid over valid defaults, so a test can replace the key, key number or mode
// but cannot remove them this way. The address and certificate are plain fields that a test
// changes on the returned request.
HTTPRequest launchRequest(std::map<std::string, std::string> query = {}) {
    HTTPRequest r;
    r.method = "GET";
    r.path = "/launch";
    r.isTLS = true;
    r.localIP = "192.168.1.20";
    r.remoteIP = "192.168.1.96";
    r.peerCertDER = common::toBytes("certificate A");
    r.query = {{"rikey", "00112233445566778899aabbccddeeff"}, {"rikeyid", "42"}, {"mode", "1920x1080x60"}};
    for (auto& [k, v] : query) r.query[k] = v;
    return r;
}

// Sets every optional item to something other than its default, so a value that was not read would
// show. The second half drops them again and checks the defaults.
TEST(LaunchRequest, ReadsEveryValueOnce) {
    auto r = launchRequest({{"rikeyid", "-1"},
                            {"tvseal", "13"},
                            {"mode", "2560x1440x120"},
                            {"tvcmdkey", "CTRL"},
                            {"localAudioPlayMode", "0"}});
    r.path = "/resume";
    r.remoteIP = "::ffff:127.0.0.1";
    const auto read = LaunchRequest::read(r);
    // The assertion ends the test here on a refusal, before std::get would throw.
    ASSERT_TRUE(std::holds_alternative<LaunchRequest>(read));
    const auto& l = std::get<LaunchRequest>(read);
    EXPECT_TRUE(l.resume());
    EXPECT_EQ(l.clientIP, "127.0.0.1");
    EXPECT_TRUE(l.loopback());
    EXPECT_EQ(l.localIP, "192.168.1.20");
    EXPECT_EQ(l.clientFingerprint, X509::fingerprint(common::toBytes("certificate A")));
    EXPECT_EQ(common::hex(l.key), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(l.keyID, -1);
    // 13 is 8 + 4 + 1, and the 8 falls outside the three bits kept, leaving 5.
    EXPECT_EQ(l.sealMask, 5);
    EXPECT_EQ(l.mode, (LaunchRequest::Mode{2560, 1440, 120}));
    EXPECT_TRUE(l.swapsControlAndCommand(false));
    EXPECT_TRUE(l.muteHostOutputs);

    // Without the optional items: no seal, the host's key setting, sound kept.
    r = launchRequest();
    r.peerCertDER.reset();
    const auto readPlain = LaunchRequest::read(r);
    const auto& plain = std::get<LaunchRequest>(readPlain);
    EXPECT_FALSE(plain.resume());
    EXPECT_FALSE(plain.loopback());
    EXPECT_FALSE(plain.clientFingerprint);
    EXPECT_EQ(plain.keyID, 42);
    EXPECT_EQ(plain.sealMask, 0);
    // With no choice from the client, the result must follow the host's setting both ways.
    EXPECT_TRUE(plain.swapsControlAndCommand(true));
    EXPECT_FALSE(plain.swapsControlAndCommand(false));
    EXPECT_FALSE(plain.muteHostOutputs);
    // A key number past 32 bits keeps its low bits.
    EXPECT_EQ(std::get<LaunchRequest>(LaunchRequest::read(launchRequest({{"rikeyid", "4294967298"}}))).keyID, 2);
}

// Several requests carry two faults, which pins the order of the checks: the address is judged
// before the key, and the seal before the mode.
TEST(LaunchRequest, RefusalsInTheirOrder) {
    const std::string ipv4Only(LaunchRequest::ipv4OnlyMessage);
    struct Case {
        const char* name;
        std::map<std::string, std::string> query;
        std::optional<std::string> remote;
        LaunchRequest::Refusal refusal;
    };
    // The short key has 30 digits, the odd one 31, and the third has the full 32 with two that are
    // not hex. Braces left empty as the last value mean that no warning is to be logged.
    const Case cases[] = {
        {"link-local IPv6", {}, "fe80::1", {400, ipv4Only, "refused /launch from fe80::1: " + ipv4Only}},
        {"no address", {}, std::nullopt, {400, ipv4Only, "refused /launch from an unknown address: " + ipv4Only}},
        {"IPv6 before a bad key", {{"rikey", "x"}}, "::1", {400, ipv4Only, "refused /launch from ::1: " + ipv4Only}},
        {"short key", {{"rikey", "00112233445566778899aabbccddee"}}, "10.0.0.2", {400, "missing rikey or rikeyid", {}}},
        {"odd key", {{"rikey", "00112233445566778899aabbccddee0"}}, "10.0.0.2", {400, "missing rikey or rikeyid", {}}},
        {"key not hex", {{"rikey", "00112233445566778899aabbccddeegg"}}, "10.0.0.2",
         {400, "missing rikey or rikeyid", {}}},
        {"key id not a number", {{"rikeyid", "4 2"}}, "10.0.0.2", {400, "missing rikey or rikeyid", {}}},
        {"bad seal before a bad mode", {{"tvseal", "-1"}, {"mode", "1x1x1"}}, "10.0.0.2",
         {400, "tvseal must be a number", {}}},
        {"empty seal", {{"tvseal", ""}}, "10.0.0.2", {400, "tvseal must be a number", {}}},
        {"mode too small", {{"mode", "100x100x60"}}, "10.0.0.2",
         {400, "mode must be within 320x240x10 and 8192x8192x240", "refused /launch: mode 100x100x60 is out of range"}},
        {"mode too fast", {{"mode", "1920x1080x1000"}}, "10.0.0.2",
         {400, "mode must be within 320x240x10 and 8192x8192x240",
          "refused /launch: mode 1920x1080x1000 is out of range"}},
    };
    for (const auto& c : cases) {
        auto r = launchRequest(c.query);
        r.remoteIP = c.remote;
        const auto read = LaunchRequest::read(r);
        ASSERT_TRUE(std::holds_alternative<LaunchRequest::Refusal>(read)) << c.name;
        // Compares status, message and warning together, so a changed wording of the log line
        // fails as well.
        EXPECT_EQ(std::get<LaunchRequest::Refusal>(read), c.refusal) << c.name;
    }
}

// An absent item means 0, while an empty one is refused. "-0" passes because its value is not
// negative, and the twenty nines do not fit into 64 bits.
TEST(LaunchRequest, SealMask) {
    struct Case {
        std::optional<std::string> text;
        std::optional<int> mask;
    };
    const Case cases[] = {
        {std::nullopt, 0}, {"0", 0},  {"2", 2},  {"8", 0},  {"13", 5},  {"15", 7},   {"-0", 0},
        {"+6", 6},         {"", {}},  {"-1", {}}, {"x", {}}, {" 2", {}}, {"0x2", {}}, {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LaunchRequest::sealMaskOf(c.text), c.mask) << c.text.value_or("(none)");
}

// Parsing and range are checked apart, since modeOf passes on sizes that only inRange rejects.
TEST(LaunchRequest, ModeAndItsRange) {
    using Mode = LaunchRequest::Mode;
    struct Case {
        std::optional<std::string> text;
        Mode mode;
        bool inRange;
    };
    // "1920x1080" has two numbers and "axbxc" none, so both fall back to the default mode. The
    // largest 64-bit number parses as a width and then fails the range, as does a negative width.
    const Case cases[] = {
        {"2560x1440x120", {2560, 1440, 120}, true},
        {"1920xx1080x60", {1920, 1080, 60}, true},
        {"1920x1080", {1920, 1080, 60}, true},
        {"axbxc", {1920, 1080, 60}, true},
        {std::nullopt, {1920, 1080, 60}, true},
        {"x1280x720x30x", {1280, 720, 30}, true},
        {"1280x720xfastx30", {1280, 720, 30}, true},
        {"320x240x10", {320, 240, 10}, true},
        {"8192x8192x240", {8192, 8192, 240}, true},
        {"319x240x60", {319, 240, 60}, false},
        {"1920x1080x241", {1920, 1080, 241}, false},
        {"0x0x0", {0, 0, 0}, false},
        {"-1920x1080x60", {-1920, 1080, 60}, false},
        {"9223372036854775807x1080x60", {9223372036854775807, 1080, 60}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchRequest::modeOf(c.text), c.mode) << c.text.value_or("(none)");
        EXPECT_EQ(LaunchRequest::inRange(LaunchRequest::modeOf(c.text)), c.inRange) << c.text.value_or("(none)");
    }
}

// Case is ignored, and an unknown or empty word counts as no choice rather than as false.
TEST(LaunchRequest, CommandKey) {
    const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
        {std::nullopt, std::nullopt}, {"CTRL", true}, {"ctrl", true}, {"Win", false},
        {"cmd", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& [text, choice] : cases) {
        EXPECT_EQ(LaunchRequest::commandKeyOf(text), choice) << text.value_or("(none)");
    }
}

}  // namespace
}  // namespace tolvane
