// The laptop's microphone heard by programs on this computer, against a real
// PulseAudio server started by the test: sealed audio from the reference
// sender goes through the receiver into the virtual microphone source, and
// a recording from that source hears it; the default input is switched to
// it and put back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Mic/DefaultInputController.h"
#include "HostCore/Mic/MicReceiver.h"
#include "PipeSource/PipeSourceWriterSupervisor.h"
#include "Platform/linux/LinuxSoundServer.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "Platform/linux/VirtualMicrophoneConfig.h"
#include "Platform/sim/SimUserDefaults.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Session/testing/UDPTestPeer.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/PulseServer.h"
#include "common/testing/StopProcess.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::PipeWireSession;
using common::testing::PulseServer;
using vxl::testing::ReferenceSender;
using vxl::testing::UDPTestPeer;
using vxl::testing::waitUntil;

constexpr const char* kVirtualMic = "korvel_microphone";
constexpr double kPi = 3.14159265358979323846;

// 10 ms of 48 kHz mono 16-bit sound: a tone of `hz` (0: silence) from
// sample `from` on.
common::Bytes chunk(double hz, std::size_t from) {
    common::Bytes b(960);
    for (std::size_t i = 0; i < 480; ++i) {
        const double v = hz > 0 ? 0.5 * std::sin(2 * kPi * hz * double(from + i) / 48000.0) : 0.0;
        common::storeLE16(&b[2 * i], std::uint16_t(std::int16_t(std::lround(v * 32767))));
    }
    return b;
}

// A receiver over the sound server PULSE_SERVER names (a new backend each
// time, as a new process makes one), and the laptop paired with it.
class ReceiverOnSoundServer {
protected:
    // Starts a receiver on the user defaults kept here (those of one user,
    // across the receivers a test starts); pairs the laptop with the first.
    void startReceiver() {
        platform::LinuxSoundServer::Options ho;
        ho.fifoPath = dir / "microphone.fifo";
        MicReceiverOptions o;
        o.soundServer = std::make_shared<platform::LinuxSoundServer>(ho);
        o.defaults = defaults;
        o.secrets = secrets;
        o.portOffset = 1000;
        o.listenPort = 0;
        o.problems = &problems;
        o.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
        o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::optional<PortOwner>(); };
        // The put-back 5 s after the laptop stops runs when the test says.
        o.after = [this](common::Duration, std::function<void()> fn) {
            std::lock_guard guard(mutex);
            putBack = std::move(fn);
            return common::Timer();
        };
        mic = std::make_unique<MicReceiver>(std::move(o));
        mic->start();
        ASSERT_TRUE(waitUntil([&] { return mic->boundPort().has_value(); }));
        // The receiver made the virtual microphone and its output runs.
        ASSERT_TRUE(waitUntil([&] { return mic->supervisor().status().driverPresent(); }, 20s));
        // The session server learns of the driver after the supervisor does,
        // and drops a hello that arrives before it knows.
        ASSERT_TRUE(waitUntil([&] { return mic->state() == MicReceiver::State::waiting; }, 20s));
        if (sender) return;
        peer = std::make_unique<UDPTestPeer>(*mic->boundPort());
        mic->pairingLinks();
        sender = std::make_unique<ReferenceSender>(*mic->pairing().pendingSecret());
        peer->send(sender->hello());
        const auto welcome = peer->receive(5000ms);
        ASSERT_TRUE(welcome);
        ASSERT_TRUE(sender->acceptWelcome(*welcome));
    }
    void stopReceiver() {
        peer.reset();
        if (mic) mic->stop();
        mic.reset();
    }

    // The laptop talks for half a second: the microphone is the default input then.
    void talk() {
        send(50, [](int) { return 440.0; });
        mic->flushInputChanges();
    }

    // Sends `chunks` 10 ms datagrams at the laptop's pace; `hz(i)` gives the
    // tone of chunk i. Calls `sent(i, when)` right before each send.
    void send(int chunks, const std::function<double(int)>& hz,
              const std::function<void(int, std::chrono::steady_clock::time_point)>& sent = {}) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < chunks; ++i) {
            const auto datagram = sender->audio(chunk(hz(i), std::size_t(i) * 480), std::uint64_t(i) * 480);
            if (sent) sent(i, std::chrono::steady_clock::now());
            peer->send(datagram);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }

    common::testing::TempDir dir;
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<vxl::SecretStore> secrets = std::make_shared<vxl::InMemorySecretStore>();
    HostProblems problems;
    std::unique_ptr<MicReceiver> mic;
    std::unique_ptr<UDPTestPeer> peer;
    std::unique_ptr<ReferenceSender> sender;
    std::mutex mutex;
    std::function<void()> putBack;
};

class VirtualMicrophone : public ::testing::Test, protected ReceiverOnSoundServer {
protected:
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
        std::string why;
        server = PulseServer::start(PulseServer::Options{}, &why);
        ASSERT_TRUE(server) << why;
        startReceiver();
    }
    void TearDown() override { stopReceiver(); }

    bool hasSource(const std::string& name) const {
        const auto list = server->pactlText({"list", "short", "sources"});
        return list && list->find(name) != std::string::npos;
    }

    std::unique_ptr<PulseServer> server;
};

TEST_F(VirtualMicrophone, AProgramRecordingFromItHearsTheLaptopAndTheDefaultInputGoesBack) {
    EXPECT_EQ(server->pactlText({"get-default-source"}), "built_in_mic");
    std::vector<float> heard;
    std::thread recorder([&] { heard = server->record(kVirtualMic, 2000ms); });
    send(250, [](int) { return 440.0; });
    recorder.join();

    // The last second of the recording is the laptop's tone.
    ASSERT_GE(heard.size(), std::size_t(2 * 48000));
    const std::vector<float> last(heard.end() - 2 * 48000, heard.end());
    EXPECT_GT(PulseServer::rms(last), 0.1);
    EXPECT_EQ(PulseServer::strongestOf(last, 2, {220, 440, 880, 1000}), 440);
    // While the laptop sends, programs record from it by default.
    mic->flushInputChanges();
    EXPECT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    EXPECT_TRUE(mic->isMacInput());

    // The laptop stops; the put-back that comes 5 s later restores the input.
    peer->send(sender->goodbye());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(mutex);
        return static_cast<bool>(putBack);
    }));
    std::function<void()> fn;
    {
        std::lock_guard guard(mutex);
        fn = std::move(putBack);
    }
    fn();
    EXPECT_EQ(server->pactlText({"get-default-source"}), "built_in_mic");
    EXPECT_FALSE(mic->isMacInput());
}

// The host ends while the microphone is the default input: the person's own
// input is the default again, and the microphone, which nobody feeds from
// now on, is no longer among the server's sources.
TEST_F(VirtualMicrophone, AtQuitThePersonsInputComesBackAndTheMicrophoneGoes) {
    talk();
    ASSERT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    stopReceiver();
    EXPECT_EQ(server->pactlText({"get-default-source"}), "built_in_mic");
    EXPECT_FALSE(hasSource(kVirtualMic));
    EXPECT_FALSE(fs::exists(dir.path() / "microphone.fifo"));
    // The next start makes it again.
    startReceiver();
    EXPECT_TRUE(hasSource(kVirtualMic));
}

// The person's input went away before the quit (a headset unplugged): one
// line says it could not come back, and the microphone leaves all the same,
// so the server picks a default of its own rather than a silent microphone.
TEST_F(VirtualMicrophone, AnInputGoneAtQuitLeavesNoSilentMicrophoneAsTheDefault) {
    talk();
    ASSERT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    const auto modules = server->pactlText({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    for (const auto line : common::splitLines(*modules)) {
        if (line.find("source_name=built_in_mic") == std::string_view::npos) continue;
        ASSERT_TRUE(server->pactlText({"unload-module", std::string(line.substr(0, line.find('\t')))}));
    }
    Log::Capture log;
    stopReceiver();
    EXPECT_EQ(log.count("could not put this computer's previous input back"), 1u);
    EXPECT_NE(server->pactlText({"get-default-source"}), kVirtualMic);
    EXPECT_FALSE(hasSource(kVirtualMic));
}

// The host crashes while the microphone is the default: the next start puts
// the person's input back.
TEST_F(VirtualMicrophone, ACrashLeavesThePutBackToTheNextStart) {
    talk();
    peer.reset();
    mic.reset();  // no stop: the process died
    ASSERT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    startReceiver();
    EXPECT_EQ(server->pactlText({"get-default-source"}), "built_in_mic");
    EXPECT_FALSE(defaults->string(UserDefaultsSavedInputStore::key));
}

// The sound server restarts while the microphone is the default and nobody
// sends any more: a server that restores the default it saved (PulseAudio's
// default-device-restore with the microphone in its start script) comes back
// with the microphone as its default; the person's input is the default again
// at once, with one line.
TEST_F(VirtualMicrophone, AServerThatComesBackWithTheMicrophoneAsDefaultGivesThePersonsInputBack) {
    talk();
    ASSERT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    peer->send(sender->goodbye());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(mutex);
        return static_cast<bool>(putBack);  // 5 s away: not run here
    }));
    Log::Capture log;
    server->kill();
    // The dead server's FIFO goes with its runtime folder (as at a new login).
    fs::remove(dir.path() / "microphone.fifo");
    {
        std::ofstream script(server->startScript(), std::ios::app);
        script << "load-module module-pipe-source";
        for (const auto& a : platform::VirtualMicrophoneConfig::moduleArguments(kVirtualMic, dir.path() / "microphone.fifo",
                                                                              "Korvel Microphone"))
            script << " " << a;
        script << "\nset-default-source " << kVirtualMic << "\n";
    }
    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    ASSERT_EQ(server->pactlText({"get-default-source"}), kVirtualMic);
    EXPECT_TRUE(waitUntil([&] { return server->pactlText({"get-default-source"}) == "built_in_mic"; }, 20s))
        << server->pactlText({"get-default-source"}).value_or("(no answer)");
    mic->flushInputChanges();
    EXPECT_EQ(log.count("put this computer's previous input back"), 1u);
    EXPECT_EQ(server->pactlText({"get-default-source"}), "built_in_mic");
}

// pactl against the server PULSE_SERVER names: its output without the last
// line end, nothing when it failed.
std::optional<std::string> pactl(const std::vector<std::string>& arguments) {
    common::ProcessOptions o;
    o.argv = {"pactl"};
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    auto r = common::runProcess(o, {}, 5s);
    if (!r.succeeded()) return std::nullopt;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// The same on PipeWire, as a desktop runs it: pipewire-pulse beside
// PipeWire and WirePlumber, which keeps the default input it was told last
// and makes it the default again whenever it comes back. The person's
// microphone is a node of PipeWire's own, as a sound card's is.
class VirtualMicrophoneOnPipeWire : public ::testing::Test, protected ReceiverOnSoundServer {
protected:
    void SetUp() override {
        if (!PipeWireSession::available() || !common::findProgram("pipewire-pulse") || !common::findProgram("pw-cli"))
            GTEST_SKIP() << "pipewire, wireplumber, pipewire-pulse or pw-cli is not installed";
        std::string why;
        session = PipeWireSession::start(&why);
        ASSERT_TRUE(session) << why;
        ASSERT_TRUE(startPulse(&why)) << why;
        env = std::make_unique<common::testing::ScopedEnv>("PULSE_SERVER", ("unix:" + socket().string()).c_str());
        auto cli = session->spawn({"pw-cli", "create-node", "adapter",
                                   "{ factory.name=support.null-audio-sink node.name=built_in_mic "
                                   "media.class=Audio/Source audio.position=[ FL FR ] object.linger=true }"},
                                  &why);
        ASSERT_TRUE(cli) << why;
        EXPECT_EQ(cli->wait().exitStatus, 0);
        ASSERT_TRUE(waitUntil([] { return pactl({"list", "short", "sources"}).value_or("").find("built_in_mic") !=
                                          std::string::npos; },
                              20s));
        ASSERT_TRUE(pactl({"set-default-source", "built_in_mic"}));
        ASSERT_TRUE(waitUntil([] { return defaultSource() == "built_in_mic"; }, 20s)) << defaultSource();
        startReceiver();
    }
    void TearDown() override {
        stopReceiver();
        if (pulse) common::testing::stopProcess(*pulse);
    }

    std::filesystem::path socket() const { return session->runtime() / "pulse" / "native"; }
    bool startPulse(std::string* why) {
        pulse = session->spawn({"pipewire-pulse"}, why);
        return pulse && common::testing::waitForSocket(socket(), *pulse);
    }
    static std::string defaultSource() { return pactl({"get-default-source"}).value_or("(no answer)"); }
    static bool hasSource(const std::string& name) {
        return pactl({"list", "short", "sources"}).value_or("").find(name) != std::string::npos;
    }

    std::unique_ptr<PipeWireSession> session;
    std::unique_ptr<common::Subprocess> pulse;
    std::unique_ptr<common::testing::ScopedEnv> env;
};

TEST_F(VirtualMicrophoneOnPipeWire, AtQuitThePersonsInputComesBackAndTheMicrophoneGoes) {
    talk();
    ASSERT_TRUE(waitUntil([] { return defaultSource() == kVirtualMic; }, 20s)) << defaultSource();
    stopReceiver();
    EXPECT_TRUE(waitUntil([] { return defaultSource() == "built_in_mic"; }, 20s)) << defaultSource();
    EXPECT_FALSE(hasSource(kVirtualMic));
}

// pipewire-pulse restarts while the microphone is the default and nobody
// sends: the host makes the microphone again, WirePlumber would make it the
// default again (the one it was told last), and the person's input is the
// default instead, with one line, and stays so.
TEST_F(VirtualMicrophoneOnPipeWire, ARestartWithTheMicrophoneAsDefaultGivesThePersonsInputBack) {
    talk();
    ASSERT_TRUE(waitUntil([] { return defaultSource() == kVirtualMic; }, 20s)) << defaultSource();
    peer->send(sender->goodbye());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(mutex);
        return static_cast<bool>(putBack);  // 5 s away: not run here
    }));
    Log::Capture log;
    common::testing::stopProcess(*pulse);
    std::string why;
    ASSERT_TRUE(startPulse(&why)) << why;
    ASSERT_TRUE(waitUntil([] { return hasSource(kVirtualMic); }, 30s)) << "the microphone was not made again";
    EXPECT_TRUE(waitUntil([&] { return log.count("put this computer's previous input back") == 1; }, 30s));
    EXPECT_TRUE(waitUntil([] { return defaultSource() == "built_in_mic"; }, 20s)) << defaultSource();
    std::this_thread::sleep_for(1s);  // WirePlumber has had its say
    EXPECT_EQ(defaultSource(), "built_in_mic");
    EXPECT_EQ(log.count("put this computer's previous input back"), 1u);
}

// The sound server dies and comes back while the laptop is talking: the
// virtual microphone is there again, the laptop's next session is taken,
// and a recording from the microphone hears it.
TEST_F(VirtualMicrophone, ComesBackWithTheSoundServer) {
    ASSERT_TRUE(hasSource(kVirtualMic));
    std::atomic<bool> talking{true};
    std::mutex senderLock;
    std::thread laptop([&] {
        int i = 0;
        auto next = std::chrono::steady_clock::now();
        while (talking) {
            {
                std::lock_guard guard(senderLock);
                peer->send(sender->audio(chunk(440, std::size_t(i) * 480), std::uint64_t(i) * 480));
            }
            ++i;
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    const auto finish = [&] {
        talking = false;
        laptop.join();
    };
    server->kill();
    std::string why;
    if (!server->restart(&why)) {
        finish();
        FAIL() << why;
    }
    EXPECT_TRUE(waitUntil([&] { return hasSource(kVirtualMic); }, 20s));
    // The receiver let the session go with the server; the laptop says
    // hello again, as it does when its audio goes unanswered.
    EXPECT_TRUE(waitUntil([&] { return mic->state() == MicReceiver::State::waiting; }, 20s));
    bool welcomed = false;
    if (const auto secret = mic->pairing().boundSecret()) {
        std::lock_guard guard(senderLock);
        auto next = std::make_unique<ReferenceSender>(*secret, sender->clientID());
        peer->send(next->hello());
        // Answers to the old session's audio may come first.
        while (!welcomed) {
            const auto datagram = peer->receive(5000ms);
            if (!datagram) break;
            welcomed = next->acceptWelcome(*datagram);
        }
        if (welcomed) sender = std::move(next);
    }
    if (!welcomed) {
        finish();
        FAIL() << "the laptop's new session was not taken";
    }
    std::vector<float> last;
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto heard = server->record(kVirtualMic, 1000ms);
            if (heard.size() < std::size_t(48000)) return false;
            last.assign(heard.end() - 48000, heard.end());
            return PulseServer::rms(last) > 0.1;
        },
        20s));
    EXPECT_EQ(PulseServer::strongestOf(last, 2, {220, 440, 880, 1000}), 440);
    finish();
}

// Measures, without judging: how long after a datagram arrives its sound
// leaves the virtual microphone source (the receiver's jitter buffer and
// output ring included).
TEST_F(VirtualMicrophone, DelayFromADatagramToItsSoundLeavingTheSource) {
    platform::LinuxSystemAudioCapture::Options co;
    co.source = kVirtualMic;
    co.latencyMs = 2;
    platform::LinuxSystemAudioCapture capture(co);
    common::SerialQueue queue("test.record");
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> onsets;  // sound left the source
    bool inTone = false;
    auto stream = capture.start({}, queue, [&](const platform::SystemAudioCapture::Delivery& d) {
        const auto& s = d.buffers.front();
        for (std::size_t j = 0; j < d.frames; ++j) {
            const bool loud = std::abs(s[2 * j]) > 0.05f;
            if (loud && !inTone) {
                std::lock_guard guard(lock);
                onsets.push_back(d.newestAt - std::chrono::microseconds((d.frames - 1 - j) * 1'000'000 / 48000));
            }
            if (loud) inTone = true;
            // A silence of 20 ms ends a tone.
            static thread_local std::size_t quiet = 0;
            quiet = loud ? 0 : quiet + 1;
            if (quiet > 960) inTone = false;
        }
    }, [](const std::string&) {}).value();

    // Bursts: 600 ms of silence, then 300 ms of tone; the first burst lets
    // the buffers settle and is not counted.
    std::vector<std::chrono::steady_clock::time_point> sentOnsets;
    std::vector<double> buffered;
    send(900 / 10 * 6, [](int i) { return (i % 90) >= 60 ? 1000.0 : 0.0; },
         [&](int i, std::chrono::steady_clock::time_point when) {
             if (i % 90 == 60) {
                 sentOnsets.push_back(when);
                 buffered.push_back(mic->counters().bufferMs.value());
             }
         });
    std::this_thread::sleep_for(300ms);  // the last burst drains out of the buffers
    stream->stop();

    std::vector<double> delays;
    {
        std::lock_guard guard(lock);
        for (std::size_t k = 1; k < sentOnsets.size(); ++k) {
            const auto it = std::find_if(onsets.begin(), onsets.end(), [&](auto t) { return t > sentOnsets[k]; });
            if (it != onsets.end()) delays.push_back(std::chrono::duration<double, std::milli>(*it - sentOnsets[k]).count());
        }
    }
    ASSERT_FALSE(delays.empty()) << "no tone came out of the virtual microphone";
    std::sort(delays.begin(), delays.end());
    std::cout << "microphone delay, datagram arrival to sound leaving the virtual source (ms): median "
              << delays[delays.size() / 2] << ", min " << delays.front() << ", max " << delays.back() << " over "
              << delays.size() << " bursts; the receiver held " << buffered.back()
              << " ms (jitter buffer and output ring) at the last onset\n";
    RecordProperty("mic_delay_median_ms", std::to_string(delays[delays.size() / 2]));
}

}  // namespace
}  // namespace tolvane
