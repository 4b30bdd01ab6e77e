/*
 * Checks the agent's configuration files, token cache, result lines and port presets. Most tests
 * write a document into a temporary folder of their own, run the code on it and compare whole
 * files, error texts and permission bits exactly, so a change in key order, indentation or wording
 * shows up here. No state is shared between tests.
 */
#include "roamwise/internal/agent/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "common/Files.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/pairing/pairing.h"

namespace roamwise::agent {
namespace {

using common::testing::TempDir;

std::string read(const std::filesystem::path& p) { return common::readTextFile(p).value_or("<missing>"); }

// An ASSERT macro returns from the function it stands in, which must therefore be void; a failure
// here ends this helper but not the test that called it.
void write(const std::filesystem::path& p, const std::string& text) {
    ASSERT_TRUE(common::writeFile(p, common::view(text)));
}

unsigned modeOf(const std::filesystem::path& p) {
    struct stat sb{};
    ::stat(p.c_str(), &sb);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    return sb.st_mode & 0777;
}

TEST(Config, LoadRules) {
    TempDir dir;
    const auto path = (dir / "c.json").string();
    struct Case {
        const char* name;
        std::string doc;
        std::string err;  // empty: loads
    } cases[] = {
        {"role in capitals is refused", R"({"role":"Host"})", path + ": role must be host or client"},
        {"key names ignore case", R"({"ROLE":"host","Servers":["a:1"]})", ""},
        {"unknown keys are ignored", R"({"role":"client","future_field":{"x":1}})", ""},
        {"servers not a list", R"({"role":"host","servers":"a:1"})",
         path + ": json: cannot unmarshal string into Go struct field Config.servers of type []string"},
        {"not JSON", "{", path + ": unexpected end of JSON input"},
    };
    // The error text is compared for the good cases too, since a result without an error has empty
    // text.
    for (const auto& c : cases) {
        write(path, c.doc);
        auto r = loadConfig(path);
        EXPECT_EQ(r.err.text(), c.err) << c.name;
    }
    // A missing file must satisfy both kinds of caller: Is(ErrNotExist) for code and the system's
    // wording for people.
    auto missing = loadConfig((dir / "none.json").string());
    EXPECT_TRUE(missing.err.Is(ErrNotExist));
    EXPECT_EQ(missing.err.text(), "open " + (dir / "none.json").string() + ": no such file or directory");
}

TEST(Config, ServersAbsentNullOrEmptyLoadEmptyAndSaveAsNull) {
    TempDir dir;
    const auto path = dir / "sub" / "deeper" / "c.json";
    // Three spellings of no servers must load alike and save as the same text, with null for the
    // list.
    for (const char* doc : {R"({"role":"host"})", R"({"role":"host","servers":null})", R"({"role":"host","servers":[]})"}) {
        std::filesystem::create_directories(path.parent_path());
        write(path, doc);
        auto r = loadConfig(path.string());
        ASSERT_FALSE(r.err) << doc;
        EXPECT_TRUE(r.value.Servers.empty());
        ASSERT_FALSE(r.value.save());
        EXPECT_EQ(read(path), "{\n  \"role\": \"host\",\n  \"name\": \"\",\n  \"servers\": null\n}") << doc;
    }
}

TEST(Config, SaveWritesKeysInOrderWithModes) {
    TempDir dir;
    Config c;
    c.Mode = "account";
    c.Role = "client";
    c.Name = "Lap <1> & co";
    c.Servers = {"a:1", "b:2"};
    c.API = "https://api.example";
    c.Peers = {{"ABC", "00ff", ""}, {"def", "11", "Mac"}};
    c.AllowVPN = true;
    c.MacName = "x";
    c.path = (dir / "new" / "c.json").string();
    ASSERT_FALSE(c.save());
    EXPECT_EQ(read(c.path),
              "{\n  \"mode\": \"account\",\n  \"role\": \"client\",\n  \"name\": \"Lap \\u003c1\\u003e \\u0026 co\",\n"
              "  \"servers\": [\n    \"a:1\",\n    \"b:2\"\n  ],\n  \"api\": \"https://api.example\",\n"
              "  \"peers\": [\n    {\n      \"device_id\": \"ABC\",\n      \"public_key\": \"00ff\"\n    },\n"
              "    {\n      \"device_id\": \"def\",\n      \"public_key\": \"11\",\n      \"name\": \"Mac\"\n    }\n  ],\n"
              "  \"allow_vpn\": true,\n  \"mac_name\": \"x\"\n}");
    EXPECT_EQ(modeOf(c.path), 0600u);
    EXPECT_EQ(modeOf(dir / "new"), 0700u);
    auto back = loadConfig(c.path);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value.Peers.size(), 2u);
    EXPECT_EQ(back.value.Peers[1].Name, "Mac");
    EXPECT_TRUE(back.value.AllowVPN);
}

// 32 key bytes give 64 hex digits and 10 secret bytes give 20. The paths need not exist, as
// newConfig writes nothing.
TEST(Config, KeysSecretsAndCode) {
    auto c = newConfig("/x/c.json", "host", "Mac");
    ASSERT_FALSE(c.err);
    EXPECT_EQ(c.value.PrivateKey.size(), 64u);
    EXPECT_EQ(c.value.PairingSecret.size(), 20u);
    EXPECT_FALSE(c.value.keypair().err);
    EXPECT_EQ(c.value.code().size(), 19u);

    const Bytes secret(10, 7);
    auto d = newConfig("/x/d.json", "client", "Lap", secret);
    EXPECT_EQ(d.value.code(), pairing::Code(secret));

    Config bad;
    // "zz" is not hex at all, while "00" is valid hex but one byte long; "0011" further down
    // passes the hex step and is refused for its length by the key code.
    bad.PrivateKey = "zz";
    bad.PairingSecret = "00";
    EXPECT_EQ(bad.keypair().err.text(), "bad private_key in config");
    EXPECT_EQ(bad.secret().err.text(), "bad pairing_secret in config");
    EXPECT_EQ(bad.code(), "");
    bad.PrivateKey = "0011";
    EXPECT_EQ(bad.keypair().err.text(), "crypto/ecdh: invalid private key size");
}

TEST(Config, TokenCacheRoundTrip) {
    TempDir dir;
    const auto path = (dir / "c.json.state").string();
    // The last two values, false and 0, must not appear in the text, while ticket_bad is written
    // in either case.
    agentState st{"dev", "acct", "tok", 1700000000, "0123456789abcdef", true, false, 0};
    saveState(path, st);
    EXPECT_EQ(read(path), "{\n  \"device_id\": \"dev\",\n  \"account_id\": \"acct\",\n  \"token\": \"tok\",\n"
                          "  \"token_exp\": 1700000000,\n  \"ticket_sha\": \"0123456789abcdef\",\n"
                          "  \"ticket_bad\": true\n}");
    EXPECT_EQ(modeOf(path), 0600u);
    auto back = loadState(path);
    EXPECT_EQ(back.Token, "tok");
    EXPECT_TRUE(back.TicketBad);
    // Replaces the good cache, so the empty token shows that bad text counts as no cache at all.
    write(path, "not json");
    EXPECT_EQ(loadState(path).Token, "");
    EXPECT_EQ(ticketSHA(""), "");
    EXPECT_EQ(ticketSHA("abc"), "ba7816bf8f01cfea");  // SHA-256("abc") begins so
}

TEST(Config, ReadKeyAndSplitList) {
    const std::string hex(64, 'a');
    // Blanks around the key are trimmed and the text after the newline is ignored; the next case
    // is ended by the end of input instead.
    std::istringstream ok("  " + hex + "  \nrest");
    EXPECT_EQ(readKey(ok).value.size(), 32u);
    std::istringstream noNewline(hex);
    EXPECT_FALSE(readKey(noNewline).err);
    for (const char* bad : {"", "abcd\n", "zz"}) {
        std::istringstream in(bad);
        EXPECT_EQ(readKey(in).err.text(), "the key must be 64 hex characters (X25519 private key)") << bad;
    }
    EXPECT_EQ(splitList(" a:1 , ,b:2,"), (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_TRUE(splitList(" , ,").empty());
}

TEST(Config, AppendJSONLines) {
    TempDir dir;
    const auto path = (dir / "out.jsonl").string();
    auto v = json::Value::Object();
    v.set("a", json::Value::Int(1));
    appendJSONL(path, v);
    appendJSONL(path, v);
    appendJSONL("", v);
    // The folder is missing, so open fails and the call must return quietly.
    appendJSONL((dir / "missing" / "x").string(), v);  // ignored
    EXPECT_EQ(read(path), "{\"a\":1}\n{\"a\":1}\n");
    EXPECT_EQ(modeOf(path), 0644u);
    std::ostringstream out;
    printJSON(out, v);
    EXPECT_EQ(out.str(), "{\n  \"a\": 1\n}\n");
}

TEST(Config, Presets) {
    // Eight preset rows plus three give 11, so the added rows start at index 8.
    ASSERT_EQ(gameStreamPreset().size(), 8u);
    const auto all = pairedForwards();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[8].Chan, 20);
    EXPECT_EQ(all[8].Proto, "tcp");
    EXPECT_EQ(all[8].Port, 48984);
    EXPECT_EQ(all[10].Port, 48999);
    // 100.5000001 rounds to 101, and -12.5 rounds away from zero to -13.
    EXPECT_EQ(round2(1.005000001), 1.01);
    EXPECT_EQ(round2(-0.125), -0.13);
}

}  // namespace
}  // namespace roamwise::agent
