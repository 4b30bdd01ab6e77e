/*
 * Drives the ticket client through a transport that records each request and answers at once with
 * a scripted result. The tests compare the address and body that were sent, and the ticket or
 * error that each kind of answer becomes. Because the answer arrives inside the post, the fetch
 * helper can check the completion count and return the result without waiting.
 */
#include "HostCore/Roamwise/RoamwiseTicketClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostCore/System/JSONPostTransport.h"

namespace tolvane {
namespace {

using Json = nlohmann::json;

// Records each post and answers it with the scripted result.
class ScriptedTransport final : public JSONPostTransport {
public:
    void post(const std::string& url, common::Bytes json, Completion completion) override {
        urls.push_back(url);
        bodies.push_back(common::toString(json));
        completion(answer);
    }
    // The default is a failure, so tests that only look at the request needn't script an answer.
    JSONPostResult answer = JSONPostError{"offline"};
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
};

// The last member, the service address, is empty, so the client uses the base it was constructed
// with.
const RoamwiseCredential credential{"account_token", "secret-token", "UUID-1", ""};
// The "extra" member shows that unknown members don't spoil a ticket.
const char* ticketJSON =
    R"({"ticket":"tk","device_id":"d","account_id":"a","expires_at":"2026-01-02T00:00:00Z","extra":1,)"
    R"("server":{"api":"https://api.example","udp":["h:3478","h:7400"]}})";

RoamwiseIdentity identity() {
    RoamwiseIdentity id;
    id.publicKey.fill(0xab);
    return id;
}

RoamwiseTicketResult fetch(ScriptedTransport& t, const std::string& base = "https://acct.example",
                           const std::string& name = "Studio") {
    // The transport belongs to the calling test, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object on the stack.
    auto shared = std::shared_ptr<ScriptedTransport>(&t, [](ScriptedTransport*) {});
    RoamwiseTicketClient client(base, shared);
    std::optional<RoamwiseTicketResult> result;
    int calls = 0;
    // Capturing locals by reference works only because the transport answers before fetch returns.
    client.fetch(credential, identity(), name, [&](RoamwiseTicketResult r) {
        result = std::move(r);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    return *result;
}

JSONPostReply ticketAnswer(int status, std::string body = "", std::optional<double> retryAfter = std::nullopt) {
    return JSONPostReply{status, common::toBytes(body), retryAfter};
}

TEST(RoamwiseTicketClient, PostsTheRequest) {
    ScriptedTransport t;
    fetch(t);
    // This base ends in a slash and has a path of its own: the path must be kept and the slash not
    // doubled.
    fetch(t, "https://acct.example/base/");
    EXPECT_EQ(t.urls, (std::vector<std::string>{"https://acct.example/v1/roamwise/ticket",
                                                "https://acct.example/base/v1/roamwise/ticket"}));
    const Json body = Json::parse(t.bodies[0]);
    EXPECT_EQ(body["public_key"], identity().publicKeyHex());
    EXPECT_EQ(body["role"], "host");
    EXPECT_EQ(body["name"], "Studio");
    EXPECT_EQ(body["account_token"], "secret-token");
    EXPECT_EQ(body["mac_device_id"], "UUID-1");
    // Three fixed members, the credential and the device identifier make five; anything else in
    // the body would fail here.
    EXPECT_EQ(body.size(), 5u);
}

TEST(RoamwiseTicketClient, NamesAreCutByCharacters) {
    ScriptedTransport t;
    fetch(t, "https://a", std::string(80, 'x'));
    EXPECT_EQ(Json::parse(t.bodies[0])["name"], std::string(64, 'x'));
    // 63 letters then a family emoji (joined by ZWJ) and more: the emoji is
    // the 64th character, kept whole.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // The emoji is five code points, three people and two joiners. Each joiner attaches to the
    // person before it, and the next person attaches to the joiner, so all five count as one
    // character.
    EXPECT_EQ(RoamwiseTicketClient::firstCharacters(std::string(63, 'y') + family + "zz", 64),
              std::string(63, 'y') + family);
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators
    // Of the four indicators, the third starts a new flag because two precede it, so the cut falls
    // after the first pair.
    EXPECT_EQ(RoamwiseTicketClient::firstCharacters(flag + flag, 1), flag);
    const std::string accented = "e\xCC\x81";  // e + combining acute
    EXPECT_EQ(RoamwiseTicketClient::firstCharacters(accented + accented, 1), accented);
}

// Each case pairs a scripted answer with the exact result. The 502 carries a wait that must be
// ignored, while the 503 without one shows that the status alone doesn't mean busy.
TEST(RoamwiseTicketClient, MapsEveryAnswer) {
    struct Case {
        const char* name;
        JSONPostResult answer;
        RoamwiseTicketResult expected;
    } cases[] = {
        {"transport error", JSONPostError{"timed out"}, RoamwiseError::unreachable()},
        {"503 with wait", ticketAnswer(503, R"({"message":"maintenance"})", 30.0), RoamwiseError::busy(30, "maintenance")},
        {"503 without wait", ticketAnswer(503), RoamwiseError::unreachable()},
        {"502", ticketAnswer(502, "", 30.0), RoamwiseError::unreachable()},
        {"429 without wait", ticketAnswer(429, R"({"error":"slow_down"})"), RoamwiseError::busy(60, "")},
        {"429 long wait", ticketAnswer(429, "", 200000.0), RoamwiseError::busy(86400, "")},
        {"200 ticket", ticketAnswer(200, ticketJSON),
         RoamwiseTicket{"tk", "d", "a", "2026-01-02T00:00:00Z", {"https://api.example", {"h:3478", "h:7400"}}}},
        {"200 without server", ticketAnswer(200, R"({"ticket":"t","device_id":"d","account_id":"a","expires_at":"e"})"),
         RoamwiseError::refused("bad_reply", "Korvel Account sent an answer Korvel couldn't read.")},
        {"200 udp not strings",
         ticketAnswer(200,
               R"({"ticket":"t","device_id":"d","account_id":"a","expires_at":"e","server":{"api":"x","udp":[1]}})"),
         RoamwiseError::refused("bad_reply", "Korvel Account sent an answer Korvel couldn't read.")},
        {"201", ticketAnswer(201, "{}"), RoamwiseError::refused("http_201", "Korvel Account answered 201.")},
        {"404 empty", ticketAnswer(404), RoamwiseError::refused("http_404", "Korvel Account answered 404.")},
        {"403 with fields", ticketAnswer(403, R"({"error":"device_taken","message":"This Mac is on another account."})"),
         RoamwiseError::refused("device_taken", "This Mac is on another account.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.answer = c.answer;
        // The variants are equal only when they hold the same alternative with equal content, so a
        // wrong wait or message fails as well as a wrong kind.
        EXPECT_EQ(fetch(t), c.expected);
    }
}

TEST(RoamwiseTicketClient, TextThatIsNotUTF8SendsNothing) {
    ScriptedTransport t;
    // The byte 0xFF can't occur in UTF-8. The name cut passes it through, encoding the body
    // throws, and the completion gets unreachable.
    EXPECT_EQ(fetch(t, "https://a", "bad \xFF name"), RoamwiseTicketResult(RoamwiseError::unreachable()));
    // No recorded address proves that the failure came before the post; the default answer would
    // give unreachable too.
    EXPECT_TRUE(t.urls.empty());
}

TEST(JSONPostReply, ErrorFields) {
    EXPECT_EQ(ticketAnswer(400, R"({"error":"slow_down","message":"try later"})").errorFields().code, "slow_down");
    EXPECT_EQ(ticketAnswer(400, R"({"error":"slow_down","message":"try later"})").errorFields().message, "try later");
    // A member that isn't a string reads as empty, which lets the client fall back to its text
    // made from the status.
    EXPECT_EQ(ticketAnswer(400, R"({"error":5})").errorFields().code, "");
    EXPECT_EQ(ticketAnswer(400, "").errorFields().message, "");
}

}  // namespace
}  // namespace tolvane
