// The whole receive path: a laptop-side reference sender shakes hands with the
// session server over real UDP and streams sealed audio; the replay window,
// jitter buffer, drift control and ring carry it into the simulated virtual
// microphone's output unit, which the supervisor keeps running. Time moves
// on a manual clock in 10 ms steps; each step the device asks for 480
// frames, as a 48 kHz device with a 10 ms period does.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "PipeSource/PipeSourceWriterSupervisor.h"
#include "Platform/sim/SimSoundServer.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Session/testing/UDPTestPeer.h"
#include "VXLProtocol/testing/ReferenceSender.h"

namespace vxl {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using testing::ReferenceSender;
using testing::UDPTestPeer;
using testing::waitUntil;
using tolvane::platform::SimSoundServer;

// Sample i of frame `sequence`: never 0, so silence stands out.
std::int16_t sampleOf(std::uint64_t sequence, int i) {
    return std::int16_t(1 + (std::int64_t(sequence) * 480 + i) % 30000);
}

Bytes pcmOf(std::uint64_t sequence) {
    Bytes b(960);
    for (int i = 0; i < 480; ++i) common::storeLE16(&b[std::size_t(2 * i)], std::uint16_t(sampleOf(sequence, i)));
    return b;
}

class ReceivePath : public ::testing::Test {
protected:
    ReceivePath() {
        device = hal->addDevice("korvel_microphone");
        SessionServer::Config config;
        config.port = 0;
        config.bindLoopbackOnly = true;
        server = std::make_unique<SessionServer>(config, pairing, counters, std::make_shared<CapturingLogSink>(),
                                                 clock, scheduler);
        supervisor = std::make_unique<PipeSourceWriterSupervisor>(std::make_shared<SoundSourceLocator>(hal), hal,
                                                           server->ring(), counters, server->expectAudio(),
                                                           PipeSourceWriterSupervisor::Factory{}, scheduler);
        SessionServer* s = server.get();
        supervisor->setOnStatusChange([s](const PipeSourceWriterStatus& status) { s->setDriverPresent(status.driverPresent()); });
        std::promise<std::optional<std::uint16_t>> ready;
        server->start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
        port = *ready.get_future().get();
        supervisor->startMonitoring(1s);
        supervisor->flushCallbacks();
        server->drain();
    }
    ~ReceivePath() override {
        supervisor.reset();
        server.reset();
    }

    // Handshake and confirmation; returns the sealed audio of sequences
    // 1...count, in order.
    std::vector<Bytes> connect(int count) {
        pairing->beginPairing(VXL::defaultPort);
        sender = std::make_unique<ReferenceSender>(*pairing->pendingSecret());
        peer = std::make_unique<UDPTestPeer>(port);
        send({sender->hello()});
        const auto welcome = peer->poll();
        EXPECT_TRUE(welcome && sender->acceptWelcome(*welcome));
        std::vector<Bytes> audio;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t sequence = sender->takeSequence();
            auto fields = sender->audioFields(sequence);
            fields.captureTimestamp = sequence * 10000;
            audio.push_back(sender->sealCustom(fields, pcmOf(sequence)));
        }
        return audio;
    }

    void send(const std::vector<Bytes>& datagrams) {
        const auto expected = counters->datagramsReceived.value() + datagrams.size();
        for (const auto& d : datagrams) peer->send(d);
        ASSERT_TRUE(waitUntil([&] { return counters->datagramsReceived.value() >= expected; }));
        server->drain();
    }

    // One 10 ms period: the timers run, then the device takes 480 frames.
    void period() {
        clock.advance(10ms);
        server->drain();
        hal->renderOnce(480);
    }

    // Runs the schedule (period → datagrams sent just before it) for
    // `periods` periods and returns the left channel the device received.
    std::vector<float> play(const std::map<int, std::vector<Bytes>>& schedule, int periods) {
        for (int p = 0; p < periods; ++p) {
            if (auto it = schedule.find(p); it != schedule.end()) send(it->second);
            period();
        }
        const auto stereo = hal->rendered(device);
        std::vector<float> left;
        for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
            EXPECT_EQ(stereo[i], stereo[i + 1]);
            left.push_back(stereo[i]);
        }
        return left;
    }

    // What the device should play from the first sample of sequence 1 on,
    // for these sequences (a missing one plays as silence).
    static std::vector<float> expectedFor(std::uint64_t last, const std::set<std::uint64_t>& silent) {
        std::vector<float> v;
        for (std::uint64_t s = 1; s <= last; ++s)
            for (int i = 0; i < 480; ++i) v.push_back(silent.count(s) ? 0.0f : float(sampleOf(s, i)) / 32768.0f);
        return v;
    }

    // The played samples from the first sound on, `count` of them.
    static std::vector<float> fromFirstSound(const std::vector<float>& left, std::size_t count) {
        const auto first = std::find_if(left.begin(), left.end(), [](float x) { return x != 0.0f; });
        EXPECT_NE(first, left.end());
        const auto available = std::size_t(left.end() - first);
        EXPECT_GE(available, count);
        return std::vector<float>(first, first + long(std::min(count, available)));
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    SoundServer::DeviceID device = 0;
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<PairingManager> pairing = std::make_shared<PairingManager>(
        store, clock, [] { return std::vector<std::string>{"127.0.0.1"}; });
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::unique_ptr<SessionServer> server;
    std::unique_ptr<PipeSourceWriterSupervisor> supervisor;
    std::uint16_t port = 0;
    std::unique_ptr<ReferenceSender> sender;
    std::unique_ptr<UDPTestPeer> peer;
};

TEST_F(ReceivePath, SteadyStreamArrivesUnchangedAtTheVirtualMicrophone) {
    ASSERT_EQ(server->receiverState(), ReceiverState::readyUnpaired);  // the output runs; no pairing yet
    const auto audio = connect(300);
    // Eight frames to start playback, then one per 10 ms.
    std::map<int, std::vector<Bytes>> schedule;
    for (int i = 0; i < 300; ++i) schedule[std::max(0, i - 7)].push_back(audio[std::size_t(i)]);
    // While priming, the pump reads 96 samples per period ahead of the
    // device; 298 periods read exactly the 300 frames sent.
    const auto left = play(schedule, 298);

    EXPECT_EQ(server->receiverState(), ReceiverState::receiving);
    // Playback began at the eighth frame; every sent sample came out in
    // order, copied unchanged by the resampler at ratio 1.0.
    EXPECT_EQ(fromFirstSound(left, 298 * 480), expectedFor(298, {}));
    EXPECT_EQ(counters->lostFrames.value(), 0u);
    EXPECT_EQ(counters->driftSlips.value(), 0u);
    EXPECT_EQ(counters->ringOverrunSamples.value(), 0u);
    EXPECT_EQ(counters->audioFramesReceived.value(), 300u);
    EXPECT_GT(counters->nonsilentPumpTicks.value(), 290u);
    EXPECT_EQ(counters->framesRendered.value(), 298u * 480);
}

TEST_F(ReceivePath, ReorderedDuplicatedAndBurstyDeliveryStillPlaysInOrder) {
    const auto audio = connect(200);
    std::map<int, std::vector<Bytes>> schedule;
    // Eight frames to start, then pairs swapped, every frame twice, and
    // from frame 100 on bursts of five every 50 ms.
    for (int i = 0; i < 8; ++i) schedule[0].push_back(audio[std::size_t(i)]);
    for (int i = 8; i < 100; i += 2) {
        schedule[i - 7] = {audio[std::size_t(i + 1)], audio[std::size_t(i)], audio[std::size_t(i + 1)], audio[std::size_t(i)]};
        schedule[i - 6] = {};
    }
    for (int i = 100; i < 200; i += 5)
        schedule[i - 7] = {audio[std::size_t(i)], audio[std::size_t(i + 1)], audio[std::size_t(i + 2)],
                           audio[std::size_t(i + 3)], audio[std::size_t(i + 4)]};
    const auto left = play(schedule, 198);

    EXPECT_EQ(fromFirstSound(left, 190 * 480), expectedFor(190, {}));
    EXPECT_EQ(counters->lostFrames.value(), 0u);
    EXPECT_EQ(counters->rejections[indexOf(RejectReason::replayDup)].value(), 92u);
    EXPECT_EQ(counters->lateFrames.value(), 0u);
}

TEST_F(ReceivePath, LostAndLateFramesPlayAsSilenceWithoutShiftingTheRest) {
    const auto audio = connect(120);
    std::map<int, std::vector<Bytes>> schedule;
    std::set<std::uint64_t> silent;
    for (int i = 0; i < 8; ++i) schedule[0].push_back(audio[std::size_t(i)]);
    for (int i = 8; i < 120; ++i) {
        const std::uint64_t sequence = std::uint64_t(i + 1);
        if (sequence % 10 == 0) {
            silent.insert(sequence);  // lost
            continue;
        }
        schedule[i - 7].push_back(audio[std::size_t(i)]);
    }
    // Frame 55 comes half a second late, after its turn to play.
    silent.insert(55);
    auto& at = schedule[54 - 7];
    at.erase(std::find(at.begin(), at.end(), audio[54]));
    schedule[54 - 7 + 50].push_back(audio[54]);

    // 116 periods read frames 1 to 118: of those, 10, 20, ... 110 and 55
    // never came in time.
    const auto left = play(schedule, 116);
    EXPECT_EQ(fromFirstSound(left, 115 * 480), expectedFor(115, silent));
    EXPECT_EQ(counters->lostFrames.value(), 12u);
    EXPECT_EQ(counters->lateFrames.value(), 1u);
}

TEST_F(ReceivePath, OutputUnitThatVanishesEndsTheSessionAndAReturningOneServesTheNext) {
    const auto audio = connect(40);
    std::map<int, std::vector<Bytes>> schedule;
    for (int p = 0; p < 40; ++p) schedule[p] = {audio[std::size_t(p)]};
    play(schedule, 30);
    ASSERT_EQ(server->receiverState(), ReceiverState::receiving);

    hal->removeDevice(device);  // the driver goes away
    supervisor->flushCallbacks();
    server->drain();
    EXPECT_EQ(server->receiverState(), ReceiverState::driverMissing);
    EXPECT_EQ(server->expectAudio()->value(), 0u);
    EXPECT_EQ(server->ring()->occupancyFrames(), 0);
    EXPECT_FALSE(server->connectedClientShortHash());

    device = hal->addDevice("korvel_microphone");
    supervisor->flushCallbacks();
    server->drain();
    EXPECT_EQ(server->receiverState(), ReceiverState::readyWaiting);
    const auto again = connect(20);
    std::map<int, std::vector<Bytes>> next;
    for (int p = 0; p < 20; ++p) next[p] = {again[std::size_t(p)]};
    const auto left = play(next, 25);
    EXPECT_EQ(server->receiverState(), ReceiverState::receiving);
    EXPECT_EQ(fromFirstSound(left, 15 * 480), expectedFor(15, {}));
}

}  // namespace
}  // namespace vxl
