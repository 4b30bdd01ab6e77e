#include "Platform/linux/LinuxSoundServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/Thread.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/ThreadWakes.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;
using common::StatusCode;

// The value of a call that must succeed.
template <class T>
T valueOf(common::StatusOr<T> result) {
    EXPECT_TRUE(result.ok()) << result.status().text();
    return result.ok() ? std::move(result).value() : T{};
}

LinuxSoundServer::Options fifoOptions(const TempDir& dir) {
    LinuxSoundServer::Options o;
    o.fifoPath = dir / "mic.fifo";
    o.loadPipeSource = false;  // no sound server in tests
    o.soundServer = false;
    return o;
}

// The sound server's end of the virtual microphone's FIFO, made in `dir`
// and opened without waiting for a writer; -1 when it cannot be.
int openFifoReader(const TempDir& dir) {
    if (::mkfifo((dir / "mic.fifo").c_str(), 0600) != 0) return -1;
    return ::open((dir / "mic.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

SoundServer::StreamFormat floatStereo() {
    SoundServer::StreamFormat f;
    f.sampleRate = 48000;
    f.formatID = SoundServer::StreamFormat::linearPCM;
    f.formatFlags = SoundServer::StreamFormat::flagIsFloat | SoundServer::StreamFormat::flagIsPacked;
    f.bytesPerPacket = 8;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 8;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 32;
    return f;
}

// Writes a running count into every sample it is asked for.
struct Counting {
    std::atomic<std::uint32_t> next{0};
    std::atomic<int> calls{0};
    static void render(void* context, std::uint32_t*, std::uint64_t, std::uint32_t, std::uint32_t frames,
                       SoundServer::BufferList* list) {
        auto* self = static_cast<Counting*>(context);
        auto* out = static_cast<float*>(list->buffers[0].data);
        for (std::uint32_t i = 0; i < frames * 2; ++i) out[i] = float(self->next++);
        self->calls++;
    }
};

TEST(LinuxSoundServer, TheDeviceIsOurOwnFifo) {
    TempDir dir;
    LinuxSoundServer hal(fifoOptions(dir));
    EXPECT_EQ(valueOf(hal.deviceCount()), 0u);

    // A regular file in its place is not the device.
    ASSERT_TRUE(common::writeFile(dir / "mic.fifo", common::toBytes("not a pipe")));
    EXPECT_FALSE(hal.devicePresent());
    std::filesystem::remove(dir / "mic.fifo");

    ASSERT_EQ(::mkfifo((dir / "mic.fifo").c_str(), 0600), 0);
    EXPECT_EQ(valueOf(hal.deviceCount()), 1u);
    const auto devices = valueOf(hal.readDevices());
    ASSERT_EQ(devices, std::vector<SoundServer::DeviceID>{LinuxSoundServer::virtualMicrophone});
    EXPECT_EQ(hal.deviceUID(devices[0]), "korvel_microphone");
    EXPECT_EQ(hal.deviceUID(7), std::nullopt);
    // Without the sound server nothing can be followed.
    EXPECT_EQ(hal.addListener(SoundServer::Property::devices, [] {}).status().code(), StatusCode::unsupported);
}

TEST(LinuxSoundServer, OutputUnitWritesWhatTheCallbackRendersIntoTheFifo) {
    TempDir dir;
    LinuxSoundServer hal(fifoOptions(dir));
    const int reader = openFifoReader(dir);
    ASSERT_GE(reader, 0);

    auto unit = valueOf(hal.newOutputUnit());
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->setEnableIO(SoundServer::Scope::output, 0, true).ok());
    EXPECT_TRUE(unit->setEnableIO(SoundServer::Scope::input, 1, false).ok());
    EXPECT_EQ(unit->setEnableIO(SoundServer::Scope::input, 1, true).code(), StatusCode::invalidArgument);
    EXPECT_EQ(unit->setCurrentDevice(42).code(), StatusCode::notFound);
    EXPECT_TRUE(unit->setCurrentDevice(LinuxSoundServer::virtualMicrophone).ok());
    SoundServer::StreamFormat mono = floatStereo();
    mono.channelsPerFrame = 1;
    EXPECT_EQ(unit->setStreamFormat(SoundServer::Scope::input, 0, mono).code(), StatusCode::invalidArgument);
    EXPECT_TRUE(unit->setStreamFormat(SoundServer::Scope::input, 0, floatStereo()).ok());
    EXPECT_EQ(unit->setMaximumFramesPerSlice(100).code(), StatusCode::invalidArgument);
    EXPECT_TRUE(unit->setMaximumFramesPerSlice(4096).ok());
    Counting counting;
    EXPECT_TRUE(unit->setRenderCallback(&Counting::render, &counting).ok());
    EXPECT_TRUE(unit->initialize().ok());
    ASSERT_TRUE(unit->start().ok());

    // Whole requests of 480 stereo frames arrive in order (a request that
    // finds two still waiting in the FIFO is dropped, so a slow reader may
    // see gaps between them).
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<float> buffer(4096);
    while (got.size() < 3 * 960 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(reader, buffer.data(), buffer.size() * sizeof(float));
        if (n > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n / long(sizeof(float)));
    }
    ASSERT_GE(got.size(), 3u * 960);
    got.resize(got.size() / 960 * 960);
    for (std::size_t r = 0; r < got.size(); r += 960) {
        ASSERT_EQ(std::fmod(got[r], 960.0f), 0.0f) << r;
        if (r > 0) {
            ASSERT_GT(got[r], got[r - 960]) << r;
        }
        for (std::size_t i = 1; i < 960; ++i) ASSERT_EQ(got[r + i], got[r] + float(i)) << r + i;
    }
    EXPECT_EQ(got[0], 0.0f);

    // Nobody reads for a while: at most two requests wait, not the lot.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::size_t waiting = 0;
    for (ssize_t n; (n = ::read(reader, buffer.data(), buffer.size() * sizeof(float))) > 0;) waiting += std::size_t(n);
    EXPECT_LE(waiting, 2u * 960 * sizeof(float));
    EXPECT_GT(counting.calls.load(), 10);  // the requests were rendered all the same

    EXPECT_TRUE(unit->stop().ok());
    const int calls = counting.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counting.calls.load(), calls);  // stopped means no more callbacks
    ::close(reader);
}

// Rendering silence (nobody sends sound), the I/O thread wakes for four
// requests at a time: a few dozen wakes a second rather than a hundred, and
// the sound server still gets a second's samples a second. Sound brings back
// one request every 10 ms.
TEST(LinuxSoundServer, SilenceIsWrittenFourRequestsAtATime) {
    TempDir dir;
    LinuxSoundServer hal(fifoOptions(dir));
    const int reader = openFifoReader(dir);
    ASSERT_GE(reader, 0);
    auto unit = valueOf(hal.newOutputUnit());
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit->setCurrentDevice(LinuxSoundServer::virtualMicrophone).ok());
    ASSERT_TRUE(unit->setStreamFormat(SoundServer::Scope::input, 0, floatStereo()).ok());
    struct Renders {
        std::atomic<bool> silent{true};
        std::atomic<int> calls{0};
        static void render(void* context, std::uint32_t* flags, std::uint64_t, std::uint32_t, std::uint32_t,
                           SoundServer::BufferList* list) {
            auto* self = static_cast<Renders*>(context);
            ++self->calls;
            auto* samples = static_cast<float*>(list->buffers[0].data);
            const std::size_t n = list->buffers[0].byteSize / sizeof(float);
            std::fill(samples, samples + n, self->silent ? 0.0f : 0.5f);
            if (self->silent) *flags |= SoundServer::renderOutputIsSilence;
        }
    } renders;
    ASSERT_TRUE(unit->setRenderCallback(&Renders::render, &renders).ok());
    ASSERT_TRUE(unit->initialize().ok());
    ASSERT_TRUE(unit->start().ok());

    // The sound server's end reads as it comes, for `how` long; the bytes read.
    auto readFor = [&](std::chrono::milliseconds how) {
        std::size_t bytes = 0;
        std::vector<float> buffer(4096);
        const auto until = std::chrono::steady_clock::now() + how;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::read(reader, buffer.data(), buffer.size() * sizeof(float));
            if (n > 0) bytes += std::size_t(n);
        }
        return bytes;
    };
    const std::size_t second = 48000 * 2 * sizeof(float);
    readFor(std::chrono::milliseconds(200));
    long wakes = common::testing::threadWakes("audio.io");
    int calls = renders.calls;
    std::size_t bytes = readFor(std::chrono::milliseconds(1000));
    EXPECT_LE(common::testing::threadWakes("audio.io") - wakes, 40);  // one a request would be 100
    EXPECT_GE(renders.calls - calls, 90);
    EXPECT_GE(bytes, second * 8 / 10);

    renders.silent = false;
    readFor(std::chrono::milliseconds(200));
    wakes = common::testing::threadWakes("audio.io");
    calls = renders.calls;
    bytes = readFor(std::chrono::milliseconds(1000));
    EXPECT_GE(common::testing::threadWakes("audio.io") - wakes, 60);  // about one a request
    EXPECT_GE(renders.calls - calls, 90);
    EXPECT_GE(bytes, second * 8 / 10);

    EXPECT_TRUE(unit->stop().ok());
    ::close(reader);
}

TEST(LinuxSoundServer, StartFailsWhileNobodyReadsTheFifo) {
    TempDir dir;
    LinuxSoundServer hal(fifoOptions(dir));
    ASSERT_EQ(::mkfifo((dir / "mic.fifo").c_str(), 0600), 0);
    auto unit = valueOf(hal.newOutputUnit());
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->start().code(), StatusCode::invalidArgument);  // not initialized
    ASSERT_TRUE(unit->setCurrentDevice(LinuxSoundServer::virtualMicrophone).ok());
    ASSERT_TRUE(unit->initialize().ok());
    const auto started = unit->start();
    EXPECT_EQ(started.systemError(), ENXIO);
    EXPECT_EQ(started.code(), StatusCode::notFound);
    EXPECT_EQ(started.text(), "couldn't open the virtual microphone's FIFO " + (dir / "mic.fifo").string() + ": " +
                                  std::strerror(ENXIO));
}

// A sound server as pactl shows it: its sources, its default source, and
// every argument vector it was run with.
struct FakeSoundServer {
    std::vector<std::string> sources{"alsa_input.pci-0000_00_1f.3.analog-stereo", "korvel_microphone",
                                     "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"};
    std::string defaultSource = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    bool failing = false;
    std::vector<std::vector<std::string>> calls;
    // Two programs record from the virtual microphone (source 1), one of
    // them paused; one records from the built-in input (source 0).
    std::string sourceOutputs =
        "Source Output #7\n\tDriver: protocol-native.c\n\tSource: 1\n\tCorked: no\n\tProperties:\n"
        "\t\tapplication.name = \"Recorder\"\n\t\tapplication.process.id = \"4321\"\n\n"
        "Source Output #9\n\tSource: 1\n\tCorked: yes\n\tProperties:\n\t\tapplication.process.id = \"77\"\n\n"
        "Source Output #12\n\tSource: 0\n\tCorked: no\n\tProperties:\n\t\tmedia.name = \"no pid\"\n";

    std::optional<std::string> run(const std::vector<std::string>& args) {
        calls.push_back(args);
        if (failing) return std::nullopt;
        if (args == std::vector<std::string>{"list", "short", "sources"}) {
            std::string out;
            for (std::size_t i = 0; i < sources.size(); ++i)
                out += std::to_string(i) + "\t" + sources[i] + "\tmodule-x.c\tfloat32le 2ch 48000Hz\tIDLE\n";
            return out;
        }
        if (args == std::vector<std::string>{"list", "source-outputs"}) return sourceOutputs;
        if (args == std::vector<std::string>{"get-default-source"}) return defaultSource + "\n";
        if (args.size() == 3 && args[0] == "--" && args[1] == "set-default-source") {
            if (std::find(sources.begin(), sources.end(), args[2]) == sources.end()) return std::nullopt;
            defaultSource = args[2];
            return std::string();
        }
        return std::nullopt;
    }
};

TEST(LinuxSoundServer, DefaultInputGoesThroughTheSoundServer) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "mic.fifo").c_str(), 0600), 0);
    FakeSoundServer server;
    auto options = fifoOptions(dir);
    options.soundServer = true;
    options.pactl = [&](const std::vector<std::string>& args) { return server.run(args); };
    LinuxSoundServer hal(options);

    // The virtual microphone first, then the other sources by name, each
    // with a number that stays its own.
    auto devices = valueOf(hal.readDevices());
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0], LinuxSoundServer::virtualMicrophone);
    EXPECT_EQ(hal.deviceUID(devices[1]), "alsa_input.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(hal.deviceUID(devices[2]), "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor");
    server.sources.erase(server.sources.begin());
    EXPECT_EQ(valueOf(hal.readDevices()), (std::vector<SoundServer::DeviceID>{devices[0], devices[2]}));
    server.sources.insert(server.sources.begin(), "alsa_input.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(hal.deviceName(LinuxSoundServer::virtualMicrophone), "Korvel Microphone");

    EXPECT_EQ(valueOf(hal.defaultInputDevice()), devices[1]);
    ASSERT_TRUE(hal.setDefaultInputDevice(LinuxSoundServer::virtualMicrophone).ok());
    EXPECT_EQ(server.calls.back(), (std::vector<std::string>{"--", "set-default-source", "korvel_microphone"}));
    EXPECT_EQ(valueOf(hal.defaultInputDevice()), LinuxSoundServer::virtualMicrophone);
    EXPECT_EQ(hal.setDefaultInputDevice(99), common::Status::notFound("audio device 99 is not there"));

    server.defaultSource = "";
    EXPECT_EQ(valueOf(hal.defaultInputDevice()), 0u);

    server.failing = true;
    EXPECT_EQ(hal.defaultInputDevice().status(),
              common::Status::unavailable("the sound server did not name its default source"));
    EXPECT_EQ(hal.setDefaultInputDevice(devices[1]),
              common::Status::unavailable("the sound server did not make "
                                          "alsa_input.pci-0000_00_1f.3.analog-stereo its default source"));
    EXPECT_EQ(valueOf(hal.readDevices()), std::vector<SoundServer::DeviceID>{LinuxSoundServer::virtualMicrophone});
}

TEST(LinuxSoundServer, WithoutTheSoundServerTheDefaultInputIsNotOffered) {
    TempDir dir;
    LinuxSoundServer hal(fifoOptions(dir));
    EXPECT_EQ(hal.defaultInputDevice().status().code(), StatusCode::unsupported);
    EXPECT_EQ(hal.setDefaultInputDevice(LinuxSoundServer::virtualMicrophone).code(), StatusCode::unsupported);
    EXPECT_EQ(hal.readProcessObjects().status().code(), StatusCode::unsupported);
}

TEST(LinuxSoundServer, ProcessObjectsAreTheSoundServersRecordingStreams) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "mic.fifo").c_str(), 0600), 0);
    FakeSoundServer server;
    auto options = fifoOptions(dir);
    options.soundServer = true;
    options.pactl = [&](const std::vector<std::string>& args) { return server.run(args); };
    LinuxSoundServer hal(options);

    ASSERT_EQ(valueOf(hal.readProcessObjects()), (std::vector<SoundServer::ProcessObjectID>{7, 9, 12}));
    const auto listed = valueOf(hal.readDevices());
    ASSERT_EQ(hal.deviceUID(listed.at(1)), "alsa_input.pci-0000_00_1f.3.analog-stereo");
    const SoundServer::DeviceID builtIn = listed[1];
    const struct {
        SoundServer::ProcessObjectID object;
        std::optional<std::int32_t> pid;
        bool running;
        std::vector<SoundServer::DeviceID> devices;
    } expected[] = {
        {7, 4321, true, {LinuxSoundServer::virtualMicrophone}},
        {9, 77, false, {LinuxSoundServer::virtualMicrophone}},
        {12, std::nullopt, true, {builtIn}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.object);
        const auto pid = hal.processPID(e.object);
        EXPECT_EQ(pid.ok() ? std::optional(*pid) : std::nullopt, e.pid);
        if (!pid.ok()) { EXPECT_EQ(pid.status().code(), StatusCode::notFound); }
        EXPECT_EQ(valueOf(hal.processIsRunningInput(e.object)), e.running);
        EXPECT_EQ(valueOf(hal.processInputDevices(e.object)), e.devices);
    }
    EXPECT_EQ(hal.processPID(99).status(), common::Status::notFound("recording stream 99 was not in the last reading"));

    server.failing = true;
    EXPECT_EQ(hal.readProcessObjects().status().code(), StatusCode::unavailable);
}

// Notices from the sound server's events, against a private server. The
// manual clock never moves unless a test says so: no timer can fire, so what
// arrives came from the server's own events.

using namespace std::chrono_literals;
using common::testing::PulseServer;
using Heard = common::testing::ThreadNotes;

const std::string kEventsClient = "Korvel audio devices";

class LinuxSoundServerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
        std::string why;
        server = PulseServer::start(PulseServer::Options{}, &why);
        ASSERT_TRUE(server) << why;
        LinuxSoundServer::Options o;
        o.fifoPath = dir / "mic.fifo";
        o.loadPipeSource = false;
        o.reconnectInterval = 200ms;
        hal = std::make_unique<LinuxSoundServer>(o, scheduler);
    }
    void TearDown() override { hal.reset(); }

    bool connected(std::size_t n) {
        return common::testing::waitFor([&] { return server->clientsNamed(kEventsClient) == n; });
    }
    bool hasDevice(const std::string& uid) {
        const auto devices = hal->readDevices();
        if (!devices.ok()) return false;
        return std::any_of(devices->begin(), devices->end(), [&](auto d) { return hal->deviceUID(d) == uid; });
    }
    // Another client makes a sink, and so its monitor source; its module.
    std::optional<std::string> loadSink(const std::string& name) {
        return server->pactlText({"load-module", "module-null-sink", "sink_name=" + name});
    }

    std::unique_ptr<PulseServer> server;
    TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::unique_ptr<LinuxSoundServer> hal;
};

TEST_F(LinuxSoundServerEvents, SourcesComingAndGoingReachTheDevicesListeners) {
    // Nobody listens: no connection, no events thread.
    ASSERT_EQ(common::testing::countThreadsNamed("audio.events"), 0u);
    EXPECT_EQ(server->clientsNamed(kEventsClient), 0u);

    Heard first, second, restarted;
    const auto one = hal->addListener(SoundServer::Property::devices, first.handler());
    const auto two = hal->addListener(SoundServer::Property::devices, second.handler());
    const auto three = hal->addListener(SoundServer::Property::serviceRestarted, restarted.handler());
    ASSERT_TRUE(one.ok() && two.ok() && three.ok());
    // One connection serves every listener.
    ASSERT_TRUE(connected(1));
    EXPECT_EQ(common::testing::countThreadsNamed("audio.events"), 1u);
    EXPECT_FALSE(hasDevice("extra.monitor"));

    const auto module = loadSink("extra");
    ASSERT_TRUE(module);
    ASSERT_TRUE(first.reaches(1));
    ASSERT_TRUE(second.reaches(1));
    EXPECT_TRUE(hasDevice("extra.monitor"));
    EXPECT_EQ(first.all().front(), "audio.devices");
    EXPECT_EQ(scheduler.pending(), 0u);

    // One listener leaves; the other hears the source go (both are called
    // in one pass, in the order they came), it no more.
    const auto before = first.count();
    hal->removeListener(*one);
    const auto heard = second.count();
    ASSERT_TRUE(server->pactlText({"unload-module", *module}));
    ASSERT_TRUE(second.reaches(heard + 1));
    EXPECT_FALSE(hasDevice("extra.monitor"));
    EXPECT_EQ(first.count(), before);
    EXPECT_EQ(restarted.count(), 0u);

    // With nobody listening the connection and its thread end.
    hal->removeListener(*two);
    hal->removeListener(*three);
    EXPECT_TRUE(connected(0));
    EXPECT_EQ(common::testing::countThreadsNamed("audio.events"), 0u);
    EXPECT_EQ(scheduler.pending(), 0u);
}

// The device list is read on a timer (the microphone's supervisor); while the
// server's events are followed, pactl is asked again only after a change.
TEST_F(LinuxSoundServerEvents, AFollowedSourceListIsAskedAgainOnlyAfterAChange) {
    std::atomic<int> asked{0};
    LinuxSoundServer::Options o;
    o.fifoPath = dir / "mic.fifo";
    o.loadPipeSource = false;
    o.reconnectInterval = 200ms;
    o.pactl = [&](const std::vector<std::string>& args) {
        ++asked;
        return server->pactlText(args);
    };
    hal = std::make_unique<LinuxSoundServer>(o, scheduler);
    // Not followed: every reading asks.
    EXPECT_TRUE(hal->readDevices().ok());
    const int unfollowed = asked;
    EXPECT_TRUE(hal->readDevices().ok());
    EXPECT_EQ(asked, 2 * unfollowed);

    Heard heard;
    const auto id = hal->addListener(SoundServer::Property::devices, heard.handler());
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(connected(1));
    // Once subscribed, a reading is kept.
    ASSERT_TRUE(common::testing::waitFor([&] {
        const int before = asked;
        (void)hal->readDevices();
        return asked == before;
    }));
    const int kept = asked;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(hasDevice("extra.monitor"));
    EXPECT_EQ(asked, kept);

    // A new source is in the next reading after its event, which asks again.
    ASSERT_TRUE(loadSink("extra"));
    ASSERT_TRUE(heard.reaches(1));
    EXPECT_TRUE(hasDevice("extra.monitor"));
    EXPECT_GT(asked, kept);
    const int again = asked;
    EXPECT_TRUE(hasDevice("extra.monitor"));
    EXPECT_EQ(asked, again);

    // Nobody follows the server: every reading asks once more.
    hal->removeListener(*id);
    EXPECT_TRUE(hasDevice("extra.monitor"));
    EXPECT_GT(asked, again);
}

TEST_F(LinuxSoundServerEvents, AListenerCanLeaveFromItsOwnCall) {
    Heard heard;
    std::optional<SoundServer::ListenerID> id;
    std::mutex idMutex;
    {
        std::lock_guard guard(idMutex);
        auto added = hal->addListener(SoundServer::Property::devices, [&, block = heard.handler()] {
            std::lock_guard inner(idMutex);
            hal->removeListener(*id);
            block();
        });
        ASSERT_TRUE(added.ok()) << added.status().text();
        id = *added;
    }
    ASSERT_TRUE(connected(1));
    ASSERT_TRUE(loadSink("extra"));
    ASSERT_TRUE(heard.reaches(1));
    // It was the last: the connection ends.
    EXPECT_TRUE(connected(0));
    EXPECT_EQ(heard.count(), 1u);
}

TEST_F(LinuxSoundServerEvents, TheSoundServerRestartingReachesTheServiceRestartedListeners) {
    Heard restarted, devices;
    const auto one = hal->addListener(SoundServer::Property::serviceRestarted, restarted.handler());
    const auto two = hal->addListener(SoundServer::Property::devices, devices.handler());
    ASSERT_TRUE(one.ok() && two.ok());
    ASSERT_TRUE(connected(1));
    // The first connection is no restart.
    EXPECT_EQ(restarted.count(), 0u);

    Log::Capture log;
    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    // The connection fell with the old server; it waits before trying again.
    ASSERT_TRUE(common::testing::waitFor([&] { return scheduler.pending() == 1; }));
    EXPECT_EQ(restarted.count(), 0u);
    clock.advance(200ms);
    ASSERT_TRUE(restarted.reaches(1));
    // The list may differ on the fresh server.
    ASSERT_TRUE(devices.reaches(1));
    EXPECT_EQ(restarted.all(), std::vector<std::string>{"audio.devices"});
    EXPECT_EQ(log.count("no sound server"), 1u);
    EXPECT_TRUE(connected(1));

    // The new connection brings events too.
    const auto heard = devices.count();
    ASSERT_TRUE(loadSink("extra"));
    EXPECT_TRUE(devices.reaches(heard + 1));
    EXPECT_EQ(restarted.count(), 1u);
    hal->removeListener(*one);
    hal->removeListener(*two);
}

}  // namespace
}  // namespace tolvane::platform
