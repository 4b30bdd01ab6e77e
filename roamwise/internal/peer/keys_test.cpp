// The handshake and data packets against a peer written out by hand: the
// test plays the rendezvous server and the other agent with raw sockets.

#include <gtest/gtest.h>

#include <future>

#include "roamwise/internal/noise/handshake.h"
#include "roamwise/internal/peer/testing/harness.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::LogSink;
using testing::pumpUntil;
using testing::RawUDP;
using testing::waitFor;

Bytes be32(std::uint32_t v) {
    Bytes b(4);
    common::storeBE32(b.data(), v);
    return b;
}

// The other agent, by hand.
struct RawPeer {
    noise::Keypair key;
    // The agent's static public key, which the handshake needs beforehand.
    noise::Key32 remote;
    SessionID sid{};
    RawUDP sock;
    // Empty until keys() has run; data() and open() need them.
    std::unique_ptr<noise::AEAD> send, recv;
    // The index the agent chose for itself, placed in the data packets sent to it.
    std::uint32_t theirIdx = 0;

    // Must match Session::prologue byte for byte, or neither side can open the other's handshake
    // messages.
    Bytes prologue() const {
        Bytes p = common::toBytes(wire::labels::NoisePrologue);
        common::append(p, sid);
        return p;
    }
    Bytes packet(std::uint8_t type, ByteView body) const {
        Bytes p{type};
        common::append(p, sid);
        common::append(p, body);
        return p;
    }
    // Expects the pair as TransportKeys gives it for our own role: the sending key first.
    void keys(const std::pair<noise::Key32, noise::Key32>& k) {
        send = std::make_unique<noise::AEAD>(k.first);
        recv = std::make_unique<noise::AEAD>(k.second);
    }
    // Builds a packet as Session::Send does, but with counter and index chosen by the caller, so
    // that tests can replay, skip ahead or miss the key pair.
    Bytes data(std::uint64_t counter, ByteView payload, std::uint32_t idx) const {
        Bytes h(13);
        h[0] = PktData;
        common::storeBE32(h.data() + 1, idx);
        common::storeBE64(h.data() + 5, counter);
        Bytes nonce(12, 0);
        // h holds just the 13 header bytes at this point, so the range to its end is the 8-byte
        // counter.
        std::copy(h.begin() + 5, h.end(), nonce.begin() + 4);
        common::append(h, send->Seal(nonce, payload, ByteView(h.data(), 13)));
        return h;
    }
    Bytes data(std::uint64_t counter, std::string_view payload) const {
        return data(counter, common::view(payload), theirIdx);
    }
    // Opens a data packet from the agent: (counter, payload).
    std::optional<std::pair<std::uint64_t, Bytes>> open(const Bytes& p) const {
        // 13 header bytes and a 16-byte tag make 29, the size of a packet with an empty payload.
        if (p.size() < 29 || p[0] != PktData) return std::nullopt;
        Bytes nonce(12, 0);
        std::copy(p.begin() + 5, p.begin() + 13, nonce.begin() + 4);
        auto plain = recv->Open(nonce, ByteView(p).subspan(13), ByteView(p).first(13));
        if (!plain) return std::nullopt;
        return std::make_pair(common::loadBE64(p.data() + 5), *plain);
    }
};

// Sets one real agent against the raw server and the raw peer. The agent's clock moves only when a
// test advances it, while the waits for packets run in real time.
class RawPeerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent) agent->Close();
    }

    // An agent of key 1 (the host) or 2 (the laptop) registered with `srv`.
    void startAgent(bool macSide, Duration rekeyAfter = Duration(0)) {
        Config c;
        c.RekeyAfter = rekeyAfter;
        c.Server = srv.addr().String();
        c.Token = macSide ? "mac" : "laptop";
        c.Static = testing::testKey(macSide ? 1 : 2);
        // The keys are crossed: the raw peer takes the key the agent does not have, and each side
        // knows the other's public half.
        peer.key = testing::testKey(macSide ? 2 : 1);
        peer.remote = c.Static.Public;
        c.PeerStatic.assign(peer.key.Public.begin(), peer.key.Public.end());
        c.IPv4Only = true;
        c.ListenAddr = "127.0.0.1:0";
        c.Logf = log.func();
        c.Clock = &clock;
        c.Scheduler = &scheduler;
        c.Interfaces = [] { return testing::oneInterface("127.0.0.1"); };
        auto a = Agent::NewAgent(c);
        ASSERT_TRUE(a.ok()) << a.err;
        agent = a.value;
        // The agent registers by itself. The reply tells it its own address, and a non-empty
        // Observed() shows that it has taken the reply in.
        auto reg = srv.recvType(wire::TypeRegister);
        ASSERT_TRUE(reg);
        auto dg = wire::encodeJSON(wire::TypeRegistered, wire::Registered{reg->from.String(), {}},
                                   wire::MagicRendezvous);
        srv.send(dg.value, agent->LocalAddr());
        ASSERT_TRUE(waitFor([&] { return !agent->Observed().empty(); }));
        common::crypto::secureRandom(peer.sid);
    }

    // Plays the server's introduction. The flag is the agent's role, so the device named is the
    // opposite one, and the only candidate address is the raw peer's socket.
    void introduce(bool initiator) {
        wire::Peer p{common::hex(peer.sid), initiator ? "mac" : "laptop", initiator,
                     {peer.sock.addr().String()}, "", "ticket", "", "", {}};
        srv.send(wire::encodeJSON(wire::TypePeer, p, wire::MagicRendezvous).value, agent->LocalAddr());
    }

    common::ManualClock clock;
    // Built on clock, so it must be declared after it.
    common::ManualScheduler scheduler{clock};
    RawUDP srv;
    RawPeer peer;
    LogSink log;
    // Declared last and so released first, before the clock, scheduler and log that the agent was
    // given.
    std::shared_ptr<Agent> agent;
};

// Plays the laptop against the host agent: a handshake with repeated and altered messages,
// establishment by the first data packet, then the replay window and the host's own counters.
TEST_F(RawPeerTest, ResponderAnswersOnceKeysConfirmedByDataAndRefusesReplays) {
    startAgent(true);
    std::promise<std::shared_ptr<Session>> accepted;
    // A promise can be set only once, so a second report of the session would throw.
    agent->OnSession([&](std::shared_ptr<Session> s) { accepted.set_value(s); });
    introduce(false);
    ASSERT_TRUE(waitFor([&] { return agent->Sessions().size() == 1; }));

    noise::Handshake hs(true, peer.prologue(), peer.key, peer.remote);
    // 777 is our own index, expected later at the front of the host's data packets.
    const Bytes hs1 = peer.packet(PktHandshake1, hs.WriteMessage1(be32(777)).value);
    // 69 is 1 for the type, 16 for the id, 32 for the ephemeral key, 4 for the encrypted index and
    // 16 for its tag.
    ASSERT_EQ(hs1.size(), 69u);
    peer.sock.send(hs1, agent->LocalAddr());
    auto hs2 = peer.sock.recv();
    ASSERT_TRUE(hs2);
    ASSERT_EQ(hs2->data.size(), 69u);
    ASSERT_EQ(hs2->data[0], PktHandshake2);
    auto idx = hs.ReadMessage2(ByteView(hs2->data).subspan(17));
    ASSERT_TRUE(idx.ok()) << idx.err;
    peer.theirIdx = common::loadBE32(idx.value.data());
    peer.keys(hs.TransportKeys().value);

    // The same message 1 again gets the same message 2; a message 1 with an
    // ephemeral key already answered but other bytes gets nothing.
    peer.sock.send(hs1, agent->LocalAddr());
    auto again = peer.sock.recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, hs2->data);
    Bytes altered = hs1;
    // The last byte belongs to the tag, so the ephemeral key is unchanged and handleHS1 finds it
    // in spent_. That path does not count in Rejected, which the steps below rely on.
    altered.back() ^= 1;
    peer.sock.send(altered, agent->LocalAddr());
    EXPECT_FALSE(peer.sock.recv(100ms));

    // Nothing is established before data arrives under the new keys.
    auto s = agent->Sessions().front();
    EXPECT_FALSE(s->isEstablished());
    const std::uint8_t keepalive[1] = {CtlKeepalive};
    // This uses up counter 0, so the steps below begin at 1.
    peer.sock.send(peer.data(0, keepalive, peer.theirIdx), agent->LocalAddr());
    auto fut = accepted.get_future();
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(fut.get(), s);
    EXPECT_EQ(s->Path().Kind, "direct");
    EXPECT_EQ(s->Path().Remote, peer.sock.addr().String());

    std::mutex mu;
    std::vector<std::string> got;
    s->SetHandler([&](ByteView b) {
        std::lock_guard lock(mu);
        got.emplace_back(b.begin(), b.end());
    });
    auto count = [&] {
        std::lock_guard lock(mu);
        return got.size();
    };
    struct Step {
        const char* name;
        std::uint64_t counter;
        bool accepted;
    };
    // Once 3000 is accepted the window ends there: 10 lies 2990 behind and is refused, 1000 lies
    // 2000 behind and is taken once.
    const Step steps[] = {
        {"next", 1, true},          {"replayed", 1, false},     {"jump", 3000, true},
        {"too old", 10, false},     {"within window", 1000, true}, {"seen", 1000, false},
    };
    std::size_t want = 0;
    std::int64_t rejected = 0;
    for (const auto& st : steps) {
        peer.sock.send(peer.data(st.counter, st.name), agent->LocalAddr());
        st.accepted ? ++want : ++rejected;
        // Waiting for both counts after each packet keeps the steps in order and ties a failure to
        // its name.
        ASSERT_TRUE(waitFor([&] { return count() == want && s->Rejected.load() == rejected; })) << st.name;
    }
    // A forged packet counts as rejected; one under an unknown index is
    // dropped without counting.
    Bytes forged = peer.data(1001, "forged");
    // Byte 20 lies in the tag, which starts at 19 after 13 header and 6 payload bytes. The index
    // still matches, so it is Open that fails.
    forged[20] ^= 0x80;
    peer.sock.send(forged, agent->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return s->Rejected.load() == rejected + 1; }));
    peer.sock.send(peer.data(1002, common::view("lost"), peer.theirIdx + 1), agent->LocalAddr());
    // A silent drop leaves nothing to wait for, so the agent gets a moment in which a wrong count
    // could show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s->Rejected.load(), rejected + 1);
    EXPECT_EQ(count(), want);

    // The host's own packets count from 0 under the key pair.
    peer.sock.drain();
    // Send returns an empty error on success, which tests as false.
    EXPECT_FALSE(s->Send(common::view("one")));
    EXPECT_FALSE(s->Send(common::view("two")));
    for (std::uint64_t want = 0; want < 2; ++want) {
        auto d = peer.sock.recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(common::loadBE32(d->data.data() + 1), 777u);
        auto opened = peer.open(d->data);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->first, want);
    }
}

// Plays the server and the host against a laptop agent: a probe reply opens the direct path, then
// a damaged message 2 comes before the genuine one.
TEST_F(RawPeerTest, InitiatorSurvivesAForgedMessageTwo) {
    startAgent(false);
    auto ctx = gocompat::Context::Background();
    // Connect does not return until the handshake played below is complete, so it needs a thread
    // of its own.
    auto fut = std::async(std::launch::async, [&] { return agent->Connect(ctx, "mac"); });
    auto conn = srv.recvType(wire::TypeConnect);
    ASSERT_TRUE(conn);
    introduce(true);

    // Probes come first; a valid reply makes the path direct and brings
    // message 1 at once.
    std::optional<testing::Datagram> probe;
    // Probes depend on the agent's timers, so the manual clock has to be moved on while waiting
    // for one.
    pumpUntil(clock, [&] {
        probe = peer.sock.recv(1ms);
        return probe && probe->data[0] == PktProbe;
    }, 2s);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->data.size(), ProbeSize);
    const auto shared = noise::dh(peer.key.Private, peer.remote).value;
    const auto probeKey = noise::hmacSHA256(shared, {common::view(wire::labels::ProbeKey)});
    const std::uint8_t replyType[1] = {PktProbeReply};
    // The 8-byte nonce follows the type byte and the session id; the reply must return it
    // unchanged.
    const ByteView nonce = ByteView(probe->data).subspan(17, 8);
    // The tag covers the reply type, the id and the nonce under a key derived from the static
    // Diffie-Hellman secret. Only its first 16 bytes are sent.
    const auto tag = noise::hmacSHA256(probeKey, {ByteView(replyType, 1), ByteView(peer.sid), nonce});
    Bytes reply = peer.packet(PktProbeReply, nonce);
    common::append(reply, ByteView(tag.data(), 16));
    peer.sock.send(reply, agent->LocalAddr());

    // Further probes may be queued ahead of message 1 and are skipped.
    auto hs1 = peer.sock.recv();
    while (hs1 && hs1->data[0] != PktHandshake1) hs1 = peer.sock.recv();
    ASSERT_TRUE(hs1);
    ASSERT_EQ(hs1->data.size(), 69u);
    noise::Handshake hs(false, peer.prologue(), peer.key, peer.remote);
    auto idx = hs.ReadMessage1(ByteView(hs1->data).subspan(17));
    ASSERT_TRUE(idx.ok()) << idx.err;
    peer.theirIdx = common::loadBE32(idx.value.data());
    // Written once and used for both packets below, so they differ in a single bit.
    const Bytes msg2 = hs.WriteMessage2(be32(555)).value;
    peer.keys(hs.TransportKeys().value);

    auto sessions = agent->Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    auto s = sessions.front();
    Bytes forged = peer.packet(PktHandshake2, msg2);
    // Byte 40 is inside the ephemeral key at offsets 17 to 48, so the derived keys differ and the
    // tag does not match.
    forged[40] ^= 1;
    peer.sock.send(forged, agent->LocalAddr());
    // The rejection must be seen before the genuine message goes out, or the test would not show
    // that the handshake outlived the forgery.
    ASSERT_TRUE(waitFor([&] { return s->Rejected.load() == 1; }));
    EXPECT_FALSE(s->isEstablished());
    peer.sock.send(peer.packet(PktHandshake2, msg2), agent->LocalAddr());
    auto r = fut.get();
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.value, s);
    // The keepalive that confirms the keys: counter 0, our index.
    std::optional<testing::Datagram> d;
    do d = peer.sock.recv(); while (d && d->data[0] != PktData);
    ASSERT_TRUE(d);
    EXPECT_EQ(common::loadBE32(d->data.data() + 1), 555u);
    auto opened = peer.open(d->data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, 0u);
    EXPECT_EQ(opened->second, Bytes{CtlKeepalive});
}

// The raw laptop's side of one handshake with the host agent: keys in
// `peer`, the host's index returned.
std::uint32_t handshake(RawPeer& peer, const net::AddrPort& mac, std::uint32_t ownIdx) {
    // Returns 0 when no valid answer comes, which the callers treat as failure. The new keys take
    // effect for the host only once data is sent under them.
    noise::Handshake hs(true, peer.prologue(), peer.key, peer.remote);
    peer.sock.send(peer.packet(PktHandshake1, hs.WriteMessage1(be32(ownIdx)).value), mac);
    std::optional<testing::Datagram> hs2;
    // Data packets such as rekey requests may arrive first and are thrown away here.
    do hs2 = peer.sock.recv(); while (hs2 && hs2->data[0] != PktHandshake2);
    if (!hs2) return 0;
    auto idx = hs.ReadMessage2(ByteView(hs2->data).subspan(17));
    if (!idx.ok()) return 0;
    peer.keys(hs.TransportKeys().value);
    return common::loadBE32(idx.value.data());
}

// Plays the laptop through one rekey of a host agent set to 10 s: the requests, the switch to new
// keys and the end of the old ones.
TEST_F(RawPeerTest, MacAsksForRekeysAndKeepsThePreviousKeysThirtySeconds) {
    startAgent(true, 10s);
    introduce(false);
    ASSERT_TRUE(waitFor([&] { return agent->Sessions().size() == 1; }));
    auto s = agent->Sessions().front();
    peer.theirIdx = handshake(peer, agent->LocalAddr(), 777);
    ASSERT_NE(peer.theirIdx, 0u);
    const std::uint8_t keepalive[1] = {CtlKeepalive};
    peer.sock.send(peer.data(0, keepalive, peer.theirIdx), agent->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return s->isEstablished(); }));
    std::atomic<int> got{0};
    // Counts only payloads that reach the handler; handleData deals with keepalives before that.
    s->SetHandler([&](ByteView) { ++got; });

    // Rekey requests (0xF3) once the key pair is 1.1 x 10 s old, at most
    // one a second; pings meanwhile are answered so the host stays content.
    std::vector<common::SteadyTime> asked;
    const auto t0 = clock.now();
    // 13 s leaves room for the first request at 11 s and at least one more.
    while (clock.now() - t0 < 13s) {
        clock.advance(50ms);
        while (auto d = peer.sock.recv(1ms)) {
            auto opened = peer.open(d->data);
            if (opened && opened->second == Bytes{CtlRekey}) asked.push_back(clock.now());
        }
    }
    ASSERT_GE(asked.size(), 2u);
    EXPECT_GE(asked[0] - s->Start(), 11s);
    // The clock moves in 50 ms steps, so the request may be seen a little after 11 s.
    EXPECT_LT(asked[0] - s->Start(), 11s + 100ms);
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 1s);

    // The laptop rekeys: new keys take over once data arrives under them.
    RawPeer old;
    // The ciphers must be moved out before the next handshake, because keys() replaces them. Only
    // the keys and index of this second peer are used; its packets still leave through the first
    // one's socket.
    old.send = std::move(peer.send);
    old.recv = std::move(peer.recv);
    old.theirIdx = peer.theirIdx;
    peer.theirIdx = handshake(peer, agent->LocalAddr(), 778);
    ASSERT_NE(peer.theirIdx, 0u);
    // Counter 0 is valid again, since each key pair has its own replay window.
    peer.sock.send(peer.data(0, keepalive, peer.theirIdx), agent->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return s->Path().Rekeys == 1; }));
    peer.sock.drain();
    EXPECT_FALSE(s->Send(common::view("new keys")));
    auto d = peer.sock.recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(common::loadBE32(d->data.data() + 1), 778u);
    EXPECT_EQ(peer.open(d->data)->first, 0u);

    // The previous key pair is still accepted for 30 s, then forgotten.
    peer.sock.send(old.data(500, common::view("old"), old.theirIdx), agent->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return got.load() == 1; }));
    // The clock has stood still since the promotion, so this lands exactly on prevUntil_, where
    // the strict comparison in handleData already refuses the old pair.
    clock.advance(30s);
    peer.sock.send(old.data(501, common::view("old"), old.theirIdx), agent->LocalAddr());
    // Sent after the expired packet, so its arrival suggests that the other has been dealt with;
    // the short sleep below leaves time for a late one.
    peer.sock.send(peer.data(1, "new"), agent->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return got.load() == 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(got.load(), 2);
    // The expired packet matched no key pair and was dropped before decryption, so it does not
    // count as rejected.
    EXPECT_EQ(s->Rejected.load(), 0);
}

}  // namespace
}  // namespace roamwise::peer
