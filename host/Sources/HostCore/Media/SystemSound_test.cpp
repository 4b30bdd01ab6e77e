// The computer's sound in a session against a real PulseAudio server
// started by the test: the capture, the Opus pipeline and output muting
// together, as a session drives them.

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Media/AudioPipeline.h"
#include "HostCore/Media/OutputMuter.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using common::testing::PulseServer;

const std::string kSession = platform::LinuxOutputDevices::sessionSinkName;

// What the sound server looks like from outside: the default output, the
// sink of every playing stream, each speaker's mute, and whether the
// session output is there.
struct ServerState {
    std::string defaultSink;
    std::vector<std::string> routes;
    std::map<std::string, bool> mutes;
    bool sessionOutput = false;
    bool operator==(const ServerState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServerState& s) {
    out << "default " << s.defaultSink << ", streams on";
    for (const auto& r : s.routes) out << " " << r;
    for (const auto& [name, muted] : s.mutes) out << ", " << name << (muted ? " muted" : " playing");
    return out << (s.sessionOutput ? ", session output there" : "");
}

using Pactl = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

ServerState stateOf(const Pactl& pactl) {
    ServerState s;
    s.defaultSink = pactl({"get-default-sink"}).value_or("");
    const auto sinks = nlohmann::json::parse(pactl({"--format=json", "list", "sinks"}).value_or("[]"));
    const auto inputs = nlohmann::json::parse(pactl({"--format=json", "list", "sink-inputs"}).value_or("[]"));
    for (const auto& input : inputs)
        for (const auto& sink : sinks)
            if (sink["index"] == input["sink"]) s.routes.push_back(sink["name"]);
    std::sort(s.routes.begin(), s.routes.end());
    for (const auto& sink : sinks) {
        if (sink["name"] == kSession) s.sessionOutput = true;
        else s.mutes[sink["name"]] = sink["mute"];
    }
    return s;
}

ServerState stateOf(const PulseServer& server) {
    return stateOf([&](const std::vector<std::string>& a) { return server.pactlText(a); });
}

// Opus packets as the laptop would decode them.
struct Laptop {
    std::mutex mutex;
    std::condition_variable changed;
    OpusDecoder* decoder = nullptr;
    std::vector<float> pcm;
    std::size_t packets = 0;

    Laptop() {
        int status = 0;
        decoder = opus_decoder_create(48000, 2, &status);
    }
    ~Laptop() { opus_decoder_destroy(decoder); }

    void take(const common::Bytes& packet) {
        std::vector<float> out(5760 * 2);
        const int n =
            opus_decode_float(decoder, packet.data(), opus_int32(packet.size()), out.data(), 5760, 0);
        std::lock_guard guard(mutex);
        ++packets;
        if (n > 0) pcm.insert(pcm.end(), out.begin(), out.begin() + 2 * n);
        changed.notify_all();
    }
    // Waits (10 s at most) until the newest 200 ms decode to a tone of `hz`
    // well above silence.
    bool hears(double hz) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            constexpr std::size_t window = 2 * 9600;
            if (pcm.size() < window) return false;
            const std::vector<float> recent(pcm.end() - window, pcm.end());
            return PulseServer::rms(recent) > 0.1 && PulseServer::strongestOf(recent, 2, {440, 1000}) == hz;
        });
    }
    std::size_t packetCount() {
        std::lock_guard guard(mutex);
        return packets;
    }
    // What the newest 200 ms sound like, for a failure's message.
    std::string heard() {
        std::lock_guard guard(mutex);
        constexpr std::size_t window = 2 * 9600;
        if (pcm.size() < window) return "less than 200 ms of sound in " + std::to_string(packets) + " packets";
        const std::vector<float> recent(pcm.end() - window, pcm.end());
        return "after " + std::to_string(packets) + " packets the newest 200 ms have level " +
               std::to_string(PulseServer::rms(recent)) + ", strongest at " +
               std::to_string(PulseServer::strongestOf(recent, 2, {440, 1000})) + " Hz";
    }
};

struct Tones {
    std::vector<std::unique_ptr<common::Subprocess>> children;
    void stopAll() {
        for (auto& c : children) {
            c->kill(SIGKILL);
            c->wait();
        }
        children.clear();
    }
    ~Tones() { stopAll(); }
};

// One host: the backends, the muter with its record, and the pipeline.
struct Host {
    common::testing::TempDir dir;
    HostProblems problems;
    std::shared_ptr<platform::LinuxOutputDevices> devices =
        std::make_shared<platform::LinuxOutputDevices>(platform::LinuxOutputDevices::Options{.program = "pactl", .reconnectInterval = 50ms});
    std::shared_ptr<OutputMuter> muter;
    Laptop laptop;
    std::unique_ptr<SystemAudioPipeline> pipeline;

    explicit Host(std::filesystem::path record = {}) {
        if (record.empty()) record = dir / OutputMuter::recordFileName;
        muter = std::make_shared<OutputMuter>(devices, record, problems);
        platform::LinuxSystemAudioCapture::Options o;
        o.reconnectInterval = 100ms;
        pipeline = std::make_unique<SystemAudioPipeline>(
            240, 96000, AudioPipeline::Observer{.packet = [this](const common::Bytes& packet) { laptop.take(packet); }},
            std::make_shared<platform::LinuxSystemAudioCapture>(o));
    }
    // A session's order: sound first, then muting when the laptop asked for it.
    void begin(bool localSound) {
        ASSERT_TRUE(pipeline->start(0).ok());
        if (!localSound) {
            muter->begin();
            common::waitForPosted(muter->sequence());
        }
    }
    void end() {
        muter->restore();
        pipeline->stop();
    }
};

class SystemSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
        std::string why;
        server = PulseServer::start(PulseServer::Options{}, &why);
        ASSERT_TRUE(server) << why;
    }
    // Plays a tone and waits until the server has its stream.
    void play(double hz, const std::string& sink = {}) {
        const std::size_t before = stateOf(*server).routes.size();
        tones.children.push_back(server->playTone(hz, 60, 0.5f, sink));
        ASSERT_TRUE(common::testing::waitFor([&] { return stateOf(*server).routes.size() > before; }));
    }
    double speakerLevel(const std::string& sink = "speakers_a") {
        const auto samples = server->record(sink + ".monitor", 300ms);
        EXPECT_EQ(samples.size(), std::size_t(2 * 14400)) << "the recording of " << sink << " came short";
        return PulseServer::rms(samples);
    }

    std::unique_ptr<PulseServer> server;
    Tones tones;
};

TEST_F(SystemSound, WithLocalSoundOffTheLaptopHearsTheToneAndTheSpeakersNothing) {
    play(440);
    const auto before = stateOf(*server);
    Host host;
    host.begin(false);
    EXPECT_TRUE(host.laptop.hears(440));
    EXPECT_LT(speakerLevel(), 0.001);
    const auto during = stateOf(*server);
    EXPECT_TRUE(during.sessionOutput);
    EXPECT_EQ(during.routes, std::vector<std::string>{kSession});
    EXPECT_EQ(common::readTextFile(host.muter->recordFile()), R"({"speakers_a":false})");

    // A program that starts playing during the session is heard too.
    play(1000);
    tones.children.front()->kill(SIGKILL);
    EXPECT_TRUE(host.laptop.hears(1000));
    EXPECT_LT(speakerLevel(), 0.001);

    host.end();
    auto after = stateOf(*server);
    EXPECT_EQ(after.defaultSink, before.defaultSink);
    EXPECT_EQ(after.mutes, before.mutes);
    EXPECT_FALSE(after.sessionOutput);
    EXPECT_EQ(after.routes, std::vector<std::string>{"speakers_a"});
    EXPECT_FALSE(std::filesystem::exists(host.muter->recordFile()));
    EXPECT_GT(speakerLevel(), 0.1);
}

TEST_F(SystemSound, WithLocalSoundOnBothHearIt) {
    play(440);
    const auto before = stateOf(*server);
    Host host;
    host.begin(true);
    EXPECT_TRUE(host.laptop.hears(440));
    EXPECT_GT(speakerLevel(), 0.1);
    EXPECT_EQ(stateOf(*server), before);
    host.end();
    EXPECT_EQ(stateOf(*server), before);
}

TEST_F(SystemSound, AHostKilledMidSessionIsRepairedAtTheNextStart) {
    play(440);
    play(1000, "speakers_b");
    const auto before = stateOf(*server);
    common::testing::TempDir state;
    const auto record = state / OutputMuter::recordFileName;

    // The host runs in a child process (this test program, running the
    // host below), mutes, follows the user to the other output, and is
    // killed.
    const auto ready = state / "ready";
    common::ProcessOptions po;
    po.argv = {"/proc/self/exe", "--gtest_filter=SystemSoundHost.DISABLED_MutesUntilKilled",
               "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    // The child runs one test by name: a shard of a sharded run would leave it out.
    for (char** e = environ; e && *e; ++e) {
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    }
    env.push_back("TOLVANE_TEST_RECORD=" + record.string());
    env.push_back("TOLVANE_TEST_READY=" + ready.string());
    po.environment = env;
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    auto child = common::Subprocess::spawn(po);
    ASSERT_TRUE(child);
    const bool muted = common::testing::waitFor([&] { return std::filesystem::exists(ready); }, 30s);
    child->kill(SIGKILL);
    child->wait();
    ASSERT_TRUE(muted);
    const auto left = stateOf(*server);
    EXPECT_EQ(left.routes, (std::vector<std::string>{kSession, kSession}));
    EXPECT_EQ(left.mutes, (std::map<std::string, bool>{{"speakers_a", true}, {"speakers_b", true}}));
    EXPECT_EQ(nlohmann::json::parse(*common::readTextFile(record)),
              nlohmann::json({{"speakers_a", false}, {"speakers_b", false}}));

    Log::Capture log;
    Host next(record);
    next.muter->restoreLeftovers();
    EXPECT_TRUE(log.contains("info [audio] unmuted 2 output(s) left muted by an earlier session"));
    auto after = stateOf(*server);
    EXPECT_EQ(after.mutes, before.mutes);
    EXPECT_FALSE(after.sessionOutput);
    // The default is the one the user chose last; the streams play there.
    EXPECT_EQ(after.defaultSink, "speakers_b");
    EXPECT_EQ(after.routes, (std::vector<std::string>{"speakers_b", "speakers_b"}));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemSound, ANewDefaultOutputMidSessionIsSilencedTooAndRestoredAfter) {
    play(440);
    play(1000, "speakers_b");
    const auto before = stateOf(*server);
    Host host;
    host.begin(false);
    EXPECT_TRUE(host.laptop.hears(440) || host.laptop.hears(1000));
    EXPECT_GT(speakerLevel("speakers_b"), 0.1);

    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_b"}));
    ASSERT_TRUE(common::testing::waitFor([&] { return stateOf(*server).routes == std::vector<std::string>{kSession, kSession}; }));
    EXPECT_LT(speakerLevel("speakers_a"), 0.001);
    EXPECT_LT(speakerLevel("speakers_b"), 0.001);
    EXPECT_EQ(nlohmann::json::parse(*common::readTextFile(host.muter->recordFile())),
              nlohmann::json({{"speakers_a", false}, {"speakers_b", false}}));
    // Both tones reach the laptop.
    tones.children.front()->kill(SIGKILL);
    EXPECT_TRUE(host.laptop.hears(1000));

    host.end();
    auto after = stateOf(*server);
    EXPECT_EQ(after.mutes, before.mutes);
    EXPECT_FALSE(after.sessionOutput);
    EXPECT_EQ(after.defaultSink, "speakers_b");
    EXPECT_GT(speakerLevel("speakers_b"), 0.1);
}

TEST_F(SystemSound, ASinkRemovedMidSessionLeavesTheSoundWithTheLaptop) {
    play(440);
    Host host;
    host.begin(false);
    EXPECT_TRUE(host.laptop.hears(440));

    // The muted speakers go away: the next default is silenced as well.
    ASSERT_TRUE(server->removeSink("speakers_a"));
    ASSERT_TRUE(common::testing::waitFor([&] { return host.devices->isMuted("speakers_b") == true; }));
    play(1000);
    tones.children.front()->kill(SIGKILL);
    EXPECT_TRUE(host.laptop.hears(1000));
    EXPECT_LT(speakerLevel("speakers_b"), 0.001);

    // The session output itself is removed: it is made again and the sound
    // comes back to the laptop.
    ASSERT_TRUE(server->removeSink(kSession));
    const auto packets = host.laptop.packetCount();
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_TRUE(common::testing::waitFor([&] { return stateOf(*server).routes == std::vector<std::string>{kSession}; }));
    const auto routed = std::chrono::steady_clock::now();
    const bool heard = host.laptop.hears(1000);
    auto ms = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    EXPECT_TRUE(heard) << host.laptop.heard() << "; routed after " << ms(routed - removed) << " ms, waited "
                       << ms(std::chrono::steady_clock::now() - routed) << " ms more";
    EXPECT_GT(host.laptop.packetCount(), packets);

    host.end();
    auto after = stateOf(*server);
    EXPECT_EQ(after.mutes, (std::map<std::string, bool>{{"speakers_b", false}}));
    EXPECT_EQ(after.routes, std::vector<std::string>{"speakers_b"});
    EXPECT_FALSE(after.sessionOutput);
}

TEST_F(SystemSound, TheServerStoppingMidSessionIsToldOnceAndSoundComesBackWithIt) {
    play(440);
    Host host;
    Log::Capture log;
    host.begin(false);
    EXPECT_TRUE(host.laptop.hears(440));

    server->stop();
    tones.stopAll();
    ASSERT_TRUE(common::testing::waitFor([&] { return log.count("lost the sound server") > 0; }));
    std::this_thread::sleep_for(400ms);  // reconnection attempts fail meanwhile
    EXPECT_EQ(log.count("lost the sound server"), 1u);
    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    play(1000);
    EXPECT_TRUE(host.laptop.hears(1000));
    // The fresh server's speakers are silenced again.
    ASSERT_TRUE(common::testing::waitFor([&] { return stateOf(*server).routes == std::vector<std::string>{kSession}; }));
    EXPECT_LT(speakerLevel(), 0.001);
    EXPECT_EQ(log.count("lost the sound server"), 1u);

    host.end();
    auto after = stateOf(*server);
    EXPECT_EQ(after.mutes, (std::map<std::string, bool>{{"speakers_a", false}, {"speakers_b", false}}));
    EXPECT_EQ(after.routes, std::vector<std::string>{"speakers_a"});
    EXPECT_FALSE(after.sessionOutput);
}

// A capture that notes, for the pipeline's packets, when the newest sample
// of each delivery entered the sound server's buffer.
class TimedCapture final : public platform::SystemAudioCapture {
public:
    std::shared_ptr<platform::SystemAudioCapture> inner = std::make_shared<platform::LinuxSystemAudioCapture>();
    // On the capture queue only.
    std::chrono::steady_clock::time_point newestAt;
    std::uint64_t frames = 0;

    common::StatusOr<std::unique_ptr<Stream>> start(const Request& request, common::TaskRunner& queue,
                                                    SamplesHandler onSamples, EndHandler onEnded) override {
        return inner->start(
            request, queue,
            [this, onSamples](const Delivery& d) {
                newestAt = d.newestAt;
                frames += d.frames;
                onSamples(d);
            },
            std::move(onEnded));
    }
};

// Measures, without judging: from the moment a packet's last sample is in
// the sound server's buffer to the moment the Opus packet leaves the
// pipeline (5 ms frames, as clients ask by default).
TEST_F(SystemSound, DelayFromTheServersBufferToAnOpusPacket) {
    play(440);
    auto capture = std::make_shared<TimedCapture>();
    // For each packet: its newest sample's wait and its oldest sample's wait
    // (which includes filling the 5 ms frame).
    std::vector<double> newest, oldest;
    std::uint64_t packets = 0;
    auto packet = [&](const common::Bytes&) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t end = (++packets) * 240;  // frames up to this packet's last sample
        auto waited = [&](std::uint64_t frame) {
            const auto at = capture->newestAt - std::chrono::microseconds((capture->frames - frame) * 1'000'000 / 48000);
            return std::chrono::duration<double, std::milli>(now - at).count();
        };
        if (packets <= 100) return;  // the start settles
        newest.push_back(waited(end));
        oldest.push_back(waited(end - 239));
    };
    SystemAudioPipeline pipeline(240, 96000, AudioPipeline::Observer{.packet = packet}, capture);
    ASSERT_TRUE(pipeline.start(0).ok());
    std::this_thread::sleep_for(4s);  // about 800 packets of a steady tone
    pipeline.stop();
    ASSERT_GT(newest.size(), 100u);
    auto figures = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return "median " + std::to_string(v[v.size() / 2]) + ", 95% " + std::to_string(v[v.size() * 95 / 100]) +
               ", max " + std::to_string(v.back());
    };
    std::cout << "sound delay, sample read from the server's buffer to its Opus packet leaving (ms), over "
              << newest.size() << " packets: newest sample of a packet " << figures(newest)
              << "; oldest sample " << figures(oldest) << "\n";
    std::sort(oldest.begin(), oldest.end());
    const auto& delays = oldest;
    RecordProperty("sound_delay_median_ms", std::to_string(delays[delays.size() / 2]));
}

// Deliveries run on the capture's own thread while the pipeline's queue is
// idle; a packet handler that stops the pipeline from there must neither
// hang nor get another packet, and 5 ms packets keep their rate until then.
TEST_F(SystemSound, APacketHandlerStopsThePipelineFromTheCapturesThread) {
    play(440);
    std::atomic<int> packets{0};
    std::atomic<bool> stopped{false};
    std::chrono::steady_clock::time_point first, last;
    SystemAudioPipeline* raw = nullptr;
    auto packet = [&](const common::Bytes&) {
        EXPECT_FALSE(stopped.load());
        const auto now = std::chrono::steady_clock::now();
        if (packets++ == 0) first = now;
        last = now;
        if (packets == 400) {  // two seconds of 5 ms frames
            stopped = true;
            raw->stop();
        }
    };
    auto capture = std::make_shared<platform::LinuxSystemAudioCapture>();
    auto pipeline = std::make_unique<SystemAudioPipeline>(240, 96000, AudioPipeline::Observer{.packet = packet}, capture);
    raw = pipeline.get();
    ASSERT_TRUE(pipeline->start(0).ok());
    ASSERT_TRUE(common::testing::waitFor([&] { return stopped.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packets, 400);
    // 399 intervals of 5 ms: the packets came at the sound's rate.
    const double seconds = std::chrono::duration<double>(last - first).count();
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 2.5);
    pipeline.reset();
}

// The host of the test above, in a process of its own.
TEST(SystemSoundHost, DISABLED_MutesUntilKilled) {
    const auto record = common::environment("TOLVANE_TEST_RECORD");
    const auto ready = common::environment("TOLVANE_TEST_READY");
    ASSERT_TRUE(record && ready);
    Host host(*record);
    host.muter->begin();
    common::waitForPosted(host.muter->sequence());  // the first default is muted before the user moves on
    common::runProcess({{"pactl", "set-default-sink", "speakers_b"}});
    // Muted, and both streams moved away.
    ASSERT_TRUE(common::testing::waitFor(
        [&] {
            const auto s = stateOf([](const std::vector<std::string>& a) -> std::optional<std::string> {
                common::ProcessOptions po;
                po.argv = {"pactl"};
                po.argv.insert(po.argv.end(), a.begin(), a.end());
                auto r = common::runProcess(po, {}, std::chrono::seconds(5));
                if (!r.succeeded()) return std::nullopt;
                while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
                return r.out;
            });
            return s.mutes == std::map<std::string, bool>{{"speakers_a", true}, {"speakers_b", true}} &&
                   s.routes == std::vector<std::string>{kSession, kSession};
        },
        20s));
    ASSERT_TRUE(common::writeFile(*ready, common::view("ready")));
    for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace tolvane
