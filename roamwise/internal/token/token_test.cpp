/*
 * Checks the issuing and checking of device tokens, session tickets and account tickets against
 * fixed keys and recorded texts, so a change in member order, encoding or signed bytes shows up as
 * a mismatch. The HMAC tests sign with one shared secret and read the text back through the
 * verifying functions. The UDP key tests compare the agent's derivation from a whole token with
 * the server's from the body and the secret. Account tickets come from a fixture that signs them
 * with an Ed25519 key made from a fixed seed. Times are passed in, so no result depends on the
 * system clock.
 */
#include "roamwise/internal/token/token.h"

#include <gtest/gtest.h>

#include "common/Crypto.h"
#include "roamwise/internal/token/roamwiseticket.h"

namespace roamwise::token {
namespace {

using common::Bytes;
using gocompat::UnixTime;

const Bytes secret = common::toBytes("test-server-secret");
// kDeviceID is derived from this key, and the account ticket fixture relies on the pair matching,
// so the two must change together.
const Bytes macPublic =
    *common::fromHex("6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a");
constexpr const char* kDeviceID = "9dd61ee8900fdb864394a6091689e6e4";
constexpr const char* kAccount = "acct_0123456789abcdef";
// Issued by the reference encoder for the claims below.
constexpr const char* kDeviceToken =
    "eyJhIjoiYWNjdF8wMTIzNDU2Nzg5YWJjZGVmIiwiZCI6IjlkZDYxZWU4OTAwZmRiODY0Mzk0YTYwOTE2ODllNmU0IiwiciI6Imhvc3QiLCJl"
    "IjoxNzY3MjI1NjAwfQ.XUl4ttKv4FuAItNRh2HKD8NyIOKTNrZenUjAdiKfmuY";
// Derived from the MAC in kDeviceToken. A change to the secret or to any claim of that token
// therefore needs a new token text and a new key here.
constexpr const char* kUDPKey = "368ef92efcf8e5e7a08517f901242da27e4571eb5d6608e8aa68d2c1174eaa82";
constexpr std::int64_t kExpiry = 1767225600;

// The nanoseconds let a test stand at the very end of a second, where the rounding down to whole
// seconds decides whether a token has expired.
gocompat::WallTime at(std::int64_t seconds, std::int32_t nanos = 0) { return UnixTime{seconds, nanos}.wall(); }

TEST(Token, DeviceIDOfAKey) {
    EXPECT_EQ(DeviceID(macPublic), kDeviceID);
}

TEST(Token, SignGolden) {
    EXPECT_EQ(sign(secret, Device{kAccount, kDeviceID, "host", kExpiry}).value, kDeviceToken);
    // The expiry is in seconds but the issue time in milliseconds: 1767225600123 is 0.123 s after
    // second 1767225600, and the ticket runs out at 1767225660. With "p" empty and "i" set, this
    // text covers leaving out "p"; the second one below swaps the two.
    Ticket t{"00112233445566778899aabbccddeeff", kDeviceID, kAccount, 1767225660, "", 1767225600123};
    EXPECT_EQ(sign(secret, t).value,
              "eyJzIjoiMDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYiLCJkIjoiOWRkNjFlZTg5MDBmZGI4NjQzOTRhNjA5MTY4OWU2ZTQi"
              "LCJhIjoiYWNjdF8wMTIzNDU2Nzg5YWJjZGVmIiwiZSI6MTc2NzIyNTY2MCwiaSI6MTc2NzIyNTYwMDEyM30."
              "BAWtcmH5nZ8TdvoG70MlxlTZHGLsaWSIFAVCMhukxSU");
    t.I = 0;
    t.P = "ffee";
    EXPECT_EQ(sign(secret, t).value,
              "eyJzIjoiMDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYiLCJkIjoiOWRkNjFlZTg5MDBmZGI4NjQzOTRhNjA5MTY4OWU2ZTQi"
              "LCJhIjoiYWNjdF8wMTIzNDU2Nzg5YWJjZGVmIiwiZSI6MTc2NzIyNTY2MCwicCI6ImZmZWUifQ."
              "Wlun_k1QBVGKTEHgagFVn5oefMu7OwIEF-se45R7lOQ");
}

TEST(Token, DeviceTokenExpiresAfterItsSecond) {
    // 1767225600.999999999 rounds down to 1767225600, which is not past "e", so the token still
    // passes. One nanosecond later the second is 1767225601 and the token has expired.
    auto ok = VerifyDevice(secret, kDeviceToken, at(kExpiry, 999999999));
    ASSERT_TRUE(ok.ok()) << ok.err.text();
    EXPECT_EQ(ok.value.A, kAccount);
    EXPECT_EQ(ok.value.D, kDeviceID);
    EXPECT_EQ(ok.value.R, "host");
    auto late = VerifyDevice(secret, kDeviceToken, at(kExpiry + 1));
    EXPECT_EQ(late.err, ErrExpired);
    EXPECT_EQ(late.err.text(), "token: expired");
    EXPECT_EQ(late.value.D, kDeviceID);  // the claims come back with the error
}

// Every way to spoil a token must give the same error, so a caller can't tell a bad MAC from bad
// claims.
TEST(Token, MalformedTokens) {
    const std::string good = kDeviceToken;
    const auto dot = good.find('.');
    const std::string body = good.substr(0, dot), mac = good.substr(dot + 1);
    // The last two cases carry a correct MAC over their body, so they get past the MAC check and
    // must be refused when the claims are read. "changed body" replaces the first letter and keeps
    // the old MAC, so it covers the opposite case.
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"no dot", body + mac},
        {"padding", body + "=." + mac},
        {"padded MAC", good + "="},
        {"second dot", good + ".x"},
        {"MAC of another secret", sign(common::toBytes("other"), Device{kAccount, kDeviceID, "host", kExpiry}).value},
        {"short MAC", body + "." + mac.substr(0, mac.size() - 2)},
        {"changed body", "f" + good.substr(1)},
        {"empty", ""},
        {"dot only", "."},
        {"body not JSON", common::base64url(common::toBytes("nope"), common::Padding::without) + "." +
                              common::base64url(common::crypto::hmacSha256(secret, common::toBytes("nope")),
                                                common::Padding::without)},
        {"body an array", common::base64url(common::toBytes("[]"), common::Padding::without) + "." +
                              common::base64url(common::crypto::hmacSha256(secret, common::toBytes("[]")),
                                                common::Padding::without)},
    };
    // Time 0 lies far before the expiry in these tokens, so ErrExpired can't take the place of the
    // expected error.
    for (const auto& c : cases) {
        EXPECT_EQ(VerifyDevice(secret, c.token, at(0)).err, ErrMalformed) << c.name;
    }
    EXPECT_EQ(ErrMalformed.text(), "token: malformed or bad signature");
    // Claims of the wrong JSON type make the token malformed.
    Bytes json = common::toBytes(R"({"a":"x","d":"y","r":"host","e":"soon"})");
    // Signed with the right secret, so that the text in "e", where a number belongs, is the one
    // thing left to refuse.
    const std::string typed = common::base64url(json, common::Padding::without) + "." +
                              common::base64url(common::crypto::hmacSha256(secret, json), common::Padding::without);
    EXPECT_EQ(VerifyDevice(secret, typed, at(0)).err, ErrMalformed);
}

TEST(Token, SessionTickets) {
    Ticket t{"00112233445566778899aabbccddeeff", kDeviceID, kAccount, 1000, "peer", 5};
    const std::string text = sign(secret, t).value;
    // An expiry of 1000 passes at second 1000 and fails at 1001, the same rule as for device
    // tokens.
    auto r = VerifyTicket(secret, text, at(1000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.S, t.S);
    EXPECT_EQ(r.value.P, "peer");
    EXPECT_EQ(r.value.I, 5);
    EXPECT_EQ(VerifyTicket(secret, text, at(1001)).err, ErrExpired);
    EXPECT_EQ(VerifyTicket(common::toBytes("x"), text, at(0)).err, ErrMalformed);
    Ticket claims;
    // The returned Error is false when there is none. verify takes no time, so it can't report an
    // expired ticket; VerifyTicket adds that test.
    EXPECT_FALSE(verify(secret, text, claims));
    EXPECT_EQ(claims.D, kDeviceID);
}

// The agent takes the MAC out of its token, while the server computes it again from the body and
// the secret. Both must reach the same key although the server is given only the body.
TEST(Token, UDPKeyIsTheSameOnAgentAndServer) {
    auto agent = UDPKeyFromToken(kDeviceToken);
    ASSERT_TRUE(agent.ok());
    EXPECT_EQ(common::hex(agent.value.Key), kUDPKey);
    const std::string body = std::string(kDeviceToken).substr(0, std::string(kDeviceToken).find('.'));
    EXPECT_EQ(agent.value.Body, body);
    auto server = DeviceFromBody(secret, agent.value.Body);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.value.Key, agent.value.Key);
    EXPECT_EQ(server.value.Claims.D, kDeviceID);
    // A forged body gives a key that does not match the agent's.
    auto forged = DeviceFromBody(common::toBytes("guess"), body);
    // DeviceFromBody is given no MAC to compare, so it succeeds even with the wrong secret as long
    // as the claims can be read. Success alone doesn't prove that the server issued the body; only
    // a matching key does.
    ASSERT_TRUE(forged.ok());
    EXPECT_NE(forged.value.Key, agent.value.Key);
}

TEST(Token, UDPKeyInputsThatFail) {
    const std::string mac31 = common::base64url(Bytes(31, 1), common::Padding::without);
    const std::string mac32 = common::base64url(Bytes(32, 1), common::Padding::without);
    // In order: an empty MAC, a MAC one byte short, an empty body, no dot at all, and a padded
    // MAC.
    for (const std::string& t : {std::string("body."), "body." + mac31, "." + mac32, std::string("body"),
                                 "body." + mac32 + "="}) {
        EXPECT_EQ(UDPKeyFromToken(t).err, ErrMalformed) << t;
    }
    // "body" is not encoded claims, yet this passes: the agent's side checks the form of the token
    // and the MAC length, not what the body says.
    EXPECT_TRUE(UDPKeyFromToken("body." + mac32).ok());
    // The server needs a device id and an account id in the body.
    const std::string noAccount =
        common::base64url(common::toBytes(R"({"d":"x"})"), common::Padding::without);
    EXPECT_EQ(DeviceFromBody(secret, noAccount).err, ErrMalformed);
    // "!" is outside the base64url alphabet, so this fails at decoding, before any claims are
    // looked at.
    EXPECT_EQ(DeviceFromBody(secret, "!!").err, ErrMalformed);
}

// Account tickets, signed with a test Ed25519 key.
struct AccountTickets : ::testing::Test {
    // The bytes 1 to 32. The seed must stay declared before ticketKey, because members are
    // initialized in declaration order and ticketKey is computed from it.
    const Bytes seed = [] {
        Bytes s(32);
        for (std::size_t i = 0; i < 32; ++i) s[i] = std::uint8_t(i + 1);
        return s;
    }();
    const Bytes ticketKey = [this] {
        const auto kp = common::crypto::ed25519FromSeed(seed);
        return Bytes(kp->publicKey.begin(), kp->publicKey.end());
    }();

    // A ticket that passes every check, as the starting point for the tests that spoil one thing.
    // DeviceID has to belong to PublicKey, and the angle brackets in Name make the golden text
    // cover how the JSON writer renders them.
    RoamwiseTicket payload() const {
        RoamwiseTicket t;
        t.Typ = "kv-roamwise-ticket";
        t.V = 1;
        t.DeviceID = kDeviceID;
        t.AccountID = kAccount;
        t.Role = "host";
        t.PublicKey = common::hex(macPublic);
        t.Name = "Anna's MacBook <Pro>";
        t.IAT = 1767225000;
        t.EXP = kExpiry;
        return t;
    }
    // The signature covers the encoded text, not the JSON bytes under it. Nothing is checked here,
    // so a ticket with bad members still gets a valid signature.
    std::string issue(const RoamwiseTicket& t) const {
        const std::string encoded = common::base64url(
            common::view(gocompat::json::Marshal(ToJSON(t)).value), common::Padding::without);
        return encoded + "." +
               common::base64url(common::crypto::ed25519Sign(seed, common::view(encoded)), common::Padding::without);
    }
};

TEST_F(AccountTickets, GoldenTicketVerifies) {
    EXPECT_EQ(common::hex(ticketKey), "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
    const std::string golden =
        "eyJ0eXAiOiJrdi1yb2Ftd2lzZS10aWNrZXQiLCJ2IjoxLCJkZXZpY2VfaWQiOiI5ZGQ2MWVlODkwMGZkYjg2NDM5NGE2MDkxNjg5ZTZlNCIsIm"
        "FjY291bnRfaWQiOiJhY2N0XzAxMjM0NTY3ODlhYmNkZWYiLCJyb2xlIjoiaG9zdCIsInB1YmxpY19rZXkiOiI2YmMzODIyYTJhYTdmNGU2OTgx"
        "ZDY1Mzg2OTJiM2NkZjNlNmRmOWVlYTZlZDI2OWViNDFkOTNjMjI3NTdiNzVhIiwibmFtZSI6IkFubmEncyBNYWNCb29rIFx1MDAzY1Byb1x1MD"
        "AzZSIsImlhdCI6MTc2NzIyNTAwMCwiZXhwIjoxNzY3MjI1NjAwfQ.cnNFcRIJC28xD2HyuBPmYbBZap2ZQ9wwX65wkp5AUPoscgw9mgVU7LMrAW"
        "5gcUX0FNzs1tNmMZDJSki9dtrxCg";
    EXPECT_EQ(issue(payload()), golden);
    // The surrounding white space, including the no-break space written as the bytes C2 A0, must
    // be ignored. The time is the last nanosecond before the expiry second.
    auto r = VerifyRoamwiseTicket(ticketKey, " \n" + golden + "\t\xC2\xA0", at(kExpiry - 1, 999999999));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.Name, "Anna's MacBook <Pro>");
    EXPECT_EQ(r.value.IAT, 1767225000);
    // From the second "exp" on the ticket is expired.
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, golden, at(kExpiry)).err, ErrExpired);
}

TEST_F(AccountTickets, Refusals) {
    struct Case {
        const char* name;
        std::function<void(RoamwiseTicket&)> change;
        gocompat::Error expected;
    };
    // An empty expected error means that the ticket must be accepted. The account cases sit on
    // both sides of the length limits, with 4 and 64 accepted and 3 and 65 refused. Version 2^32 +
    // 1 would become 1 if it were cut to 32 bits, so it shows that the whole number is compared.
    const std::vector<Case> cases = {
        {"null name", [](RoamwiseTicket& t) { t.Name.reset(); }, {}},
        {"client role", [](RoamwiseTicket& t) { t.Role = "client"; }, {}},
        {"4-character account", [](RoamwiseTicket& t) { t.AccountID = "a_-9"; }, {}},
        {"64-character account", [](RoamwiseTicket& t) { t.AccountID = std::string(64, 'Z'); }, {}},
        {"upper-case key", [](RoamwiseTicket& t) { t.PublicKey = common::hex(macPublic); t.PublicKey[0] = 'B'; t.PublicKey = "6BC3" + t.PublicKey.substr(4); }, ErrMalformed},
        {"short key", [](RoamwiseTicket& t) { t.PublicKey.pop_back(); }, ErrMalformed},
        {"3-character account", [](RoamwiseTicket& t) { t.AccountID = "abc"; }, ErrMalformed},
        {"65-character account", [](RoamwiseTicket& t) { t.AccountID = std::string(65, 'a'); }, ErrMalformed},
        {"account with a dot", [](RoamwiseTicket& t) { t.AccountID = "acct.1234"; }, ErrMalformed},
        {"other role", [](RoamwiseTicket& t) { t.Role = "admin"; }, ErrMalformed},
        {"device id of another key", [](RoamwiseTicket& t) { t.DeviceID = DeviceID(Bytes(32, 9)); }, ErrMalformed},
        {"another kind of ticket", [](RoamwiseTicket& t) { t.Typ = "kv-other"; }, ErrNotRoamwiseTicket},
        {"version 2", [](RoamwiseTicket& t) { t.V = 2; }, ErrNotRoamwiseTicket},
        {"version 2^32 + 1", [](RoamwiseTicket& t) { t.V = 4294967297LL; }, ErrNotRoamwiseTicket},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh payload and is signed after its change, so changes don't
        // add up and the signature is never the reason for a refusal.
        RoamwiseTicket t = payload();
        c.change(t);
        EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, issue(t), at(0)).err, c.expected) << c.name;
    }
    EXPECT_EQ(ErrNotRoamwiseTicket.text(), "token: not an Roamwise ticket");
}

TEST_F(AccountTickets, SignatureRules) {
    const std::string good = issue(payload());
    const std::string encoded = good.substr(0, good.find('.'));
    // Signed over the decoded JSON instead of the encoded text.
    const std::string overJson = encoded + "." +
                                 common::base64url(common::crypto::ed25519Sign(seed, *common::fromBase64url(encoded)),
                                                   common::Padding::without);
    // The key and the payload are right here; the ticket fails only because the signature was made
    // over other bytes.
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, overJson, at(0)).err, ErrMalformed);
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, encoded, at(0)).err, ErrMalformed);
    // A key of 31 bytes must give an error like any other bad input.
    EXPECT_EQ(VerifyRoamwiseTicket(Bytes(ticketKey.begin(), ticketKey.end() - 1), good, at(0)).err, ErrMalformed);
    const auto other = common::crypto::ed25519FromSeed(Bytes(32, 7));
    EXPECT_EQ(VerifyRoamwiseTicket(Bytes(other->publicKey.begin(), other->publicKey.end()), good, at(0)).err,
              ErrMalformed);
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, good + "=", at(0)).err, ErrMalformed);
    // A 64-byte signature takes 86 characters without padding. The 85 left here are a length that
    // base64url can't have, since one character over a multiple of four holds less than a byte.
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey, good.substr(0, good.size() - 1), at(0)).err, ErrMalformed);
    // A signed payload that is not JSON.
    const std::string junk = common::base64url(common::toBytes("{"), common::Padding::without);
    // The signature is right for this text, so the refusal has to come from reading the JSON.
    EXPECT_EQ(VerifyRoamwiseTicket(ticketKey,
                                   junk + "." + common::base64url(common::crypto::ed25519Sign(seed, common::view(junk)),
                                                                  common::Padding::without),
                                   at(0))
                  .err,
              ErrMalformed);
}

TEST(Token, Patterns) {
    EXPECT_TRUE(isLowerHex64(std::string(64, 'f')));
    EXPECT_FALSE(isLowerHex64(std::string(64, 'F')));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a')));
    // 64 characters long, so only the "g", the first letter after the hex digits, can make it
    // fail.
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "g"));
    // Guards against a match that tolerates a line break at the end, as some regular expression
    // engines do for "$".
    EXPECT_FALSE(isLowerHex64(std::string(64, 'a') + "\n"));
    // Six characters that cover both letter cases, digits, the hyphen and the underscore.
    EXPECT_TRUE(isAccountID("A-z_09"));
    EXPECT_FALSE(isAccountID("abc"));
    EXPECT_FALSE(isAccountID("ab c"));
    EXPECT_FALSE(isAccountID(std::string(65, 'a')));
}

}  // namespace
}  // namespace roamwise::token
