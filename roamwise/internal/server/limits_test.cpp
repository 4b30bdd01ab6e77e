/*
 * Checks enrolment and the laptop limit from the outside, by sending datagrams to a running test
 * server and reading its replies. Where a reply does not show enough, a test takes the store's
 * mutex and looks at the records directly. The enrolment tests build up state step by step on one
 * server, so the order of their sends matters. The laptop limit test works the other way round: it
 * writes a store file first and examines what is left once a ticket server has started on it.
 */
#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/server/testing/test_server.h"

namespace roamwise::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::Bytes;

std::optional<wire::Enrolled> enrolled(RawAgent& a) { return as<wire::Enrolled>(a.recv(), wire::TypeEnrolled); }

// Joins code and message so that one comparison covers both. A missing or different reply gives a
// text that matches no expected refusal.
std::string refusal(RawAgent& a) {
    auto e = as<wire::Error>(a.recv(), wire::TypeError);
    return e ? e->Code + ": " + e->Message : "<no error>";
}

TEST(Enrolment, MacThenLaptopGetTokensAndTheLaptopLearnsTheMac) {
    TestServer ts;
    RawAgent mac(ts.addr()), laptop(ts.addr());
    mac.send(RawAgent::enroll(true, hex32(0xab), "Studio Mac", hex64(1), hex64(2)));
    auto m = enrolled(mac);
    ASSERT_TRUE(m);
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // ID has this prefix.
    EXPECT_EQ(m->Device.rfind("dev_", 0), 0u);
    EXPECT_EQ(m->Observed, mac.addrText());
    EXPECT_EQ(m->UDPAuth, 1);
    // A host's own reply leaves the host fields empty; they are filled for laptops.
    EXPECT_EQ(m->MacID, "");
    auto claims = token::VerifyDevice(ts.cfg.Secret, m->Token, ts.clock.wallNow());
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims.value.D, m->Device);
    EXPECT_EQ(claims.value.R, "host");
    // 30 days of 86,400 s are 2,592,000 s, counted from a test clock that has not moved.
    EXPECT_EQ(claims.value.E, StartUnix + 30 * 86400);
    EXPECT_EQ(claims.value.A.rfind("acct_", 0), 0u);

    // Upper-case hex names the same pairing code.
    laptop.send(RawAgent::enroll(false, "ABABABABABABABABABABABABABABABAB", "Laptop", hex64(3), hex64(4)));
    auto l = enrolled(laptop);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->MacID, m->Device);
    EXPECT_EQ(l->MacName, "Studio Mac");
    EXPECT_EQ(l->MacKey, hex64(1));
    EXPECT_EQ(l->MacTag, hex64(2));
    auto lc = token::VerifyDevice(ts.cfg.Secret, l->Token, ts.clock.wallNow());
    EXPECT_EQ(lc.value.A, claims.value.A);
    EXPECT_EQ(lc.value.R, "client");

    std::lock_guard lock(ts.server().store().mu);
    EXPECT_EQ(ts.server().store().Accounts[claims.value.A].Lookup, hex32(0xab));
    EXPECT_EQ(ts.server().store().Devices[l->Device].Key, hex64(3));
    EXPECT_EQ(ts.server().store().Devices[l->Device].Updated, StartUnix);
}

TEST(Enrolment, Refusals) {
    Config cfg;
    // With room for one code, the first successful host fills the server, which the last case
    // relies on.
    cfg.MaxTestAccounts = 1;
    TestServer ts(cfg);
    RawAgent a(ts.addr());
    struct Case {
        const char* name;
        bool asMac;
        std::string lookup, key, tag;
        std::string want;  // code: message, or "" for success
    };
    const std::string bad = "bad_request: malformed pairing request";
    // The cases share one server and must stay in this order. The laptop comes before any host
    // exists, and the later host cases need the account made by the first. The repeated host
    // changes its tag but not its key, and the key alone decides whether the code is taken.
    const Case cases[] = {
        {"laptop before its Mac", false, hex32(1), hex64(9), hex64(9),
         "no_such_code: no host has signed up with this pairing code yet (is the host online?)"},
        {"short lookup", true, hex32(1).substr(1), hex64(1), hex64(1), bad},
        {"key not hex", true, hex32(1), "zz" + hex64(1).substr(2), hex64(1), bad},
        {"long tag", true, hex32(1), hex64(1), hex64(1) + "0", bad},
        {"first Mac", true, hex32(1), hex64(1), hex64(1), ""},
        {"the same Mac again", true, hex32(1), hex64(1), hex64(7), ""},
        {"another Mac on the code", true, hex32(1), hex64(2), hex64(1),
         "code_taken: another host already uses this pairing code; make a new one"},
        {"a second code", true, hex32(2), hex64(3), hex64(3),
         "server_full: this test server has no room for another pairing code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.send(RawAgent::enroll(c.asMac, c.lookup, "n", c.key, c.tag));
        if (c.want.empty())
            EXPECT_TRUE(enrolled(a));
        else
            EXPECT_EQ(refusal(a), c.want);
    }
    // Undecodable enrolments get no answer.
    Bytes junk = common::toBytes("KVA1");
    // The header is well formed, but lookup is a number where enrolment expects text, so decoding
    // is what fails.
    junk.push_back(wire::TypeEnrollClient);
    common::append(junk, common::view("{\"lookup\":1}"));
    a.send(junk);
    EXPECT_TRUE(nothingElseCame(a));
}

TEST(Enrolment, EightLaptopsPerCodeAndReEnrolmentKeepsTheDevice) {
    TestServer ts;
    RawAgent mac(ts.addr());
    ASSERT_TRUE(ts.enrol(mac, true, hex32(1), hex64(1)));
    RawAgent laptop(ts.addr());
    std::string firstID, firstToken;
    // Eight different keys, hex64(10) to hex64(17), make eight devices and reach the limit
    // exactly.
    for (std::uint8_t i = 0; i < 8; ++i) {
        laptop.send(RawAgent::enroll(false, hex32(1), "l", hex64(std::uint8_t(10 + i)), hex64(0)));
        auto e = enrolled(laptop);
        ASSERT_TRUE(e);
        if (i == 0) firstID = e->Device, firstToken = e->Token;
    }
    // A ninth key needs a new record and is refused.
    laptop.send(RawAgent::enroll(false, hex32(1), "l", hex64(30), hex64(0)));
    EXPECT_EQ(refusal(laptop), "too_many_laptops: this pairing code already has the most laptops it can take");

    // Expiry is counted in whole seconds from the enrolment, so the clock must move for the two
    // tokens to differ.
    ts.clock.advance(5s);
    // Key 10 is already known, so this passes although the code is full, and it updates the name
    // in place.
    laptop.send(RawAgent::enroll(false, hex32(1), "renamed", hex64(10), hex64(0)));
    auto again = enrolled(laptop);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Device, firstID);
    EXPECT_NE(again->Token, firstToken);  // a later expiry
    std::lock_guard lock(ts.server().store().mu);
    EXPECT_EQ(ts.server().store().Devices[firstID].Name, "renamed");
}

TEST(Enrolment, LongNamesAreCutOnACharacterBoundary) {
    TestServer ts;
    RawAgent mac(ts.addr());
    // The two-byte character takes the 64th and 65th bytes. A plain cut at 64 would keep half of
    // it, so 63 bytes remain.
    const std::string name = std::string(63, 'a') + "\xc3\xa9" + "tail";  // 'é' straddles byte 64
    mac.send(RawAgent::enroll(true, hex32(1), name, hex64(1), hex64(1)));
    auto e = enrolled(mac);
    ASSERT_TRUE(e);
    std::lock_guard lock(ts.server().store().mu);
    EXPECT_EQ(ts.server().store().Devices[e->Device].Name, std::string(63, 'a'));
}

TEST(Enrolment, EnrolmentNeedsATestPairingServer) {
    Config cfg;
    cfg.TicketKey = Bytes(32, 7);  // a ticket server: no test pairing
    TestServer ts(cfg);
    RawAgent mac(ts.addr());
    mac.send(RawAgent::enroll(true, hex32(1), "n", hex64(1), hex64(1)));
    // The server stays silent instead of sending a refusal, so the test can just wait for a while
    // and see nothing.
    EXPECT_FALSE(mac.recv(200ms));
}

TEST(LaptopLimit, TicketServerKeepsTheFourNewestLaptopsOfAnAccount) {
    common::testing::TempDir dir;
    const auto path = dir / "store.jsonl";
    // Ticket times: c1 oldest; c2 and c3 tie on their ticket time and c2
    // was made first; c5 has no ticket time and is ranked by its update.
    std::string text = R"({"op":"account","account":{"id":"acct_t"}})" "\n";
    // Builds one store line. The last three numbers are creation, update and ticket time, the
    // values the ranking uses.
    const auto dev = [](const std::string& id, const std::string& role, int created, int updated, int iat) {
        return R"({"op":"device","device":{"id":")" + id + R"(","account":"acct_t","role":")" + role +
               R"(","name":"x","created":)" + std::to_string(created) + R"(,"updated":)" + std::to_string(updated) +
               R"(,"ticket_iat":)" + std::to_string(iat) + "}}\n";
    };
    // The host has the oldest times of all, yet it must stay because the limit counts clients
    // alone.
    text += dev("mac", "host", 1, 1, 1);
    // Its update time of 900 is among the newest, but a ticket time above zero takes precedence,
    // so it ranks by 100 and goes.
    text += dev("c1", "client", 1, 900, 100);
    text += dev("c2", "client", 2, 900, 200);
    text += dev("c3", "client", 3, 900, 200);
    text += dev("c4", "client", 4, 900, 300);
    // Ranked by 250, it falls between c4 and c3. The order is c6, c4, c5, c3, c2, c1, and the
    // first four stay.
    text += dev("c5", "client", 5, 250, 0);
    text += dev("c6", "client", 6, 900, 400);
    ASSERT_TRUE(common::writeFile(path, common::view(text), 0600));

    Config cfg;
    cfg.StorePath = path.string();
    cfg.TicketKey = Bytes(32, 7);
    // Nothing is sent in this test, so the trimming has to happen while the server starts.
    TestServer ts(cfg);
    {
        std::lock_guard lock(ts.server().store().mu);
        std::vector<std::string> left;
        for (const auto& [id, d] : ts.server().store().Devices) left.push_back(id);
        // The list is in ID order, not ranking order, because it follows the iteration over
        // Devices.
        EXPECT_EQ(left, (std::vector<std::string>{"c3", "c4", "c5", "c6", "mac"}));
    }
    EXPECT_TRUE(ts.logged("roamwise: device c1 removed: more than 4 laptops on acct_t"));
    EXPECT_TRUE(ts.logged("roamwise: device c2 removed: more than 4 laptops on acct_t"));
    // The removals were written down.
    ts.stop();
    auto reopened = Store::NewStore(path.string());
    ASSERT_TRUE(reopened.ok());
    std::lock_guard lock(reopened.value->mu);
    // Seven devices were written and two deletions added, so reading the file again must give
    // five.
    EXPECT_EQ(reopened.value->Devices.size(), 5u);
}

}  // namespace
}  // namespace roamwise::server
