// A GNOME session, from a client's launch to its first picture: the desktop
// served as the host serves GNOME on Wayland (the desktop chosen from the
// session's environment, the Mutter family and the composition's fallbacks,
// as makeLinuxPlatform builds them), the engine over it, and a paired client
// that launches as a client does: "/launch", RTSP from OPTIONS to PLAY, the
// control stream connected and asked to start, and the video port pinged (at
// once, then every half second). Each launch is timed from its "/launch"
// request to the first video datagram the host sends (the first packet of
// the first picture); the client then cancels, and the next launch begins
// once the host is idle again.
// gnome_shell: GNOME Shell nested in Xvfb (common/testing/GnomeShellSession.h,
// with the host's shell extension). Its nested backend makes no virtual
// monitors: each session is refused one and streams the shell's monitor
// instead, as on any desktop whose compositor cannot make one.
// mutter_headless: a headless Mutter, which makes the session's virtual
// display (the way a GNOME session on a computer's own screens goes).
// mutter_headless_sound: the same with a sound server (a private PulseAudio,
// or with "pipewire" 1 the desktop session's own PipeWire with its
// PulseAudio service, as GNOME runs it), with "playing" 1 a tone playing all
// along, and the host's own sound parts over it (capture, sound server,
// outputs); the client pings the audio port too, and each launch is also
// timed to the first audio datagram ("sound_s" the median, "first_sound_s"
// the first launch's; "silent" counts launches that got none within 10 s of
// their picture). With nothing playing the capture rests (see
// LinuxSystemAudioCapture.h): a session may then get no audio datagram at
// all, which is what those rows show; they wait 3 s for one, then once no
// datagram came for a second start a sound of 2 s in the session and time
// it from its player's start (pacat's own start included) to the first
// audio datagram ("tone_to_sound_ms", the median; "tone_unheard" those
// with none within 5 s). "cores"/"neighbours": everything
// (this process, the compositor and the sound server) kept to that many
// processors (0: all), with that many processes spinning on them from
// before the host starts ("neighbour_cores": what they took).
// Goal: 1 s from launch to the first picture. The time column is the median
// launch; "p95_s" the 95th percentile (nearest rank: with few launches, the
// slowest), "first_s" the first launch (which also starts the host's
// remote-desktop session with the compositor for the first time), "rtsp_s"
// the median of the client's own walk (launch to PLAY answered),
// "streaming_s" the median from launch to the session's "streaming" line,
// "captured_s" from launch to the first picture the capture delivered,
// "refused" how many launches streamed a monitor for want of a virtual
// display (all of them on the nested shell, none on Mutter). The
// host's log lines (with their times) go to standard output, to see where a
// launch spends its time.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <vector>

#include "HostCore/Engine/testing/EngineRoad.h"
#include "HostCore/Media/testing/CaptureTap.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "Platform/linux/compose/DesktopFallbacks.h"
#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/mutter/MutterDesktop.h"
#include "Platform/linux/mutter/MutterShellExtensionSetting.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "common/Log.h"
#include "common/Process.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/LinuxSoundServer.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "common/testing/BusyNeighbours.h"
#include "common/testing/GnomeShellSession.h"
#include "common/testing/MutterSession.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::testing::GnomeShellSession;
using common::testing::ScopedEnv;

constexpr int kLaunches = 7;
constexpr double kGoalSeconds = 1.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double percentile95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(0.95 * double(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
}

std::string fixed(double value, int digits) {
    std::ostringstream out;
    out.precision(digits);
    out << std::fixed << value;
    return out.str();
}

// The environment a host started in that GNOME session has.
struct SessionEnvironment {
    explicit SessionEnvironment(const common::testing::CompositorSession& shell)
        : bus("DBUS_SESSION_BUS_ADDRESS", shell.busAddress().c_str()),
          runtime("XDG_RUNTIME_DIR", shell.runtime().c_str()),
          wayland("WAYLAND_DISPLAY", shell.waylandDisplay().c_str()),
          type("XDG_SESSION_TYPE", "wayland"),
          desktop("XDG_CURRENT_DESKTOP", "GNOME"),
          x("DISPLAY", nullptr),
          forced("TOLVANE_DESKTOP", nullptr) {}
    ScopedEnv bus, runtime, wayland, type, desktop, x, forced;
};

struct Launch {
    double toPicture = 0;
    double toPlay = 0;
    double toStreaming = 0;
    double toCaptured = 0;
    std::optional<double> toSound;  // where the sound was asked for and came
    bool toneTried = false;
    std::optional<double> toneToSound;  // a sound started in the session: its first datagram
};

// What a launch asks of the sound: with `startTone` empty, something plays
// all along; otherwise nothing plays at first, and once the session's
// capture rests `startTone` starts a sound (its player returned).
struct SoundCheck {
    std::function<std::unique_ptr<common::Subprocess>()> startTone;
};

// Once no audio datagram came for a second (the capture rests; 5 s at
// most), starts a sound and times it from the player's start to the first
// audio datagram (5 s at most; nothing when none came). The control stream
// is serviced meanwhile (to within 5 ms), so that the session goes on.
std::optional<double> toneToSound(testing::UdpPinger& audio, testing::ControlTestClient& control,
                                  const SoundCheck& sound) {
    const auto draining = Clock::now();
    auto lastHeard = draining;
    while (Clock::now() - lastHeard < 1s && Clock::now() - draining < 5s) {
        if (audio.receive(1ms))
            lastHeard = Clock::now();
        else
            control.service(1ms);
    }
    auto tone = sound.startTone();
    const auto started = Clock::now();
    std::optional<double> heard;
    while (tone && !heard && Clock::now() - started < 5s) {
        if (audio.receive(1ms))
            heard = seconds(Clock::now() - started);
        else
            control.service(1ms);
    }
    if (tone) {
        tone->kill(SIGTERM);
        tone->wait();
    }
    return heard;
}

// When the capture delivered its first picture since the last reset.
struct CaptureWatch {
    std::atomic<Clock::rep> first{0};
    void reset() { first = 0; }
    void picture() {
        Clock::rep none = 0;
        first.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }
    std::optional<Clock::time_point> firstPicture() const {
        const Clock::rep at = first.load();
        if (at == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }
};

// One launch of `client` against `road`, timed, then cancelled; nothing
// (and `why`) when no picture came. With `sound` the audio port is pinged
// too, and the launch waits for the first audio datagram (after the
// picture 10 s at most, 3 s where nothing plays), then where nothing plays
// times a sound started in the session.
std::optional<Launch> launchOnce(testing::EngineRoad& road, const testing::GameStreamTestClient& client,
                                 common::Log::Capture& log, CaptureWatch& captured, const SoundCheck* sound,
                                 std::string& why) {
    const std::size_t streamingBefore = log.count("info [session] streaming (");
    testing::UdpPinger video, audio;
    testing::ControlTestClient control(*common::fromHex(testing::kKeyHex));
    Launch launch;

    captured.reset();
    const auto launched = Clock::now();
    const std::uint32_t connect = testing::launchAndNegotiate(road, client);
    launch.toPlay = seconds(Clock::now() - launched);
    if (!control.connect(road.ports.control(), connect)) {
        why = "the control stream did not connect";
        return std::nullopt;
    }
    control.send(0x0307);  // start
    auto pinged = Clock::now() - 1h;
    bool pictured = false;
    std::optional<Clock::time_point> picturedAt;
    const auto waiting = [&] {
        if (!picturedAt) return Clock::now() - launched < 20s;
        return sound && !launch.toSound && Clock::now() - *picturedAt < (sound->startTone ? 3s : 10s);
    };
    while (waiting()) {
        if (Clock::now() - pinged >= 500ms) {
            video.ping(road.ports.video());
            if (sound) audio.ping(road.ports.audio());
            pinged = Clock::now();
        }
        if (!picturedAt && video.receive(sound ? 1ms : 2ms)) {
            picturedAt = Clock::now();
            pictured = true;
            launch.toPicture = seconds(*picturedAt - launched);
        }
        if (sound && !launch.toSound && audio.receive(1ms)) launch.toSound = seconds(Clock::now() - launched);
        if (launch.toStreaming == 0 && log.count("info [session] streaming (") > streamingBefore)
            launch.toStreaming = seconds(Clock::now() - launched);
        control.receive(0ms);
    }
    if (!picturedAt) launch.toPicture = seconds(Clock::now() - launched);
    if (sound && sound->startTone && pictured) {
        launch.toneTried = true;
        launch.toneToSound = toneToSound(audio, control, *sound);
    }
    if (launch.toStreaming == 0) launch.toStreaming = launch.toPicture;
    launch.toCaptured = seconds(captured.firstPicture().value_or(Clock::now()) - launched);

    auto cancelled = std::async(std::launch::async, [&] { return client.get("/cancel", true); });
    testing::nextControlMessage(control, 0x0109);
    const bool cancelledOk = cancelled.get().status == 200;
    const bool idle = testing::eventually([&] { return !road.engine->streamHost().isBusy(); }, 20s);
    if (!pictured) {
        why = "no picture within 20 s of the launch";
        return std::nullopt;
    }
    if (!cancelledOk || !idle) {
        why = "the session did not end on \"/cancel\"";
        return std::nullopt;
    }
    return launch;
}

// Launches on the desktop of `desktopSession` (`name` in the label), its
// services answering, as the host on it would.
void launchToPicture(benchmark::State& state, const common::testing::CompositorSession& desktopSession,
                     const std::string& name, const SoundCheck* sound = nullptr, int neighbours = 0) {
    std::string why;
    if (!platform::testing::openMutterDisplays(desktopSession, why)) {
        state.SkipWithError((name + "'s services did not answer: " + why).c_str());
        return;
    }
    SessionEnvironment environment(desktopSession);
    const platform::DesktopChoice desktop = platform::chooseDesktop(platform::probeDesktop());
    if (desktop.backend != platform::DesktopBackend::mutter) {
        state.SkipWithError(("the host chose another desktop than GNOME's: " + desktop.reason).c_str());
        return;
    }
    platform::Platform p = platform::makeSimPlatform();
    const platform::DesktopContext context = platform::desktopContext(desktop, p.userDefaults);
    platform::addDesktop(p, desktop, std::nullopt, platform::makeMutterDesktop(context));
    // The host's own sound parts, as the program has them, over the sound
    // server of this process's PULSE_SERVER (the virtual microphone's FIFO
    // in the session's runtime folder).
    if (sound) {
        p.systemAudioCapture = std::make_shared<platform::LinuxSystemAudioCapture>();
        p.soundServer = std::make_shared<platform::LinuxSoundServer>();
        p.outputDevices = std::make_shared<platform::LinuxOutputDevices>();
    }
    CaptureWatch captured;
    p.screenCapture = std::make_shared<testing::CaptureTap>(
        p.screenCapture, [&captured](platform::CaptureFrameStatus,
                                     const std::shared_ptr<const platform::CapturedImage>& image) {
            if (image) captured.picture();
        });

    // Busy from before the host starts.
    common::testing::BusyNeighbours busy(neighbours);
    testing::EngineRoad road(std::move(p));
    common::Log::Capture log;
    const auto client = testing::pairedClient(road);
    std::vector<Launch> launches;
    const double busy0 = busy.seconds();
    const auto wall0 = Clock::now();
    for (auto _ : state) {
        launches.clear();
        for (int i = 0; i < kLaunches; ++i) {
            auto launch = launchOnce(road, *client, log, captured, sound, why);
            if (!launch) {
                state.SkipWithError(("launch " + std::to_string(i + 1) + ": " + why).c_str());
                return;
            }
            launches.push_back(*launch);
        }
        std::vector<double> toPicture;
        for (const auto& l : launches) toPicture.push_back(l.toPicture);
        state.SetIterationTime(median(toPicture));
    }
    std::vector<double> toPicture, toPlay, toStreaming, toCaptured;
    for (const auto& l : launches) {
        toPicture.push_back(l.toPicture);
        toPlay.push_back(l.toPlay);
        toStreaming.push_back(l.toStreaming);
        toCaptured.push_back(l.toCaptured);
    }
    const double middle = median(toPicture);
    const double p95 = percentile95(toPicture);
    state.counters["p95_s"] = p95;
    if (neighbours > 0) state.counters["neighbour_cores"] = (busy.seconds() - busy0) / seconds(Clock::now() - wall0);
    state.counters["first_s"] = launches.front().toPicture;
    state.counters["rtsp_s"] = median(toPlay);
    state.counters["streaming_s"] = median(toStreaming);
    state.counters["captured_s"] = median(toCaptured);
    state.counters["refused"] = double(log.count("WARN [display] no virtual display; streaming display "));
    std::string label = name + " launch to first picture: median " + fixed(middle, 2) + " s, p95 " + fixed(p95, 2) +
                        " s, first " + fixed(launches.front().toPicture, 2) + " s over " + std::to_string(kLaunches) +
                        " launches, target " + fixed(kGoalSeconds, 0) + " s";
    if (sound) {
        std::vector<double> toSound;
        for (const auto& l : launches)
            if (l.toSound) toSound.push_back(*l.toSound);
        const auto silent = launches.size() - toSound.size();
        state.counters["silent"] = double(silent);
        if (!toSound.empty()) state.counters["sound_s"] = median(toSound);
        const auto first = launches.front().toSound;
        if (first) state.counters["first_sound_s"] = *first;
        label += "; launch to first audio packet: first " + (first ? fixed(*first, 2) + " s" : std::string("none")) +
                 ", median " + (toSound.empty() ? std::string("none") : fixed(median(toSound), 2) + " s") + ", " +
                 std::to_string(silent) + " of " + std::to_string(launches.size()) + " launches without sound";
        if (sound->startTone) {
            std::vector<double> toneToSound;
            for (const auto& l : launches)
                if (l.toneToSound) toneToSound.push_back(*l.toneToSound * 1000);
            const auto unheard = launches.size() - toneToSound.size();
            state.counters["tone_unheard"] = double(unheard);
            if (!toneToSound.empty()) state.counters["tone_to_sound_ms"] = median(toneToSound);
            label += "; a sound started once the capture rested: first audio packet " +
                     (toneToSound.empty() ? std::string("never") : fixed(median(toneToSound), 0) + " ms") +
                     " after its player started (median), " + std::to_string(unheard) + " of " +
                     std::to_string(launches.size()) + " unheard";
        }
    }
    state.SetLabel(label);
}

void gnomeShellLaunchToPicture(benchmark::State& state) {
    std::string why;
    GnomeShellSession::Options options;
    options.extensions = {GnomeShellSession::hostExtension()};
    auto shell = GnomeShellSession::start(options, &why);
    if (!shell) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The extension answers this program, as it answers a build tree's
    // once the person turned it on with it.
    platform::MutterShellExtensionSetting setting({shell->busAddress(), shell->userEnvironment()});
    if (auto recorded = setting.recordProgram(std::filesystem::read_symlink("/proc/self/exe")); !recorded.ok()) {
        state.SkipWithError(recorded.text().c_str());
        return;
    }
    launchToPicture(state, *shell, "GNOME Shell");
}

void mutterLaunchToPicture(benchmark::State& state) {
    std::string why;
    auto mutter = common::testing::MutterSession::start({1280, 800}, &why);
    if (!mutter) {
        state.SkipWithError(why.c_str());
        return;
    }
    launchToPicture(state, *mutter, "headless Mutter");
}

// A sound server for the session: a private PulseAudio, or the desktop
// session's own PipeWire with its PulseAudio service started in it, as a
// GNOME session runs it (a null sink as the output: the session has no
// sound card). With `playing`, a tone plays into its default output all
// along, as music would (so the capture never rests). PULSE_SERVER names it
// while it lives.
class PlayingSoundServer {
public:
    static std::unique_ptr<PlayingSoundServer> start(bool pipeWire, bool playing,
                                                     common::testing::CompositorSession& desktop, std::string& why) {
        std::unique_ptr<PlayingSoundServer> s(new PlayingSoundServer());
        if (!pipeWire) {
            s->pulse_ = common::testing::PulseServer::start(common::testing::PulseServer::Options{}, &why);
            if (!s->pulse_) return nullptr;
            s->server_ = s->pulse_->serverString();
        } else {
            s->service_ = desktop.spawn({"pipewire-pulse"}, &why);
            if (!s->service_) return nullptr;
            s->server_ = "unix:" + (desktop.runtime() / "pulse/native").string();
            if (!common::testing::waitForSocket(desktop.runtime() / "pulse/native", *s->service_, [&] {
                    return s->pactl({"load-module", "module-null-sink", "sink_name=speakers"}) &&
                           s->pactl({"set-default-sink", "speakers"});
                })) {
                why = "pipewire-pulse did not start in the desktop's session";
                return nullptr;
            }
            s->env_.emplace("PULSE_SERVER", s->server_.c_str());
        }
        if (!playing) return s;
        s->tone_ = s->playTone(180);
        if (!s->tone_) {
            why = "pacat did not start";
            return nullptr;
        }
        return s;
    }
    // Plays a tone for `seconds` into the default output; its player.
    std::unique_ptr<common::Subprocess> playTone(double seconds) {
        return common::testing::PulseServer::playToneOn(
            server_, dir_.path() / ("tone" + std::to_string(tones_++) + ".raw"), 1000, seconds);
    }
    ~PlayingSoundServer() {
        if (tone_) {
            tone_->kill(SIGTERM);
            tone_->wait();
        }
        env_.reset();
        if (service_) {
            service_->kill(SIGTERM);
            service_->wait();
        }
    }

private:
    PlayingSoundServer() = default;
    bool pactl(const std::vector<std::string>& arguments) const {
        common::ProcessOptions po;
        po.argv = {"pactl", "--server=" + server_};
        po.argv.insert(po.argv.end(), arguments.begin(), arguments.end());
        return common::runProcess(po, {}, std::chrono::seconds(5)).succeeded();
    }

    common::testing::TempDir dir_;
    std::unique_ptr<common::testing::PulseServer> pulse_;
    std::unique_ptr<common::Subprocess> service_;
    std::optional<ScopedEnv> env_;
    std::string server_;
    std::unique_ptr<common::Subprocess> tone_;
    int tones_ = 0;
};

// Headless Mutter with a sound server, all on `cores` processors shared
// with `neighbours` spinning processes.
void mutterLaunchToSound(benchmark::State& state) {
    const int cores = int(state.range(0)), neighbours = int(state.range(1));
    const bool pipeWire = state.range(2) != 0, playing = state.range(3) != 0;
    // Before anything starts: the compositor and the sound server keep to
    // the same processors.
    common::testing::KeptToProcessors kept(cores);
    std::string why;
    auto mutter = common::testing::MutterSession::start({1280, 800}, &why);
    auto server = mutter ? PlayingSoundServer::start(pipeWire, playing, *mutter, why) : nullptr;
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::string name = pipeWire ? "headless Mutter with PipeWire's sound" : "headless Mutter with PulseAudio";
    if (!playing) name += ", nothing playing";
    SoundCheck sound;
    if (!playing) sound.startTone = [&server] { return server->playTone(2); };
    launchToPicture(state, *mutter, name, &sound, neighbours);
}

BENCHMARK(gnomeShellLaunchToPicture)
    ->Name("sessionStart/gnome_shell")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(mutterLaunchToPicture)
    ->Name("sessionStart/mutter_headless")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(mutterLaunchToSound)
    ->Name("sessionStart/mutter_headless_sound")
    ->ArgNames({"cores", "neighbours", "pipewire", "playing"})
    ->Args({0, 0, 0, 1})
    ->Args({2, 2, 0, 1})
    ->Args({0, 0, 1, 1})
    ->Args({2, 2, 1, 1})
    ->Args({2, 2, 0, 0})
    ->Args({2, 2, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
