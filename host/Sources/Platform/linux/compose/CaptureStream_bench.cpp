// A frame from a desktop to NV12 (Rec. 709, limited range) at 1920x1080 and
// 3840x2160 through the host's capture stream (CaptureStream on the loop it
// shares with its source): headless sway through screen-copy, headless Mutter
// through its screen cast and PipeWire, and a private Xvfb through the X
// capture the host opens on an X desktop (X11ScreenCapture: XDamage's
// rectangles, shared memory). Each iteration paints new colours with a test
// client (a Wayland window; on X a connection of its own drawing on the
// root window), not timed, and waits for the frame that shows them; the
// real time includes the compositor drawing its next frame, the process CPU
// time is what the host spends (the client's drawing excluded) and the test's
// own thread waiting for the picture.
// The x11 rows are what the Wayland rows are compared with, like for like
// (the same stream, hand-over and waiting, in the same run): goal, a
// Wayland row's CPU a full-screen change at most 1.5 times x11's at the
// same size; sway_line_1080p changes one line of text's rows, as
// x11_line_1080p does. captureAndConvert/capture_convert_*
// (X11ScreenCapture_bench) stays the bare figure of the X path: one fetch
// and conversion of an unchanged screen on the benchmark's own thread, with
// no damage events, no capture loop, no hand-over and no waiting thread;
// the goal for one line's fetch and conversion (0.15 ms at 1080p) is
// measured on its captureAndConvertLine/line_1080p. The capture's threads
// also wake once a frame interval while they wait for a change (to say
// "idle"): that counts in both CPU figures, the more the slower the
// compositor draws.
// "frames_per_change" counts the pictures the stream converted and handed
// over per change: 1 when a change costs one conversion, more when the
// compositor hands over pictures that show nothing new. "capture_ms" is
// the CPU time of the capture's own threads (the loop the stream shares
// with its source: "pipewire.video", "wayland.capture" or "x11.capture", and
// PipeWire's own threads) per change, whenever it was spent: pictures
// compared or converted while the timing was paused count too (the
// comparison of a copy the compositor sent again after a whole-screen change
// among them), and nothing of the test's drawing; "wakes_per_change" how
// often those threads were put on a processor per change (on a virtual
// machine each costs some tens of microseconds, whatever the thread then
// does). "timed_capture_ms" is what those threads spent within the timed
// part of each change (the CPU column): the rest of that column is the
// test's own thread waiting for the picture.
// "idle_per_change" counts the looks that found nothing new (one a frame
// interval while the compositor draws, then one each 50 ms while the screen
// stays still, and in the pause after each change): each costs a sleep and a
// wake of the capture's thread, which on a virtual machine can come to
// 0.1-0.2 ms of processor time.
//
// busyRate: a busy screen (a square in a corner changing every 60th of a
// second, or at each frame the compositor draws when it draws fewer)
// streamed at 60, 50 and 40 frames a second: "frames/s" is what the stream
// delivered. A compositor shows a new picture only on its refresh
// (60 Hz here), so a lower rate must be met by taking most of its refreshes,
// not every second one. Goal: the asked rate, within 5 %, on sway; on Mutter
// it cannot be more than Mutter draws ("frames/s" at 60 is that limit).
// "capture_cores": the capture's threads' CPU time a second (as
// "capture_ms" above), the corner's change converted each picture.
// mutter_virtual: the same on a virtual display the host made (the busy
// window on it), as a session streams one. "compositor_main_cores" is
// the compositor's main thread's processor time over the five seconds (at
// 1, it draws as fast as it can), "compositor_cores" all of its threads'
// (a headless Mutter's software renderer's included).
//
// still: nothing changes on the output after the first picture; the
// capture's threads' CPU time a second ("capture_cores", goal: next to
// nothing) and the idle reports a second ("idle/s": the capture still
// tells the pipeline it is alive, well within its stall limit of 100 ms).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "common/testing/MutterSession.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
// Xlib last: it defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

namespace tolvane::platform {
namespace {

using testing::WaylandPainter;

// Whether a thread of this process (by its name) is a capture source's loop:
// PipeWire's, screen-copy's or the X capture's.
bool isCaptureLoop(const std::string& name) {
    return name == "pipewire.video" || name == "wayland.capture" || name == "x11.capture";
}

// This process's threads that capture, found by name: the capture loops.
struct CaptureTask {
    std::filesystem::path dir;  // its entry in /proc/self/task
    clockid_t clock;            // its CPU clock
};
std::vector<CaptureTask> captureTasks() {
    std::vector<CaptureTask> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!isCaptureLoop(name)) continue;
        // The kernel's clock of a task in this process: its id inverted,
        // shifted by three, with the thread and scheduler-time bits set.
        const auto clock = clockid_t((~unsigned(std::stoi(task.path().filename().string())) << 3) | 6);
        tasks.push_back({task.path(), clock});
    }
    return tasks;
}

// CPU time in seconds of the threads that capture, by their CPU clocks
// (which count a thread running as it is read up to that moment, where
// schedstat's first field lags by as much as a scheduler tick), and the
// times they were put on a processor (schedstat's third field, left out of
// the snapshots around the timed part, so that only the clocks are read
// between them and the timing).
struct CaptureThreads {
    double seconds = 0;  // all of them
    double wakes = 0;    // times they were switched in
};
CaptureThreads captureThreads(const std::vector<CaptureTask>& tasks, bool withWakes = true) {
    CaptureThreads all;
    if (withWakes) {
        for (const CaptureTask& task : tasks) {
            std::ifstream schedstat(task.dir / "schedstat");
            unsigned long long onCpu = 0, waited = 0, slices = 0;
            if (schedstat >> onCpu >> waited >> slices) all.wakes += double(slices);
        }
    }
    for (const CaptureTask& task : tasks) {
        timespec t{};
        if (::clock_gettime(task.clock, &t) != 0) continue;
        const double seconds = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
        all.seconds += seconds;
    }
    return all;
}
CaptureThreads captureThreads() { return captureThreads(captureTasks()); }
double captureThreadsSeconds() { return captureThreads().seconds; }

// The colours the screen of a row of changes starts with, and those of its
// first change; later changes take turns between the two.
constexpr WaylandPainter::Colours firstColours{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr WaylandPainter::Colours secondColours{0x123456, 0xFEDCBA, 0x808080, 0x00FFFF};

// A change each iteration, drawn by `painter` (a test client of the desktop
// under test, showing firstColours: a WaylandPainter or an X11Painter): the
// whole screen's quadrants in new colours, or (`line`) one line of text's
// rows (18 rows, 1200 pixels wide, at the centre) turning white or black.
template <typename Painter>
void frames(benchmark::State& state, ScreenCapture& capture, std::uint32_t display, Painter& painter, int w, int h,
            bool line) {
    testing::CapturedFrames captured;
    const auto settings = testing::testSettings(w, h);
    auto stream = capture.makeStream(display, settings, captured.handler(), captured.stopHandler());
    if (const common::Status status = stream->start(); !status.ok()) {
        state.SkipWithError(status.text().c_str());
        return;
    }
    // The stream's start (connecting, negotiating, mapping buffers, the
    // converter's first images) is not a change's cost: timing starts once
    // the first picture and a first change came, the first picture held
    // meanwhile (as the encoder holds the picture before), so that the
    // converter has made both images it takes turns with. Otherwise the
    // second image would be made (its memory touched the first time: 5-10 ms
    // on a virtual machine) whenever a change first brings two pictures.
    auto shown = captured.waitForComplete([](const CapturedImage&) { return true; });
    if (!shown) {
        state.SkipWithError("the stream delivered no picture");
        return;
    }
    if (line) {
        painter.paintRect(w / 2 - 600, h / 2 - 9, 1200, 18, 0xFFFFFF);
    } else {
        painter.paint(secondColours);
    }
    if (!captured.waitForComplete([&](const CapturedImage& i) {
            if (!line) return testing::showsQuadrants(i, secondColours, settings);
            return testing::near(testing::sampleNV12(i, w / 2 + 598, h / 2),
                                 testing::expectedYUV(0xFFFFFF, settings.colorMatrix, settings.fullRange));
        })) {
        state.SkipWithError("no frame showed the first change");
        return;
    }
    shown.reset();
    {
        std::lock_guard guard(captured.mutex);
        captured.complete.clear();
    }
    // The first change was to the second colours (a white line).
    bool odd = true;
    std::size_t converted = 0;
    const std::size_t statusesBefore = captured.statusCount();
    // The capture's threads, found once: what they spent within the timed
    // part comes from snapshots taken just before the timing resumes and
    // just after it pauses, so reading them is not in it.
    const std::vector<CaptureTask> tasks = captureTasks();
    const CaptureThreads before = captureThreads(tasks);
    double inWindow = 0;
    for (auto _ : state) {
        state.PauseTiming();
        odd = !odd;
        const auto& colours = odd ? secondColours : firstColours;
        const std::uint32_t lineColour = odd ? 0xFFFFFF : 0x000000;
        if (line) {
            painter.paintRect(w / 2 - 600, h / 2 - 9, 1200, 18, lineColour);
        } else {
            painter.paint(colours);
        }
        const CaptureThreads from = captureThreads(tasks, false);
        state.ResumeTiming();
        auto image = captured.waitForComplete([&](const CapturedImage& i) {
            if (!line) return testing::showsQuadrants(i, colours, settings);
            return testing::near(testing::sampleNV12(i, w / 2 + 598, h / 2),
                                 testing::expectedYUV(lineColour, settings.colorMatrix, settings.fullRange));
        });
        if (!image) {
            state.SkipWithError("no frame showed the new colours");
            break;
        }
        state.PauseTiming();
        const CaptureThreads to = captureThreads(tasks, false);
        inWindow += 1000 * (to.seconds - from.seconds);
        // Pictures that follow the one awaited still belong to this change.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard guard(captured.mutex);
            converted += captured.complete.size();
            captured.complete.clear();
        }
        state.ResumeTiming();
    }
    const CaptureThreads after = captureThreads(tasks);
    const auto statuses = captured.statusesFrom(statusesBefore);
    stream->stop();
    const double changes = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["capture_ms"] = 1000 * (after.seconds - before.seconds) / changes;
    state.counters["wakes_per_change"] = (after.wakes - before.wakes) / changes;
    state.counters["timed_capture_ms"] = inWindow / changes;
    state.counters["frames_per_change"] = double(converted) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["idle_per_change"] =
        double(std::count(statuses.begin(), statuses.end(), CaptureFrameStatus::idle)) /
        double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
}

// The same with a Wayland client painting on `wayland`.
void frames(benchmark::State& state, ScreenCapture& capture, std::uint32_t display, const std::string& wayland,
            int w, int h, bool line = false) {
    std::string why;
    auto painter = WaylandPainter::open(wayland, firstColours, why);
    if (!painter) {
        state.SkipWithError(why.c_str());
        return;
    }
    frames(state, capture, display, *painter, w, h, line);
}

void sway(benchmark::State& state, int w, int h, bool line = false) {
    std::string why;
    auto compositor = common::testing::SwayCompositor::start({w, h}, &why);
    if (!compositor) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto opened = WlrDisplays::open(compositor->ipcSocket(), compositor->waylandDisplay());
    if (!opened.ok()) {
        state.SkipWithError(opened.status().text().c_str());
        return;
    }
    auto displays = *opened;
    WlrScreenCapture capture(compositor->waylandDisplay(), displays);
    frames(state, capture, displays->mainDisplay(), compositor->waylandDisplay(), w, h, line);
}

// A headless Mutter and its displays once it answers on its bus; the
// benchmark is skipped, with the reason, when it does not.
struct MutterUnderTest {
    std::unique_ptr<common::testing::MutterSession> session;
    std::shared_ptr<MutterDisplays> displays;
};

std::optional<MutterUnderTest> startMutter(benchmark::State& state, int w, int h) {
    std::string why;
    MutterUnderTest mutter{common::testing::MutterSession::start({w, h}, &why), nullptr};
    if (mutter.session) {
        common::testing::waitFor(
            [&] {
                auto opened = MutterDisplays::open(mutter.session->busAddress(), mutter.session->pipeWireSocket());
                if (!opened.ok()) why = opened.status().text();
                mutter.displays = std::move(opened).valueOr(nullptr);
                return mutter.displays != nullptr;
            },
            std::chrono::seconds(15));
    }
    if (!mutter.displays) {
        state.SkipWithError(why.c_str());
        return std::nullopt;
    }
    return mutter;
}

void mutter(benchmark::State& state, int w, int h) {
    auto started = startMutter(state, w, h);
    if (!started) return;
    auto& [session, displays] = *started;
    MutterScreenCapture capture(displays);
    frames(state, capture, displays->mainDisplay(), session->waylandDisplay(), w, h);
}

// The test client on an X server: a connection of its own that draws on the
// root window (what the X capture takes), as WaylandPainter draws its
// window; each paint returns once the server has drawn it.
class X11Painter {
public:
    static std::unique_ptr<X11Painter> open(const std::string& display, const WaylandPainter::Colours& colours,
                                            std::string& why) {
        auto opened = X11Connection::open(display);
        if (!opened.ok()) {
            why = opened.status().text();
            return nullptr;
        }
        auto painter = std::unique_ptr<X11Painter>(new X11Painter(std::move(*opened)));
        if (!painter->paint(colours)) {
            why = "the X server did not draw";
            return nullptr;
        }
        return painter;
    }
    ~X11Painter() { XFreeGC(dpy(), gc_); }

    // The four quadrants (top left, top right, bottom left, bottom right).
    bool paint(const WaylandPainter::Colours& colours) {
        const int w = DisplayWidth(dpy(), DefaultScreen(dpy())), h = DisplayHeight(dpy(), DefaultScreen(dpy()));
        for (std::size_t q = 0; q < 4; ++q) {
            const int x = q % 2 ? w / 2 : 0, y = q / 2 ? h / 2 : 0;
            fill(x, y, q % 2 ? w - w / 2 : w / 2, q / 2 ? h - h / 2 : h / 2, colours[q]);
        }
        return sync();
    }
    bool paintRect(int x, int y, int width, int height, std::uint32_t colour) {
        fill(x, y, width, height, colour);
        return sync();
    }

private:
    explicit X11Painter(std::unique_ptr<X11Connection> x)
        : x_(std::move(x)), gc_(XCreateGC(dpy(), DefaultRootWindow(dpy()), 0, nullptr)) {}
    _XDisplay* dpy() const { return x_->display(); }
    void fill(int x, int y, int width, int height, std::uint32_t colour) {
        XSetForeground(dpy(), gc_, colour);
        XFillRectangle(dpy(), DefaultRootWindow(dpy()), gc_, x, y, unsigned(width), unsigned(height));
    }
    bool sync() {
        XSync(dpy(), False);
        return !x_->broken();
    }

    std::unique_ptr<X11Connection> x_;
    GC gc_;
};

// A private Xvfb of `w`x`h`, captured as the host captures an X desktop
// (X11ScreenCapture: shared memory, XDamage's rectangles), painted by a
// client of its own.
void x11(benchmark::State& state, int w, int h, bool line = false) {
    std::string why;
    auto server = common::testing::XServer::start({common::testing::XServer::Kind::xvfb, w, h}, &why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    X11ScreenCapture capture(X11ScreenCapture::Options{server->displayName()});
    auto displays = capture.shareableDisplays();
    if (!displays.ok() || displays->empty()) {
        state.SkipWithError(displays.ok() ? "the X server has no monitor" : displays.status().text().c_str());
        return;
    }
    auto painter = X11Painter::open(server->displayName(), firstColours, why);
    if (!painter) {
        state.SkipWithError(why.c_str());
        return;
    }
    frames(state, capture, displays->front(), *painter, w, h, line);
}

// The processor time in seconds of this process's descendant named `name`
// (the compositor under test): its main thread's and all of its threads'
// (its renderer's too); nothing when there is none.
struct ProcessorTime {
    double main = 0;
    double all = 0;
};
std::optional<ProcessorTime> descendantSeconds(const std::string& name) {
    const auto parentOf = [](const std::string& pid) -> std::string {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return {};
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        return parent;
    };
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        if (!std::getline(comm, command) || command != name) continue;
        std::string up = pid;
        for (int depth = 0; depth < 8 && !up.empty() && up != "0" && up != self; ++depth) up = parentOf(up);
        if (up != self) continue;
        ProcessorTime time;
        for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task")) {
            std::ifstream schedstat(task.path() / "schedstat");
            unsigned long long onCpu = 0;
            if (!(schedstat >> onCpu)) continue;
            time.all += double(onCpu) / 1e9;
            if (task.path().filename() == pid) time.main = double(onCpu) / 1e9;
        }
        return time;
    }
    return std::nullopt;
}

// Delivered frames a second of a busy screen at 1920x1080 and `fps`.
void busyRate(benchmark::State& state, ScreenCapture& capture, std::uint32_t display, const std::string& wayland,
              const std::string& compositor) {
    std::string why;
    auto painter = WaylandPainter::open(wayland, {0x203050, 0x305020, 0x502030, 0x402860}, why);
    if (!painter) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Paints as a program that animates does, one picture a frame the
    // compositor draws: painting each 60th of a second whatever it draws
    // had a headless Mutter (slower than that) upload pictures it never
    // showed, and deliver half the frames.
    painter->paceByFrames();
    auto settings = testing::testSettings(1920, 1080);
    settings.minimumFrameInterval = 1.0 / double(state.range(0));
    std::atomic<int> delivered{0};
    auto stream = capture.makeStream(
        display, settings,
        [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage>) {
            if (status == CaptureFrameStatus::complete) ++delivered;
        },
        [](const common::Status&) {});
    if (const common::Status status = stream->start(); !status.ok()) {
        state.SkipWithError(status.text().c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        auto next = std::chrono::steady_clock::now();
        for (unsigned n = 1; !stop; ++n) {
            painter->paintRect(1920 - 112, 1080 - 112, 96, 96, 0x204080 + 0x0A0602 * (n % 16));
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double fps = 0, mainCores = 0, cores = 0, captureCores = 0;
    for (auto _ : state) {
        const int delivered0 = delivered;
        const double cpu = captureThreadsSeconds();
        const auto started = std::chrono::steady_clock::now();
        const auto before = descendantSeconds(compositor);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fps = (delivered - delivered0) / seconds;
        captureCores = (captureThreadsSeconds() - cpu) / seconds;
        const auto after = descendantSeconds(compositor);
        if (before && after) {
            mainCores = (after->main - before->main) / seconds;
            cores = (after->all - before->all) / seconds;
        }
    }
    stop = true;
    ticker.join();
    stream->stop();
    state.counters["frames/s"] = fps;
    state.counters["compositor_main_cores"] = mainCores;
    state.counters["compositor_cores"] = cores;
    state.counters["capture_cores"] = captureCores;
}

// A still output at 1920x1080, streamed at 60 frames a second.
void still(benchmark::State& state, ScreenCapture& capture, std::uint32_t display, const std::string& wayland) {
    std::string why;
    auto painter = WaylandPainter::open(wayland, {0x203050, 0x305020, 0x502030, 0x402860}, why);
    if (!painter) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto settings = testing::testSettings(1920, 1080);
    std::atomic<int> complete{0}, idle{0};
    auto stream = capture.makeStream(
        display, settings,
        [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage>) {
            if (status == CaptureFrameStatus::complete) ++complete;
            if (status == CaptureFrameStatus::idle) ++idle;
        },
        [](const common::Status&) {});
    if (const common::Status status = stream->start(); !status.ok()) {
        state.SkipWithError(status.text().c_str());
        return;
    }
    if (!common::testing::waitFor([&] { return complete > 0; })) {
        state.SkipWithError("the stream delivered no picture");
        return;
    }
    // The window's last draws settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cores = 0, idlePerSecond = 0;
    for (auto _ : state) {
        const int before = idle;
        const double cpu = captureThreadsSeconds();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        idlePerSecond = (idle - before) / seconds;
        cores = (captureThreadsSeconds() - cpu) / seconds;
    }
    stream->stop();
    state.counters["capture_cores"] = cores;
    state.counters["idle/s"] = idlePerSecond;
}

// Starts a 1080p sway and hands its screen-copy capture, main display and
// Wayland socket to `measure`; skips the row when sway cannot run.
template <typename Measure>
void onSway(benchmark::State& state, const Measure& measure) {
    std::string why;
    auto compositor = common::testing::SwayCompositor::start({1920, 1080}, &why);
    if (!compositor) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto opened = WlrDisplays::open(compositor->ipcSocket(), compositor->waylandDisplay());
    if (!opened.ok()) {
        state.SkipWithError(opened.status().text().c_str());
        return;
    }
    WlrScreenCapture capture(compositor->waylandDisplay(), *opened);
    measure(capture, (*opened)->mainDisplay(), compositor->waylandDisplay());
}

void swayStill(benchmark::State& state) {
    onSway(state, [&](ScreenCapture& capture, std::uint32_t display, const std::string& wayland) {
        still(state, capture, display, wayland);
    });
}

void swayBusyRate(benchmark::State& state) {
    onSway(state, [&](ScreenCapture& capture, std::uint32_t display, const std::string& wayland) {
        busyRate(state, capture, display, wayland, "sway");
    });
}

void mutterBusyRate(benchmark::State& state) {
    auto started = startMutter(state, 1920, 1080);
    if (!started) return;
    auto& [session, displays] = *started;
    MutterScreenCapture capture(displays);
    busyRate(state, capture, displays->mainDisplay(), session->waylandDisplay(), "mutter");
}

// On a virtual display, placed first so that the busy window opens on it.
void mutterVirtualBusyRate(benchmark::State& state) {
    auto started = startMutter(state, 1920, 1080);
    if (!started) return;
    auto& [session, displays] = *started;
    const auto main = displays->mainDisplay();
    auto handle = displays->create({}, nullptr);
    if (const auto made = handle->apply({false, {{1920, 1080, 60}}}); !made.ok()) {
        state.SkipWithError(made.text().c_str());
        return;
    }
    const auto id = handle->displayID();
    if (const auto placed = displays->configure({{{id, Point{0, 0}}, {main, Point{1920, 0}}}, {}}); !placed.ok()) {
        state.SkipWithError(placed.text().c_str());
        return;
    }
    MutterScreenCapture capture(displays);
    busyRate(state, capture, id, session->waylandDisplay(), "mutter");
}

BENCHMARK(swayBusyRate)->Name("busyRate/sway_1080p")->ArgName("fps")->Arg(60)->Arg(50)->Arg(40)
    ->Iterations(1)->UseRealTime();
BENCHMARK(mutterBusyRate)->Name("busyRate/mutter_1080p")->ArgName("fps")->Arg(60)->Arg(50)
    ->Iterations(1)->UseRealTime();
BENCHMARK(mutterVirtualBusyRate)->Name("busyRate/mutter_virtual_1080p")->ArgName("fps")->Arg(60)
    ->Iterations(1)->UseRealTime();
BENCHMARK(swayStill)->Name("still/sway_1080p")->Iterations(1)->UseRealTime();

// The rows of changes: real time and the whole process's CPU time per change.
const bool changeRows = [] {
    struct Row {
        const char* name;
        void (*run)(benchmark::State&);
        int iterations;
    };
    const Row rows[] = {
        {"sway/sway_screencopy_1080p", [](benchmark::State& s) { sway(s, 1920, 1080); }, 60},
        {"sway/sway_line_1080p", [](benchmark::State& s) { sway(s, 1920, 1080, true); }, 60},
        {"sway/sway_screencopy_2160p", [](benchmark::State& s) { sway(s, 3840, 2160); }, 30},
        {"x11/x11_1080p", [](benchmark::State& s) { x11(s, 1920, 1080); }, 60},
        {"x11/x11_line_1080p", [](benchmark::State& s) { x11(s, 1920, 1080, true); }, 60},
        {"x11/x11_2160p", [](benchmark::State& s) { x11(s, 3840, 2160); }, 30},
        {"mutter/mutter_pipewire_1080p", [](benchmark::State& s) { mutter(s, 1920, 1080); }, 60},
        {"mutter/mutter_pipewire_2160p", [](benchmark::State& s) { mutter(s, 3840, 2160); }, 30},
    };
    for (const Row& row : rows) {
        benchmark::RegisterBenchmark(row.name, row.run)
            ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(row.iterations);
    }
    return true;
}();

}  // namespace
}  // namespace tolvane::platform
