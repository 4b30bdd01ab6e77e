/*
 * Runs the microphone receiver against a simulated sound server and a manual clock, while its
 * datagrams travel over real UDP sockets on this machine. The fixture owns what the receiver
 * borrows and hands it over through one set of options. A typical test builds the receiver, starts
 * it and settles its queues, then pairs a reference sender, delivers datagrams one by one and
 * checks states, counters, captured log lines and the default input. Simulated time moves when a
 * test advances it, but sockets and worker queues run in real time, so the helpers first wait for
 * a counter and then flush. The last test checks the log sink alone.
 */
#include "HostCore/Mic/MicReceiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Mic/HostLogSink.h"
#include "PipeSource/PipeSourceWriterSupervisor.h"
#include "Platform/sim/SimSoundServer.h"
#include "Platform/sim/SimUserDefaults.h"
#include "ReceiverCore/Diagnostics/Counters.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Session/testing/UDPTestPeer.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::SimSoundServer;
using vxl::testing::ReferenceSender;
using vxl::testing::UDPTestPeer;
using vxl::testing::waitUntil;
using State = MicReceiver::State;

// One audio frame: 480 little-endian 16-bit samples, 960 bytes, rising by 7 from `first`. pcm(0)
// runs 0, 7, 14 up to 3353, so a frame carries sound even when it starts at zero.
common::Bytes pcm(std::int16_t first) {
    common::Bytes b(960);
    for (int i = 0; i < 480; ++i) common::storeLE16(&b[std::size_t(2 * i)], std::uint16_t(first + i * 7));
    return b;
}

// A UDP socket on a port the system picked that is 48111 plus a valid port
// offset, held open so that the receiver cannot bind it.
struct HeldPort {
    // Stays -1 when no fitting port turned up; a test must check it before it uses `port` or
    // `offset()`.
    int fd = -1;
    std::uint16_t port = 0;
    HeldPort() {
        // Sockets whose port lies outside the range stay open until the search ends. Closed at
        // once, their ports could be handed out again and use up the 200 attempts.
        std::vector<int> spare;
        for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            // Bound to all IPv4 addresses, so the port is taken whichever of them the receiver
            // asks for. The port field stays 0, which lets the system choose; getsockname then
            // tells which one it chose.
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            socklen_t len = sizeof addr;
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                ::close(s);
                continue;
            }
            const int p = ntohs(addr.sin_port);
            // Keeps a port that some valid offset can express: 49111 is 48111 plus 1000 and fits
            // if maxOffset allows 1000, while 40000 lies below the base and is put aside. The
            // lower bound is tested first, so the difference is not negative.
            if (p >= PortLayout::micBase && p - PortLayout::micBase <= PortLayout::maxOffset) {
                fd = s;
                port = std::uint16_t(p);
            } else {
                spare.push_back(s);
            }
        }
        for (int s : spare) ::close(s);
    }
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
    // Means something only while a port is held. Given as the receiver's port offset, it makes
    // `port()` come out as exactly the held port.
    std::uint16_t offset() const { return std::uint16_t(port - PortLayout::micBase); }
};

// A sim audio layer with a built-in microphone (the default input) and the
// virtual microphone, a manual clock, and a receiver listening on a port of
// the system's choice.
struct MicReceiverFixture {
    // Declared before the scheduler and the problems list, which are built on it, and so destroyed
    // after them.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    SimSoundServer::DeviceID builtIn = hal->addDevice("BuiltIn");
    SimSoundServer::DeviceID bridge = 0;
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<vxl::SecretStore> secrets = std::make_shared<vxl::InMemorySecretStore>();
    HostProblems problems{clock};
    std::vector<std::string> hosts{"127.0.0.1"};
    std::optional<PortOwner> owner;
    // Capturing starts before a receiver exists, so the lines written while it is built and
    // started are caught too.
    Log::Capture log;
    std::unique_ptr<MicReceiver> mic;

    explicit MicReceiverFixture(bool withDriver = true) {
        if (withDriver) {
            bridge = hal->addDevice("korvel_microphone");
            hal->setDeviceName(bridge, "Korvel Microphone");
        }
        hal->setDefaultInput(builtIn);
    }
    // The receiver goes first: its options hold plain pointers to the clock, the scheduler and the
    // problems, and callbacks that read this fixture.
    ~MicReceiverFixture() { mic.reset(); }

    MicReceiverOptions options() {
        MicReceiverOptions o;
        o.soundServer = hal;
        o.defaults = defaults;
        o.secrets = secrets;
        // Offset and listening port are set apart on purpose. `port()`, the pairing links and the
        // log say 49111 (48111 + 1000), while the socket takes any free port, so tests do not
        // collide. A peer must therefore send to `boundPort()`, not to `port()`.
        o.portOffset = 1000;
        o.listenPort = 0;
        o.problems = &problems;
        o.clock = &clock;
        o.scheduler = &scheduler;
        o.hosts = [this] { return hosts; };
        o.ownerLookup = [this](std::uint16_t, HostError::Transport) { return owner; };
        // Runs the follow-up of a failed listener on the calling thread instead of the global
        // pool.
        o.background = [](std::function<void()> fn) { fn(); };
        return o;
    }
    void build(MicReceiverOptions o) { mic = std::make_unique<MicReceiver>(std::move(o)); }
    void build() { build(options()); }

    // Lets the supervisor's and the server's queued work run.
    void settle() {
        // Work done on one queue can hand more to a queue that was flushed just before it; the
        // second round picks that up.
        for (int i = 0; i < 2; ++i) {
            mic->supervisor().flushCallbacks();
            mic->server().drain();
            mic->flushInputChanges();
        }
    }
    void startAndSettle() {
        mic->start();
        // The socket opens in real time, so this polls rather than advancing the clock. A failed
        // ASSERT in a helper leaves the helper only; the calling test goes on.
        ASSERT_TRUE(waitUntil([&] { return mic->boundPort().has_value(); }));
        settle();
    }
    void deliver(const UDPTestPeer& peer, common::ByteView datagram) {
        // Read before sending: read afterwards, it might already include this datagram, and the
        // wait would never see it rise. Waiting for each datagram also keeps them in order and
        // none outstanding.
        const auto before = mic->counters().datagramsReceived.value();
        peer.send(datagram);
        ASSERT_TRUE(waitUntil([&] { return mic->counters().datagramsReceived.value() > before; }));
        settle();
    }
    // Pairs a sender and plays eight audio frames: the receiver is receiving.
    void playingSession(ReferenceSender*& sender, const UDPTestPeer& peer) {
        // The links create the secret, and settling lets the server learn of it before the hello
        // arrives.
        mic->pairingLinks();
        settle();
        // Keeps the sender alive after the call returns. The next call on this thread replaces it,
        // so a pointer from an earlier call must not be used after that.
        static thread_local std::unique_ptr<ReferenceSender> held;
        held = std::make_unique<ReferenceSender>(*mic->pairing().pendingSecret());
        sender = held.get();
        peer.discardWaiting();  // heartbeats of an earlier session
        deliver(peer, sender->hello());
        const auto welcome = peer.poll();
        ASSERT_TRUE(welcome);
        ASSERT_TRUE(sender->acceptWelcome(*welcome));
        for (int i = 0; i < 8; ++i) deliver(peer, sender->audio(pcm(std::int16_t(i)), std::uint64_t(i)));
    }
    // The sim device renders every 10 ms on a thread of its own, and the
    // level reports are made on another: rendering starts half a step before
    // the receiver, so that a render request and a report never fall due
    // together and each report sees every request before it.
    void startRenderingAndReceiver() {
        // With the clock at 0, renders fall due at 10, 20, 30 ms and so on. The receiver starts at
        // 5 ms, so its first level report falls due at 10,005 ms, between two renders.
        hal->startRendering(scheduler, 10ms, 480);
        clock.advance(5ms);
        startAndSettle();
    }
    // Moves the clock 10 ms, waiting after each half for what it made due.
    void step() {
        // After the staggered start the first half reaches a render (5 to 10 ms) and the second
        // half reaches the receiver's own timers (10 to 15 ms). Flushing after each half finishes
        // the render before a report can read its counts.
        clock.advance(5ms);
        hal->flushRendering();
        clock.advance(5ms);
        hal->flushRendering();
        mic->server().drain();
        mic->flushLevelReports();
    }
    // Moves the clock in 10 ms steps with a heartbeat from the laptop every
    // second, so that the session stays up.
    void advanceWithHeartbeats(common::Duration by, ReferenceSender& sender, const UDPTestPeer& peer) {
        // Steps 0, 100, 200 and so on send a heartbeat. Ten seconds make 1000 steps and ten
        // heartbeats, and contain exactly one level report.
        int steps = 0;
        for (common::Duration done{}; done < by; done += 10ms, ++steps) {
            if (steps % 100 == 0) deliver(peer, sender.heartbeat());
            step();
        }
    }
};

// The fixture does have the virtual microphone here; the state still says it is missing because
// nothing looks for it before start().
TEST(MicReceiver, BuiltItListensNowhereAndShowsNoDriver) {
    MicReceiverFixture f;
    f.build();
    EXPECT_EQ(f.mic->state(), State::driverMissing);
    EXPECT_EQ(f.mic->serverInfoState(), "nodriver");
    EXPECT_FALSE(f.mic->boundPort());
    EXPECT_TRUE(f.hal->units().empty());
    EXPECT_TRUE(f.mic->inputSwitcher().isEnabled());
}

// The listening port of 0 in the options does not affect `port()`: 48111 + 17 = 48128.
TEST(MicReceiver, PortIsTheMicrophoneBasePlusTheOffset) {
    MicReceiverFixture f;
    auto o = f.options();
    o.portOffset = 17;
    f.build(o);
    EXPECT_EQ(f.mic->port(), 48128);
    EXPECT_EQ(std::string(MicReceiver::secretService), "com.brisalt.tolvane.mic");
}

// A stranger's Hellos that no secret verifies leave the state as it was: they
// write no line (each wrote two: the core's state and the host's).
TEST(MicReceiver, HellosThatChangeNoStateWriteNoLines) {
    MicReceiverFixture f;
    f.build();
    f.startAndSettle();
    ASSERT_TRUE(f.log.contains("info [mic] readyUnpaired"));
    const auto before = f.log.count("[mic]");
    UDPTestPeer stranger(*f.mic->boundPort(), "127.0.0.7");
    // No pairing has begun, so this made-up secret matches nothing the receiver knows.
    ReferenceSender sender(common::Bytes(32, 9));
    // Within the address's budget for the second, so that each one is
    // looked at.
    for (int i = 0; i < 15; ++i) f.deliver(stranger, sender.hello());
    f.settle();
    // These two counters show that the silence is not due to hellos being lost or refused by the
    // rate limit: 15 arrived and none was limited.
    EXPECT_EQ(f.mic->counters().hellosReceived.value(), 15u);
    EXPECT_EQ(f.mic->counters().hellosRateLimited.value(), 0u);
    EXPECT_EQ(f.log.count("[mic]"), before) << f.log.lines().back();
    EXPECT_EQ(f.mic->state(), State::waiting);
}

TEST(MicReceiver, ALaptopSessionMovesTheStatesAndTheDefaultInput) {
    MicReceiverFixture f;
    f.build();
    f.startAndSettle();
    EXPECT_TRUE(f.log.contains("info [mic] listening on UDP 49111"));
    // The output unit runs on the virtual microphone: ready, not yet paired.
    EXPECT_EQ(f.hal->runningUnits(), 1);
    EXPECT_EQ(f.mic->state(), State::waiting);
    EXPECT_EQ(f.mic->serverInfoState(), "ready");
    EXPECT_TRUE(f.log.contains("info [mic] readyUnpaired"));

    UDPTestPeer peer(*f.mic->boundPort());
    f.mic->pairingLinks();
    f.settle();
    EXPECT_TRUE(f.log.contains("info [mic] readyWaiting"));
    ReferenceSender sender(*f.mic->pairing().pendingSecret());
    f.deliver(peer, sender.hello());
    const auto welcome = peer.poll();
    ASSERT_TRUE(welcome);
    ASSERT_TRUE(sender.acceptWelcome(*welcome));
    // Authenticating: no switch yet.
    EXPECT_EQ(f.mic->state(), State::waiting);
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_FALSE(f.mic->isMacInput());

    // One frame is enough for the receiving state and the input switch, although the core itself
    // is still buffering; its own receiving line comes with the frames that follow.
    f.deliver(peer, sender.audio(pcm(0), 0));
    EXPECT_TRUE(f.log.contains("info [mic] buffering"));
    EXPECT_EQ(f.mic->state(), State::receiving);
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    EXPECT_TRUE(f.mic->isMacInput());
    for (int i = 1; i < 8; ++i) f.deliver(peer, sender.audio(pcm(std::int16_t(i)), std::uint64_t(i)));
    EXPECT_TRUE(f.log.contains("info [mic] receiving"));
    EXPECT_EQ(f.mic->serverInfoState(), "receiving");
    // A single request in the whole session: the later frames and the step from buffering to
    // receiving do not ask for the default input again.
    EXPECT_EQ(f.hal->defaultInputRequests(), std::vector<SimSoundServer::DeviceID>{f.bridge});

    // Stopping (the host ends) puts the input from before back, takes the
    // virtual microphone out of the devices, and listens no more.
    f.mic->stop();
    EXPECT_EQ(f.hal->runningUnits(), 0);
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_EQ(f.hal->withdrawals(), 1);
    EXPECT_FALSE(f.mic->deviceName());
    EXPECT_TRUE(f.problems.current().empty());
    // The count is taken after the stop, so a rise could come only from the heartbeat sent next.
    // The wait is expected to run out its full 200 ms.
    const auto datagrams = f.mic->counters().datagramsReceived.value();
    peer.send(sender.heartbeat());
    EXPECT_FALSE(waitUntil([&] { return f.mic->counters().datagramsReceived.value() > datagrams; }, 200ms));
}

TEST(MicReceiver, DriverComesAndGoesWithTheVirtualMicrophone) {
    MicReceiverFixture f(false);
    f.build();
    f.startAndSettle();
    EXPECT_EQ(f.mic->state(), State::driverMissing);
    EXPECT_EQ(f.mic->serverInfoState(), "nodriver");
    EXPECT_FALSE(f.mic->deviceName());

    const auto bridge = f.hal->addDevice("korvel_microphone");
    f.hal->setDeviceName(bridge, "Korvel Microphone");
    // The clock stands still in this test, so the new state has to come from the device change
    // itself and not from the check made every second.
    f.settle();
    EXPECT_EQ(f.mic->state(), State::waiting);
    EXPECT_EQ(f.mic->serverInfoState(), "ready");
    EXPECT_EQ(f.mic->deviceName(), "Korvel Microphone");

    f.hal->removeDevice(bridge);
    f.settle();
    EXPECT_EQ(f.mic->serverInfoState(), "nodriver");
}

TEST(MicReceiver, PairingLinksNameEveryAddressThePortAndTheSecret) {
    MicReceiverFixture f;
    f.hosts = {"127.0.0.1", "10.1.2.3"};
    f.build();
    const auto links = f.mic->pairingLinks();
    ASSERT_EQ(links.size(), 2u);
    const auto secret = *f.mic->pairing().pendingSecret();
    EXPECT_EQ(secret.size(), 32u);
    const std::string encoded = common::base64url(secret);
    EXPECT_EQ(links[0], "vxl1://127.0.0.1:49111/#" + encoded + "?v=1");
    EXPECT_EQ(links[1], "vxl1://10.1.2.3:49111/#" + encoded + "?v=1");
    // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, rounded up to 43.
    EXPECT_EQ(encoded.size(), 43u);  // base64url without padding
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // A second call makes a new secret.
    EXPECT_NE(f.mic->pairingLinks()[0], links[0]);
}

TEST(MicReceiver, PairingLinksFailWithoutAnAddressOrAStore) {
    MicReceiverFixture f;
    f.hosts = {};
    f.build();
    EXPECT_THROW(f.mic->pairingLinks(), vxl::PairingError);
    // A call that fails for want of an address leaves no pending secret behind.
    EXPECT_FALSE(f.mic->pairing().pendingSecret());

    // Reads find nothing and removals succeed, so the error that reaches the caller comes from the
    // write.
    struct RefusingStore final : vxl::SecretStore {
        std::optional<common::Bytes> read(const std::string&) override { return std::nullopt; }
        void write(const std::string&, common::ByteView) override { throw vxl::SecretStoreError(EACCES); }
        void remove(const std::string&) override {}
    };
    MicReceiverFixture g;
    auto o = g.options();
    o.secrets = std::make_shared<RefusingStore>();
    g.build(o);
    EXPECT_THROW(g.mic->pairingLinks(), vxl::SecretStoreError);
}

TEST(MicReceiver, ABusyPortMakesItUnavailableForGood) {
    HeldPort held;
    ASSERT_GE(held.fd, 0) << "no ephemeral port above 48111";
    const struct {
        const char* name;
        std::optional<PortOwner> owner;
        HostError::Kind kind;
    } cases[] = {
        {"owner unknown", std::nullopt, HostError::Kind::listenFailed},
        {"owner found", PortOwner{321, "squatter"}, HostError::Kind::portInUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicReceiverFixture f;
        f.owner = c.owner;
        auto o = f.options();
        o.portOffset = held.offset();
        // Without a listening port of its own the receiver uses `port()`, which the offset above
        // makes the held one.
        o.listenPort.reset();
        f.build(o);
        f.mic->start();
        ASSERT_TRUE(waitUntil([&] { return f.mic->state() == State::unavailable; }));
        f.settle();
        EXPECT_EQ(f.mic->serverInfoState(), "unavailable");
        const std::string key = HostProblems::portKey(held.port, HostError::Transport::udp);
        // The problem is awaited separately from the state, since it is reported by the listener's
        // follow-up, after the owner has been looked up.
        ASSERT_TRUE(waitUntil([&] { return f.problems.error(key).has_value(); }));
        const HostError error = *f.problems.error(key);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.port(), held.port);
        if (c.kind == HostError::Kind::listenFailed) {
            EXPECT_EQ(error.reason(), "the port wouldn't open");
        }
        EXPECT_EQ(f.mic->listenerWatch().state().kind(), ListenerWatch::State::Kind::failed);
        EXPECT_TRUE(f.log.contains("ERROR [mic] can't listen on UDP " + std::to_string(held.port) + ": " +
                                   error.errorDescription() +
                                   " The laptop's mic won't reach this computer until it's free."));

        // Later states do not bring it back; stop withdraws the problem only.
        f.mic->stop();
        EXPECT_FALSE(f.problems.error(key));
        EXPECT_EQ(f.mic->listenerWatch().state().kind(), ListenerWatch::State::Kind::starting);
        EXPECT_EQ(f.mic->state(), State::unavailable);
    }
}

TEST(MicReceiver, StartPutsBackAnInputLeftSwitchedByAnEarlierRun) {
    MicReceiverFixture f;
    f.defaults->set("savedDefaultInputUID", std::string("BuiltIn"));
    f.hal->setDefaultInput(f.bridge);
    f.build();
    f.mic->inputSwitcher().setEnabled(false);  // it runs whatever the setting says
    // The leftover state is laid out again, so that start() meets it whatever building the
    // receiver and turning the switcher off did to the first one.
    f.hal->setDefaultInput(f.bridge);
    f.defaults->set("savedDefaultInputUID", std::string("BuiltIn"));
    f.mic->start();
    // Checked without settling: the input is back by the time start() returns. The saved entry is
    // gone as well, so a later start has nothing to put back.
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_FALSE(f.defaults->string("savedDefaultInputUID"));
    EXPECT_TRUE(f.log.contains("info [mic] put this computer's previous input back"));
    f.mic->stop();
}

TEST(MicReceiver, LevelSummariesStartAtTheSecondFiringOfAReceivingStretch) {
    MicReceiverFixture f;
    f.build();
    f.startRenderingAndReceiver();
    UDPTestPeer peer(*f.mic->boundPort());
    ReferenceSender* sender = nullptr;
    f.playingSession(sender, peer);
    ASSERT_EQ(f.mic->state(), State::receiving);

    // The first firing only takes a sample.
    f.advanceWithHeartbeats(10s, *sender, peer);
    EXPECT_EQ(f.log.count("[mic] last 10 s: "), 0u);
    // Then a healthy stretch: a thousand packets, 998 with sound.
    auto& c = f.mic->counters();
    // Counted by hand to give round numbers. The eight frames that opened the session came before
    // the first sample and so do not show up in the difference.
    c.audioFramesReceived.add(1000);
    c.nonsilentPumpTicks.add(998);
    f.advanceWithHeartbeats(10s, *sender, peer);
    ASSERT_EQ(f.log.count("[mic] last 10 s: "), 1u);
    // The frames come from the simulated device: 1000 renders of 480 between the two reports make
    // 480000.
    EXPECT_EQ(f.log.count("info [mic] last 10 s: 1000 packets (0 muted), sound in 998 ticks, 480000 frames to "
                          "Korvel Microphone ("),
              1u);

    // All muted.
    c.audioFramesReceived.add(500);
    // The counters keep growing and a report takes the difference from the last one, so this
    // stretch has 500 packets, 500 of them muted, whatever came before.
    c.mutedFramesReceived.add(500);
    f.advanceWithHeartbeats(10s, *sender, peer);
    EXPECT_EQ(f.log.count("; the laptop has its mic muted"), 1u);
    f.hal->stopRendering();
    f.mic->stop();
}

TEST(MicReceiver, EveryReceivingStretchStartsAfresh) {
    MicReceiverFixture f;
    f.build();
    f.startRenderingAndReceiver();
    UDPTestPeer peer(*f.mic->boundPort());
    ReferenceSender* sender = nullptr;
    f.playingSession(sender, peer);
    f.advanceWithHeartbeats(10s, *sender, peer);  // first firing: a sample
    f.deliver(peer, sender->goodbye());
    ASSERT_NE(f.mic->state(), State::receiving);
    // 1000 steps of 10 ms make ten seconds, enough for one report to fall due with no session up.
    for (int i = 0; i < 1000; ++i) f.step();  // a firing while nobody sends forgets the sample
    ReferenceSender* again = nullptr;
    f.playingSession(again, peer);
    ASSERT_EQ(f.mic->state(), State::receiving);
    // Had the old sample survived, the next firing would have a difference to report and would
    // write a line.
    f.mic->counters().audioFramesReceived.add(1000);
    f.advanceWithHeartbeats(10s, *again, peer);  // the new stretch's first firing
    EXPECT_EQ(f.log.count("[mic] last 10 s: "), 0u);
    f.hal->stopRendering();
    f.mic->stop();
}

TEST(HostLogSink, CoreLinesGoToTheHostLogUnderMic) {
    const struct {
        vxl::LogLevel level;
        const char* expected;  // nothing: dropped
    } cases[] = {
        {vxl::LogLevel::debug, nullptr},
        {vxl::LogLevel::info, "info [mic] session: hello"},
        {vxl::LogLevel::defaultLevel, "info [mic] session: hello"},
        {vxl::LogLevel::error, "ERROR [mic] session: hello"},
        {vxl::LogLevel::fault, "ERROR [mic] session: hello"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the comparison below sees that case's lines alone and
        // also fails on an extra one.
        Log::Capture log;
        HostLogSink().write("session", c.level, "hello");
        if (c.expected) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.expected});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

}  // namespace
}  // namespace tolvane
