/*
 * Drives a session server through loopback UDP sockets and checks its replies, counters, published
 * states and log lines. A typical test stores a pairing secret, starts the server on a port the
 * system picks, and plays the laptop with a ReferenceSender that builds and reads datagrams and a
 * UDPTestPeer that carries them. The server works on its own queue, so a test waits for the
 * receive counter to move and then drains the queue before it looks at a result. Time is a manual
 * clock: budgets refill and timers fire when a test advances it, so a whole flood falls within one
 * second however long it really takes.
 */
#include "ReceiverCore/Session/SessionServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "ReceiverCore/Session/testing/UDPTestPeer.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Crypto.h"

namespace vxl {
namespace {

using namespace std::chrono_literals;
using testing::ReferenceSender;
using testing::UDPTestPeer;
using testing::waitUntil;
using common::Bytes;
using common::ByteView;

// Makes one frame of 480 little-endian 16-bit samples, 960 bytes, as a ramp: pcm(700) holds 700,
// 701 and so on up to 1179. The ramp makes a frame differ from silence and from frames with
// another start.
Bytes pcm(std::int16_t first) {
    Bytes b(960);
    for (int i = 0; i < 480; ++i) common::storeLE16(&b[std::size_t(2 * i)], std::uint16_t(first + i));
    return b;
}

// The reason code of a verified Busy or Error; 0 for anything else.
std::uint16_t reasonOf(const ReferenceSender& sender, const std::optional<Bytes>& reply) {
    // 0 stands both for no reply and for a reply that does not verify with the sender's secret, so
    // a comparison with a real reason code fails in either case.
    if (!reply) return 0;
    const auto r = sender.readBusyOrError(*reply);
    return r ? r->second : 0;
}

// Owns the server and everything injected into it. The shared parts are made with the fixture, but
// the server is made by startServer(), so that a test can first change the config or store a
// secret, which decides the first state the server publishes.
class SessionServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // startServer() learns the real one from the ready callback.
    SessionServerTest() {
        config.port = 0;
        config.bindLoopbackOnly = true;
    }
    // The server goes first, before any member is destroyed. Its state callback locks statesMutex
    // and appends to states, and both are declared after the server, so plain member destruction
    // would end them while the server could still call back.
    ~SessionServerTest() override { server.reset(); }

    // Starts a server and returns once it listens and has settled. The callbacks are set before
    // start(), so states published during the start are recorded too. The future blocks until the
    // ready callback has run, and the final drain() lets the work of setDriverPresent() finish, so
    // that a test's first look at states or counters is steady.
    void startServer(bool driverPresent = true, SessionServer::RandomSource random = {}) {
        server = std::make_unique<SessionServer>(config, pairing, counters, log, clock, scheduler, std::move(random));
        server->setOnStateChange([this](ReceiverState s) {
            // The callback runs on the server's network queue while the test reads on its own
            // thread, hence the lock here and in publishedStates().
            std::lock_guard lock(statesMutex);
            states.push_back(s);
        });
        server->setOnListenerFailure([this] { listenerFailures++; });
        std::promise<std::optional<std::uint16_t>> ready;
        server->start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
        const auto bound = ready.get_future().get();
        ASSERT_TRUE(bound);
        port = *bound;
        if (driverPresent) server->setDriverPresent(true);
        server->drain();
    }

    // Opens a pairing and returns its secret. The secret is only pending: it becomes the bound one
    // when a session made with it is confirmed. A later call opens another pairing, with which a
    // test can hold a bound and a pending secret at once.
    Bytes pendingSecret() {
        pairing->beginPairing(VXL::defaultPort);
        return *pairing->pendingSecret();
    }
    // Pairs a laptop directly, without a session: a random 32-byte secret is bound to the given
    // client ID. A Hello with this secret but another client ID still verifies, yet gets no
    // session.
    Bytes boundSecret(const Bytes& clientID) {
        const Bytes secret = common::crypto::randomBytes(32);
        pairing->bind(clientID, secret);
        return secret;
    }

    // Sends one datagram and waits until the server has handled it.
    void deliver(const UDPTestPeer& peer, ByteView datagram) {
        // The count is read before the send; read afterwards, it might already include this
        // datagram and the wait would never end. The counter tells only that the datagram arrived,
        // so drain() then waits for the work it caused. Any other sender's datagram would satisfy
        // the wait as well, so nothing else may be in flight.
        const auto before = counters->datagramsReceived.value();
        peer.send(datagram);
        ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() > before; }));
        server->drain();
    }
    // Leaves the server in the authenticating state: a Welcome was sent and accepted, but no
    // sealed datagram has come back yet, so the session is not confirmed and a pending secret is
    // not bound.
    void handshake(ReferenceSender& sender, const UDPTestPeer& peer) {
        peer.discardWaiting();  // heartbeats of an earlier session
        deliver(peer, sender.hello());
        const auto welcome = peer.poll();
        ASSERT_TRUE(welcome);
        ASSERT_TRUE(sender.acceptWelcome(*welcome));
    }
    // A confirmed session that plays: Welcome, then eight audio frames.
    void playingSession(ReferenceSender& sender, const UDPTestPeer& peer) {
        handshake(sender, peer);
        // The first frame confirms the session, and the eighth brings the jitter buffer to 8 x 480
        // = 3840 samples, at which playback starts without any movement of the clock.
        for (int i = 0; i < 8; ++i) deliver(peer, sender.audio(pcm(std::int16_t(i)), std::uint64_t(i)));
        ASSERT_EQ(server->receiverState(), ReceiverState::receiving);
    }

    // Sends `count` copies of `datagram` from each of `peers`, in bursts the
    // socket's buffer holds, each burst once the one before was received.
    void flood(const std::vector<std::unique_ptr<UDPTestPeer>>& peers, ByteView datagram, int count) {
        for (const auto& peer : peers) {
            // A count of 250 goes out as bursts of 100, 100 and 50. Waiting for each burst to be
            // counted matters: datagrams dropped by a full socket buffer would never reach the
            // counter, and the tests that compare exact totals would fail.
            for (int sent = 0; sent < count; sent += 100) {
                const auto before = counters->datagramsReceived.value();
                const int burst = std::min(100, count - sent);
                for (int i = 0; i < burst; ++i) peer->send(datagram);
                ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() >= before + burst; }));
            }
        }
    }
    // Whether the laptop's Hello from `peer` is answered with a Welcome.
    bool welcomes(ReferenceSender& laptop, const UDPTestPeer& peer) {
        // Heartbeats of the session opened a second earlier may be waiting, and poll() would take
        // one of them for the answer. The result is returned, not asserted, so that a flood test
        // can count the answered seconds and go on.
        peer.discardWaiting();
        deliver(peer, laptop.hello());
        const auto reply = peer.poll();
        return reply && laptop.acceptWelcome(*reply);
    }

    // Moves the clock in 10 ms steps, letting every timer's work run at its
    // own time.
    void advance(common::Duration by) {
        // One large step would let timers pile up and run against a clock already at its end. Here
        // each step's queue work finishes before the next step begins. A duration that is not a
        // multiple of 10 ms is rounded up: 15 ms moves the clock by 20 ms.
        for (common::Duration done{}; done < by; done += 10ms) {
            clock.advance(10ms);
            server->drain();
        }
    }

    std::vector<ReceiverState> publishedStates() {
        std::lock_guard lock(statesMutex);
        return states;
    }
    // Counters run on for the whole test, across floods and cases, so a test with several cases
    // compares differences.
    std::uint64_t rejected(RejectReason r) const { return counters->rejections[indexOf(r)].value(); }
    // Matches a whole line, with its category in brackets, and not a part of one.
    bool logged(const std::string& line) const {
        const auto lines = log->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Declared first because the scheduler and the pairing manager below refer to it, and so does
    // the server; it has to outlive them.
    common::ManualClock clock;
    // Runs on the same clock as the server's budgets and time limits, so a single advance moves
    // the time the server reads and fires the timers that fall due.
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<PairingManager> pairing = std::make_shared<PairingManager>(
        store, clock, [] { return std::vector<std::string>{"127.0.0.1"}; });
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    // Handed over when startServer() makes the server, which keeps its own fixed copy; a change
    // made after that has no effect on it.
    SessionServer::Config config;
    std::unique_ptr<SessionServer> server;
    // Where the running server listens. A test that stops and restarts the server must store the
    // new port, since port 0 in the config may give another one.
    std::uint16_t port = 0;
    std::mutex statesMutex;
    std::vector<ReceiverState> states;
    std::atomic<int> listenerFailures{0};
};

// Eight hex digits stand for the first four bytes of SHA-256. The digests of the empty input and
// of "abc" are the standard's well-known values, so the expectation does not depend on the code
// under test.
TEST_F(SessionServerTest, ShortHashIsTheFirstFourDigestBytes) {
    EXPECT_EQ(SessionServer::shortHash({}), "e3b0c442");  // SHA-256 of nothing
    EXPECT_EQ(SessionServer::shortHash(common::view("abc")), "ba7816bf");
}

// Each case breaks one rule and must raise the counter of that rule, with no reply. The order of
// the checks shows in the datagrams that could fail in two ways: 39 bytes with version 2 count as
// a bad version, not as a Hello of the wrong length.
TEST_F(SessionServerTest, ChecksSizeMagicVersionAndTypeBeforeAnythingElse) {
    ReferenceSender sender(Bytes(32, 7));
    boundSecret(sender.clientID());
    startServer();
    UDPTestPeer peer(port);
    // Builds zeros behind a valid start: the magic in bytes 0 to 3, the version in byte 4, the
    // type in byte 5. The size must be at least 6; the shorter datagram in the table is written
    // out by hand.
    auto header = [](std::size_t size, std::uint8_t version, std::uint8_t type) {
        Bytes d(size, 0);
        std::copy(VXL::magic.begin(), VXL::magic.end(), d.begin());
        d[4] = version;
        d[5] = type;
        return d;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        RejectReason reason;
    };
    Bytes badMagic = header(100, 1, 1);
    badMagic[0] = 'W';
    const Case cases[] = {
        {"1201 bytes", header(1201, 1, 1), RejectReason::tooLong},
        {"7 bytes", Bytes{'V', 'X', 'L', '1', 1, 1, 0}, RejectReason::tooShort},
        {"wrong magic", badMagic, RejectReason::badMagic},
        {"version 2, 39 bytes", header(39, 2, 1), RejectReason::badVersion},
        {"type 0", header(100, 1, 0), RejectReason::badType},
        {"type 2", header(100, 1, 2), RejectReason::badType},
        {"type 6", header(74, 1, 6), RejectReason::badType},
        {"type 7", header(74, 1, 7), RejectReason::badType},
        {"type 8", header(100, 1, 8), RejectReason::badType},
        {"1200-byte Hello passes the size check", header(1200, 1, 1), RejectReason::badLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = rejected(c.reason);
        deliver(peer, c.datagram);
        EXPECT_EQ(rejected(c.reason), before + 1);
        EXPECT_FALSE(peer.poll());
    }
    // Several cases carry type 1, but just the 1200-byte one gets past size, magic and version to
    // be counted as a Hello. The others were turned away before that.
    EXPECT_EQ(counters->hellosReceived.value(), 1u);

    // A well-formed type on its own is not enough: without a session there is no key to open the
    // datagram with, so it is dropped and counted apart from the rejections.
    deliver(peer, header(VXL::audioDatagramSize, 1, 3));  // sealed, no session
    EXPECT_EQ(counters->droppedNoSession.value(), 1u);
    EXPECT_EQ(counters->datagramsReceived.value(), std::size(cases) + 1);
}

TEST_F(SessionServerTest, UnsupportedVersionGetsAnErrorForItsOwnNonceWithinTheHelloLimit) {
    ReferenceSender sender(Bytes(32, 9));
    startServer();
    UDPTestPeer peer(port);
    Bytes future = sender.hello();
    future[4] = 2;

    deliver(peer, future);  // no secret stored: nothing to answer with
    EXPECT_FALSE(peer.poll());

    boundSecret(sender.clientID());
    // Only sender's own root secret verifies this Error: build it with the
    // same secret the receiver holds.
    ReferenceSender same(*pairing->boundSecret(), sender.clientID());
    Bytes probe = same.hello();
    probe[4] = 2;
    // The clock has not moved since the unanswered attempt, so a reply here also shows that a
    // secret bound within the same second is picked up.
    deliver(peer, probe);
    const auto reply = peer.poll();
    ASSERT_TRUE(reply);
    EXPECT_EQ(same.readBusyOrError(*reply), std::make_pair(std::uint8_t(7), VXL::errorReasonUnsupportedVersion));
    EXPECT_EQ(counters->errorsSent.value(), 1u);
    EXPECT_EQ(rejected(RejectReason::badVersion), 2u);

    // These replies share the Hello datagrams' limit of one address per
    // second (both probes above counted).
    constexpr int kLimit = SessionServer::maxRawHellosPerAddressPerSecond;
    // Two probes were sent above, so these bring the second's total to exactly the limit, and each
    // of them is answered. The next one is still counted as a bad version but gets no reply, until
    // the clock enters a new second.
    for (int i = 0; i < kLimit - 2; ++i) peer.send(probe);
    ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() == std::uint64_t(kLimit); }));
    server->drain();
    EXPECT_EQ(peer.discardWaiting(), kLimit - 2);
    deliver(peer, probe);
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(rejected(RejectReason::badVersion), std::uint64_t(kLimit + 1));
    clock.advance(1s);
    deliver(peer, probe);
    EXPECT_TRUE(peer.poll());
}

TEST_F(SessionServerTest, HelloWithoutAnySecretIsBadMacAndRepublishesTheState) {
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(Bytes(32, 1));
    // startServer() has drained the queue, so the states published by the start are already in
    // this number and the two Hellos account for the whole difference.
    const auto before = publishedStates().size();
    deliver(peer, sender.hello());
    deliver(peer, sender.hello());
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(rejected(RejectReason::badMac), 2u);
    const auto after = publishedStates();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after.back(), ReceiverState::readyUnpaired);
    // Said when it became so, not again for each Hello.
    const auto lines = log->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[session] state: ReadyUnpaired"), 1);
}

// Follows one pairing through its whole life. The Welcome alone binds nothing; the first sealed
// datagram confirms the session, and only then does the pending secret become the bound one. A
// laptop that never proves it holds the session keys therefore cannot use up the pairing.
TEST_F(SessionServerTest, PendingPairingSessionConfirmsBindsBuffersAndPlays) {
    const Bytes secret = pendingSecret();
    startServer();
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    handshake(sender, peer);
    EXPECT_NE(sender.sessionID(), 0u);
    EXPECT_EQ(server->receiverState(), ReceiverState::authenticating);
    EXPECT_EQ(counters->state(), ReceiverState::authenticating);
    EXPECT_EQ(server->connectedClientShortHash(), SessionServer::shortHash(sender.clientID()));
    EXPECT_EQ(counters->sessionsStarted.value(), 1u);
    EXPECT_EQ(counters->welcomesSent.value(), 1u);
    EXPECT_FALSE(pairing->boundSecret());  // not before confirmation

    deliver(peer, sender.heartbeat());
    EXPECT_EQ(server->receiverState(), ReceiverState::buffering);
    EXPECT_EQ(counters->sessionsConfirmed.value(), 1u);
    EXPECT_EQ(pairing->boundSecret(), secret);
    EXPECT_EQ(pairing->boundClientID(), sender.clientID());
    EXPECT_FALSE(pairing->pendingSecret());
    EXPECT_TRUE(logged("[session] pending pairing bound and consumed"));

    // Seven frames are 7 x 480 = 3360 samples, one frame short of the 3840 that start playback, so
    // the state and the gate for the output must not have moved yet.
    for (int i = 0; i < 7; ++i) deliver(peer, sender.audio(pcm(std::int16_t(100 * i)), 0));
    EXPECT_EQ(server->receiverState(), ReceiverState::buffering);
    EXPECT_EQ(server->expectAudio()->value(), 0u);
    deliver(peer, sender.audio(pcm(700), 0));  // the eighth: 3840 samples
    EXPECT_EQ(server->receiverState(), ReceiverState::receiving);
    EXPECT_EQ(server->expectAudio()->value(), 1u);
    EXPECT_EQ(counters->audioFramesReceived.value(), 8u);
    // The confirming heartbeat and the eight audio frames; the Hello is not a sealed packet and
    // does not count here.
    EXPECT_EQ(counters->packetsAuthenticated.value(), 9u);

    deliver(peer, sender.goodbye());
    EXPECT_EQ(counters->goodbyesReceived.value(), 1u);
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
    EXPECT_EQ(server->expectAudio()->value(), 0u);
    EXPECT_EQ(server->jitter().occupancySamples(), 0);
    EXPECT_FALSE(server->connectedClientShortHash());
    EXPECT_TRUE(logged("[session] goodbye received; tearing down session"));
}

TEST_F(SessionServerTest, GoodbyeBeforeConfirmationBindsNothingAndTheSecretsDecideTheState) {
    for (bool secretRemoved : {false, true}) {
        SCOPED_TRACE(secretRemoved);
        // The store and the pairing manager are replaced before startServer(), because a server
        // keeps the pairing manager it was made with. The second pass thus begins with no trace of
        // the first one's secret.
        store = std::make_shared<InMemorySecretStore>();
        pairing = std::make_shared<PairingManager>(store, clock, [] { return std::vector<std::string>{"127.0.0.1"}; });
        const Bytes secret = pendingSecret();
        startServer();
        UDPTestPeer peer(port);
        ReferenceSender sender(secret);
        handshake(sender, peer);
        // Taken out behind the pairing manager's back, so nobody tells the server. The state after
        // the goodbye must come from reading the secrets again, not from what was true when the
        // session began.
        if (secretRemoved) store->remove(PairingManager::pendingAccount);
        deliver(peer, sender.goodbye());
        EXPECT_EQ(counters->sessionsConfirmed.value(), 0u);
        EXPECT_FALSE(pairing->boundSecret());
        EXPECT_EQ(pairing->pendingSecret().has_value(), !secretRemoved);
        EXPECT_EQ(server->receiverState(), secretRemoved ? ReceiverState::readyUnpaired : ReceiverState::readyWaiting);
        server.reset();
    }
}

TEST_F(SessionServerTest, MutedAudioConfirmsAndBuffersSilence) {
    ReferenceSender sender(pendingSecret());
    startServer();
    UDPTestPeer peer(port);
    handshake(sender, peer);
    // The frame carries a ramp from 1000 but is marked muted. It must confirm the session and fill
    // 480 samples like any other frame, while its content is replaced by silence.
    deliver(peer, sender.audio(pcm(1000), 5, true));
    EXPECT_EQ(server->receiverState(), ReceiverState::buffering);
    EXPECT_EQ(counters->audioFramesReceived.value(), 1u);
    EXPECT_EQ(counters->mutedFramesReceived.value(), 1u);
    ASSERT_EQ(server->jitter().occupancySamples(), 480);
    // Filled with -1 so that the zeros must come from read(); a buffer of zeros would pass even if
    // nothing had been written.
    std::vector<std::int16_t> out(480, -1);
    server->jitter().read(out.data(), 480);
    EXPECT_EQ(out, std::vector<std::int16_t>(480, 0));
}

TEST_F(SessionServerTest, RawHelloLimitComesBeforeAnyMac) {
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(Bytes(32, 1));
    const Bytes hello = sender.hello();
    // One Hello more than the limit, all in one second of the manual clock. The extra one shows up
    // as rate limited and not as a bad MAC, which proves that the budget is checked first and that
    // a Hello over it costs no MAC.
    constexpr int kLimit = SessionServer::maxRawHellosPerAddressPerSecond;
    for (int i = 0; i < kLimit + 1; ++i) peer.send(hello);
    ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() == std::uint64_t(kLimit + 1); }));
    server->drain();
    EXPECT_EQ(counters->hellosReceived.value(), std::uint64_t(kLimit + 1));
    EXPECT_EQ(counters->hellosRateLimited.value(), 1u);
    EXPECT_EQ(rejected(RejectReason::badMac), std::uint64_t(kLimit));
    clock.advance(1s);
    deliver(peer, hello);
    EXPECT_EQ(rejected(RejectReason::badMac), std::uint64_t(kLimit + 1));
    EXPECT_EQ(counters->hellosRateLimited.value(), 1u);
}

TEST_F(SessionServerTest, SixthVerifiedHelloInASecondGetsOneRateLimitedError) {
    ReferenceSender bound(Bytes(32, 0), Bytes(16, 0xB0));
    const Bytes secret = boundSecret(bound.clientID());
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender stranger(secret, Bytes(16, 0x5A));  // verifies, but is not the bound laptop
    std::vector<std::uint16_t> reasons;
    for (int i = 0; i < 7; ++i) {
        deliver(peer, stranger.hello());
        if (auto reply = peer.poll()) reasons.push_back(reasonOf(stranger, *reply));
    }
    // Five Hellos are checked and refused with reason 3, the sixth gets reason 4 once, and the
    // seventh gets silence. That makes six Errors sent but two Hellos limited. Answering every
    // Hello over the limit would let a sender draw as many replies as it likes.
    EXPECT_EQ(reasons, (std::vector<std::uint16_t>{3, 3, 3, 3, 3, 4}));
    EXPECT_EQ(counters->hellosRateLimited.value(), 2u);
    EXPECT_EQ(counters->errorsSent.value(), 6u);
    clock.advance(1s);
    deliver(peer, stranger.hello());
    EXPECT_EQ(reasonOf(stranger, peer.poll()), 3);
}

// A flood of Hellos from one address, unverified or verified by a stranger
// that knows the secret, then the laptop's own Hello from its address (on
// another network) in the same second: the flood spent its own budget, the
// laptop is welcomed.
TEST_F(SessionServerTest, OneSendersHelloFloodLeavesAnotherItsBudget) {
    const Bytes laptopID(16, 0xB0);
    const Bytes secret = boundSecret(laptopID);
    startServer();
    const struct {
        const char* what;
        bool verified;
        int count;
    } floods[] = {
        {"unverified", false, SessionServer::maxRawHellosPerSecond + 100},
        {"verified by a stranger", true, SessionServer::maxVerifiedHellosPerSecond * 4},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        clock.advance(1s);  // a fresh second
        UDPTestPeer attacker(port, "127.0.1.2");
        ReferenceSender stranger(flood.verified ? secret : Bytes(32, 9), Bytes(16, 0x5A));
        const auto limited = counters->hellosRateLimited.value();
        const Bytes hello = stranger.hello();
        // In bursts the socket's buffer holds.
        for (int sent = 0; sent < flood.count;) {
            const auto before = counters->datagramsReceived.value();
            const int burst = std::min(50, flood.count - sent);
            for (int i = 0; i < burst; ++i) attacker.send(hello);
            sent += burst;
            ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() >= before + std::uint64_t(burst); }));
        }
        server->drain();
        EXPECT_GT(counters->hellosRateLimited.value(), limited);
        const auto lines = log->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("hellos from 127.0.1.2 (127.0.1.0/24): over that sender's "
                                                  "budget") !=
                                           std::string::npos;
                                }),
                  1)
            << "one line a minute for both floods";

        // On the second pass the session of the first is still waiting for its confirmation, one
        // second old; the same client ID replaces it, so the Welcome comes all the same.
        ReferenceSender laptop(secret, laptopID);
        UDPTestPeer peer(port, "127.0.0.1");
        handshake(laptop, peer);
        EXPECT_EQ(server->receiverState(), ReceiverState::authenticating);
    }
}

// Forty addresses each send 200 Hellos a second that fail their MAC, then
// the laptop sends its Hello: it is answered every second, whether the
// flood comes from forty other networks (spending the total) or from the
// laptop's own network (when the laptop launched the session).
TEST_F(SessionServerTest, AFloodFromFortyAddressesLeavesTheLaptopAnswered) {
    const Bytes laptopID(16, 0xB0);
    const Bytes secret = boundSecret(laptopID);
    startServer();
    struct Case {
        const char* name;
        const char* attackerNetwork;  // + the attacker's number
        bool laptopLaunched;
        int seconds;
    };
    const Case cases[] = {
        {"the laptop's own network", "127.0.0.%d", true, 10},
        {"forty networks", "127.%d.0.2", false, 3},
    };
    constexpr int kAttackers = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting stays in the server from one case to the next, so the second case has to
        // clear it: there the laptop must be answered without being known as the launching client.
        server->setLaunchingClient(c.laptopLaunched ? std::optional<std::string>("127.0.0.1") : std::nullopt);
        std::vector<std::unique_ptr<UDPTestPeer>> attackers;
        for (int i = 0; i < kAttackers; ++i) {
            char source[32];
            std::snprintf(source, sizeof source, c.attackerNetwork, i + 2);
            attackers.push_back(std::make_unique<UDPTestPeer>(port, source));
        }
        ReferenceSender stranger(Bytes(32, 9), Bytes(16, 0x5A));
        const Bytes bad = stranger.hello();
        ReferenceSender laptop(secret, laptopID);
        UDPTestPeer peer(port, "127.0.0.1");
        const auto limitedBefore = counters->hellosRateLimited.value();
        int answered = 0;
        for (int second = 0; second < c.seconds; ++second) {
            advance(1s);
            flood(attackers, bad, SessionServer::maxRawHellosPerSecond);
            if (welcomes(laptop, peer)) ++answered;
        }
        EXPECT_EQ(answered, c.seconds);
        // The flood was held back all the same.
        EXPECT_GT(counters->hellosRateLimited.value() - limitedBefore,
                  std::uint64_t(c.seconds * (kAttackers * SessionServer::maxRawHellosPerSecond -
                                            SessionServer::maxRawHellosPerSecondInAll - kAttackers)));
    }
}

// A stranger on the laptop's network sends 2,000 Hellos a second from one
// address, before the laptop has launched anything; then a crowd of its
// network's addresses does, once the laptop was seen as a paired client:
// the laptop's Hello is answered every second, ten in ten.
TEST_F(SessionServerTest, AStrangerOnTheLaptopsNetworkLeavesTheLaptopAnsweredBeforeItLaunches) {
    const Bytes laptopID(16, 0xB0);
    const Bytes secret = boundSecret(laptopID);
    startServer();
    struct Case {
        const char* name;
        int addresses;  // the stranger's, 127.0.0.2 on
        int perAddress;  // Hellos of each a second
        bool pairedClientSeen;
        int seconds;
    };
    const Case cases[] = {
        {"one address at 2,000 a second", 1, 2000, false, 10},
        {"forty addresses at 100 a second", 40, 100, true, 3},
    };
    ReferenceSender stranger(Bytes(32, 9), Bytes(16, 0x5A));
    const Bytes bad = stranger.hello();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pairedClientSeen) server->pairedClientSeen("::ffff:127.0.0.1");
        std::vector<std::unique_ptr<UDPTestPeer>> attackers;
        for (int i = 0; i < c.addresses; ++i) {
            attackers.push_back(std::make_unique<UDPTestPeer>(port, "127.0.0." + std::to_string(i + 2)));
        }
        ReferenceSender laptop(secret, laptopID);
        UDPTestPeer peer(port, "127.0.0.1");
        const auto limitedBefore = counters->hellosRateLimited.value();
        int answered = 0;
        for (int second = 0; second < c.seconds; ++second) {
            advance(1s);
            flood(attackers, bad, c.perAddress);
            if (welcomes(laptop, peer)) ++answered;
        }
        EXPECT_EQ(answered, c.seconds);
        // The flood was held back all the same.
        EXPECT_GE(counters->hellosRateLimited.value() - limitedBefore,
                  std::uint64_t(c.seconds * c.addresses *
                                (c.perAddress - SessionServer::maxRawHellosPerAddressPerSecond)));
    }
}

// A machine on the LAN sends 2,000 made-up Hellos a second with the
// laptop's own source address (other ports), or from every address of the
// laptop's /24: the laptop's Hello is answered every second, ten in ten,
// whether it launched the session or was seen as a paired client, and the
// flood is still held back and logged in one line.
TEST_F(SessionServerTest, ASpoofedFloodAtTheLaptopsAddressLeavesItsHellosAnswered) {
    const Bytes laptopID(16, 0xB0);
    const Bytes secret = boundSecret(laptopID);
    startServer();
    struct Case {
        const char* name;
        bool launching;   // else a paired client seen there
        int addresses;    // 127.0.0.1 on (1: the laptop's own)
        int ports;        // of each
        int perPort;      // Hellos of each port a second
    };
    const Case cases[] = {
        {"its address, launching", true, 1, 20, 100},
        {"its address, a paired client seen", false, 1, 20, 100},
        {"every address of its /24", true, 254, 1, 8},
    };
    ReferenceSender stranger(Bytes(32, 9), Bytes(16, 0x5A));
    const Bytes bad = stranger.hello();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two ways to give the laptop's address its own budget are tried apart: the launching
        // client is cleared whenever the case relies on a paired client having been seen.
        server->setLaunchingClient(c.launching ? std::optional<std::string>("127.0.0.1") : std::nullopt);
        if (!c.launching) server->pairedClientSeen("127.0.0.1");
        std::vector<std::unique_ptr<UDPTestPeer>> attackers;
        // Numbering starts at 1, so the laptop's own address is among the senders in every case.
        // The flood is 1 x 20 x 100 = 2000 Hellos a second in the first two cases and 254 x 1 x 8
        // = 2032 in the third.
        for (int a = 0; a < c.addresses; ++a)
            for (int p = 0; p < c.ports; ++p)
                attackers.push_back(std::make_unique<UDPTestPeer>(port, "127.0.0." + std::to_string(a + 1)));
        ReferenceSender laptop(secret, laptopID);
        UDPTestPeer peer(port, "127.0.0.1");
        const auto limitedBefore = counters->hellosRateLimited.value();
        const auto macBefore = rejected(RejectReason::badMac);
        int answered = 0;
        for (int second = 0; second < 10; ++second) {
            advance(1s);
            flood(attackers, bad, c.perPort);
            if (welcomes(laptop, peer)) ++answered;
        }
        EXPECT_EQ(answered, 10);
        // Most of the flood was held back; what was looked at failed its MAC.
        const auto sent = std::uint64_t(10 * c.addresses * c.ports * c.perPort);
        EXPECT_GT(counters->hellosRateLimited.value() - limitedBefore, sent / 2);
        // An exact balance: each made-up Hello either failed its MAC or was held back, none was
        // lost or counted twice, and none of the laptop's Hellos is in either number. For the
        // first case the sum is 10 x 2000 = 20000.
        EXPECT_EQ(rejected(RejectReason::badMac) - macBefore + counters->hellosRateLimited.value() - limitedBefore,
                  sent);
        server->setLaunchingClient(std::nullopt);
    }
    const auto lines = log->lines();
    // The three cases take ten seconds each, 30 s on the manual clock, so all of them fall within
    // the minute that one line covers.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("over that sender's budget") != std::string::npos; }),
              1)
        << "one line a minute";
}

TEST_F(SessionServerTest, VerifiedHellosThatCannotStartASession) {
    ReferenceSender laptop(Bytes(32, 0), Bytes(16, 0xB0));
    const Bytes secret = boundSecret(laptop.clientID());
    // The same secret also stored as pending: the bound secret still wins.
    Bytes pendingItem = secret;
    // A stored pending item is the secret followed by its time of issue in big-endian seconds. It
    // is written straight to the store to get the same secret in both places; the check below
    // makes sure it reads back as a live pending secret.
    const auto issued = PairingManager::bigEndianSeconds(clock.wallNow());
    pendingItem.insert(pendingItem.end(), issued.begin(), issued.end());
    store->write(PairingManager::pendingAccount, pendingItem);
    ASSERT_EQ(pairing->pendingSecret(), secret);

    startServer(false);
    UDPTestPeer peer(port);
    ReferenceSender same(secret, laptop.clientID());
    ReferenceSender other(secret, Bytes(16, 0x77));

    // Answered although the driver is still missing, so the format is judged before the output is
    // looked at.
    deliver(peer, same.hello(48000, 1, 1, 960));
    EXPECT_EQ(reasonOf(same, peer.poll()), VXL::errorReasonUnsupportedFormat);
    EXPECT_EQ(rejected(RejectReason::badFormat), 1u);

    // The output is not running: no reply at all, the state again.
    const auto before = publishedStates().size();
    deliver(peer, same.hello());
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(publishedStates().size(), before + 1);
    EXPECT_EQ(publishedStates().back(), ReceiverState::driverMissing);

    server->setDriverPresent(true);
    clock.advance(1s);
    // The secret verifies as the bound one first, and that belongs to another client ID, so the
    // Hello is refused. Had the pending copy decided, this laptop could have started a pairing
    // session.
    deliver(peer, other.hello());
    EXPECT_EQ(reasonOf(other, peer.poll()), VXL::errorReasonPairingNotActive);
    EXPECT_EQ(counters->sessionsStarted.value(), 0u);
}

TEST_F(SessionServerTest, AnotherLaptopGetsBusyAndTheSameLaptopReplacesItsSession) {
    const Bytes secret = pendingSecret();
    startServer();
    UDPTestPeer peerA(port), peerB(port);
    ReferenceSender a(secret, Bytes(16, 0xA)), b(secret, Bytes(16, 0xB));
    handshake(a, peerA);
    deliver(peerA, a.heartbeat());  // confirmed and bound to laptop A
    ASSERT_EQ(server->receiverState(), ReceiverState::buffering);
    const auto firstSession = a.sessionID();

    // Laptop B gets Busy whichever secret verifies it: the one now bound to
    // laptop A, or a fresh pending one.
    ReferenceSender b2(pendingSecret(), Bytes(16, 0xB));
    for (ReferenceSender* laptopB : {&b, &b2}) {
        deliver(peerB, laptopB->hello());
        const auto reply = peerB.poll();
        ASSERT_TRUE(reply);
        EXPECT_EQ(laptopB->readBusyOrError(*reply), std::make_pair(std::uint8_t(6), VXL::busyReasonSessionActive));
    }
    EXPECT_EQ(counters->busySent.value(), 2u);

    // The state falls back from buffering to authenticating, since the new session has to be
    // confirmed afresh even though the laptop is already bound.
    handshake(a, peerA);  // the same laptop again
    EXPECT_EQ(counters->sessionsReplaced.value(), 1u);
    EXPECT_NE(a.sessionID(), firstSession);
    EXPECT_EQ(server->receiverState(), ReceiverState::authenticating);
}

TEST_F(SessionServerTest, HeartbeatsFollowTheWelcomeAndStopWithTheSession) {
    const Bytes secret = pendingSecret();
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    handshake(sender, peer);
    advance(990ms);
    EXPECT_FALSE(peer.poll());
    advance(10ms);
    const auto hb = peer.poll();
    ASSERT_TRUE(hb);
    EXPECT_EQ(sender.openFromHost(*hb), 4);  // sent before confirmation too
    EXPECT_EQ(counters->heartbeatsSent.value(), 1u);

    // Replaced: the old session's timer ends; only the new one's heartbeats
    // come, a full interval after the new Welcome.
    advance(500ms);
    handshake(sender, peer);
    // Counted from the first Welcome, the replacement came at 1500 ms and this step ends at 2100
    // ms. The old session would have sent its next heartbeat at 2000 ms, so silence here shows
    // that its timer is gone. The new session's first one is due at 2500 ms.
    advance(600ms);
    EXPECT_FALSE(peer.poll());
    advance(400ms);
    const auto next = peer.poll();
    ASSERT_TRUE(next);
    EXPECT_EQ(sender.openFromHost(*next), 4);
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(counters->heartbeatsSent.value(), 2u);
}

TEST_F(SessionServerTest, TimersEndUnconfirmedAndSilentSessionsAndStartPlayback) {
    const Bytes secret = pendingSecret();
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);

    // Unconfirmed: discarded after 3000 ms.
    handshake(sender, peer);
    advance(2990ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::authenticating);
    advance(10ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
    EXPECT_EQ(counters->authenticatingExpired.value(), 1u);
    EXPECT_TRUE(logged("[session] authenticating window expired; discarding session"));

    // Confirmed with one frame: playback starts 250 ms after confirmation.
    handshake(sender, peer);
    // One frame is 480 of the 3840 samples that would start playback, so only the time limit can
    // start it here. The bytes are kept to be replayed further down.
    const Bytes first = sender.audio(pcm(1), 0);
    deliver(peer, first);
    advance(240ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::buffering);
    advance(10ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::receiving);

    // Replayed and forged datagrams keep no silent session alive.
    Bytes forged = sender.heartbeat();
    // One flipped bit leaves the size, version and type right, so the datagram gets as far as
    // being opened and fails there on its tag.
    forged[50] ^= 1;
    // The last genuine datagram is 250 ms old when this begins and 4250 ms old when it ends; the
    // session is still open then, as the counts of 4 show. One more second ends it. If replays or
    // forgeries counted as activity, the last would be only 1000 ms old at that point and the
    // session would live on.
    for (int i = 0; i < 4; ++i) {
        advance(1000ms);
        deliver(peer, first);
        deliver(peer, forged);
    }
    EXPECT_EQ(rejected(RejectReason::replayDup), 4u);
    EXPECT_EQ(rejected(RejectReason::badTag), 4u);
    advance(1000ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::timedOutWaiting);
    EXPECT_EQ(counters->sessionsTimedOut.value(), 1u);
    EXPECT_TRUE(logged("[session] session timeout; flushing and waiting"));

    server->setDriverPresent(true);  // unchanged: keeps the state
    EXPECT_EQ(server->receiverState(), ReceiverState::timedOutWaiting);
    // Unlike an unchanged driver report, this works the state out again from the stored secrets,
    // which ends the timed-out state.
    server->refreshPairingState();
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
}

// A limit of zero means at the next tick, not no limit. The second half sends a heartbeat and no
// audio, so playback starts here with an empty jitter buffer.
TEST_F(SessionServerTest, ZeroLimitsActAtTheFirstHousekeepingTick) {
    config.authenticatingLimitMs = 0;
    config.bufferingLimitMs = 0;
    const Bytes secret = pendingSecret();
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    handshake(sender, peer);
    advance(10ms);
    EXPECT_EQ(counters->authenticatingExpired.value(), 1u);

    handshake(sender, peer);
    deliver(peer, sender.heartbeat());
    EXPECT_EQ(server->receiverState(), ReceiverState::buffering);
    advance(10ms);
    EXPECT_EQ(server->receiverState(), ReceiverState::receiving);
}

TEST_F(SessionServerTest, OutputLossDuringPlaybackClosesTheGateAndClearsTheRing) {
    ReferenceSender sender(pendingSecret());
    startServer();
    UDPTestPeer peer(port);
    playingSession(sender, peer);
    advance(50ms);  // the pump primes the ring
    ASSERT_GT(server->ring()->occupancyFrames(), 0);
    ASSERT_GT(server->pipeline().tickCount().value(), 0u);

    // This one call has to end the session, close the gate for the output, clear the ring and
    // reset the buffer gauge; the expectations below check each. The tick count then stays put, as
    // the pump has nothing left to do.
    server->setDriverPresent(false);
    EXPECT_EQ(server->receiverState(), ReceiverState::driverMissing);
    EXPECT_EQ(publishedStates().back(), ReceiverState::driverMissing);
    EXPECT_EQ(server->expectAudio()->value(), 0u);
    EXPECT_EQ(server->ring()->occupancyFrames(), 0);  // no consumer: cleared at once
    EXPECT_EQ(counters->bufferMs.value(), 0.0);
    EXPECT_TRUE(logged("[session] driver disappeared; flushing active session"));
    const auto ticks = server->pipeline().tickCount().value();
    advance(50ms);
    EXPECT_EQ(server->pipeline().tickCount().value(), ticks);
}

TEST_F(SessionServerTest, BetweenSessionsNoTimerIsScheduledAndDuringPlaybackThePumpTicks) {
    ReferenceSender sender(pendingSecret());
    startServer();
    UDPTestPeer peer(port);
    EXPECT_EQ(scheduler.pending(), 0u);  // the pump is on but idle: nothing wakes the process

    playingSession(sender, peer);
    EXPECT_GT(scheduler.pending(), 0u);
    advance(50ms);
    EXPECT_GE(server->pipeline().tickCount().value(), 4u);

    deliver(peer, sender.goodbye());
    EXPECT_EQ(server->expectAudio()->value(), 0u);
    // The goodbye must cancel the session's timers as well as the pump's. A single one left over
    // would keep waking the process between sessions.
    EXPECT_EQ(scheduler.pending(), 0u);
    const auto ticks = server->pipeline().tickCount().value();
    advance(50ms);
    EXPECT_EQ(server->pipeline().tickCount().value(), ticks);

    // The next session plays again.
    playingSession(sender, peer);
    // The same sender and secret work again: the first session bound the pending secret, so this
    // Hello verifies with the bound one.
    advance(50ms);
    EXPECT_GT(server->pipeline().tickCount().value(), ticks);
}

TEST_F(SessionServerTest, EvictsTheOldestConnectionThatDoesNotCarryTheSession) {
    ReferenceSender sender(pendingSecret());
    startServer();
    UDPTestPeer sessionPeer(port);
    handshake(sender, sessionPeer);
    std::vector<std::unique_ptr<UDPTestPeer>> others;
    // Each peer has its own port and so its own connection. With the session's that makes 65, one
    // more than is kept. The session's connection is the oldest but is passed over, and the first
    // of the others goes in its place.
    for (int i = 0; i < 64; ++i) {
        others.push_back(std::make_unique<UDPTestPeer>(port));
        deliver(*others.back(), Bytes{1});  // too short, but it makes a connection
    }
    const auto tracked = server->trackedConnections();
    ASSERT_EQ(tracked.size(), 64u);
    EXPECT_EQ(tracked.front(), sessionPeer.key());
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), others.front()->key()), 0);
    EXPECT_EQ(tracked.back(), others.back()->key());
    // The session still hears from the server.
    advance(1000ms);
    EXPECT_EQ(sender.openFromHost(*sessionPeer.poll()), 4);
}

TEST_F(SessionServerTest, StopSaysGoodbyeOnlyToAConfirmedSessionAndCanStartAgain) {
    const Bytes secret = pendingSecret();
    startServer();
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    handshake(sender, peer);
    // The session was never confirmed, so it ends without a goodbye. Its secret stays pending,
    // which is why the state is readyWaiting and why the same sender can connect again after the
    // restart.
    server->stop();
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);

    std::promise<std::optional<std::uint16_t>> again;
    server->start([&](std::optional<std::uint16_t> p) { again.set_value(p); });
    port = *again.get_future().get();
    // A second start only reports the port.
    std::promise<std::optional<std::uint16_t>> twice;
    server->start([&](std::optional<std::uint16_t> p) { twice.set_value(p); });
    EXPECT_EQ(twice.get_future().get(), port);

    // A new peer, because the restarted server may listen on another port than the one the first
    // peer sends to.
    UDPTestPeer peer2(port);
    handshake(sender, peer2);
    deliver(peer2, sender.heartbeat());
    server->stop();
    const auto bye = peer2.poll();
    ASSERT_TRUE(bye);
    EXPECT_EQ(sender.openFromHost(*bye), 5);
    EXPECT_FALSE(peer2.poll());
    EXPECT_TRUE(server->trackedConnections().empty());
}

TEST_F(SessionServerTest, APortInUseFailsTheListener) {
    startServer();
    const std::uint16_t taken = port;
    // The second server shares the pairing and the clock but has its own counters and log, so that
    // the failure line can only come from it.
    auto otherCounters = std::make_shared<Counters>();
    auto otherLog = std::make_shared<CapturingLogSink>();
    SessionServer::Config c = config;
    c.port = taken;
    SessionServer second(c, pairing, otherCounters, otherLog, clock, scheduler);
    std::promise<void> failed;
    second.setOnListenerFailure([&] { failed.set_value(); });
    std::promise<std::optional<std::uint16_t>> ready;
    second.start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
    // A failed start still runs the ready callback, with no port, so a caller that waits for it is
    // not left hanging. The failure callback comes in addition.
    EXPECT_EQ(ready.get_future().get(), std::nullopt);
    EXPECT_EQ(failed.get_future().wait_for(5s), std::future_status::ready);
    second.drain();
    const auto lines = otherLog->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[session] listener failed"), lines.end());
}

TEST_F(SessionServerTest, FailingRandomSourceDropsTheHello) {
    const Bytes secret = pendingSecret();
    // The Hello itself is good and verifies. Without random bytes there is no session ID to give
    // out, so the server sends nothing, starts no session and keeps its state.
    startServer(true, [](std::span<std::uint8_t>) { return false; });
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    deliver(peer, sender.hello());
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(counters->sessionsStarted.value(), 0u);
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
    EXPECT_TRUE(logged("[session] random generation failed; dropping HELLO"));
}

TEST_F(SessionServerTest, WelcomeNeverCarriesSessionZeroOrEqualPrefixes) {
    // A random source that first yields zeros: the server draws again.
    int calls = 0;
    const Bytes secret = pendingSecret();
    startServer(true, [&calls](std::span<std::uint8_t> out) {
        ++calls;
        // The first three draws are all zeros, which would give session ID 0 or equal prefixes.
        // Each later draw is filled with its own call number, 4, 5 and so on, so later draws
        // differ from one another and the server can finish.
        std::fill(out.begin(), out.end(), std::uint8_t(calls <= 3 ? 0 : calls));
        return true;
    });
    UDPTestPeer peer(port);
    ReferenceSender sender(secret);
    handshake(sender, peer);  // acceptWelcome refuses id 0 and equal prefixes
    EXPECT_NE(sender.sessionID(), 0u);
}

}  // namespace
}  // namespace vxl
