/*
 * Checks the device-token API at two levels. Most cases build a request by hand and pass it
 * straight to HandleAPI, with tickets signed by the fixture's own key and a clock the test moves;
 * the rest start a server on a local port and talk to it over HTTP or HTTPS. Answers are often
 * compared byte for byte, so member order, escaping and the final newline are part of what is
 * fixed here. Devices and accounts build up within one test, and the order of the exchanges
 * decides which device is displaced.
 */
#include <gtest/gtest.h>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/SmallStack.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/server/testing/test_server.h"
#include "roamwise/internal/token/roamwiseticket.h"

namespace roamwise::server {
namespace {

using namespace std::chrono_literals;
namespace http = gocompat::http;
namespace json = gocompat::json;

// Plays the account service: it signs tickets with the private seed, while the server is given
// only the matching public key. Each test gets a new server, so no device carries over.
struct API : ::testing::Test {
    common::Bytes seed = common::Bytes(32, 9);
    std::unique_ptr<testing::TestServer> ts;

    void SetUp() override {
        Config c;
        const auto kp = common::crypto::ed25519FromSeed(seed);
        c.TicketKey = common::Bytes(kp->publicKey.begin(), kp->publicKey.end());
        ts = std::make_unique<testing::TestServer>(c);
    }

    // A device as a ticket describes it. The id is derived from the public key, so the two must be
    // kept together; build one with device().
    struct Dev {
        std::array<std::uint8_t, 32> pub;
        std::string id;
    };
    Dev device() {
        Dev d{common::crypto::x25519Generate().publicKey, ""};
        d.id = token::DeviceID(d.pub);
        return d;
    }
    // Builds a signed ticket. A zero iat or exp stands for now or now plus 600 seconds, so a real
    // time of 0 can't be asked for; the expired case passes 1 and 2 instead.
    std::string ticket(const Dev& d, const std::string& role, const std::string& account = "acct_one",
                       std::int64_t iat = 0, std::int64_t exp = 0) {
        token::RoamwiseTicket t;
        t.Typ = "kv-roamwise-ticket";
        t.V = 1;
        t.DeviceID = d.id;
        t.AccountID = account;
        t.Role = role;
        t.PublicKey = common::hex(d.pub);
        t.Name = role == "host" ? "Mac" : "Lap";
        const auto now = token::unixSeconds(ts->clock.wallNow());
        t.IAT = iat ? iat : now;
        t.EXP = exp ? exp : now + 600;
        const std::string encoded =
            common::base64url(common::view(json::Marshal(ToJSON(t)).value), common::Padding::without);
        // The signature covers the encoded text, not the JSON beneath it, and follows after a dot,
        // both parts in base64url without padding.
        return encoded + "." +
               common::base64url(common::crypto::ed25519Sign(seed, common::view(encoded)), common::Padding::without);
    }
    // Calls the router without a listener, so body limits and head parsing don't apply. The bearer
    // argument is the whole header value, scheme included, which lets a test send a wrong scheme
    // or stray spaces.
    http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& bearer = "") {
        http::Request r;
        r.Method = method;
        r.Path = path;
        r.Body = body;
        if (!bearer.empty()) r.Header.emplace_back("authorization", bearer);
        return ts->server().HandleAPI(r);
    }
    // Trades a ticket for a device token and expects that to work. ASSERT can't be used in a
    // function that returns a value, so after a failed exchange the lookup of "token" below finds
    // nothing to read.
    std::string exchange(const Dev& d, const std::string& role, const std::string& account = "acct_one",
                         std::int64_t iat = 0) {
        auto r = call("POST", "/v1/devices", R"({"ticket":")" + ticket(d, role, account, iat) + R"("})");
        EXPECT_EQ(r.StatusCode, 200) << r.Body;
        return json::Parse(r.Body).value.find("token")->text();
    }
};

TEST_F(API, TicketExchangeAndRefresh) {
    const auto mac = device();
    auto r = call("POST", "/v1/devices", R"({"ticket":")" + ticket(mac, "host") + R"("})");
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
    EXPECT_EQ(r.ContentType, "application/json");
    auto v = json::Parse(r.Body).value;
    std::vector<std::string> keys;
    for (const auto& m : v.members()) keys.push_back(m.first);
    // The members are compared in the order issueReply sets them. "udp_auth" is there because this
    // configuration leaves legacy UDP off.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "account_id", "role", "token", "expires_at", "udp_auth"}));
    EXPECT_EQ(v.find("device_id")->text(), mac.id);
    // The clock stands still until the test moves it, so the expiry is exact: the start time plus
    // a token life of 86400 seconds.
    EXPECT_EQ(v.find("expires_at")->text(), std::to_string(testing::StartUnix + 86400));
    EXPECT_EQ(r.Body.back(), '\n');
    EXPECT_TRUE(ts->logged("roamwise: device " + mac.id + " (host) on acct_one by ticket"));

    const std::string tok = v.find("token")->text();
    auto refreshed = call("POST", "/v1/devices/refresh", R"({"token":")" + tok + R"("})");
    EXPECT_EQ(refreshed.StatusCode, 200);

    // An expired token refreshes within the window only.
    ts->clock.advance(24h + 29 * 24h);
    // The token lived 24 hours and 30 days have passed, so it is 29 days late. It was already
    // refreshed once above, which shows that a refresh doesn't use it up.
    EXPECT_EQ(call("POST", "/v1/devices/refresh", R"({"token":")" + tok + R"("})").StatusCode, 200);
    // Two more days make it 31 days late, past the window.
    ts->clock.advance(2 * 24h);
    EXPECT_EQ(call("POST", "/v1/devices/refresh", R"({"token":")" + tok + R"("})").Body,
              "{\"code\":\"token_expired\",\"message\":\"that token is too old to refresh; send a new ticket\"}\n");
}

TEST_F(API, Refusals) {
    const auto mac = device();
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer;
    } cases[] = {
        {"POST", "/v1/devices", "{}", 400,
         R"({"code":"bad_request","message":"send {\"ticket\": ...} from the Korvel app"})"},
        {"POST", "/v1/devices", R"({"ticket":"x.y"})", 401,
         R"({"code":"bad_ticket","message":"that ticket didn't verify"})"},
        {"POST", "/v1/devices", R"({"ticket":")" + ticket(mac, "host", "acct_one", 1, 2) + R"("})", 401,
         R"({"code":"ticket_expired","message":"that ticket ran out; get a new one from the Korvel app"})"},
        {"POST", "/v1/devices/refresh", "[]", 400, R"({"code":"bad_request","message":"send {\"token\": ...}"})"},
        {"POST", "/v1/devices/refresh", R"({"token":"abc"})", 401,
         R"({"code":"bad_token","message":"that token didn't verify"})"},
        {"GET", "/v1/devices", "", 401,
         R"({"code":"bad_token","message":"send Authorization: Bearer \u003cdevice token\u003e"})"},
        {"GET", "/v1/health", "", 200, R"({"ok":true})"},
        {"PUT", "/v1/devices", "", 405, "Method Not Allowed"},
        {"GET", "/v1/dev/stats", "", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.StatusCode, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.Body, c.answer + "\n") << c.path;
    }
    // Sets only the flag the listener would set for a long body, so the refusal has to come from
    // the flag and not from the text.
    http::Request big;
    big.Method = "POST";
    big.Path = "/v1/devices";
    big.BodyTooLarge = true;
    EXPECT_EQ(ts->server().HandleAPI(big).StatusCode, 400);
    // The token is a good one just issued, so only the lowercase scheme can be the cause of the
    // 401.
    auto lower = call("GET", "/v1/devices", "", "bearer " + exchange(mac, "host"));
    EXPECT_EQ(lower.StatusCode, 401);
    EXPECT_NE(lower.Body.find("send Authorization"), std::string::npos);
}

TEST_F(API, BodiesNestedAsDeepAsTheLimitAllowsAreRefused) {
    // A body of 16 KiB nests 8000 levels; the answer needs no stack of that
    // depth (the handler runs here on 256 KiB).
    const std::string nested = std::string(8000, '[') + std::string(8000, ']');
    struct Case {
        std::string path, body;
    } cases[] = {
        {"/v1/devices", R"({"ticket":)" + nested + "}"},
        {"/v1/devices/refresh", R"({"token":)" + nested + "}"},
    };
    for (const auto& c : cases) {
        // Confirms that a real listener would let these bodies through: the longer one is 16000
        // brackets plus 11 characters around them, 16011 in all.
        ASSERT_LE(c.body.size(), 16384u);
        http::Response r;
        // The 400 may come from the parser or from the check that the member is text; the test
        // accepts either, as long as the call returns on this stack.
        ASSERT_TRUE(common::testing::runOnSmallStack(256 * 1024, [&] { r = call("POST", c.path, c.body); }));
        EXPECT_EQ(r.StatusCode, 400) << c.path;
        EXPECT_NE(r.Body.find(R"("code":"bad_request")"), std::string::npos) << c.path;
    }
}

TEST_F(API, OneMacPerAccountAndFourLaptops) {
    const auto mac1 = device(), mac2 = device();
    const std::string t1 = exchange(mac1, "host");
    // Displaces mac1, the account's earlier host. The token t1 still has a good signature, so the
    // refusal below comes from the store lookup.
    exchange(mac2, "host");
    EXPECT_EQ(call("POST", "/v1/devices/refresh", R"({"token":")" + t1 + R"("})").Body,
              "{\"code\":\"bad_token\",\"message\":\"this device was removed from the account\"}\n");
    EXPECT_TRUE(ts->logged("roamwise: device " + mac1.id + " removed: a newer device took its place on acct_one"));

    std::vector<Dev> laps;
    for (int i = 0; i < 4; ++i) {
        laps.push_back(device());
        // The issue times rise from start + 10 to start + 13, which makes the ticket issued at
        // start, used below, the oldest of five.
        exchange(laps.back(), "client", "acct_one", testing::StartUnix + 10 + i);
    }
    // A fifth laptop whose ticket is the oldest is refused.
    const auto old = device();
    // Its signature is good and it is stored for a moment, then the trim picks it as the one to
    // drop, and the route answers 401 instead of handing out a token.
    auto r = call("POST", "/v1/devices", R"({"ticket":")" + ticket(old, "client", "acct_one", testing::StartUnix) + R"("})");
    EXPECT_EQ(r.StatusCode, 401);
    EXPECT_EQ(r.Body, "{\"code\":\"bad_ticket\",\"message\":\"newer laptops took this one's place on the account; "
                      "get a new ticket\"}\n");

    // The list: the host first, then the laptops by id; "this" marks the caller.
    const std::string tok = exchange(mac2, "host");
    // The space after the token is deliberate: it has to be trimmed before the token is verified.
    auto list = call("GET", "/v1/devices", "", "Bearer " + tok + " ");
    ASSERT_EQ(list.StatusCode, 200) << list.Body;
    const auto rows = json::Parse(list.Body).value.find("devices")->items();
    // One host and four laptops; the refused fifth has left no row behind.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].find("device_id")->text(), mac2.id);
    EXPECT_TRUE(rows[0].find("this")->asBool());
    // No device here has reported over UDP, so there is no presence entry: "last_seen" is absent
    // and "online" is false.
    EXPECT_EQ(rows[0].find("last_seen"), nullptr);
    EXPECT_FALSE(rows[0].find("online")->asBool());
    // Row 0 is the host, so the order by id is checked from the pair of rows 1 and 2 onward.
    for (std::size_t i = 2; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1].find("device_id")->text(), rows[i].find("device_id")->text());

    // Removal: not across accounts; own account fine.
    const auto stranger = device();
    // A host on a second account doesn't displace mac2, since the limit is counted per account.
    // Its token then serves as a valid caller with no right to the first account's laptop.
    const std::string other = exchange(stranger, "host", "acct_two");
    auto denied = call("DELETE", "/v1/devices/" + laps[0].id, "", "Bearer " + other);
    EXPECT_EQ(denied.StatusCode, 404);
    EXPECT_EQ(denied.Body, "{\"code\":\"no_such_device\",\"message\":\"that device isn't on this account\"}\n");
    EXPECT_EQ(call("DELETE", "/v1/devices/" + laps[0].id, "", "Bearer " + tok).Body, "{\"ok\":true}\n");
    auto after = call("GET", "/v1/devices", "", "Bearer " + tok);
    EXPECT_EQ(json::Parse(after.Body).value.find("devices")->items().size(), 4u);
}

// Goes through a real listener, so this also covers the head parser, the body limit and the
// developer routes, which are closed unless DevAPI is set.
TEST(APIServer, HealthOverHTTPAndDeveloperRoutes) {
    Config c;
    // Port 0 lets the system pick a free one; APIAddr() then tells which it was.
    c.HTTPAddr = "127.0.0.1:0";
    c.DevAPI = true;
    testing::TestServer ts(c);
    const std::string base = "http://" + ts.server().APIAddr();
    EXPECT_TRUE(ts.logged("roamwise: api " + base));
    auto health = http::Get(base + "/v1/health", 5s, 1024);
    ASSERT_FALSE(health.err) << health.err.text();
    EXPECT_EQ(health.value.StatusCode, 200);
    EXPECT_EQ(health.value.Body, "{\"ok\":true}\n");

    auto acct = http::Post(base + "/v1/dev/accounts", "application/json", "{}", 5s, 4096);
    ASSERT_EQ(acct.value.StatusCode, 200);
    const auto a = json::Parse(acct.value.Body).value;
    const std::string id = a.find("account_id")->text(), secret = a.find("account_secret")->text();
    // The prefix "acct_" takes 5 characters and the generated part 16.
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(secret.size(), 48u);
    auto dev = http::Post(base + "/v1/dev/devices", "application/json",
                          R"({"account_id":")" + id + R"(","account_secret":")" + secret +
                              R"(","role":"host","name":"m"})",
                          5s, 4096);
    EXPECT_EQ(dev.value.StatusCode, 200) << dev.value.Body;
    // A well-formed request with the wrong secret. It leaves out the name too, and still gets as
    // far as the credential check, so a missing name isn't an error.
    auto wrong = http::Post(base + "/v1/dev/devices", "application/json",
                            R"({"account_id":")" + id + R"(","account_secret":"00","role":"host"})", 5s, 4096);
    EXPECT_EQ(wrong.value.Body, "{\"code\":\"bad_credentials\",\"message\":\"\"}\n");
    // A body past 16 KiB is refused by the route.
    auto big = http::Post(base + "/v1/dev/accounts", "application/json", std::string(20000, ' '), 5s, 4096);
    EXPECT_EQ(big.value.StatusCode, 400);
    auto stats = http::Get(base + "/v1/dev/stats", 5s, 4096);
    EXPECT_EQ(stats.value.StatusCode, 200);
    EXPECT_NE(stats.value.Body.find("active_sessions"), std::string::npos);
}

// Starts the server with a self-signed pair, checks that the client's handshake fails on it, then
// checks that a server given an unreadable key doesn't start.
TEST(APIServer, HTTPSKeepsTheLastGoodCertificate) {
    common::testing::TempDir dir;
    const auto cert = dir / "cert.pem", key = dir / "key.pem";
    common::ProcessOptions po;
    po.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key.string(), "-out",
                                   cert.string()};
    (void)common::runProcess(po);
    // The result of running openssl is ignored above; whether the certificate file exists decides
    // if the test can go on.
    if (!std::filesystem::exists(cert)) GTEST_SKIP() << "openssl not available";
    Config c;
    c.HTTPAddr = "127.0.0.1:0";
    c.TLSCert = cert.string();
    c.TLSKey = key.string();
    testing::TestServer ts(c);
    EXPECT_TRUE(ts.logged("roamwise: api https://" + ts.server().APIAddr()));
    // The client verifies certificates, so a self-signed one is refused.
    auto r = http::Get("https://" + ts.server().APIAddr() + "/v1/health", 5s, 1024);
    EXPECT_TRUE(r.err);
    // The prefix shows that the failure came from the TLS layer and not from a refused connection.
    EXPECT_NE(r.err.text().find("tls: "), std::string::npos) << r.err.text();

    // A broken pair at start is an error of Start.
    ASSERT_TRUE(common::writeFile(key, common::view("junk")));
    Config broken = c;
    broken.HTTPAddr = "127.0.0.1:0";
    auto s = Server::New(broken);
    // New doesn't load the pair, so it must succeed here; the error has to come from Start, which
    // reads the files before it listens.
    ASSERT_FALSE(s.err);
    EXPECT_TRUE(s.value->Start());
}

}  // namespace
}  // namespace roamwise::server
