#include "Platform/linux/LinuxOutputDevices.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/Thread.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using common::testing::PulseServer;

const std::string kSession = LinuxOutputDevices::sessionSinkName;

// The name of the sink each stream is on, in stream order, from pactl's
// lists of streams ("sink-inputs") and sinks.
std::vector<std::string> sinkNames(const nlohmann::json& inputs, const nlohmann::json& sinks) {
    std::vector<std::string> out;
    for (const auto& input : inputs) {
        std::string name = "?";
        for (const auto& sink : sinks)
            if (sink["index"] == input["sink"]) name = sink["name"];
        out.push_back(name);
    }
    return out;
}

// The sink each playing stream is on, in stream order.
std::vector<std::string> routes(const PulseServer& server) {
    const auto sinks = nlohmann::json::parse(server.pactlText({"--format=json", "list", "sinks"}).value_or("[]"));
    const auto inputs =
        nlohmann::json::parse(server.pactlText({"--format=json", "list", "sink-inputs"}).value_or("[]"));
    return sinkNames(inputs, sinks);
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

// A pactl in front of the real one that notes where every stream plays at
// the moment a sink is muted, and can hold back the loading of modules.
class MuteNotingPactl {
public:
    MuteNotingPactl() {
        const auto real = common::findProgram("pactl");
        if (!real) {
            ADD_FAILURE() << "no pactl";
            return;
        }
        std::ofstream script(program_);
        script << "#!/bin/sh\n"
               << "case \"$*\" in *\"load-module \"*)\n"
               << "  while [ -e " << held_ << " ]; do sleep 0.02; done;;\n"
               << "esac\n"
               << "case \"$*\" in *\"set-sink-mute \"*\" 1\")\n"
               << "  " << *real << " --format=json list sink-inputs > " << noted_ << ".inputs\n"
               << "  " << *real << " --format=json list sinks > " << noted_ << ".sinks;;\n"
               << "esac\n"
               << "exec " << *real << " \"$@\"\n";
        script.close();
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    std::string program() const { return program_.string(); }
    // The sink each stream played on at the last mute, in stream order;
    // nothing when no sink was muted since the last forget() (or its notes
    // are still being written).
    std::optional<std::vector<std::string>> atLastMute() const {
        const auto parsed = [&](const char* ending) {
            const auto text = common::readTextFile(noted_.string() + ending);
            return nlohmann::json::parse(text.value_or(""), nullptr, false);
        };
        const auto inputs = parsed(".inputs"), sinks = parsed(".sinks");
        if (!inputs.is_array() || !sinks.is_array()) return std::nullopt;
        return sinkNames(inputs, sinks);
    }
    // Loads of modules wait from holdLoads() to releaseLoads().
    void holdLoads() { std::ofstream(held_).put('\n'); }
    void releaseLoads() { std::filesystem::remove(held_); }
    void forget() {
        std::filesystem::remove(noted_.string() + ".inputs");
        std::filesystem::remove(noted_.string() + ".sinks");
    }

private:
    common::testing::TempDir dir_;
    std::filesystem::path program_ = dir_ / "pactl";
    std::filesystem::path noted_ = dir_ / "at-mute";
    std::filesystem::path held_ = dir_ / "held";
};

// On a slow machine each pactl call takes a while: the speakers fall silent
// only once their sound plays on the session output, so that none of it
// goes nowhere in between.
TEST(LinuxOutputDevices, ASinkIsMutedOnlyOnceItsSoundPlaysOnTheSessionOutput) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    const MuteNotingPactl pactl;
    Tones tones;
    tones.children.push_back(server->playTone(440, 120));
    ASSERT_TRUE(common::testing::waitFor([&] { return routes(*server).size() == 1; }));

    LinuxOutputDevices devices(LinuxOutputDevices::Options{.program = pactl.program()});
    devices.setMuted("speakers_a", true);
    EXPECT_EQ(pactl.atLastMute(), std::vector<std::string>{kSession});
    EXPECT_EQ(devices.isMuted("speakers_a"), true);
    devices.setMuted("speakers_a", false);
    EXPECT_EQ(routes(*server), std::vector<std::string>{"speakers_a"});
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

// A default-change listener that notes the thread of each notice.
using Told = common::testing::ThreadNotes;

const std::string kWatchClient = "Korvel output devices";

// The manual clock never moves in these tests unless they say so: no timer
// can fire, so whatever arrives came from the sound server's own events.
TEST(LinuxOutputDevices, WhileSomeoneListensTheServersEventsBringDefaultChangesAndMoveNewStreams) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    LinuxOutputDevices devices({}, scheduler);
    Told first, second;
    const auto one = devices.onDefaultChange(first.handler());
    const auto two = devices.onDefaultChange(second.handler());
    ASSERT_TRUE(one && two);
    // One connection serves every listener.
    EXPECT_TRUE(common::testing::waitFor([&] { return server->clientsNamed(kWatchClient) == 1; }));
    devices.setMuted("speakers_a", true);

    // A program starting on the muted sink is moved to the session output.
    Tones tones;
    tones.children.push_back(server->playTone(440, 120, 0.5f, "speakers_a"));
    EXPECT_TRUE(allOn(*server, kSession, 1));

    // Another client switches the default output.
    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_b"}));
    ASSERT_TRUE(first.reaches(1));
    ASSERT_TRUE(second.reaches(1));
    EXPECT_EQ(first.all(), std::vector<std::string>{"audio.outputs"});
    EXPECT_EQ(scheduler.pending(), 0u);

    // One listener leaves: the other is still told, it no more.
    devices.removeDefaultChange(*one);
    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_a"}));
    ASSERT_TRUE(second.reaches(2));
    EXPECT_EQ(second.all().size(), 2u);
    EXPECT_EQ(first.all().size(), 1u);

    // With nobody listening the connection ends.
    devices.removeDefaultChange(*two);
    EXPECT_TRUE(common::testing::waitFor([&] { return server->clientsNamed(kWatchClient) == 0; }));
    devices.setMuted("speakers_a", false);
    EXPECT_TRUE(allOn(*server, "speakers_a", 1));
}

TEST(LinuxOutputDevices, AfterTheSoundServerRestartsTheSessionOutputIsMadeAgainAndNoticesGoOn) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = startServer();
    ASSERT_TRUE(server);
    MuteNotingPactl pactl;
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    LinuxOutputDevices::Options o;
    o.program = pactl.program();
    o.reconnectInterval = 200ms;
    LinuxOutputDevices devices(o, scheduler);
    Told told;
    const auto id = devices.onDefaultChange(told.handler());
    ASSERT_TRUE(id);
    devices.setMuted("speakers_a", true);
    ASSERT_TRUE(sinkExists(*server, kSession));

    // The fresh server's session output is made only once a program plays
    // there, so that the stream is there to be moved when it is made.
    pactl.holdLoads();
    Log::Capture log;
    std::string why;
    ASSERT_TRUE(server->restart(&why)) << why;
    // The connection fell with the old server; it waits before trying again.
    ASSERT_TRUE(common::testing::waitFor([&] { return scheduler.pending() == 1; }));
    Tones tones;
    tones.children.push_back(server->playTone(440, 120));
    ASSERT_TRUE(common::testing::waitFor([&] { return routes(*server).size() == 1; }));
    pactl.forget();

    // The wait over, the fresh server is followed: its session output is
    // made, the stream moved and then (not before: the fresh server plays
    // on the sink) the sink muted again.
    clock.advance(200ms);
    pactl.releaseLoads();
    EXPECT_TRUE(allOn(*server, kSession, 1));
    ASSERT_TRUE(common::testing::waitFor([&] { return pactl.atLastMute().has_value(); }));
    EXPECT_EQ(pactl.atLastMute(), std::vector<std::string>{kSession});
    // The notes are taken just before the mute itself.
    EXPECT_TRUE(common::testing::waitFor([&] { return devices.isMuted("speakers_a") == true; }));
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_EQ(log.count("no sound server"), 1u);

    // Only the new connection can bring this.
    ASSERT_TRUE(server->pactlText({"set-default-sink", "speakers_b"}));
    EXPECT_TRUE(told.reaches(1));
    devices.removeDefaultChange(*id);
    devices.setMuted("speakers_a", false);
    EXPECT_TRUE(allOn(*server, "speakers_a", 1));
}

// A manual scheduler that notes the delay of every one-shot timer.
class NotingScheduler final : public common::Scheduler {
public:
    explicit NotingScheduler(common::ManualClock& clock) : inner_(clock) {}
    const common::Clock& clock() const override { return inner_.clock(); }
    TimerId after(common::Duration delay, std::function<void()> fn, common::Duration leeway) override {
        // Noted once the timer is set: a test that sees the note and moves the
        // clock on must find the timer there, not have it set after the move.
        const TimerId id = inner_.after(delay, std::move(fn), leeway);
        std::lock_guard guard(mutex_);
        delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
        return id;
    }
    TimerId every(common::Duration interval, std::function<void()> fn, common::Duration leeway) override {
        return inner_.every(interval, std::move(fn), leeway);
    }
    void cancel(TimerId id) override { inner_.cancel(id); }
    std::size_t pending() const { return inner_.pending(); }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard guard(mutex_);
        return delays_;
    }

private:
    common::ManualScheduler inner_;
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> delays_;
};

TEST(LinuxOutputDevices, WithoutASoundServerAListenerTriesAgainWaitingLongerEachTime) {
    common::testing::TempDir tmp;
    common::testing::ScopedEnv env("PULSE_SERVER", ("unix:" + (tmp / "none").string()).c_str());
    common::ManualClock clock;
    NotingScheduler scheduler(clock);
    LinuxOutputDevices::Options o;
    o.reconnectInterval = 1s;
    LinuxOutputDevices devices(o, scheduler);
    Log::Capture log;
    const auto id = devices.onDefaultChange([] {});
    ASSERT_TRUE(id);
    for (std::size_t tries = 1; tries <= 5; ++tries) {
        ASSERT_TRUE(common::testing::waitFor([&] { return scheduler.delays().size() == tries; }));
        // Not a moment before its wait is over.
        clock.advance(scheduler.delays().back() - 1ms);
        EXPECT_EQ(scheduler.delays().size(), tries);
        clock.advance(1ms);
    }
    ASSERT_TRUE(common::testing::waitFor([&] { return scheduler.delays().size() == 6; }));
    EXPECT_EQ(scheduler.delays(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 5s, 5s, 5s}));
    // Said once, not at every try.
    EXPECT_EQ(log.count("no sound server"), 1u);
    EXPECT_EQ(common::testing::countThreadsNamed("audio.events"), 1u);
    // The watch is deleted on its queue; it is gone, its loop's thread with
    // it, when the last listener's removal returns.
    devices.removeDefaultChange(*id);
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_EQ(common::testing::countThreadsNamed("audio.events"), 0u);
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
