#include "Platform/linux/LinuxOutputDevices.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Log.h"
#include "common/Thread.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using common::testing::PulseServer;

const std::string kSession = LinuxOutputDevices::sessionSinkName;

// The sink each playing stream is on, in stream order.
std::vector<std::string> routes(const PulseServer& server) {
    const auto sinks = nlohmann::json::parse(server.pactlText({"--format=json", "list", "sinks"}).value_or("[]"));
    const auto inputs =
        nlohmann::json::parse(server.pactlText({"--format=json", "list", "sink-inputs"}).value_or("[]"));
    std::vector<std::string> out;
    for (const auto& input : inputs) {
        std::string name = "?";
        for (const auto& sink : sinks)
            if (sink["index"] == input["sink"]) name = sink["name"];
        out.push_back(name);
    }
    return out;
}

bool sinkExists(const PulseServer& server, const std::string& name) {
    const auto sinks = nlohmann::json::parse(server.pactlText({"--format=json", "list", "sinks"}).value_or("[]"));
    for (const auto& sink : sinks)
        if (sink["name"] == name) return true;
    return false;
}

// Waits (10 s at most) until every playing stream is on `sink`.
bool allOn(const PulseServer& server, const std::string& sink, std::size_t streams) {
    return common::testing::waitFor([&] {
        const auto r = routes(server);
        return r.size() == streams && std::all_of(r.begin(), r.end(), [&](const auto& s) { return s == sink; });
    });
}

struct Tones {
    std::vector<std::unique_ptr<common::Subprocess>> children;
    ~Tones() {
        for (auto& c : children) {
            c->kill(SIGKILL);
            c->wait();
        }
    }
};

std::unique_ptr<PulseServer> startServer() {
    std::string why;
    auto server = PulseServer::start(PulseServer::Options{}, &why);
    if (!server) ADD_FAILURE() << why;
    return server;
}

TEST(LinuxOutputDevices, MutingMovesTheSoundToTheSessionOutputAndUnmutingPutsItBack) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    LinuxOutputDevices devices;
    EXPECT_EQ(devices.defaultOutputUID(), "speakers_a");
    EXPECT_EQ(devices.name("speakers_a"), "speakers_a");
    EXPECT_EQ(devices.isMuted("speakers_a"), false);
    EXPECT_EQ(devices.isMuted("nothing"), std::nullopt);
    EXPECT_EQ(devices.name("nothing"), "nothing");

    Tones tones;
    tones.children.push_back(server->playTone(440, 120));
    tones.children.push_back(server->playTone(1000, 120, 0.5f, "speakers_b"));
    ASSERT_TRUE(common::testing::waitFor([&] { return routes(*server).size() == 2; }));

    devices.setMuted("speakers_a", true);
    EXPECT_EQ(devices.isMuted("speakers_a"), true);
    // The session output plays nowhere here: it reads as muted.
    EXPECT_EQ(devices.isMuted(kSession), true);
    const auto diverted = routes(*server);
    EXPECT_EQ(std::count(diverted.begin(), diverted.end(), kSession), 1);
    EXPECT_EQ(std::count(diverted.begin(), diverted.end(), "speakers_b"), 1);
    // The speakers are silent; the session output carries the tone.
    const auto speakers = server->record("speakers_a.monitor", 400ms);
    EXPECT_EQ(speakers.size(), std::size_t(2 * 19200));
    EXPECT_LT(PulseServer::rms(speakers), 0.001);
    const auto heard = server->record(kSession + ".monitor", 400ms);
    EXPECT_GT(PulseServer::rms(heard), 0.1);
    EXPECT_EQ(PulseServer::strongestOf(heard, 2, {440, 1000}), 440);

    devices.setMuted("speakers_b", true);
    EXPECT_TRUE(allOn(*server, kSession, 2));
    // One back: only its own stream goes with it.
    devices.setMuted("speakers_b", false);
    auto r = routes(*server);
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{kSession, "speakers_b"}));
    EXPECT_TRUE(sinkExists(*server, kSession));
    devices.setMuted("speakers_a", false);
    r = routes(*server);
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{"speakers_a", "speakers_b"}));
    EXPECT_EQ(devices.isMuted("speakers_a"), false);
    EXPECT_EQ(devices.isMuted("speakers_b"), false);
    EXPECT_FALSE(sinkExists(*server, kSession));
    EXPECT_EQ(server->pactlText({"get-default-sink"}), "speakers_a");
    const auto after = server->record("speakers_a.monitor", 400ms);
    EXPECT_EQ(after.size(), std::size_t(2 * 19200));
    EXPECT_GT(PulseServer::rms(after), 0.1);
}

TEST(LinuxOutputDevices, AnotherProcessUnmutingPutsTheStreamsOnTheDefaultOutput) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    Tones tones;
    tones.children.push_back(server->playTone(440, 120));
    tones.children.push_back(server->playTone(440, 120, 0.5f, "speakers_b"));
    ASSERT_TRUE(common::testing::waitFor([&] { return routes(*server).size() == 2; }));
    {
        LinuxOutputDevices crashed;
        crashed.setMuted("speakers_a", true);
        crashed.setMuted("speakers_b", true);
    }
    EXPECT_TRUE(allOn(*server, kSession, 2));

    // The next run knows only the muted sinks (the muter's record).
    LinuxOutputDevices next;
    next.setMuted("speakers_b", false);
    EXPECT_TRUE(allOn(*server, "speakers_a", 2));
    EXPECT_FALSE(sinkExists(*server, kSession));
    next.setMuted("speakers_a", false);
    EXPECT_EQ(next.isMuted("speakers_a"), false);
    EXPECT_EQ(next.isMuted("speakers_b"), false);
}

TEST(LinuxOutputDevices, WhileSomeoneListensDefaultChangesAreToldAndNewStreamsAreMoved) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    LinuxOutputDevices::Options o;
    o.pollInterval = 50ms;
    LinuxOutputDevices devices(o);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> threads;
    const auto id = devices.onDefaultChange([&] {
        std::lock_guard guard(mutex);
        threads.push_back(common::currentThreadName());
        changed.notify_all();
    });
    ASSERT_TRUE(id);
    devices.setMuted("speakers_a", true);

    // A program starting on the muted sink is moved to the session output.
    Tones tones;
    tones.children.push_back(server->playTone(440, 120, 0.5f, "speakers_a"));
    EXPECT_TRUE(allOn(*server, kSession, 1));

    // The server restarts: the session output is made again, the sink muted
    // again and the new stream moved.
    tones.children.front()->kill(SIGKILL);
    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    tones.children.push_back(server->playTone(440, 120));
    EXPECT_TRUE(allOn(*server, kSession, 1));
    EXPECT_EQ(devices.isMuted("speakers_a"), true);

    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_b"}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !threads.empty(); }));
        EXPECT_EQ(threads.front(), "audio.outputs");
    }
    devices.removeDefaultChange(*id);
    const std::size_t told = threads.size();
    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_a"}));
    std::this_thread::sleep_for(300ms);  // several poll intervals: nobody listens any more
    std::lock_guard guard(mutex);
    EXPECT_EQ(threads.size(), told);
    devices.setMuted("speakers_a", false);
}

TEST(LinuxOutputDevices, WithoutASoundServerThereIsNothing) {
    common::testing::TempDir tmp;
    common::testing::ScopedEnv env("PULSE_SERVER", ("unix:" + (tmp / "none").string()).c_str());
    LinuxOutputDevices devices;
    EXPECT_EQ(devices.defaultOutputUID(), std::nullopt);
    EXPECT_EQ(devices.isMuted("speakers_a"), std::nullopt);
    Log::Capture log;
    devices.setMuted("speakers_a", true);
    devices.setMuted("speakers_a", false);
    EXPECT_EQ(log.count("could not"), 0u);
}

}  // namespace
}  // namespace tolvane::platform
