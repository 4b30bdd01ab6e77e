/*
 * Drives a test server through raw agents and checks how signed UDP requests are accepted, refused
 * and answered. The fixture enrols a mac and a laptop, and most tests send one hand-built datagram
 * and then open the signed answer or check that none came. Time moves only where a test advances
 * the server's clock, so the one-second hint limit, the sixty-second window and the cookie minutes
 * are hit exactly. Request times must rise per device and kind, which is why some tests add a few
 * milliseconds by hand.
 */
#include <gtest/gtest.h>

#include "roamwise/internal/server/server.h"
#include "roamwise/internal/server/testing/test_server.h"

namespace roamwise::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::Bytes;

// The expected types include the signed bit, so an unsigned answer of the same kind fails the
// comparison in openAs.
constexpr std::uint8_t SignedRegistered = wire::TypeRegistered | wire::SignedBit;
constexpr std::uint8_t SignedError = wire::TypeError | wire::SignedBit;
constexpr std::uint8_t SignedPeer = wire::TypePeer | wire::SignedBit;
constexpr std::uint8_t SignedAllocated = wire::TypeAllocated | wire::SignedBit;

// Enrolment leaves both devices unmarked, so a test may still use unsigned requests until a device
// first signs. The counter n gives each request its own nonce, and nonce(n) names the latest one
// again.
struct Signed : ::testing::Test {
    TestServer ts;
    RawAgent mac{ts.addr()}, laptop{ts.addr()};
    std::uint64_t n = 0;
    void SetUp() override {
        ASSERT_TRUE(ts.enrol(mac, true, hex32(1), hex64(1)));
        ASSERT_TRUE(ts.enrol(laptop, false, hex32(1), hex64(2)));
    }
    // The answer's record after checking its tag under the agent's key.
    template <class T>
    std::optional<T> openAs(RawAgent& a, std::uint8_t type) {
        // Gives nullopt alike for no answer, another type, a bad tag or an undecodable body, so a
        // failed assertion does not tell which it was.
        auto r = a.recv();
        if (!r || r->type != type) return std::nullopt;
        auto body = a.open(*r);
        if (!body) return std::nullopt;
        T out;
        if (wire::Unmarshal(*body, out)) return std::nullopt;
        return out;
    }
};

// The first good signed request sets the device's lasting mark, and the answer echoes that
// request's nonce.
TEST_F(Signed, RegisterIsAnsweredSignedAndMarksTheDeviceForGood) {
    const std::string n1 = nonce(++n);
    mac.send(mac.registerSigned(ts.nowMs(), n1, {"10.1.1.1:1"}));
    auto reg = openAs<wire::Registered>(mac, SignedRegistered);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Observed, mac.addrText());
    EXPECT_EQ(reg->stamp.TS, ts.nowMs());
    EXPECT_EQ(reg->stamp.RE, n1);
    EXPECT_TRUE(ts.logged("roamwise: device " + mac.device + " signs its UDP packets now; its unsigned ones are refused"));
    {
        // The server handles datagrams on another task, so the device map is read under the
        // store's lock.
        std::lock_guard lock(ts.server().store().mu);
        EXPECT_TRUE(ts.server().store().Devices[mac.device].UDPAuth);
    }
    // From now on its unsigned requests go unanswered.
    mac.send(mac.registerUnsigned());
    EXPECT_TRUE(nothingElseCame(mac));
}

// The clock stands still between sends, which puts the first two refusals in the same second; only
// the first is answered.
TEST_F(Signed, RequestsOutsideTheMinuteAreAnsweredWithTheServerClockOncePerSecond) {
    const std::int64_t now = ts.nowMs();
    mac.send(mac.registerSigned(now - 61'000, nonce(++n)));
    auto e = openAs<wire::Error>(mac, SignedError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "clock");
    EXPECT_EQ(e->Message, "the request's time is off; carry on from this one");
    // Nothing has been accepted from this device yet, so the hint is the plain server clock.
    EXPECT_EQ(e->stamp.TS, now);
    EXPECT_EQ(e->stamp.RE, nonce(n));

    mac.send(mac.registerSigned(now + 61'000, nonce(++n)));  // ahead is as bad as behind
    EXPECT_TRUE(nothingElseCame(mac));                      // at most one hint a second
    // Exactly one second is enough, because hintDue refuses only while less than that has passed.
    ts.clock.advance(1s);
    // Here now is still the starting time, so the request is 62 s behind the advanced clock.
    mac.send(mac.registerSigned(now - 61'000, nonce(++n)));
    EXPECT_TRUE(openAs<wire::Error>(mac, SignedError));

    // Sixty seconds off either way still passes.
    mac.send(mac.registerSigned(ts.nowMs() - 60'000, nonce(++n)));
    // This also shows that refused requests are not recorded: had the one 61 s ahead been kept,
    // this older time would be stale.
    EXPECT_TRUE(openAs<wire::Registered>(mac, SignedRegistered));
}

// Covers the three outcomes of guard: a fresh time, an exact repeat and a time that is not newer.
TEST_F(Signed, ReplaysAreDroppedAndTimesMustIncrease) {
    const Bytes first = laptop.registerSigned(ts.nowMs() + 5'000, nonce(++n));
    laptop.send(first);
    ASSERT_TRUE(openAs<wire::Registered>(laptop, SignedRegistered));
    laptop.send(first);  // a retransmission: no answer
    EXPECT_TRUE(nothingElseCame(laptop));

    // The same time with another nonce is stale; the hint lets the agent
    // carry on right after the newest accepted time.
    ts.clock.advance(1s);
    // The clock has moved 1 s, so now + 4000 is the same instant as the accepted start + 5000,
    // this time with a new nonce.
    laptop.send(laptop.registerSigned(ts.nowMs() + 4'000, nonce(++n)));
    auto e = openAs<wire::Error>(laptop, SignedError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "clock");
    // The accepted time is 4000 ms ahead of the clock, so the hint is one past it and not the
    // clock.
    EXPECT_EQ(e->stamp.TS, ts.nowMs() + 4'000 + 1);

    // Kinds are kept apart: a Connect may reuse the Register's time.
    mac.send(mac.registerSigned(ts.nowMs(), nonce(++n)));
    ASSERT_TRUE(openAs<wire::Registered>(mac, SignedRegistered));
    // The laptop's Connect has no remembered time yet, whatever its Register used; the mac had to
    // register first to be reachable.
    laptop.send(laptop.connectSigned(mac.device, ts.nowMs() + 5'000, nonce(++n)));
    EXPECT_TRUE(openAs<wire::Peer>(laptop, SignedPeer));
    // Moves past the hint limit as well, since the laptop was given a clock hint a second ago.
    ts.clock.advance(1s);
    // Equal to the accepted Connect time of one second earlier, hence stale.
    laptop.send(laptop.connectSigned(mac.device, ts.nowMs() + 4'000, nonce(++n)));
    e = openAs<wire::Error>(laptop, SignedError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "clock");
}

// An expired token still yields the device's key, so the server can check the request and sign its
// refusal.
TEST_F(Signed, ExpiredTokenIsAnsweredSigned) {
    // Expires one second before the test clock's start, the nearest time that counts as expired.
    const std::string old =
        token::sign(ts.cfg.Secret, token::Device{"acct", mac.device, "host", StartUnix - 1}).value;
    RawAgent stale(ts.addr());
    stale.setToken(old);
    stale.send(stale.registerSigned(ts.nowMs(), nonce(++n)));
    auto e = openAs<wire::Error>(stale, SignedError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "bad_token");
    EXPECT_EQ(e->Message, "token: expired");
    EXPECT_EQ(e->stamp.RE, nonce(n));
    EXPECT_EQ(e->stamp.TS, ts.nowMs());
}

// Each case breaks one step of openSigned ahead of the guard, where refusals are silent.
TEST_F(Signed, MalformedSignedRequestsGetNoAnswer) {
    struct Case {
        const char* name;
        std::function<void(wire::Register&)> change;
        // When set, the body stays valid but is tagged under the laptop's key.
        bool otherKey = false;
    };
    const Case cases[] = {
        {"no token body", [](wire::Register& r) { r.auth.TB.clear(); }},
        {"no nonce", [](wire::Register& r) { r.auth.N.clear(); }},
        {"nonce of 65 characters", [](wire::Register& r) { r.auth.N = std::string(65, 'a'); }},
        {"forged token body", [](wire::Register& r) { r.auth.TB = r.auth.TB.substr(1); }},
        {"tag under another key", [](wire::Register&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::Register r;
        // Every case starts from a request that would be accepted, so the change alone causes the
        // silence.
        r.auth = wire::Auth{mac.tokenBody, ts.nowMs(), nonce(++n)};
        c.change(r);
        token::Key32 key = mac.udpKey;
        if (c.otherKey) key = laptop.udpKey;
        mac.send(wire::EncodeSigned(wire::TypeRegister, r, common::ByteView(key), wire::MagicRendezvous).value);
        EXPECT_TRUE(nothingElseCame(mac));
    }
    // A nonce of 64 characters is fine.
    wire::Register r;
    // The time may equal that of the refused cases because none of them reached the guard. The
    // nonce is exactly at the limit.
    r.auth = wire::Auth{mac.tokenBody, ts.nowMs(), std::string(64, 'b')};
    mac.send(wire::EncodeSigned(wire::TypeRegister, r, common::ByteView(mac.udpKey), wire::MagicRendezvous).value);
    EXPECT_TRUE(openAs<wire::Registered>(mac, SignedRegistered));
}

// The mac did not ask for this Peer message, so its stamp refers to the nonce of the mac's latest
// Register, while the laptop's refers to its own Connect.
TEST_F(Signed, IntroductionToASigningMacAnswersItsLastRegister) {
    const std::string regN = nonce(++n);
    mac.send(mac.registerSigned(ts.nowMs(), regN));
    ASSERT_TRUE(openAs<wire::Registered>(mac, SignedRegistered));
    // Separates the registration time from the introduction time, so the TS check below can tell
    // them apart.
    ts.clock.advance(3s);
    const std::string connN = nonce(++n);
    laptop.send(laptop.connectSigned(mac.device, ts.nowMs(), connN));
    auto toMac = openAs<wire::Peer>(mac, SignedPeer);
    auto toLaptop = openAs<wire::Peer>(laptop, SignedPeer);
    ASSERT_TRUE(toMac && toLaptop);
    EXPECT_EQ(toMac->stamp.RE, regN);
    EXPECT_EQ(toMac->stamp.TS, ts.nowMs());  // the tickets' issue time
    EXPECT_EQ(toLaptop->stamp.RE, connN);
    EXPECT_TRUE(ts.logged("roamwise: device " + laptop.device +
                          " signs its UDP packets now; its unsigned ones are refused"));
    // The signed Connect marked the laptop, so its unsigned one is now ignored.
    laptop.send(laptop.connectUnsigned(mac.device));
    EXPECT_TRUE(nothingElseCame(laptop));
}

// The mac is enrolled but has never registered, which makes the Connect fail with an error that
// must be signed and stamped.
TEST_F(Signed, ErrorAnswersToSignedConnectAreSigned) {
    laptop.send(laptop.connectSigned(mac.device, ts.nowMs(), nonce(++n)));
    auto e = openAs<wire::Error>(laptop, SignedError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "mac_offline");
    EXPECT_EQ(e->stamp.RE, nonce(n));
}

// Three allocations use the same session and ticket; only the one that returns its cookie from the
// address it was issued to binds.
TEST_F(Signed, AllocationBindsOnlyWithTheCookieOfItsOwnAddress) {
    // Unsigned requests are enough to get a ticket, as neither device has signed yet.
    mac.send(mac.registerUnsigned());
    ASSERT_TRUE(mac.recv());
    laptop.send(laptop.connectUnsigned(mac.device));
    auto peer = as<wire::Peer>(laptop.recv(), wire::TypePeer);
    ASSERT_TRUE(peer);

    laptop.send(laptop.allocateSigned(peer->Session, peer->Ticket, "", ts.nowMs(), nonce(++n)));
    auto first = openAs<wire::Allocated>(laptop, SignedAllocated);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Ready);
    EXPECT_FALSE(first->Bound);
    // 16 bytes of the tag written as hex.
    EXPECT_EQ(first->Cookie.size(), 32u);
    EXPECT_EQ(first->stamp.RE, nonce(n));

    // The same cookie from another port is not good there.
    RawAgent elsewhere(ts.addr());
    // The same token gives the same device and key, so only the sender's port differs from the
    // laptop.
    elsewhere.setToken(laptop.token);
    // The guard sees one device behind both sockets, so with the clock standing still the time has
    // to go up by hand, here by 1 and below by 2.
    elsewhere.send(elsewhere.allocateSigned(peer->Session, peer->Ticket, first->Cookie, ts.nowMs() + 1, nonce(++n)));
    auto moved = openAs<wire::Allocated>(elsewhere, SignedAllocated);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->Bound);
    EXPECT_NE(moved->Cookie, first->Cookie);

    laptop.send(laptop.allocateSigned(peer->Session, peer->Ticket, first->Cookie, ts.nowMs() + 2, nonce(++n)));
    auto bound = openAs<wire::Allocated>(laptop, SignedAllocated);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->Bound);
    EXPECT_FALSE(bound->Ready);
    // A successful binding carries no new cookie.
    EXPECT_EQ(bound->Cookie, "");
    EXPECT_EQ(ts.server().relay()->Stats().ActiveSessions, 1);
}

// The cookie is made at second 59, in minute 0, and so gets nearly the shortest life possible.
TEST_F(Signed, CookieIsGoodForTheRestOfItsMinuteAndTheNext) {
    ts.clock.advance(59s);  // second 59 of a minute
    mac.send(mac.registerUnsigned());
    ASSERT_TRUE(mac.recv());
    laptop.send(laptop.connectUnsigned(mac.device));
    auto peer = as<wire::Peer>(laptop.recv(), wire::TypePeer);
    ASSERT_TRUE(peer);
    laptop.send(laptop.allocateSigned(peer->Session, peer->Ticket, "", ts.nowMs(), nonce(++n)));
    auto first = openAs<wire::Allocated>(laptop, SignedAllocated);
    ASSERT_TRUE(first);
    // Through the wire: allocate again with the cookie at 60+59 s (still
    // good) and at 120 s (refused, a new cookie comes back).
    ts.clock.advance(60s);
    // Second 119 is in minute 1, where cookies of minutes 1 and 0 are accepted.
    laptop.send(laptop.allocateSigned(peer->Session, peer->Ticket, first->Cookie, ts.nowMs(), nonce(++n)));
    auto late = openAs<wire::Allocated>(laptop, SignedAllocated);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->Bound);
    ts.clock.advance(1s);
    // Second 120 is in minute 2, where only minutes 2 and 1 are accepted, so the minute 0 cookie
    // fails although the session was bound before.
    laptop.send(laptop.allocateSigned(peer->Session, peer->Ticket, first->Cookie, ts.nowMs(), nonce(++n)));
    auto tooLate = openAs<wire::Allocated>(laptop, SignedAllocated);
    ASSERT_TRUE(tooLate);
    EXPECT_FALSE(tooLate->Bound);
    EXPECT_FALSE(tooLate->Cookie.empty());
}

// With LegacyUDP the enrolment answer leaves out udp_auth, signed requests are met with silence
// and unsigned ones work as before.
TEST(SignedModes, LegacyServerIgnoresSignedDatagramsAndTellsDevicesNotToSign) {
    Config cfg;
    cfg.LegacyUDP = true;
    TestServer ts(cfg);
    RawAgent mac(ts.addr());
    mac.send(RawAgent::enroll(true, hex32(1), "Mac", hex64(1), hex64(2)));
    auto r = mac.recv();
    ASSERT_TRUE(r);
    // The raw text is searched because a decoded record could not tell a missing member from an
    // empty one.
    EXPECT_EQ(r->body().find("udp_auth"), std::string::npos) << r->body();
    wire::Enrolled e;
    ASSERT_FALSE(wire::Unmarshal(r->body(), e));
    mac.setToken(e.Token);
    mac.send(mac.registerSigned(ts.nowMs(), nonce(1)));
    EXPECT_TRUE(nothingElseCame(mac));
    mac.send(mac.registerUnsigned());
    EXPECT_TRUE(as<wire::Registered>(mac.recv(), wire::TypeRegistered));
}

// RequireUDPAuth applies to a device that has never signed, so no earlier mark is needed for the
// refusal.
TEST(SignedModes, RequiredSigningRefusesUnsignedRequestsEvenWithExpiredTokens) {
    Config cfg;
    cfg.RequireUDPAuth = true;
    TestServer ts(cfg);
    RawAgent mac(ts.addr());
    ASSERT_TRUE(ts.enrol(mac, true, hex32(1), hex64(1)));
    mac.send(mac.registerUnsigned());
    EXPECT_TRUE(nothingElseCame(mac));
    // An expired token must not draw a bad_token answer either: unsigned requests get silence
    // here.
    mac.setToken(token::sign(ts.cfg.Secret, token::Device{"a", mac.device, "host", StartUnix - 5}).value);
    mac.send(mac.registerUnsigned());
    EXPECT_TRUE(nothingElseCame(mac));
}

}  // namespace
}  // namespace roamwise::server
