/*
 * Drives a running server over its UDP sockets with hand-built agents and checks the answers, the
 * log lines and the silences. Tests that need a session start a TestServer, enrol a Pair on it,
 * register the host so that it counts as online and then send the laptop's connect. Presence, rate
 * limits and ticket times follow ts.clock, which a test advances by hand, while the recv timeouts
 * are real time. Answers queue on an agent's socket, so a test has to read what it expects before
 * it can check that nothing else came.
 */
#include "roamwise/internal/server/server.h"

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"
#include "roamwise/internal/server/testing/test_server.h"

namespace roamwise::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::Bytes;

// A host and a laptop enrolled on one pairing code.
struct Pair {
    // Held by reference, so the TestServer must be declared before the Pair and outlive it.
    TestServer& ts;
    RawAgent mac, laptop;
    explicit Pair(TestServer& t, std::uint8_t code = 1) : ts(t), mac(t.addr()), laptop(t.addr()) {
        // GoogleTest's ASSERT macros return from the function and can't be used in a constructor,
        // hence EXPECT: a failed enrolment is reported but the test runs on.
        EXPECT_TRUE(ts.enrol(mac, true, hex32(code), hex64(code), "Mac"));
        // Both devices give the same hex32(code), which puts them on one account. The offset keeps
        // their keys apart: code 1 gives hex64(1) and hex64(101), code 2 gives hex64(2) and
        // hex64(102), and tests compare PeerKey with these.
        EXPECT_TRUE(ts.enrol(laptop, false, hex32(code), hex64(std::uint8_t(code + 100)), "Laptop"));
    }
    // Reads the Registered answer too, so that the next datagram a test takes from the host is an
    // introduction. A failed ASSERT leaves just this helper; the calling test carries on.
    void registerMac(const std::vector<std::string>& local = {}) {
        mac.send(mac.registerUnsigned(local));
        ASSERT_TRUE(as<wire::Registered>(mac.recv(), wire::TypeRegistered));
    }
};

TEST(Rendezvous, RegisterAnswersWithTheObservedAddress) {
    TestServer ts;
    Pair p(ts);
    p.mac.send(p.mac.registerUnsigned({"10.0.0.2:4000"}));
    auto r = p.mac.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->magic, "KVA1");
    EXPECT_EQ(std::string(r->body()), "{\"observed\":\"" + p.mac.addrText() + "\"}");
    EXPECT_TRUE(
        ts.logged("roamwise: udp [" + ts.server().LocalAddrs()[0] +
                  "] (rendezvous and relay on each), tickets false, test pairing true, signed UDP required false "
                  "(0 of 0 devices sign)"));
}

TEST(Rendezvous, ConnectIntroducesBothSidesWithTicketsAndCandidates) {
    TestServer ts;
    Pair p(ts);
    std::vector<std::string> many;
    // Offers 20 candidates, numbered 0 to 19, to run into the server's limit. Twelve are passed
    // on, so the last one kept is number 11, and it lands at index 12 because the observed address
    // takes index 0.
    for (int i = 0; i < 20; ++i) many.push_back("10.0.0." + std::to_string(i) + ":4000");
    p.registerMac(many);
    p.laptop.send(p.laptop.registerUnsigned({"192.168.1.5:5000"}));
    ASSERT_TRUE(p.laptop.recv());

    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    auto toMac = as<wire::Peer>(p.mac.recv(), wire::TypePeer);
    auto toLaptop = as<wire::Peer>(p.laptop.recv(), wire::TypePeer);
    ASSERT_TRUE(toMac && toLaptop);

    // Both sides get the same session id; the Initiator flag is what tells them apart, true for
    // the side that sent the connect.
    EXPECT_EQ(toLaptop->Session, toMac->Session);
    EXPECT_EQ(toLaptop->Session.size(), 32u);
    EXPECT_TRUE(toLaptop->Initiator);
    EXPECT_FALSE(toMac->Initiator);
    EXPECT_EQ(toLaptop->PeerDevice, p.mac.device);
    EXPECT_EQ(toMac->PeerDevice, p.laptop.device);
    // The host's observed address first, then its first 12 own candidates.
    ASSERT_EQ(toLaptop->Candidates.size(), 13u);
    EXPECT_EQ(toLaptop->Candidates[0], p.mac.addrText());
    EXPECT_EQ(toLaptop->Candidates[12], "10.0.0.11:4000");
    EXPECT_EQ(toMac->Candidates, (std::vector<std::string>{p.laptop.addrText(), "192.168.1.5:5000"}));
    EXPECT_EQ(toLaptop->Relay, "");  // shared sockets: every socket relays
    EXPECT_EQ(toLaptop->PeerKey, hex64(1));
    EXPECT_EQ(toMac->PeerKey, hex64(101));
    EXPECT_EQ(toMac->PeerTag, hex64(0xee));
    EXPECT_EQ(toMac->stamp.TS, 0);  // unsigned and unstamped

    const auto now = ts.clock.wallNow();
    // Each side holds its own ticket for the shared session: D is the device holding it and P the
    // other one, so the two tickets mirror each other while S and A agree.
    auto lt = token::VerifyTicket(ts.cfg.Secret, toLaptop->Ticket, now);
    auto mt = token::VerifyTicket(ts.cfg.Secret, toMac->Ticket, now);
    ASSERT_TRUE(lt.ok() && mt.ok());
    EXPECT_EQ(lt.value.S, toLaptop->Session);
    EXPECT_EQ(lt.value.D, p.laptop.device);
    EXPECT_EQ(lt.value.P, p.mac.device);
    EXPECT_EQ(mt.value.D, p.mac.device);
    EXPECT_EQ(mt.value.P, p.laptop.device);
    EXPECT_EQ(lt.value.A, mt.value.A);
    EXPECT_EQ(lt.value.E, StartUnix + 12 * 3600);
    EXPECT_EQ(lt.value.I, ts.nowMs());
    ASSERT_TRUE(nothingElseCame(p.laptop));  // the connect has been handled to its end
    EXPECT_TRUE(ts.logged("roamwise: session " + toMac->Session.substr(0, 8) + "\u2026 " + p.laptop.device + " -> " +
                          p.mac.device));
}

TEST(Rendezvous, ConnectRefusals) {
    TestServer ts;
    Pair p(ts);
    Pair other(ts, 2);
    p.registerMac();
    // Both hosts are online, so a refusal below can't come from a host that is merely offline.
    other.registerMac();

    struct Case {
        const char* name;
        std::function<Bytes()> request;
        wire::ErrorCode want;
    };
    // Each of these two tokens has a single flaw. This one is signed with the server's own secret
    // and valid for another 60 seconds, but names a device the store doesn't hold; the next names
    // a stored device but ended one second ago.
    const std::string stranger = token::sign(ts.cfg.Secret, token::Device{"acct_x", "dev_x", "client", StartUnix + 60}).value;
    const std::string expired =
        token::sign(ts.cfg.Secret, token::Device{"acct_x", p.laptop.device, "client", StartUnix - 1}).value;
    // Builds the connect by hand, since the token has to differ from the laptop's own.
    const auto withToken = [&](const std::string& tok, const std::string& peer) {
        wire::Connect c;
        c.Token = tok;
        c.Peer = peer;
        return wire::encodeJSON(wire::TypeConnect, c, wire::MagicRendezvous).value;
    };
    // The first three rows expect the same error, so a client can't tell another account's host
    // from one that doesn't exist. The five connects are sent at one clock time and stay below the
    // burst of six, which keeps the rate limit out of the results.
    const Case cases[] = {
        {"unknown Mac", [&] { return p.laptop.connectUnsigned("dev_nobody"); }, wire::codes::NoSuchMac},
        {"a laptop, not a Mac", [&] { return p.laptop.connectUnsigned(p.laptop.device); }, wire::codes::NoSuchMac},
        {"Mac of another account", [&] { return p.laptop.connectUnsigned(other.mac.device); }, wire::codes::NoSuchMac},
        {"device not stored", [&] { return withToken(stranger, p.mac.device); }, wire::codes::BadTokenRemoved},
        {"expired token", [&] { return withToken(expired, p.mac.device); }, {"bad_token", "token: expired"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.laptop.send(c.request());
        auto e = as<wire::Error>(p.laptop.recv(), wire::TypeError);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Code, c.want.code);
        EXPECT_EQ(e->Message, c.want.message);
    }
    // Register of a device that is not stored.
    wire::Register r;
    r.Token = stranger;
    p.laptop.send(wire::encodeJSON(wire::TypeRegister, r, wire::MagicRendezvous).value);
    auto e = as<wire::Error>(p.laptop.recv(), wire::TypeError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message, "this device was removed from the account");
}

TEST(Rendezvous, MacCountsAsOnlineForThePresenceTime) {
    TestServer ts;
    Pair p(ts);
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    auto e = as<wire::Error>(p.laptop.recv(), wire::TypeError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "mac_offline");

    p.registerMac();
    // One second inside the default presence time of 45 s.
    ts.clock.advance(44s);
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    EXPECT_TRUE(as<wire::Peer>(p.laptop.recv(), wire::TypePeer));
    ASSERT_TRUE(p.mac.recv());
    // The introduction sent at 44 s didn't renew the host's presence: the time still runs from its
    // Register, and 46 s is past the limit.
    ts.clock.advance(2s);  // 46 s since the host's registration
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    e = as<wire::Error>(p.laptop.recv(), wire::TypeError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message, "the host isn't online");
}

TEST(Rendezvous, ConnectRateLimitAllowsABurstOfSixThenOneEveryTenSeconds) {
    TestServer ts;
    Pair p(ts);
    p.registerMac();
    int introduced = 0;
    // All seven leave at the same clock time, so no allowance can grow back between them and
    // exactly one is over the burst.
    for (int i = 0; i < 7; ++i) p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    while (as<wire::Peer>(p.laptop.recv(300ms), wire::TypePeer)) ++introduced;
    EXPECT_EQ(introduced, 6);
    EXPECT_TRUE(nothingElseCame(p.laptop));
    int macCopies = 0;
    while (as<wire::Peer>(p.mac.recv(100ms), wire::TypePeer)) ++macCopies;
    EXPECT_EQ(macCopies, 6);

    // One second short of the ten that earn another connect.
    ts.clock.advance(9s);
    p.registerMac();
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    EXPECT_TRUE(nothingElseCame(p.laptop));
    // Ten seconds after the burst one connect passes, so the refused try at nine seconds didn't
    // start the wait again.
    ts.clock.advance(1s);
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    EXPECT_TRUE(as<wire::Peer>(p.laptop.recv(), wire::TypePeer));
}

TEST(Rendezvous, BadDatagramsGetNoAnswer) {
    TestServer ts;
    Pair p(ts);
    // With the host online, a connect accepted by mistake would reach it and show up in the last
    // check of this test.
    p.registerMac();
    std::string badMac = p.laptop.token;
    char& macChar = badMac[badMac.size() - 5];
    // Picks a character that is sure to differ: an A becomes B, anything else becomes A.
    macChar = macChar == 'A' ? 'B' : 'A';
    auto raw = [](std::string_view magic, std::uint8_t type, std::string_view body) {
        Bytes b = common::toBytes(magic);
        b.push_back(type);
        common::append(b, common::view(body));
        return b;
    };
    // Takes off the closing brace, pads with 3000 spaces and puts the brace back. JSON allows
    // spaces there, so the size is the only thing wrong with this datagram.
    Bytes oversized = p.laptop.registerUnsigned();
    oversized.pop_back();
    oversized.insert(oversized.end(), 3000, ' ');
    oversized.push_back('}');
    // The stamp is current and the two nonces differ, so neither an old time nor a repeated nonce
    // can explain the silence. Flipping one bit of the last byte damages the tag.
    Bytes forged = p.laptop.connectSigned(p.mac.device, ts.nowMs(), nonce(1));
    forged[forged.size() - 1] ^= 1;
    Bytes wrongKeySigned = p.laptop.connectSigned(p.mac.device, ts.nowMs(), nonce(2));
    // Index 10 lies in the body, past four bytes of magic and one of type, so the tag no longer
    // fits what it covers. The key itself is the right one.
    wrongKeySigned[10] ^= 1;

    struct Case {
        const char* name;
        Bytes datagram;
    };
    // The two short signed rows sit on either side of a boundary: 5 header bytes and 15 more make
    // 20, too few for a 16-byte tag, while 16 more leave room for the tag but none for a body.
    const Case cases[] = {
        {"empty", {}},
        {"magic only", common::toBytes("KVA1")},
        {"wrong magic", raw("KVX1", 1, "{}")},
        {"unknown type", raw("KVA1", 9, "{}")},
        {"answer type", raw("KVA1", 2, "{}")},
        {"register, not JSON", raw("KVA1", 1, "{\"token\":")},
        {"register, no token", raw("KVA1", 1, "{}")},
        {"register, token with a bad MAC", raw("KVA1", 1, "{\"token\":\"" + badMac + "\"}")},
        {"register, list of the wrong type", raw("KVA1", 1, "{\"token\":\"" + p.laptop.token + "\",\"local\":3}")},
        {"connect, array body", raw("KVA1", 3, "[]")},
        {"register over 2048 bytes", oversized},
        {"signed, 20 bytes", raw("KVA1", 65, std::string(15, 'x'))},
        {"signed, empty body", raw("KVA1", 65, std::string(16, 'x'))},
        {"signed, tag changed", forged},
        {"signed, body changed", wrongKeySigned},
        {"signed enrolment", raw("KVA1", 69, "{}" + std::string(16, 'x'))},
        {"relay data, short", raw("KVR1", 18, "short")},
        {"allocate, not JSON", raw("KVR1", 16, "{")},
        {"allocate, bad ticket", raw("KVR1", 16, "{\"session\":\"00\",\"ticket\":\"x.y\"}")},
        {"allocated sent to the server", raw("KVR1", 17, "{}")},
    };
    // The check runs after each datagram, so an unexpected answer is reported under the name of
    // the row that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.laptop.send(c.datagram);
        EXPECT_TRUE(nothingElseCame(p.laptop));
    }
    // The host got no introduction from any of it.
    EXPECT_FALSE(p.mac.recv(50ms));
}

TEST(Rendezvous, SeparateSocketsAnnounceTheRelaySocket) {
    Config cfg;
    // Passing false gives the server two sockets: LocalAddrs()[0] takes rendezvous and [1] relays.
    // The relay's address must then be announced in Peer, where the shared form leaves Relay
    // empty.
    TestServer ts(cfg, false);
    ASSERT_EQ(ts.server().LocalAddrs().size(), 2u);
    EXPECT_EQ(ts.server().config().RelayPublic, ts.server().LocalAddrs()[1]);
    EXPECT_TRUE(ts.logged("roamwise: rendezvous " + ts.server().LocalAddrs()[0] + ", relay " +
                          ts.server().LocalAddrs()[1] +
                          ", tickets false, test pairing true, signed UDP required false (0 of 0 devices sign)"));
    Pair p(ts);
    p.registerMac();
    p.laptop.send(p.laptop.connectUnsigned(p.mac.device));
    auto peer = as<wire::Peer>(p.laptop.recv(), wire::TypePeer);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Relay, ts.server().LocalAddrs()[1]);

    // The relay socket takes no rendezvous datagrams.
    RawAgent atRelay(ts.addr(1));
    // The same Register is good on the rendezvous socket, so the silence is due to the socket it
    // was sent to.
    atRelay.send(p.mac.registerUnsigned());
    EXPECT_FALSE(atRelay.recv(100ms));

    // Closing twice in a row must be harmless.
    ts.server().Close();
    ts.server().Close();
}

TEST(Rendezvous, ConfigurationChecks) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        const char* error;
    };
    // The rows about test pairing and the developer API use a key of the full 32 bytes, so that
    // they get past the length check and reach the conflict.
    const Case cases[] = {
        {"short ticket key", [](Config& c) { c.TicketKey = Bytes(31, 1); },
         "roamwise: the ticket key must be a 32-byte Ed25519 public key"},
        {"ticket key with test pairing", [](Config& c) { c.TicketKey = Bytes(32, 1); c.TestPairing = true; },
         "roamwise: -test-pairing and -dev-api are for test servers; they can't run with a ticket key"},
        {"ticket key with the developer API", [](Config& c) { c.TicketKey = Bytes(32, 1); c.DevAPI = true; },
         "roamwise: -test-pairing and -dev-api are for test servers; they can't run with a ticket key"},
        {"certificate without key", [](Config& c) { c.TLSCert = "cert.pem"; },
         "roamwise: TLS needs both a certificate and a key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Config for each row keeps one row's change out of the next.
        Config cfg;
        c.change(cfg);
        auto s = Server::New(cfg);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.err.text(), c.error);
    }
    // An untouched Config is accepted, and the values in effect are read back from the server. The
    // presence and rate limit tests above count on 45 s, six connects and 10 s.
    auto s = Server::New(Config{});
    ASSERT_TRUE(s.ok());
    const Config& d = s.value->config();
    EXPECT_EQ(d.MaxTestAccounts, 20);
    EXPECT_EQ(d.PresenceTTL, 45s);
    EXPECT_EQ(d.ConnectBurst, 6);
    EXPECT_EQ(d.ConnectEvery, 10s);
    EXPECT_EQ(d.MaxRelayPerAccount, 4);
    EXPECT_EQ(d.TokenTTL, 24h);
    EXPECT_EQ(d.RefreshWindow, 720h);
}

// Runs two servers one after the other on one store file. What the second one knows about the
// devices, including which of them has signed, has to come from that file.
TEST(Rendezvous, RestartReplaysTheStoreAndKeepsDevicesAndLockOuts) {
    common::testing::TempDir dir;
    Config cfg;
    cfg.StorePath = (dir / "store.jsonl").string();
    TestServer ts(cfg);
    std::string macID, laptopID, macToken, laptopToken;
    {
        Pair p(ts);
        macID = p.mac.device;
        laptopID = p.laptop.device;
        macToken = p.mac.token;
        laptopToken = p.laptop.token;
        // One signed Register marks the host as a signing device, which the second server then
        // logs as 1 of 2.
        p.mac.send(p.mac.registerSigned(ts.nowMs(), nonce(1)));
        ASSERT_TRUE(p.mac.recv());
    }
    ASSERT_FALSE(ts.start());  // a new server object over the same store file
    EXPECT_TRUE(ts.logged("roamwise: udp [" + ts.server().LocalAddrs()[0] +
                          "] (rendezvous and relay on each), tickets false, test pairing true, signed UDP required "
                          "false (1 of 2 devices sign)"));
    // New sockets with the old ids and tokens stand for devices that kept running: they don't
    // enrol again.
    RawAgent mac(ts.addr()), laptop(ts.addr());
    mac.device = macID;
    mac.setToken(macToken);
    laptop.device = laptopID;
    laptop.setToken(laptopToken);

    // The host signed before the restart: its unsigned Register is refused.
    mac.send(mac.registerUnsigned());
    EXPECT_TRUE(nothingElseCame(mac));
    // The clock hasn't moved, so the extra millisecond and the new nonce make this stamp later
    // than, and different from, the one used before the restart.
    mac.send(mac.registerSigned(ts.nowMs() + 1, nonce(2)));
    EXPECT_TRUE(as<wire::Registered>(mac.recv(), wire::TypeRegistered | wire::SignedBit));
    // The laptop never signed: still welcome unsigned, and its host is found.
    laptop.send(laptop.connectUnsigned(macID));
    // An introduction needs the host online, so this also shows that the signed Register counted.
    // The key checked below was given at enrolment, before the restart.
    auto peer = as<wire::Peer>(laptop.recv(), wire::TypePeer);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->PeerKey, hex64(1));
}

}  // namespace
}  // namespace roamwise::server
