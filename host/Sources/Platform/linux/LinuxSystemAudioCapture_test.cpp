#include "Platform/linux/LinuxSystemAudioCapture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/Files.h"
#include "common/SerialQueue.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;

// What a capture handed over, collected from the queue.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t frames = 0;
    std::vector<std::string> ends;

    SystemAudioCapture::SamplesHandler samplesHandler() {
        return [this](const SystemAudioCapture::Delivery& d) {
            std::lock_guard guard(mutex);
            frames += d.frames;
            for (const auto& b : d.buffers) samples.insert(samples.end(), b.begin(), b.end());
            changed.notify_all();
        };
    }
    SystemAudioCapture::EndHandler endHandler() {
        return [this](const std::string& reason) {
            std::lock_guard guard(mutex);
            ends.push_back(reason);
            changed.notify_all();
        };
    }
    // Waits (for the reader thread, at most 10 s) until `done` holds.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

struct Fixture {
    TempDir tmp;
    common::SerialQueue queue{"test.capture"};
    Collected got;
    std::vector<float> sound;

    Fixture() {
        // 1000 stereo frames: a ramp, so that order and splitting show.
        for (int i = 0; i < 2000; ++i) sound.push_back(float(i) / 2000.0f);
        EXPECT_TRUE(common::writeFile(tmp / "sound.raw",
                                      common::ByteView(reinterpret_cast<const std::uint8_t*>(sound.data()),
                                                       sound.size() * sizeof(float))));
    }
    // A stand-in for parec: writes its arguments and process ID, then runs `body`.
    std::string program(const std::string& body) {
        const auto path = tmp / "parec";
        const std::string script = "#!/bin/sh\necho \"$*\" > '" + (tmp / "args").string() + "'\necho $$ > '" +
                                   (tmp / "pid").string() + "'\nsound='" + (tmp / "sound.raw").string() + "'\n" +
                                   body + "\n";
        EXPECT_TRUE(common::writeFile(path, common::view(script), 0755));
        return path.string();
    }
    LinuxSystemAudioCapture capture(const std::string& body, std::chrono::milliseconds timeout = 5000ms) {
        LinuxSystemAudioCapture::Options o;
        o.program = program(body);
        o.startTimeout = timeout;
        return LinuxSystemAudioCapture(o);
    }
    std::unique_ptr<SystemAudioCapture::Stream> start(LinuxSystemAudioCapture& c) {
        return c.start({}, queue, got.samplesHandler(), got.endHandler());
    }
    std::string startError(LinuxSystemAudioCapture c) {
        try {
            start(c);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "started";
    }
};

TEST(LinuxSystemAudioCapture, DeliversWhatTheRecorderWritesAndStopsIt) {
    Fixture f;
    auto c = f.capture("cat \"$sound\"\nexec sleep 60");
    auto stream = f.start(c);
    ASSERT_TRUE(f.got.waitFor([&] { return f.got.frames >= 1000; }));
    f.queue.sync([] {});
    EXPECT_EQ(f.got.frames, 1000u);
    EXPECT_EQ(f.got.samples, f.sound);
    EXPECT_EQ(common::readTextFile(f.tmp / "args"),
              "--raw --format=float32le --rate=48000 --channels=2 --latency-msec=10 --client-name=Korvel "
              "--stream-name=system sound --device=@DEFAULT_MONITOR@\n");

    const pid_t pid = std::stoi(*common::readTextFile(f.tmp / "pid"));
    stream->stop();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    stream->stop();
    f.queue.sync([] {});
    EXPECT_TRUE(f.got.ends.empty());
}

TEST(LinuxSystemAudioCapture, StartFailsWithTheReason) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"no sound server", "echo 'Connection failure: Connection refused' >&2\nexit 1",
         "can't capture the computer's sound: Connection failure: Connection refused"},
        {"a silent exit", "exit 4", "can't capture the computer's sound: parec exited with status 4"},
        {"nothing comes", "exec sleep 60", "can't capture the computer's sound: no sound came from the sound server "
                                           "within 300 ms"},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.startError(f.capture(c.body, 300ms)), c.error) << c.name;
    }
    Fixture f;
    LinuxSystemAudioCapture::Options o;
    o.program = (f.tmp / "absent").string();
    EXPECT_EQ(f.startError(LinuxSystemAudioCapture(o)),
              "can't capture the computer's sound: " + o.program + " (from pulseaudio-utils) is not installed");
}

TEST(LinuxSystemAudioCapture, TheRecorderEndingIsReportedWithItsWords) {
    Fixture f;
    auto c = f.capture("cat \"$sound\"\necho 'Stream error: Connection terminated' >&2\nexit 1");
    auto stream = f.start(c);
    ASSERT_TRUE(f.got.waitFor([&] { return !f.got.ends.empty(); }));
    EXPECT_EQ(f.got.ends, std::vector<std::string>{"Stream error: Connection terminated"});
    EXPECT_EQ(f.got.frames, 1000u);
    stream->stop();
}

}  // namespace
}  // namespace tolvane::platform
