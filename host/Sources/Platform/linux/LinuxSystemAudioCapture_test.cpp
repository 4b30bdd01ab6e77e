#include "Platform/linux/LinuxSystemAudioCapture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "common/Log.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "common/SerialQueue.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using common::testing::PulseServer;

// What a capture handed over, collected from the queue.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t frames = 0;

    SystemAudioCapture::SamplesHandler samplesHandler() {
        return [this](const SystemAudioCapture::Delivery& d) {
            std::lock_guard guard(mutex);
            frames += d.frames;
            for (const auto& b : d.buffers) samples.insert(samples.end(), b.begin(), b.end());
            changed.notify_all();
        };
    }
    // Waits (at most 10 s) until the newest 200 ms of sound are a tone of
    // `hz` (one of the candidates) well above silence.
    bool hears(double hz, const std::vector<double>& candidates = {440, 1000}) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            constexpr std::size_t window = 2 * 9600;
            if (samples.size() < window) return false;
            const std::vector<float> recent(samples.end() - window, samples.end());
            return PulseServer::rms(recent) > 0.05 && PulseServer::strongestOf(recent, 2, candidates) == hz;
        });
    }
    std::size_t frameCount() {
        std::lock_guard guard(mutex);
        return frames;
    }
};

std::unique_ptr<PulseServer> startPulse() {
    std::string why;
    auto server = PulseServer::start(PulseServer::Options{}, &why);
    if (!server) ADD_FAILURE() << why;
    return server;
}

struct Capture {
    explicit Capture(std::chrono::milliseconds idleAfter = 500ms)
        : capture([&] {
              LinuxSystemAudioCapture::Options o;
              o.reconnectInterval = 100ms;
              o.idleAfter = idleAfter;
              return o;
          }()) {}
    // Goes last: the queue may still run a delivery into it while it ends.
    Collected got;
    common::SerialQueue queue{"test.capture"};
    LinuxSystemAudioCapture capture;
    common::StatusOr<std::unique_ptr<SystemAudioCapture::Stream>> tryStart() {
        return capture.start({}, queue, got.samplesHandler(), [](const std::string&) {});
    }
    std::unique_ptr<SystemAudioCapture::Stream> start() {
        auto stream = tryStart();
        EXPECT_TRUE(stream.ok()) << stream.status().text();
        return stream.ok() ? std::move(stream).value() : nullptr;
    }
};

TEST(LinuxSystemAudioCapture, RecordsTheDefaultOutputThenTheSessionOutputWhileItIsThere) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startPulse();
    ASSERT_TRUE(server);
    Capture c;
    auto stream = c.start();
    auto low = server->playTone(440, 30);
    EXPECT_TRUE(c.got.hears(440));

    // The session output appears: what plays there is what is captured.
    const auto module = server->pactlText({"load-module", "module-null-sink",
                                           std::string("sink_name=") + LinuxOutputDevices::sessionSinkName});
    ASSERT_TRUE(module);
    auto high = server->playTone(1000, 30, 0.5f, LinuxOutputDevices::sessionSinkName);
    EXPECT_TRUE(c.got.hears(1000));
    // It goes: back to the default output. The session output's tone stops
    // first: the server moves the streams of an output that goes onto the
    // default one, where two tones would make what is heard a toss-up.
    high->kill(SIGKILL);
    high->wait();
    ASSERT_TRUE(server->pactlText({"unload-module", *module}));
    EXPECT_TRUE(c.got.hears(440));

    // The default output is removed: the server's next default is recorded
    // (its tone stopped first, for the same reason).
    low->kill(SIGKILL);
    low->wait();
    high = server->playTone(1000, 30, 0.5f, "speakers_b");
    ASSERT_TRUE(server->removeSink("speakers_a"));
    EXPECT_TRUE(c.got.hears(1000));

    stream->stop();
    c.queue.sync([] {});
    const auto frames = c.got.frameCount();
    std::this_thread::sleep_for(100ms);  // a real server keeps playing; nothing may arrive after stop
    c.queue.sync([] {});
    EXPECT_EQ(c.got.frameCount(), frames);
    stream->stop();
    for (auto* p : {low.get(), high.get()}) {
        p->kill(SIGKILL);
        p->wait();
    }
}

// Frames delivered over `quiet`, after what was on its way has arrived.
std::size_t framesOver(Capture& c, std::chrono::milliseconds quiet) {
    c.queue.sync([] {});
    const auto before = c.got.frameCount();
    std::this_thread::sleep_for(quiet);
    c.queue.sync([] {});
    return c.got.frameCount() - before;
}

// The frames above silence (of a tone: all but a few near its zero crossings).
std::size_t loudFrames(Capture& c) {
    std::lock_guard guard(c.got.mutex);
    const auto& s = c.got.samples;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) n += std::abs(s[i]) > 1e-3f;
    return n;
}

// How much of a sound of 0.2 s `c` hears, played once it recorded a while.
std::size_t heardOfAShortSound(PulseServer& server, Capture& c) {
    std::this_thread::sleep_for(400ms);
    auto tone = server.playTone(440, 0.2);
    if (!tone) return 0;
    tone->wait();
    // What the player sent may still be on its way on a busy machine: until
    // a tenth of a second brings no more of it (two seconds at most).
    std::size_t heard = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        c.queue.sync([] {});
        const std::size_t now = loudFrames(c);
        if (i > 0 && now == heard) break;
        heard = now;
    }
    return heard;
}

TEST(LinuxSystemAudioCapture, RestsWhileNothingPlaysAndMissesNoneOfASoundThatStarts) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startPulse();
    ASSERT_TRUE(server);
    // What a capture that never rests hears of it: the player's start and
    // drain (and a busy machine) trim it by some milliseconds, at random.
    std::size_t always = 0;
    {
        Capture c(std::chrono::hours(1));
        auto stream = c.start();
        ASSERT_TRUE(stream);
        always = heardOfAShortSound(*server, c);
        stream->stop();
    }
    ASSERT_GT(always, 9600u - 960u);

    Capture c(200ms);
    auto stream = c.start();
    ASSERT_TRUE(stream);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(framesOver(c, 300ms), 0u) << "silence was read while nothing played";

    // The same sound while the capture rests arrives as whole, from its
    // first samples on (a capture woken late would miss tens of ms).
    const std::size_t heard = heardOfAShortSound(*server, c);
    EXPECT_GE(heard + 480, always);
    EXPECT_LE(heard, always + 480);

    // Then it rests again; a long sound is heard as before.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(framesOver(c, 300ms), 0u);
    auto tone = server->playTone(1000, 30);
    EXPECT_TRUE(c.got.hears(1000));
    EXPECT_GT(framesOver(c, 300ms), 48u * 250);
    tone->kill(SIGKILL);
    tone->wait();
    stream->stop();
}

TEST(LinuxSystemAudioCapture, StartFailsWithTheSoundServersReason) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    common::testing::TempDir tmp;
    auto startError = [] {
        Capture c;
        const auto stream = c.tryStart();
        return stream.ok() ? std::string("started") : stream.status().message();
    };
    {
        common::testing::ScopedEnv env("PULSE_SERVER", ("unix:" + (tmp / "none").string()).c_str());
        EXPECT_EQ(startError(), "can't capture the computer's sound: Connection refused");
    }
    PulseServer::Options noSinks;
    noSinks.speakers.clear();
    std::string why;
    auto server = PulseServer::start(noSinks, &why);
    ASSERT_TRUE(server) << why;
    EXPECT_EQ(startError(), "can't capture the computer's sound: there is no sound output to capture");
}

TEST(LinuxSystemAudioCapture, AServerThatGoesAwayIsToldOnceAndSoundComesBackWithIt) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startPulse();
    ASSERT_TRUE(server);
    Log::Capture log;
    Capture c;
    auto stream = c.start();
    auto tone = server->playTone(440, 30);
    EXPECT_TRUE(c.got.hears(440));

    server->kill();
    tone->kill(SIGKILL);
    tone->wait();
    std::this_thread::sleep_for(500ms);  // several reconnection attempts fail meanwhile
    EXPECT_EQ(log.count("lost the sound server"), 1u);
    const auto frames = c.got.frameCount();

    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    tone = server->playTone(1000, 30);
    EXPECT_TRUE(c.got.hears(1000));
    EXPECT_GT(c.got.frameCount(), frames);
    EXPECT_EQ(log.count("the sound server is back"), 1u);
    EXPECT_EQ(log.count("lost the sound server"), 1u);
    stream->stop();
    tone->kill(SIGKILL);
    tone->wait();
}

}  // namespace
}  // namespace tolvane::platform
