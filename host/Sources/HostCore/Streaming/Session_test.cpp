#include "HostCore/Streaming/Session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostError.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Media/AudioPipeline.h"
#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Media/QualityReport.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "Platform/Platform.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimInputEvents.h"
#include "Platform/sim/SimSystemAudioCapture.h"
#include "Platform/linux/x11/X11Pasteboard.h"
#include "Platform/sim/SimPasteboard.h"
#include "Platform/sim/SimScreenCapture.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"
#include "common/testing/XServer.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using testing::eventually;

const Bytes kSessionKey = *common::fromHex("00112233445566778899aabbccddeeff");

struct SessionFixture {
    ~SessionFixture() {
        while (!sessions.empty()) finish(sessions.front(), "test over", SessionEnd::clean);
        // What the sessions posted to the main loop runs before the next test.
        EXPECT_TRUE(eventually([&] {
            return std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); });
        })) << "a session outlived its test";
        auto flushed = std::make_shared<std::atomic<bool>>(false);
        main.loop().post([flushed] { *flushed = true; });
        EXPECT_TRUE(eventually([&] { return flushed->load(); }));
    }

    const PortLayout ports{testing::reservedPortOffset()};
    common::testing::TempDir logs;
    common::testing::ScopedEnv logsEnv{"VDHOST_LOGS_DIR", logs.path().c_str()};
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    testing::MainLoopThread& main = testing::MainLoopThread::forProcess();
    HostProblems problems{clock};
    ScreenLock screenLock;
    FilePacer pacer{clock};
    std::shared_ptr<common::BufferPool> frameBuffers = std::make_shared<common::BufferPool>();
    platform::Platform platform = platform::makeSimPlatform();
    std::shared_ptr<platform::SimDisplays> displays =
        std::static_pointer_cast<platform::SimDisplays>(platform.displayConfiguration);
    std::shared_ptr<platform::SimInputEvents> input =
        std::static_pointer_cast<platform::SimInputEvents>(platform.inputEvents);
    std::shared_ptr<testing::RecordingPipelines> pipes = std::make_shared<testing::RecordingPipelines>();
    std::vector<std::shared_ptr<Session>> sessions;  // not finished yet
    std::vector<std::weak_ptr<Session>> made;
    std::map<Session*, std::shared_ptr<std::atomic<bool>>> tornDown;
    // Changes a test makes to the services every session gets.
    std::function<void(SessionServices&)> adjustServices;
    ClipboardSync::Factory clipboard;

    static Session::Launch launch() {
        Session::Launch l;
        l.key = kSessionKey;
        l.keyID = 7;
        l.width = 1920;
        l.height = 1080;
        l.fps = 60;
        l.makeMain = false;
        l.clientIP = "127.0.0.1";
        l.viaRoamwise = true;
        return l;
    }

    SessionServices services() {
        SessionServices s;
        s.ports = ports;
        s.virtualDisplays = platform.virtualDisplays;
        s.displays = platform.displayConfiguration;
        s.inputEvents = platform.inputEvents;
        s.pipelines = pipes->pipelines();
        s.clock = &clock;
        s.scheduler = &scheduler;
        s.main = &main.loop();
        s.screenLock = &screenLock;
        s.filePacer = &pacer;
        s.problems = &problems;
        s.videoFrameBuffers = frameBuffers;
        s.displayWaits = VirtualDisplayWaits{1ms, 0ms};
        s.clipboard = clipboard;
        if (adjustServices) adjustServices(s);
        return s;
    }

    std::shared_ptr<Session> make(Session::Launch l = launch(), Session::Settings settings = {},
                                  Session::Observer observer = {}) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        observer.ended = [flag, then = std::move(observer.ended)](Session& s) {
            if (then) then(s);
            *flag = true;
        };
        auto opened = Session::make(std::move(l), services(), std::move(settings), std::move(observer));
        EXPECT_TRUE(opened.ok()) << opened.status().text();
        auto s = std::move(opened).valueOr(nullptr);
        tornDown[s.get()] = flag;
        sessions.push_back(s);
        made.push_back(s);
        return s;
    }

    // Moves the manual clock on in small steps until `condition` holds.
    bool pumpUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            if (condition()) return true;
            clock.advance(50ms);
            return false;
        });
    }

    // Ends the session (when it has not ended) and waits until its teardown has run.
    void finish(std::shared_ptr<Session> s, const std::string& reason, SessionEnd why, bool notify = true) {
        s->end(reason, notify, why);
        auto flag = tornDown.at(s.get());
        EXPECT_TRUE(pumpUntil([&] { return flag->load(); })) << "teardown did not finish";
        sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
    }

    // Announces `attributes` and starts streaming; waits until it fully started.
    void stream(const std::shared_ptr<Session>& s, SDPAttributes attributes = {}) {
        ASSERT_TRUE(s->announce(attributes));
        s->startStreaming();
        ASSERT_TRUE(eventually([&] { return s->status().settings.has_value(); })) << "start-up did not finish";
    }
};

// Receives host messages until one of `type` comes; the others are kept.
struct Inbox {
    testing::ControlTestClient& client;
    std::vector<testing::ControlTestClient::Received> seen;
    std::optional<Bytes> next(std::uint16_t type, std::chrono::milliseconds timeout = 3s) {
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->type == type) {
                Bytes payload = it->payload;
                seen.erase(it);
                return payload;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = client.receive(100ms);
            if (!r) continue;
            if (r->type == type) return r->payload;
            seen.push_back(*r);
        }
        return std::nullopt;
    }
    bool none(std::uint16_t type, std::chrono::milliseconds wait = 300ms) {
        client.service(wait);
        while (auto r = client.receive(1ms)) seen.push_back(*r);
        return std::none_of(seen.begin(), seen.end(), [&](const auto& r) { return r.type == type; });
    }
};

Bytes qualityReport(std::uint16_t lost) {
    QualityReport r;
    r.windowMs = 1000;
    r.framesReceived = 60;
    r.framesLost = lost;
    r.decodeP95 = 70;
    r.bytes = 2500000;
    return r.encode();
}

TEST(Session, RTSPIsForTheClientAloneAndTheFirstAnnounceStands) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    EXPECT_NE(s->connectData(), 0u);
    EXPECT_TRUE(s->tunneled());  // the remote-access agent reported this loopback client
    EXPECT_TRUE(s->acceptsRTSP("127.0.0.1"));
    EXPECT_TRUE(s->acceptsRTSP("::ffff:127.0.0.1"));
    EXPECT_FALSE(s->acceptsRTSP("10.0.0.8"));
    EXPECT_FALSE(s->acceptsRTSP(std::nullopt));
    EXPECT_FALSE(s->acceptsRTSP("::1"));
    EXPECT_EQ(log.count("ignoring RTSP from"), 1u);
    EXPECT_TRUE(log.contains("WARN [rtsp] ignoring RTSP from 10.0.0.8, which is not the client"));

    s->startStreaming();
    s->startStreaming();
    ASSERT_TRUE(eventually([&] { return log.count("start asked before ANNOUNCE; waiting for it") == 1u; }));
    EXPECT_FALSE(f.pipes->called("video start"));

    ASSERT_TRUE(s->announce({{"x-nv-video[0].clientViewportWd", "1280"},
                             {"x-nv-video[0].clientViewportHt", "720"},
                             {"x-nv-video[0].maxFPS", "30"},
                             {"x-nv-vqos[0].bw.maximumBitrateKbps", "8000"}}));
    EXPECT_TRUE(
        log.contains("info [session] client wants 1280x720@30, 8000 kbps, codec H.264, encryption 0, "
                     "Korvel features 0"));
    // The pending start goes ahead now.
    ASSERT_TRUE(eventually([&] { return s->fullyStarted(); }));
    EXPECT_EQ(log.count("start asked before ANNOUNCE; waiting for it"), 1u);
    EXPECT_FALSE(s->announce({{"x-nv-video[0].maxFPS", "120"}}));
    EXPECT_TRUE(log.contains("WARN [rtsp] ignoring another ANNOUNCE for this session; the first one stands"));
    ASSERT_TRUE(s->parameters());
    EXPECT_EQ(s->parameters()->fps, 30);
    EXPECT_EQ(f.pipes->videoConfigs().at(0).fps, 30);
}

TEST(Session, AnnouncedSettingsAreClampedAndDerived) {
    struct Case {
        const char* name;
        SDPAttributes sdp;
        int sealMask;
        int width, height, fps, kbps;
        VideoCodec codec;
        int frameSamples;
        std::string line;     // the "streaming" line
        std::string warning;  // an expected warning, or empty
    };
    const Case cases[] = {
        {"defaults",
         {},
         0,
         1920,
         1080,
         60,
         16000,
         VideoCodec::h264,
         240,
         "streaming (color mode 0, packet size 1392, min FEC 2, video not encrypted, audio not encrypted)",
         ""},
        {"small and odd",
         {{"x-nv-video[0].clientViewportWd", "100"},
          {"x-nv-video[0].clientViewportHt", "7681"},
          {"x-nv-video[0].maxFPS", "500"},
          {"x-ml-video.configuredBitrateKbps", "1000"},
          {"x-nv-vqos[0].bw.maximumBitrateKbps", "50000"}},
         0,
         320,
         7680,
         240,
         1000,
         VideoCodec::h264,
         240,
         "streaming (color mode 0, packet size 1392, min FEC 2, video not encrypted, audio not encrypted)",
         ""},
        {"sealed, big packets",
         {{"x-nv-video[0].packetSize", "2000"},
          {"x-nv-vqos[0].bitStreamFormat", "1"},
          {"x-ss-general.encryptionEnabled", "4"},
          {"x-kv-general.features", "1"},
          {"x-nv-vqos[0].fec.minRequiredFecPackets", "99"},
          {"x-nv-aqos.packetDuration", "10"},
          {"x-nv-video[0].encoderCscMode", "3"}},
         2,
         1920,
         1080,
         60,
         16000,
         VideoCodec::hevc,
         480,
         "streaming (color mode 3, packet size 1424, min FEC 64, video encrypted, AES-128-GCM, audio encrypted, IV "
         "with roll-over count)",
         "WARN [session] client asked for packet size 2000; using 1424 so sealed video fits a 1500-byte MTU"},
        {"unsealed, big packets",
         {{"x-nv-video[0].packetSize", "2000"},
          {"x-ss-general.encryptionEnabled", "4"},
          {"x-nv-aqos.packetDuration", "7"}},
         0,
         1920,
         1080,
         60,
         16000,
         VideoCodec::h264,
         240,
         "streaming (color mode 0, packet size 1500, min FEC 2, video not encrypted, audio encrypted)",
         "WARN [session] client asked for packet size 2000; using 1500"},
        {"tiny packets, junk numbers",
         {{"x-nv-video[0].packetSize", "100"},
          {"x-nv-video[0].maxFPS", "sixty"},
          {"x-nv-video[0].clientViewportWd", ""}},
         0,
         1920,
         1080,
         60,
         16000,
         VideoCodec::h264,
         240,
         "streaming (color mode 0, packet size 256, min FEC 2, video not encrypted, audio not encrypted)",
         "WARN [session] client asked for packet size 100; using 256"},
        {"enormous bit rate",
         {{"x-ml-video.configuredBitrateKbps", "9223372036854775807"}},
         0,
         1920,
         1080,
         60,
         800000,
         VideoCodec::h264,
         240,
         "streaming (color mode 0, packet size 1392, min FEC 2, video not encrypted, audio not encrypted)",
         ""},
    };
    SessionFixture f;
    for (const auto& c : cases) {
        Log::Capture log;
        auto l = SessionFixture::launch();
        l.sealMask = c.sealMask;
        auto s = f.make(l);
        f.stream(s, c.sdp);
        const auto config = f.pipes->videoConfigs().back();
        EXPECT_EQ(config.width, c.width) << c.name;
        EXPECT_EQ(config.height, c.height) << c.name;
        EXPECT_EQ(config.fps, c.fps) << c.name;
        EXPECT_EQ(config.bitrateKbps, c.kbps) << c.name;
        EXPECT_EQ(config.codec, c.codec) << c.name;
        EXPECT_EQ(f.pipes->audioPipelines().back(), (std::pair<int, int>{c.frameSamples, 96000})) << c.name;
        EXPECT_TRUE(log.contains("info [session] " + c.line)) << c.name;
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning)) << c.name;
        }
        f.finish(s, "next case", SessionEnd::clean);
    }
}

TEST(Session, VirtualDisplayIsMadeMainUnlessKeepMainVetoesIt) {
    SessionFixture f;
    {
        auto l = SessionFixture::launch();
        l.makeMain = true;
        Log::Capture log;
        auto s = f.make(l);
        EXPECT_TRUE(s->makeMain());
        f.stream(s);
        const auto own = *s->ownDisplay();
        EXPECT_NE(own, 1u);
        EXPECT_EQ(f.displays->mainDisplay(), own);
        EXPECT_EQ(f.displays->bounds(1).x, 1920);
        EXPECT_EQ(f.pipes->videoConfigs().back().displayID, own);
        f.finish(s, "done", SessionEnd::clean);
        // The display is gone and the monitor back at the origin.
        EXPECT_FALSE(f.displays->isActive(own));
        EXPECT_EQ(f.displays->bounds(1).x, 0);
        EXPECT_TRUE(log.contains("info [display] restored the previous display arrangement"));
    }
    {
        common::testing::ScopedEnv keep("VDHOST_KEEP_MAIN", "");
        auto l = SessionFixture::launch();
        l.makeMain = true;
        const auto before = f.displays->configurations().size();
        auto s = f.make(l);
        EXPECT_FALSE(s->makeMain());
        f.stream(s);
        EXPECT_EQ(f.displays->configurations().size(), before);
        EXPECT_EQ(f.displays->mainDisplay(), 1u);
    }
}

TEST(Session, WithoutAVirtualDisplayTheMainDisplayIsStreamedOrTheSessionEnds) {
    SessionFixture f;
    Log::Capture log;
    f.displays->failNextCreate();
    auto s = f.make();
    f.stream(s);
    EXPECT_EQ(s->ownDisplay(), 1u);
    EXPECT_TRUE(log.contains("ERROR [display] could not create virtual display: create"));
    EXPECT_TRUE(log.contains("WARN [display] no virtual display; streaming display 1 instead"));
    EXPECT_EQ(f.pipes->videoConfigs().back().displayID, 1u);
    f.finish(s, "next", SessionEnd::clean);

    f.displays->removeDisplay(1);
    f.displays->failNextSettings();
    auto t = f.make();
    ASSERT_TRUE(t->announce({}));
    t->startStreaming();
    ASSERT_TRUE(eventually([&] { return t->ended(); }));
    EXPECT_EQ(t->endedWhy(), SessionEnd::hostFailure);
    // The end counts as soon as it is decided; its line follows.
    EXPECT_TRUE(eventually([&] { return log.contains("info [session] ending: no virtual display"); }));
}

TEST(Session, ClientThatNeverStartsIsEndedAfterTwentySeconds) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x0200);  // a ping makes it the stream's client
    client.service(100ms);
    // The client stays alive (a ping every second, well inside the control
    // stream's ping limit) but never starts streaming.
    for (int second = 0; second < 19; ++second) {
        f.clock.advance(1s);
        client.send(0x0200);
        client.service(20ms);
    }
    EXPECT_FALSE(s->ended());
    f.clock.advance(1s);  // the check runs on the session's sequence
    // The end is marked and its line logged on the session's sequence: wait for both.
    ASSERT_TRUE(eventually([&] {
        return s->ended() && log.contains("info [session] ending: the client never started streaming");
    }));
    EXPECT_EQ(s->endedWhy(), SessionEnd::clean);
    // No termination message: the client just goes.
    Inbox inbox{client, {}};
    EXPECT_TRUE(inbox.none(0x0109, 500ms));
}

TEST(Session, TheComputersSoundReachesTheClientAsOpusPackets) {
    SessionFixture f;
    auto capture = std::make_shared<platform::SimSystemAudioCapture>(f.scheduler);
    f.adjustServices = [&](SessionServices& s) {
        s.pipelines.audio = SystemAudioPipeline::factory(capture, f.platform.displayConfiguration);
    };
    Log::Capture log;
    auto s = f.make();
    f.stream(s, {{"x-nv-aqos.packetDuration", "10"}});
    EXPECT_TRUE(log.contains("info [audio] capturing system audio, Opus 10 ms frames at 96 kbps"));
    ASSERT_EQ(capture->requests().size(), 1u);
    EXPECT_EQ(capture->running(), 1);

    testing::UdpPinger media;
    media.ping(f.ports.audio());
    ASSERT_TRUE(eventually([&] {
        return log.count("info [udp] port " + std::to_string(f.ports.audio()) + ": client at 127.0.0.1:") == 1;
    }));
    f.clock.advance(40ms);  // four packets of 10 ms, then the block's parity
    int status = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &status);
    std::vector<int> payloadTypes;
    std::vector<int> decoded;
    while (payloadTypes.size() < 6) {
        const auto datagram = media.receive();
        if (!datagram) break;
        ASSERT_GT(datagram->size(), 12u);
        payloadTypes.push_back(static_cast<std::uint8_t>((*datagram)[1]) & 0x7F);
        if (payloadTypes.back() != 97) continue;
        std::vector<float> pcm(5760 * 2);
        decoded.push_back(opus_decode_float(decoder,
                                            reinterpret_cast<const unsigned char*>(datagram->data()) + 12,
                                            static_cast<opus_int32>(datagram->size() - 12), pcm.data(), 5760, 0));
    }
    opus_decoder_destroy(decoder);
    EXPECT_EQ(payloadTypes, (std::vector<int>{97, 97, 97, 97, 127, 127}));
    EXPECT_EQ(decoded, (std::vector<int>{480, 480, 480, 480}));

    f.finish(s, "test over", SessionEnd::clean);
    EXPECT_EQ(capture->running(), 0);
}

// The threads of this process that the given ones do not include: id → name.
std::map<std::string, std::string> threadsBesides(const std::map<std::string, std::string>& known = {}) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = entry.path().filename();
        if (known.count(id)) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[id] = name;
    }
    return out;
}

// A streaming session holds a thread only where a library waits on one: the
// control stream's ENet loop and one per UDP endpoint. Its own sequence, the
// senders, the input injector, the screenshot pointer and the sound pipeline
// run on the global pool ("global"), their timers on the scheduler's thread.
TEST(Session, OnlyTheControlStreamAndTheUDPEndpointsHaveThreadsOfTheirOwn) {
    SessionFixture f;
    auto capture = std::make_shared<platform::SimSystemAudioCapture>(f.scheduler);
    f.adjustServices = [&](SessionServices& s) {
        s.pipelines.audio = SystemAudioPipeline::factory(capture, f.platform.displayConfiguration);
    };
    const auto before = threadsBesides();
    auto s = f.make();
    f.stream(s);
    ASSERT_EQ(capture->running(), 1);
    auto injector = s->injector();
    ASSERT_TRUE(injector);
    injector->key(0x2C, true, 0);  // Print Screen: the screenshot pointer's probe starts
    injector->key(0x2C, false, 0);
    injector->flush();
    f.clock.advance(1s);

    const std::multiset<std::string> expected = {"control", "udp." + std::to_string(f.ports.video()),
                                                 "udp." + std::to_string(f.ports.audio())};
    // (A pool thread names itself as it starts: one just made may still have
    // the program's name for a moment.)
    std::multiset<std::string> own;
    eventually([&] {
        own.clear();
        for (const auto& [id, name] : threadsBesides(before))
            if (name != "global" && name != "timers") own.insert(name);
        return own == expected;
    });
    EXPECT_EQ(own, expected);
    f.finish(s, "test over", SessionEnd::clean);
}

TEST(Session, FailedVideoEndsTheSessionAndFailedSoundDoesNot) {
    SessionFixture f;
    f.pipes->audioStarts = false;
    Log::Capture log;
    auto s = f.make();
    f.stream(s);
    EXPECT_TRUE(log.contains("WARN [audio] no sound capture here; trying again"));
    EXPECT_TRUE(f.pipes->called("audio stop"));
    EXPECT_FALSE(s->ended());
    // The sound is tried again after a second, then after two (a sound
    // server still starting, or busy): once it starts, it streams.
    const auto starts = [&] {
        const auto calls = f.pipes->calls();
        return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("audio start", 0) == 0; });
    };
    // (The clock moves on in small steps: a retry is put on the clock only
    // after its start failed, which a test that jumped the whole gap at
    // once could pass by first.)
    EXPECT_EQ(starts(), 1);
    EXPECT_TRUE(f.pumpUntil([&] { return starts() == 2; }));
    f.pipes->audioStarts = true;
    const auto secondFailed = f.clock.now();
    EXPECT_TRUE(f.pumpUntil([&] { return log.contains("info [audio] the computer's sound streams now"); }));
    EXPECT_GE(f.clock.now() - secondFailed, 2s);
    f.clock.advance(10s);
    EXPECT_EQ(starts(), 3);
    EXPECT_EQ(log.count("trying again"), 1u);
    f.pipes->stopCapture("the display went to sleep");
    EXPECT_TRUE(s->ended());
    EXPECT_EQ(s->endedWhy(), SessionEnd::hostFailure);
    EXPECT_TRUE(log.contains("info [session] ending: screen capture stopped (the display went to sleep)"));
    f.finish(s, "", SessionEnd::clean);

    f.pipes->failVideoStart = true;
    auto t = f.make();
    ASSERT_TRUE(t->announce({}));
    t->startStreaming();
    ASSERT_TRUE(eventually([&] { return t->ended(); }));
    EXPECT_TRUE(log.contains("ERROR [video] the encoder would not start"));
    // The end is marked before its line is written: wait for the line too.
    EXPECT_TRUE(eventually([&] { return log.contains("info [session] ending: video failed"); }));
}

TEST(Session, CompanionClientGetsSettingsLockStateDisplaysAndItsTerminationCode) {
    SessionFixture f;
    f.screenLock.setLocked(true);
    HostSettings settings;
    settings.keepAwake = true;
    std::mutex askedLock;  // the session calls on its sequence
    std::vector<std::pair<HostSettings::Key, bool>> asked;
    Log::Capture log;
    Session::Settings given;
    given.clientName = "Laptop";
    Session::Observer observer;
    observer.hostSettings = [&] { return std::optional<HostSettings>(settings); };
    observer.hostSetting = [&](Session&, HostSettings::Key k, bool v) {
        std::lock_guard guard(askedLock);
        asked.emplace_back(k, v);
    };
    auto s = f.make(SessionFixture::launch(), given, observer);
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    Inbox inbox{client, {}};
    ASSERT_TRUE(s->announce({}));
    client.send(0x0307);  // start
    ASSERT_TRUE(eventually([&] { return s->fullyStarted(); }));
    EXPECT_FALSE(s->tvClient());
    EXPECT_TRUE(inbox.none(0x5220));  // nothing of the extensions before recognition

    // Input reaches the platform.
    Bytes keyDown = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0x41, 0, 0};
    client.send(0x0206, keyDown);
    ASSERT_TRUE(eventually([&] { return !f.input->events().empty(); }));
    EXPECT_EQ(f.input->events().front().type, platform::EventType::keyDown);

    client.send(QualityReport::type, qualityReport(0));
    ASSERT_TRUE(eventually([&] { return s->tvClient(); }));
    EXPECT_EQ(common::toString(inbox.next(HostSettings::currentType).value_or(Bytes{})),
              "{\"ctrlIsCommand\":false,\"hidePointer\":false,\"keepAwake\":true,\"micAsInput\":false}");
    EXPECT_EQ(inbox.next(0x5230), Bytes{1});
    EXPECT_EQ(inbox.next(0x5240), Bytes{0});
    const auto listBytes = inbox.next(0x5220);
    ASSERT_TRUE(listBytes);
    const auto list = nlohmann::json::parse(common::toString(*listBytes));
    EXPECT_EQ(list["current"], *s->ownDisplay());
    EXPECT_EQ(list["displays"][0]["id"], *s->ownDisplay());
    EXPECT_EQ(list["displays"][1]["name"], "Built-in Display");
    EXPECT_TRUE(log.contains("info [session] Korvel client: quality reports on"));

    // Lock changes follow; an unchanged setting push sends nothing; a change
    // asked by the laptop goes to the engine and is answered.
    f.screenLock.setLocked(false);
    EXPECT_EQ(inbox.next(0x5230), Bytes{0});
    s->sendHostSettings();
    EXPECT_TRUE(inbox.none(HostSettings::currentType));
    client.send(HostSettings::setType, common::toBytes("{\"key\":\"hidePointer\",\"value\":true}"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(askedLock);
        return asked.size() == 1;
    }));
    {
        std::lock_guard guard(askedLock);
        EXPECT_EQ(asked[0], (std::pair<HostSettings::Key, bool>{HostSettings::Key::hidePointer, true}));
    }
    EXPECT_TRUE(log.contains("info [settings] Laptop set hidePointer to true"));
    s->sendHostSettings();  // owed, even though nothing changed
    EXPECT_TRUE(inbox.next(HostSettings::currentType));
    client.send(HostSettings::setType, common::toBytes("{\"key\":\"volume\"}"));
    EXPECT_TRUE(inbox.next(HostSettings::currentType));
    EXPECT_TRUE(log.contains("WARN [settings] ignored a setting change it can't apply: {\"key\":\"volume\"}"));

    s->end("disconnected on the host", true, SessionEnd::disconnectedOnMac);
    EXPECT_EQ(inbox.next(0x0109), (Bytes{0x52, 0x50, 0x00, 0x03}));
}

TEST(Session, BaseClientGetsTheGenericCodeAndADroppedClientParksItsDisplay) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x0200);
    f.stream(s);
    // The client counts as the session's once the host has opened its first
    // message; a session ended before then has no one to tell.
    ASSERT_TRUE(eventually([&] { return log.contains("info [control] client connected"); }));
    s->end("taken over by another device", true, SessionEnd::replacedByOtherDevice);
    Inbox inbox{client, {}};
    EXPECT_EQ(inbox.next(0x0109), (Bytes{0x80, 0x03, 0x00, 0x23}));
    f.finish(s, "", SessionEnd::clean);

    // A fully started session whose client drops parks its display.
    std::shared_ptr<ParkedDisplay> parked;
    Session::Settings given;
    given.clientFingerprint = "feed";
    Session::Observer observer;
    observer.park = [&](Session&, std::shared_ptr<ParkedDisplay> p) { parked = std::move(p); };
    auto t = f.make(SessionFixture::launch(), given, observer);
    f.stream(t);
    const auto own = *t->ownDisplay();
    f.finish(t, "client disconnected", SessionEnd::clientDropped, false);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->displayID, own);
    EXPECT_EQ(parked->owner, (DisplayOwner{"feed", t->displaySpec()}));
    EXPECT_TRUE(f.displays->isActive(own));
    parked.reset();
    EXPECT_FALSE(f.displays->isActive(own));
}

TEST(Session, QualityReportsStatisticsAndTheReport) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x0200);
    f.stream(s, {{"x-ml-video.configuredBitrateKbps", "20000"}});
    Inbox inbox{client, {}};

    // Frames reach the client once its video port pinged.
    testing::UdpPinger media;
    media.ping(f.ports.video());
    ASSERT_TRUE(eventually([&] {
        return log.count("info [udp] port " + std::to_string(f.ports.video()) + ": client at 127.0.0.1:") == 1;
    }));
    for (int i = 0; i < 3; ++i)
        f.pipes->emitFrame(EncodedFrame{Bytes(3000, std::uint8_t(i)), i == 0, std::uint32_t(i * 1500), 0});
    // Every packet of the three frames has gone out before the window closes.
    ASSERT_TRUE(media.receive());
    while (media.receive(300ms)) {
    }
    // One statistics pass, which runs on the session's sequence: it logs its
    // lines, then publishes the status.
    f.clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return s->status().lastSample == "1 fps, 0.0 Mbps"; }));
    EXPECT_EQ(log.count("info [stats] 0.6 fps sent, 0.0 Mbps, avg 2 KB, max 2 KB, 1 keyframes, 0 keyframe requests"),
              1u);
    EXPECT_EQ(log.count("info [stats] capture to sealed p50 "), 1u);

    // Two lossy windows step the stream down.
    client.send(QualityReport::type, qualityReport(10));
    client.send(QualityReport::type, qualityReport(10));
    const auto payload = inbox.next(QualityChange::type);
    ASSERT_TRUE(payload);
    const auto change = QualityChange::decode(*payload);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->reason, QualityReason::loss);
    EXPECT_LT(change->bitrateKbps, 16000);
    EXPECT_TRUE(f.pipes->called("video bitrate " + std::to_string(change->bitrateKbps)));
    EXPECT_TRUE(log.contains("info [quality] loss: now " + std::to_string(change->fps) + " fps, " +
                             std::to_string(change->bitrateKbps) +
                             " kbps (last report: 10 lost, 0 late, 0 hitches, decode p95 7.0 ms; received 20000 kbps, "
                             "host sent ? kbps)"));
    EXPECT_TRUE(log.contains("info [quality] session arrived through Korvel Roamwise; using the tunneled rules"));

    f.clock.advance(5s);
    f.finish(s, "cancelled by client", SessionEnd::clean);
    const auto lines = common::readTextFile(f.logs / "sessions.jsonl");
    ASSERT_TRUE(lines);
    const auto record = nlohmann::json::parse(common::splitLines(*lines).front());
    EXPECT_EQ(record["client"], "127.0.0.1");
    EXPECT_EQ(record["endReason"], "cancelled by client");
    EXPECT_EQ(record["bitrateKbps"], 20000);
    EXPECT_EQ(record["adaptations"].size(), 1u);
    EXPECT_EQ(log.count("info [report] 1920x1080@60 H.264 20 Mbps for "), 1u);
    EXPECT_TRUE(log.contains("info [report] 1 quality changes; applied fps avg 60.0, min 60"));
}

TEST(Session, TheClientHearsTheRateTheEncoderKeeps) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x0200);
    f.stream(s, {{"x-ml-video.configuredBitrateKbps", "20000"}});
    Inbox inbox{client, {}};
    client.send(QualityReport::type, qualityReport(0));  // a client that follows quality changes
    ASSERT_TRUE(eventually([&] { return f.pipes->called("video start") && s->tvClient(); }));
    const auto next = [&] {
        const auto payload = inbox.next(QualityChange::type);
        return payload ? QualityChange::decode(*payload) : std::nullopt;
    };

    // The encoder keeps only 50 of the 60 fps asked: the client hears it,
    // as frames that would otherwise have come late.
    f.pipes->limitRate(50);
    const auto lowered = next();
    ASSERT_TRUE(lowered);
    EXPECT_EQ(lowered->fps, 50);
    EXPECT_EQ(lowered->reason, QualityReason::late);
    EXPECT_TRUE(log.contains("info [quality] the encoder cannot keep 60 fps: now 50 fps, " +
                             std::to_string(lowered->bitrateKbps) + " kbps"));

    // A step of the quality control while the limit holds tells the rate
    // frames go at, not the one asked of the pipeline.
    client.send(QualityReport::type, qualityReport(10));
    client.send(QualityReport::type, qualityReport(10));
    const auto step = next();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->reason, QualityReason::loss);
    EXPECT_EQ(step->fps, 50);
    EXPECT_LT(step->bitrateKbps, lowered->bitrateKbps);
    EXPECT_FALSE(f.pipes->called("video fps 50"));  // the asked rate is still 60

    // A limit that climbs a step is said as the rate kept, not as a failure.
    f.pipes->limitRate(55);
    const auto climbed = next();
    ASSERT_TRUE(climbed);
    EXPECT_EQ(climbed->fps, 55);
    EXPECT_TRUE(log.contains("info [quality] the encoder keeps up with more: now 55 fps, " +
                             std::to_string(climbed->bitrateKbps) + " kbps"));
    EXPECT_FALSE(log.contains("cannot keep 50 fps"));

    // The encoder keeps up again: the asked rate, at the stepped bit rate.
    f.pipes->limitRate(std::nullopt);
    const auto back = next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fps, 60);
    EXPECT_EQ(back->reason, QualityReason::recovered);
    EXPECT_EQ(back->bitrateKbps, step->bitrateKbps);
    // Only changes are told.
    f.pipes->limitRate(std::nullopt);
    EXPECT_TRUE(inbox.none(QualityChange::type));
    EXPECT_EQ(log.count("info [quality] the encoder "), 3u);
    f.finish(s, "cancelled by client", SessionEnd::clean);
}

TEST(Session, DisplaySwitchingAndTheShownDisplayGoingAway) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    f.stream(s);
    const auto own = *s->ownDisplay();
    Inbox inbox{client, {}};
    client.send(0x5299);  // any extension marks the companion client
    ASSERT_TRUE(inbox.next(0x5220));

    const auto show = [&](std::uint32_t id) {
        Bytes p(4);
        common::storeLE32(p.data(), id);
        client.send(0x5221, p);
    };
    const auto current = [&] {
        const auto list = inbox.next(0x5220);
        return list ? nlohmann::json::parse(common::toString(*list))["current"].get<std::uint32_t>() : 0u;
    };
    show(1);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(s->shownDisplay(), 1u);
    EXPECT_TRUE(log.contains("info [display] showing display 1"));
    show(1);    // already shown
    show(777);  // no such display
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(current(), 1u);
    client.send(0x5221, Bytes{1, 0});  // too short: ignored
    EXPECT_TRUE(inbox.none(0x5220));
    const auto calls = f.pipes->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "video switch 1"), 1);

    f.displays->removeDisplay(1);
    ASSERT_TRUE(f.pumpUntil([&] { return s->shownDisplay() == own; }));
    EXPECT_TRUE(log.contains("info [display] display 1 went away; showing the session's own again"));
    EXPECT_TRUE(log.contains("info [display] showing display " + std::to_string(own) + " (the session's own)"));

    f.displays->addMonitor("Again", 800, 600, 1, 60, std::nullopt, 9);
    f.pipes->failSwitch = true;
    ASSERT_TRUE(f.pumpUntil([&] { return log.count("went away") == 1 && inbox.next(0x5220, 10ms).has_value(); }));
    show(9);
    ASSERT_TRUE(eventually(
        [&] { return log.count("WARN [display] couldn't show display 9: that display cannot be captured") == 1; }));
    EXPECT_EQ(s->shownDisplay(), own);
}

// The laptop's key messages as the desktop gets them, by the shortcut setting:
// on (the default) Ctrl stays Ctrl and the Windows key is Super; off, the
// Windows (or a Mac's Command) key makes the Ctrl shortcuts.
TEST(Session, TheLaptopsCtrlStaysCtrlUnlessItsWindowsKeyMakesTheShortcuts) {
    struct Case {
        const char* name;
        bool ctrlMakesShortcuts;
        std::uint8_t modifierKey, modifierBit;
        std::vector<std::string> posted;
    };
    const Case cases[] = {
        {"Ctrl+C by default",
         true,
         0xA2,
         0x02,
         {"flagsChanged Control_L flags 0x40000", "keyDown c flags 0x40000", "keyUp c flags 0x40000",
          "flagsChanged Control_L"}},
        {"Windows+C by default",
         true,
         0x5B,
         0x08,
         {"flagsChanged Super_L flags 0x100000", "keyDown c flags 0x100000", "keyUp c flags 0x100000",
          "flagsChanged Super_L"}},
        {"Windows+C as the shortcut key",
         false,
         0x5B,
         0x08,
         {"flagsChanged Control_L flags 0x40000", "keyDown c flags 0x40000", "keyUp c flags 0x40000",
          "flagsChanged Control_L"}},
        {"Ctrl+C when the Windows key makes the shortcuts",
         false,
         0xA2,
         0x02,
         {"flagsChanged Super_L flags 0x100000", "keyDown c flags 0x100000", "keyUp c flags 0x100000",
          "flagsChanged Super_L"}},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        Session::Settings settings;
        settings.swapControlAndCommand = c.ctrlMakesShortcuts;
        auto s = f.make(SessionFixture::launch(), settings);
        testing::ControlTestClient client(kSessionKey);
        ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
        ASSERT_TRUE(s->announce({}));
        client.send(0x0307);  // start
        ASSERT_TRUE(eventually([&] { return s->fullyStarted(); }));
        f.input->clear();
        auto key = [&](std::uint8_t vk, bool down, std::uint8_t mods) {
            client.send(0x0206, Bytes{0, 0, 0, 0, std::uint8_t(down ? 3 : 4), 0, 0, 0, 0, vk, 0, mods});
        };
        key(c.modifierKey, true, c.modifierBit);
        key(0x43, true, c.modifierBit);
        key(0x43, false, c.modifierBit);
        key(c.modifierKey, false, 0);
        std::vector<std::string> posted;
        ASSERT_TRUE(eventually([&] {
            posted.clear();
            for (const auto& line : f.input->transcript()) {
                if (line.rfind("key", 0) == 0 || line.rfind("flags", 0) == 0) posted.push_back(line);
            }
            return posted.size() >= c.posted.size();
        })) << c.name;
        EXPECT_EQ(posted, c.posted) << c.name;
    }
}

// A desktop that takes input only while it is shared (GNOME) hears the
// keys a client still held let go before the sharing ends.
TEST(Session, HeldKeysAreLetGoBeforeTheDesktopSharingEnds) {
    struct Sharing final : platform::DesktopSharing {
        std::shared_ptr<platform::SimInputEvents> input;
        std::mutex mutex;
        std::optional<std::vector<std::string>> postedAtEnd;
        common::StatusOr<Hold> begin(EndHandler) override { return Hold{1}; }
        void end(Hold) override {
            std::lock_guard guard(mutex);
            postedAtEnd = input->transcript();
        }
    };
    SessionFixture f;
    auto sharing = std::make_shared<Sharing>();
    sharing->input = f.input;
    f.adjustServices = [&](SessionServices& s) { s.desktopSharing = sharing; };
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x0200);
    f.stream(s);
    client.send(0x0206, Bytes{0, 0, 0, 0, 3, 0, 0, 0, 0, 0x41, 0, 0});  // "a" pressed and held
    ASSERT_TRUE(eventually([&] { return f.input->transcript() == std::vector<std::string>{"keyDown a"}; }))
        << ::testing::PrintToString(f.input->transcript());
    f.finish(s, "client disconnected", SessionEnd::clientDropped, false);
    std::lock_guard guard(sharing->mutex);
    ASSERT_TRUE(sharing->postedAtEnd);
    EXPECT_EQ(*sharing->postedAtEnd, (std::vector<std::string>{"keyDown a", "keyUp a"}));
}

// Input the laptop sends before the injector is made (while the display
// and the desktop's sharing start) goes to the desktop once it is, in order;
// a run of pointer moves goes as the last of them, and past the limit the
// later events are dropped with one warning.
TEST(Session, InputBeforeTheStreamStartsGoesOnceItDoes) {
    SessionFixture f;
    Log::Capture log;
    auto s = f.make(SessionFixture::launch());
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    // Fifty absolute moves, then "a" and "b" pressed and let go, then more
    // keys than are kept.
    for (std::uint8_t i = 1; i <= 50; ++i)
        client.send(0x0206, Bytes{0, 0, 0, 0, 5, 0, 0, 0, 0, i, 0, i, 0, 0, 0x07, 0x80, 0x04, 0x38});
    for (const std::uint8_t vk : {0x41, 0x42}) {
        client.send(0x0206, Bytes{0, 0, 0, 0, 3, 0, 0, 0, 0, vk, 0, 0});
        client.send(0x0206, Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, vk, 0, 0});
    }
    for (std::size_t i = 0; i < Session::earlyInputLimit; ++i)
        client.send(0x0206, Bytes{0, 0, 0, 0, std::uint8_t(i % 2 ? 4 : 3), 0, 0, 0, 0, 0x43, 0, 0});
    ASSERT_TRUE(eventually([&] { return log.count("the later ones are dropped") > 0; }));
    EXPECT_TRUE(f.input->events().empty());

    ASSERT_TRUE(s->announce({}));
    client.send(0x0307);  // start
    ASSERT_TRUE(eventually([&] { return s->fullyStarted(); }));
    ASSERT_TRUE(eventually([&] { return f.input->events().size() >= Session::earlyInputLimit; }));
    const auto events = f.input->events();
    // This client sends no pings: silent for half a second on a slow
    // machine once its keys went, it has the key it holds let go, one keyUp
    // after the kept ones.
    const bool heldLetGo = events.size() == Session::earlyInputLimit + 1 &&
                           events.back().type == platform::EventType::keyUp &&
                           log.count("letting go of held keys") > 0;
    ASSERT_EQ(events.size(), Session::earlyInputLimit + (heldLetGo ? 1 : 0))
        << ::testing::PrintToString(f.input->transcript());
    EXPECT_EQ(events[0].type, platform::EventType::mouseMoved);
    EXPECT_EQ(f.input->pointerLocation(), events[0].location);
    const std::vector<std::string> transcript = f.input->transcript();
    const std::vector<std::string> first(transcript.begin() + 1, transcript.begin() + 5);
    EXPECT_EQ(first, (std::vector<std::string>{"keyDown a", "keyUp a", "keyDown b", "keyUp b"}));
    EXPECT_EQ(log.count("more than " + std::to_string(Session::earlyInputLimit) +
                        " input events came before the stream started; the later ones are dropped"),
              1u);
}

TEST(Session, RestartRequestAndModifierFlags) {
    EXPECT_EQ(Session::eventFlags(0x0F), 0x20000u | 0x40000u | 0x80000u | 0x100000u);

    SessionFixture f;
    std::atomic<int> restarts{0};
    Session::Observer observer;
    observer.restartRequest = [&](Session& asking) {
        ++restarts;
        asking.sendRestartReply({RestartReply::State::asking, "Asking the person at the computer."});
    };
    auto s = f.make(SessionFixture::launch(), {}, observer);
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(0x5231);
    ASSERT_TRUE(eventually([&] { return restarts == 1; }));
    EXPECT_TRUE(s->tvClient());
    // The answer comes back to the laptop that asked, in words.
    Inbox inbox{client, {}};
    const auto reply = inbox.next(0x5232);
    ASSERT_TRUE(reply);
    EXPECT_EQ(common::toString(*reply), R"({"message":"Asking the person at the computer.","state":"asking"})");
    // After the session ended nothing more is sent.
    s->end("test", false, SessionEnd::clean);
    s->sendRestartReply({RestartReply::State::failed, "late"});
    EXPECT_TRUE(inbox.none(0x5232));
}

// The RTSP thread, the control thread and the streaming host reach the
// session at once while two of them end it: the answers come from what the
// session publishes, the first ANNOUNCE and the first end stand, and the
// session's own state is touched on its sequence alone (the tsan preset
// checks that part).
// A capture whose start waits for the compositor (here up to 2 s) holds up
// nothing else: the key the client sends meanwhile reaches the desktop
// before the start returns.
TEST(Session, InputGoesOnWhileTheCaptureWaitsForTheCompositorToStart) {
    SessionFixture f;
    auto capture = std::static_pointer_cast<platform::SimScreenCapture>(f.platform.screenCapture);
    f.adjustServices = [&](SessionServices& s) { s.pipelines = withScreenCapture(capture); };
    auto keyPosted = [&] {
        const auto lines = f.input->transcript();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("keyDown c", 0) == 0; });
    };
    std::promise<void> entered;
    std::atomic<bool> first{true};
    std::atomic<bool> keyBeforeStartReturned{false};
    capture->onStart([&] {
        if (!first.exchange(false)) return;
        entered.set_value();
        const auto giveUp = std::chrono::steady_clock::now() + 2s;
        while (!keyPosted() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
        keyBeforeStartReturned = keyPosted();
    });
    Session::Launch l = SessionFixture::launch();
    l.width = 640;
    l.height = 360;
    auto s = f.make(l);
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    ASSERT_TRUE(s->announce({}));
    client.send(0x0307);  // start
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    client.send(0x0206, Bytes{0, 0, 0, 0, 3, 0, 0, 0, 0, 0x43, 0, 0});  // C down
    ASSERT_TRUE(eventually([&] { return s->fullyStarted(); }));
    EXPECT_TRUE(keyBeforeStartReturned);
    EXPECT_EQ(capture->running(), 1);
    capture->onStart(nullptr);
}

// A teardown that comes while the capture is still starting waits for the
// start, then stops the capture it made.
TEST(Session, EndingWhileTheCaptureStartsStopsItOnceStarted) {
    SessionFixture f;
    auto capture = std::static_pointer_cast<platform::SimScreenCapture>(f.platform.screenCapture);
    f.adjustServices = [&](SessionServices& s) { s.pipelines = withScreenCapture(capture); };
    std::promise<void> entered;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    std::atomic<bool> first{true};
    capture->onStart([&] {
        if (!first.exchange(false)) return;
        entered.set_value();
        answered.wait();
    });
    Session::Launch l = SessionFixture::launch();
    l.width = 640;
    l.height = 360;
    auto s = f.make(l);
    ASSERT_TRUE(s->announce({}));
    s->startStreaming();
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    s->end("test over", false, SessionEnd::clean);
    auto torn = f.tornDown.at(s.get());
    // Nothing more the teardown could do before the start returns.
    f.clock.advance(5s);
    for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(torn->load());
    answer.set_value();
    f.finish(s, "test over", SessionEnd::clean);
    EXPECT_EQ(capture->running(), 0);
    capture->onStart(nullptr);
}

TEST(Session, ThreadsReachingTheSessionWhileItEndsAgreeOnOneAnnounceAndOneEnd) {
    SessionFixture f;
    Log::Capture log;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto s = f.make();
        std::atomic<int> taken{0};
        std::thread rtsp([&] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(s->acceptsRTSP("127.0.0.1"));
                if (s->announce({})) ++taken;
                s->startStreaming();
            }
        });
        std::thread host([&] {
            for (int i = 0; i < 200; ++i) {
                (void)s->status();
                (void)s->fullyStarted();
                (void)s->pointOnShownDisplay(10, 10, 100, 100);
                if (auto injector = s->injector()) (void)injector;
                s->setHidePointer(i % 2 == 0);
                s->sendHostSettings();
            }
        });
        std::thread first([&] { s->end("ended by the host", true, SessionEnd::hostQuitting); });
        std::thread second([&] { s->end("ended by the client", false, SessionEnd::clientDropped); });
        rtsp.join();
        host.join();
        first.join();
        second.join();
        EXPECT_EQ(taken.load(), 1);
        const auto why = s->endedWhy();
        EXPECT_TRUE(why == SessionEnd::hostQuitting || why == SessionEnd::clientDropped);
        f.finish(s, "", SessionEnd::clean);
        EXPECT_EQ(s->endedWhy(), why);  // the later end changed nothing
        EXPECT_EQ(log.count("ending: "), std::size_t(round + 1));
    }
}

TEST(Session, EndingWhileTheDisplayIsStillBeingMadeRemovesIt) {
    SessionFixture f;
    Log::Capture log;
    f.displays->keepNextOffline();  // creation waits until it gives up
    auto s = f.make();
    s->end("gone early", false, SessionEnd::clientDropped);
    f.finish(s, "", SessionEnd::clean);
    EXPECT_TRUE(log.contains("ERROR [display] could not create virtual display: neverOnline"));
    EXPECT_EQ(f.displays->entries().size(), 1u);
}

// The start-up is a chain of steps; an end between them stops it. Here the
// arrangement waits on a busy main loop while the session ends: no pipeline
// starts, and the arrangement made afterwards is put back.
TEST(Session, EndingWhileTheArrangementWaitsForTheMainLoopStopsTheStartUp) {
    SessionFixture f;
    auto l = SessionFixture::launch();
    l.makeMain = true;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    f.main.loop().post([opened] { opened.wait(); });
    auto s = f.make(l);
    ASSERT_TRUE(s->announce({}));
    s->startStreaming();
    ASSERT_TRUE(eventually([&] { return f.displays->entries().size() == 2u; })) << "the display was not made";
    f.finish(s, "gone while arranging", SessionEnd::clean);
    gate.set_value();
    ASSERT_TRUE(eventually([&] {
        f.main.loop().post([] {});
        return f.displays->mainDisplay() == 1u && f.displays->bounds(1).x == 0;
    }));
    EXPECT_FALSE(f.pipes->called("video start"));
    EXPECT_FALSE(s->fullyStarted());
}

// Syncs the clipboard over `pb`; `copyText` is another application copying.
void syncsTheClipboardUntilTheEnd(SessionFixture& f, std::shared_ptr<platform::Pasteboard> pb,
                                  const std::function<void(const std::string&)>& copyText) {
    f.clipboard = ClipboardSync::factory(pb, f.platform.notifications,
                                         std::make_shared<common::Sequence>("clipboard", common::globalPool(), f.scheduler));
    Log::Capture log;
    auto s = f.make();
    testing::ControlTestClient client(kSessionKey);
    ASSERT_TRUE(client.connect(f.ports.control(), s->connectData()));
    client.send(QualityReport::type, qualityReport(0));
    ASSERT_TRUE(eventually([&] { return log.contains("info [clipboard] syncing text, images and files with the client"); }));
    EXPECT_TRUE(log.contains("info [session] Korvel client: quality reports and clipboard sync on"));

    // Host to laptop: the poll runs on the session's scheduler.
    copyText("from the Mac");
    std::optional<Bytes> text;
    ASSERT_TRUE(f.pumpUntil([&] {
        while (auto r = client.receive(1ms))
            if (r->type == 0x5210) text = r->payload;
        return text.has_value();
    }));
    EXPECT_EQ(*text, ClipboardMessage::encode(1, std::string("from the Mac"))[0]);

    // Laptop to host: a text, then files offered.
    client.send(0x5210, ClipboardMessage::encode(1, std::string("from the laptop"))[0]);
    ASSERT_TRUE(eventually([&] { return pb->string() == "from the laptop"; }));
    const std::string offer = R"({"items":[{"path":"a.txt","size":1}],"kind":"files"})";
    client.send(0x5211, ClipboardMessage::encode(2, common::Bytes(offer.begin(), offer.end()))[0]);
    ASSERT_TRUE(eventually([&] { return s->clipboard() && s->clipboard()->laptopFilesOnPasteboard(); }));

    // The end takes the laptop's files off the pasteboard; their names stay.
    f.finish(s, "test over", SessionEnd::clean);
    ASSERT_TRUE(eventually([&] { return !pb->data(ClipboardSync::laptopFilesType); }));
    EXPECT_EQ(pb->string(), "a.txt");
}

TEST(Session, CompanionClientSyncsTheClipboardUntilTheEnd) {
    SessionFixture f;
    auto pb = std::static_pointer_cast<platform::SimPasteboard>(f.platform.pasteboard);
    syncsTheClipboardUntilTheEnd(f, pb, [&](const std::string& t) { pb->copyText(t); });
}

TEST(Session, CompanionClientSyncsTheXClipboardUntilTheEnd) {
    std::string why;
    auto server = common::testing::XServer::start(common::testing::XServer::Options{}, &why);
    if (!server) GTEST_SKIP() << why;
    SessionFixture f;
    auto pb = std::make_shared<platform::X11Pasteboard>(server->displayName());
    // Another application on the same display.
    platform::X11Pasteboard other(server->displayName());
    syncsTheClipboardUntilTheEnd(f, pb, [&](const std::string& t) {
        other.clearContents();
        platform::Pasteboard::Item item;
        item.data[platform::Pasteboard::plainText] = Bytes(t.begin(), t.end());
        ASSERT_TRUE(other.writeItem(std::move(item)).ok());
    });
    if (HasFailure()) return;
    // What the laptop left behind is on the X clipboard for every application.
    EXPECT_EQ(other.string(), "a.txt");
}

}  // namespace
}  // namespace tolvane
