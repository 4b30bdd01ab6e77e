// The stream as the host runs it, against a private X server (Xvfb): the X11
// capture, the capture pipeline with the software encoder, and the video
// sender sealing packets; a test client's depacketiser and decoder on the
// other side where the bench needs to see the picture.
//
// - changeToPacket: a grey square on a desktop picture turns light or dark at
//   random moments (60 to 140 ms apart), 300 changes; "median_ms", "p95_ms" and "max_ms": the time from the
//   drawing request to the datagram that completes the first frame showing it (found by decoding the frames: a
//   frame shows the latest change of its grey drawn before the capture took its picture; "changes" counts the
//   changes found). Goal at 1080p60: median 12 ms or less, 95th
//   percentile 20 ms or less. Beside it, the client's end: every datagram also crosses a UDP socket on the
//   loopback to a thread that puts each frame together as its packets arrive and decodes it at once (libavcodec's
//   H.264 decoder, one thread); "decoded_ms" and "decoded_p95_ms" run from the drawing request to the decoded
//   picture that first shows the change, "packet_to_decoded_ms" (and its p95) from the datagram completing the
//   frame leaving the host to that picture, "client_decode_ms" the decoder's own part; "client_dropped" counts
//   datagrams the loopback refused, "client_errors" frames the decoder refused or gave no picture for at once.
//   No network lies between and the decoder shares this machine's processors: a real client's network adds its
//   part, its decoder (often hardware) its own. "capture_ms" (median; "capture_p95_ms") is the part until the capture handed the
//   picture over to the pipeline (the frame's capture time: the wait for the desktop to show the change and for
//   the capture's next frame slot, the fetch and the conversion), "encode_ms" from then to the encoder's output
//   (with any wait for it: "slot_wait_ms" until the encoder started on the picture, "encoder_ms" its encode),
//   "send_ms" from the encoder's output to the datagram (sealing and sending), all medians; "frames/s" the
//   pictures encoded a second while the changes came, "skipped" those that a newer one replaced while they
//   waited for the encoder. Rows with a still desktop, with one that keeps
//   changing around the square (moving 1), and a busy screen (moving 2): a 96-pixel square in a corner changing
//   every frame while the square at the top changes. Goal for the busy screen at 1080p60: median 8 ms or less,
//   95th percentile 14 ms or less, to the packet; to the decoded picture, median 10 ms, 95th percentile 14 ms;
//   the change captured within 2 ms while the encoder idles
//   ("capture_idle_ms" and "capture_idle_p95_ms": change -> captured of the "changes_idle" drawn while the encoder
//   was idle; "change_to_encoded_ms" and "change_to_encoded_p95_ms": from the drawing request to the encoder's
//   output; the busy rows' label sums them up against their targets on one line). Every picture the capture hands over is looked at too: "not_captured" counts
//   the changes no captured picture showed before the next change (the desktop never showed them: the
//   capture takes every picture the compositor hands over that is newer than the last), "missed" those
//   captured but never sent (the host's fault: it must stay 0), "captured_fps" the pictures the capture
//   handed over a second while the changes were made (a busy screen changes 60 times a second). "tail_capture_ms",
//   "tail_slot_ms", "tail_encoder_ms" and "tail_send_ms" split the slowest 5 % of the changes the same way
//   (means); the label names the encoder's speed preset at the end. What moves elsewhere starts a second before
//   the changes.
// - changeToPacket/sway and changeToPacket/mutter: the busy screen on a headless sway (screen-copy) and a
//   headless Mutter (screen cast through PipeWire), drawn by a Wayland client's full-screen window. Goal at
//   1080p60: median 10 ms or less. The figures above run from the client's commit of the change to the packet,
//   as on X11; beside them, the compositor's share and the host's. "commit_to_drawn_ms" (median): from the commit
//   to the time of the frame callback the compositor sent for it, once it finished the frame that drew the change
//   (sway takes that time after drawing, committing the output and making the screen copies of that frame, so it
//   includes the copy into the host's buffer; whole milliseconds, taken at their middle; "drawn" counts the
//   changes with one); "drawn_to_packet_ms" and "drawn_to_packet_p95_ms": from then to the packet (the capture,
//   with Mutter the wait for its cast picture too, the encoder and the sealing). Where the compositor offers
//   presentation time, the same split at the moment it presented the change (nanoseconds, on the clock it names):
//   "commit_to_shown_ms" (median), "shown_to_packet_ms" and "shown_to_packet_p95_ms". A change whose own picture
//   the corner's next one replaced before the compositor drew it counts as shown with that next one; "shown"
//   counts the changes with a presentation time, "shown_discarded" those whose own picture the compositor
//   discarded, "shown_unanswered" those it never told of (headless sway takes the feedback but never presents:
//   its headless output has no presentation), "presentation" whether it offers presentation time at all.
//   The compositor draws the busy screen for three seconds before the capture starts; over the last two of them
//   "compositor_main_cores_uncaptured" is what its main thread took, and while the changes come
//   "compositor_cores" what its whole process took and "compositor_main_cores" its main thread's part (the
//   thread that composes the frames and, with Mutter, paints each cast picture; -1 where /proc could not be
//   read). Headless Mutter 43 renders in
//   software (about 3 cores here against sway's 0.1) and paints the whole stage a second time for every cast
//   picture, into an offscreen framebuffer it allocates and clears anew each time: most of the time from the
//   commit to the packet is that, before the picture reaches the host (which takes it within 0.1 ms and converts
//   it in under 1 ms), and the figure follows how busy the machine's other processors are (change -> decoded
//   30-70 ms, 20-42 pictures/s).
// - steadyRate: 4K60 H.264 (and HEVC 1080p60) of the changing desktop while a neighbour process keeps processors
//   busy; the rate the
//   stream settles at ("frames/s"; "sent_fps": the rate the pipeline sends at) and how evenly its frames go
//   ("interval_p95_ms", "interval_max_ms": the spacing of the encoded pictures; "skipped" frames). Goal: a
//   steady rate, 50 fps or more, or a steady lowered one; "neighbour_cores" is what the neighbour took,
//   "encode_mean_ms" and "encode_p95_ms" what the encodes took (the figures the rate policy judges).
//   "long_encodes" counts the encodes that took more than two intervals of the rate sent at the end: two
//   pictures come while one runs, and the older of them is skipped (an encode that the machine's other
//   programs held up, where the rate's other encodes fit); skips beyond them come from runs of encodes
//   longer than the interval.
// - cpuPerStream: the processor time of the whole host side (capture,
//   conversion, encoder, sealing, sending to a UDP socket) per second of
//   streaming, in cores, for a still desktop and a changing one (text
//   scrolling in a panel, a window gliding over it). Goals: 1080p60 H.264 of
//   a changing desktop 0.5 core or less; a still screen 0.05 core or less.
//   The drawing client's own time is left out. "moving" 2: a still desktop
//   under a pointer moved 60 times a second (goal: 0.1 core or less). "xserver_cores" is the X
//   server's time over the same seconds (fetches, and the drawing of a moving
//   desktop), "with_xserver" the sum; the label names the encoder's speed
//   preset at the end.
// - pointerSteps: a still desktop under a pointer moved 60 times a second,
//   for a minute, streamed to the test client over the loopback (it puts
//   frames together, reads them as the GameStream clients do, decodes them
//   and asks for a keyframe after a lost frame): "steps_per_minute" the
//   preset policy's steps (goal: at most one), "rebuilds" the encoders built
//   anew for a preset (goal: 0; each starts with a keyframe), "host_cores"
//   the host's processor time (capture, encoder, sealing, sending; the
//   client's thread and the pointer's mover left out; goal: 0.06 core at
//   1080p60), "client_cores" the client's, "decode_errors" frames the client
//   could not decode (must stay 0).

#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <wayland-client-core.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Media/DatagramSink.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "HostCore/Media/testing/VideoDepacketizer.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "common/testing/BusyNeighbours.h"
#include "common/testing/MutterSession.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using common::testing::BusyNeighbours;
using common::testing::mainThreadSecondsOf;
using common::testing::processSecondsOf;
using common::testing::XServer;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPacketSize = 1392;

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * double(v.size()))) - 1;
    return v[std::min(rank, v.size() - 1)];
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double processSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A UDP socket on the loopback (with `receiveBuffer` bytes of buffer, 0:
// the system's default) and another connected to it.
struct LoopbackPair {
    explicit LoopbackPair(int receiveBuffer = 0) {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (receiveBuffer > 0) ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~LoopbackPair() {
        ::close(sender);
        ::close(receiver);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    int receiver = -1, sender = -1;
};

// Writes every datagram to a UDP socket on the loopback that nobody reads,
// as the session's endpoint writes to the client (the kernel drops what the
// full receive buffer cannot take).
class LoopbackSink final : public DatagramSink {
public:
    bool hasClient() const override { return true; }
    void send(common::ByteView datagram) override {
        [[maybe_unused]] auto n = ::send(sockets_.sender, datagram.data(), datagram.size(), MSG_DONTWAIT);
        bytes += datagram.size();
    }
    std::atomic<std::size_t> bytes{0};

private:
    LoopbackPair sockets_;
};

// A desktop on the X server's root window: coloured bands behind a document
// panel of text-like glyph rows and a window with a title bar, text and a
// picture. step(n) scrolls the panel by three rows and moves the window,
// with server-side copies only, so the drawing client costs next to nothing.
class Desktop {
public:
    Desktop(Display* dpy, int width, int height) : dpy_(dpy), w_(width), h_(height) {
        root_ = DefaultRootWindow(dpy);
        const int depth = DefaultDepth(dpy, DefaultScreen(dpy));
        gc_ = XCreateGC(dpy, root_, 0, nullptr);
        background_ = XCreatePixmap(dpy, root_, unsigned(w_), unsigned(h_), unsigned(depth));
        for (int band = 0; band < 32; ++band) {
            XSetForeground(dpy, gc_, 0x304060 + 0x020304 * unsigned(band));
            XFillRectangle(dpy, background_, gc_, 0, band * h_ / 32, unsigned(w_), unsigned(h_ / 32 + 1));
        }
        panelX_ = w_ / 10;
        panelY_ = h_ / 8;
        panelW_ = w_ * 2 / 5;
        panelH_ = h_ * 3 / 4;
        page_ = textPixmap(panelW_, panelH_ * 4, 0xFFFFFF, 0x202020, 1);
        winW_ = w_ / 3;
        winH_ = h_ / 3;
        window_ = textPixmap(winW_, winH_, 0xF4F4F0, 0x303040, 2);
        XSetForeground(dpy, gc_, 0x3060C0);
        XFillRectangle(dpy, window_, gc_, 0, 0, unsigned(winW_), unsigned(h_ / 40));
        for (int i = 0; i < 8; ++i) {
            XSetForeground(dpy, gc_, 0x802010 + 0x101810 * unsigned(i));
            XFillRectangle(dpy, window_, gc_, winW_ / 2 + i * winW_ / 20, winH_ / 3, unsigned(winW_ / 20),
                           unsigned(winH_ / 2));
        }
        XCopyArea(dpy, background_, root_, gc_, 0, 0, unsigned(w_), unsigned(h_), 0, 0);
        step(0);
        XSync(dpy, False);
    }
    ~Desktop() {
        XFreePixmap(dpy_, page_);
        XFreePixmap(dpy_, window_);
        XFreePixmap(dpy_, background_);
        XFreeGC(dpy_, gc_);
    }

    void step(int n) {
        const int scroll = (n * 3) % (panelH_ * 3);
        XCopyArea(dpy_, page_, root_, gc_, 0, scroll, unsigned(panelW_), unsigned(panelH_), panelX_, panelY_);
        // The window glides to and fro across the right part of the screen.
        const int span = w_ / 2 - winW_ / 2;
        const int phase = (n * 4) % (2 * span);
        const int x = w_ / 2 + (phase < span ? phase : 2 * span - phase) - winW_ / 2;
        const int y = h_ / 2;
        if (lastX_ >= 0)
            XCopyArea(dpy_, background_, root_, gc_, lastX_, y, unsigned(winW_), unsigned(winH_), lastX_, y);
        XCopyArea(dpy_, window_, root_, gc_, 0, 0, unsigned(winW_), unsigned(winH_), x, y);
        lastX_ = x;
        XFlush(dpy_);
    }

private:
    // Rows of glyph-like marks (a small random bitmap per character cell).
    Pixmap textPixmap(int width, int height, unsigned paper, unsigned ink, unsigned seed) {
        const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
        Pixmap pixmap = XCreatePixmap(dpy_, root_, unsigned(width), unsigned(height), unsigned(depth));
        auto* data = static_cast<char*>(std::malloc(std::size_t(width) * std::size_t(height) * 4));
        auto* px = reinterpret_cast<std::uint32_t*>(data);
        std::mt19937 rng(seed);
        for (int i = 0; i < width * height; ++i) px[i] = paper;
        const int cellW = 9, cellH = 18;
        for (int row = 0; row + 1 < height / cellH; ++row) {
            int lineLength = int(rng() % unsigned(width / cellW));
            for (int col = 1; col < lineLength; ++col) {
                const unsigned glyph = rng();
                if ((glyph & 7) == 0) continue;  // a space
                for (int gy = 0; gy < 12; ++gy)
                    for (int gx = 0; gx < 6; ++gx)
                        if ((glyph >> ((gy * 6 + gx) % 31)) & 1)
                            px[(row * cellH + 3 + gy) * width + col * cellW + gx] = ink;
            }
        }
        XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), unsigned(depth), ZPixmap, 0,
                                     data, unsigned(width), unsigned(height), 32, width * 4);
        XPutImage(dpy_, pixmap, gc_, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XDestroyImage(image);  // frees data
        return pixmap;
    }

    Display* dpy_;
    int w_, h_;
    Window root_;
    GC gc_;
    Pixmap background_, page_, window_;
    int panelX_, panelY_, panelW_, panelH_;
    int winW_, winH_;
    int lastX_ = -1;
};

// What the bench draws on: a square in one colour (0xRRGGBB), the request
// sent to the display server when it returns; `sent`, when given, is the
// moment the request went (a change measured). Calls from several threads
// take turns.
class Canvas {
public:
    // When the display server drew and showed the changes measured since
    // the last take (those drawn with `sent`, in order), where it tells.
    struct Shown {
        // Per change: when the display server presented the first picture
        // that showed it (its own, or a later one that replaced it before
        // it was drawn); nothing where none was presented. Empty where the
        // server offers no presentation time.
        std::vector<std::optional<Steady::time_point>> at;
        // Per change: the time of the frame callback the server sent for its
        // picture once it finished the frame that drew it (whole
        // milliseconds, taken at their middle); nothing where it didn't say.
        std::vector<std::optional<Steady::time_point>> drawn;
        std::size_t discarded = 0;   // changes whose own picture the server discarded
        std::size_t unanswered = 0;  // changes whose own picture it never told of
    };
    virtual ~Canvas() = default;
    virtual void fill(int x, int y, int side, std::uint32_t colour, Steady::time_point* sent = nullptr) = 0;
    // Nothing where the display server doesn't tell when it shows a picture.
    virtual std::optional<Shown> takeShown() { return std::nullopt; }
};

// The X server and a drawing client with its desktop.
struct X11Desktop final : Canvas {
    std::unique_ptr<XServer> server;
    std::unique_ptr<platform::X11Connection> x;
    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<platform::X11ScreenCapture> capture;
    std::mutex xlock;  // the drawing connection's
    GC gc = nullptr;

    static std::unique_ptr<X11Desktop> start(int width, int height, std::string* why) {
        auto d = std::make_unique<X11Desktop>();
        d->server = XServer::start(XServer::Options{XServer::Kind::xvfb, width, height}, why);
        if (!d->server) return nullptr;
        auto opened = platform::X11Connection::open(d->server->displayName());
        if (!opened.ok()) {
            if (why) *why = opened.status().text();
            return nullptr;
        }
        d->x = std::move(*opened);
        d->desktop = std::make_unique<Desktop>(d->x->display(), width, height);
        d->gc = XCreateGC(d->x->display(), DefaultRootWindow(d->x->display()), 0, nullptr);
        d->capture = std::make_shared<platform::X11ScreenCapture>(
            platform::X11ScreenCapture::Options{d->server->displayName()});
        return d;
    }
    ~X11Desktop() override {
        if (gc) XFreeGC(x->display(), gc);
    }
    void fill(int left, int top, int side, std::uint32_t colour, Steady::time_point* sent) override {
        Display* dpy = x->display();
        std::lock_guard guard(xlock);
        XSetForeground(dpy, gc, colour);
        if (sent) *sent = Steady::now();
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, left, top, unsigned(side), unsigned(side));
        XSync(dpy, False);
    }
};

// A time on the clock `clock` (a clockid_t) as a time of the steady clock,
// which is CLOCK_MONOTONIC: the same time on that clock, otherwise through
// the two clocks' offset now (read back to back, the closest of a few
// reads).
Steady::time_point steadyOf(std::int64_t ns, int clock) {
    if (clock == CLOCK_MONOTONIC) return Steady::time_point(std::chrono::nanoseconds(ns));
    std::int64_t offset = 0, closest = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const auto before = Steady::now();
        timespec ts{};
        clock_gettime(clockid_t(clock), &ts);
        const auto after = Steady::now();
        const std::int64_t spread = (after - before).count();
        if (spread < closest) {
            closest = spread;
            const std::int64_t middle = (before.time_since_epoch() + (after - before) / 2).count();
            offset = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - middle;
        }
    }
    return Steady::time_point(std::chrono::nanoseconds(ns - offset));
}

// A Wayland client's full-screen window on a compositor's output. Every
// picture (the corner's too) is followed to the compositor's frame that drew
// it and, where the compositor offers presentation time, to the moment it
// was shown: a change whose picture the next one replaced before the
// compositor drew it shows with that next one.
class WaylandCanvas final : public Canvas {
public:
    explicit WaylandCanvas(platform::testing::WaylandPainter& painter) : painter_(painter) {}
    void fill(int x, int y, int side, std::uint32_t colour, Steady::time_point* sent) override {
        std::lock_guard guard(mutex_);
        // Answers come on later calls, under the lock.
        const std::size_t picture = pictures_.size();
        pictures_.emplace_back();
        if (sent) changes_.push_back(picture);
        platform::testing::WaylandPainter::ShownHandler onShown;
        if (painter_.presentationClock()) {
            onShown = [this, picture](const platform::testing::WaylandPainter::Shown& shown) {
                pictures_[picture].fate = shown.presented ? Fate::presented : Fate::discarded;
                pictures_[picture].presentedNs = shown.ns;
            };
        }
        const auto onDrawn = [this, picture](std::uint32_t ms) {
            // The frame's time has only the low 32 bits of CLOCK_MONOTONIC's
            // milliseconds, the steady clock's: the rest from now. The
            // frame came in that millisecond, its middle taken.
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch());
            const std::uint32_t ago = std::uint32_t(now.count()) - ms;
            if (ago > 10'000) return;  // not that clock
            pictures_[picture].drawn = Steady::time_point(now - std::chrono::milliseconds(ago) + 500us);
        };
        painter_.paintRect(x, y, side, side, colour, std::move(onShown), onDrawn);
        // From the commit, as the figures say: not the painter's own copy of
        // the picture before, nor its wait for a buffer the compositor let go.
        if (sent) *sent = painter_.committed();
    }
    std::optional<Shown> takeShown() override {
        std::lock_guard guard(mutex_);
        const auto clock = painter_.presentationClock();
        painter_.readEvents();
        Shown out;
        for (const std::size_t own : std::exchange(changes_, {})) {
            out.drawn.push_back(pictures_[own].drawn);
            if (!clock) continue;
            if (pictures_[own].fate == Fate::discarded) ++out.discarded;
            if (pictures_[own].fate == Fate::waiting) ++out.unanswered;
            std::optional<Steady::time_point> at;
            for (std::size_t p = own; p < pictures_.size() && pictures_[p].fate != Fate::waiting; ++p) {
                if (pictures_[p].fate == Fate::presented) {
                    at = steadyOf(pictures_[p].presentedNs, *clock);
                    break;
                }
            }
            out.at.push_back(at);
        }
        return out;
    }

private:
    enum class Fate { waiting, presented, discarded };
    struct Picture {
        Fate fate = Fate::waiting;
        std::int64_t presentedNs = 0;  // on the compositor's presentation clock
        std::optional<Steady::time_point> drawn;
    };
    platform::testing::WaylandPainter& painter_;
    std::mutex mutex_;
    std::vector<Picture> pictures_;     // every picture painted, in order
    std::vector<std::size_t> changes_;  // the pictures of the changes measured
};

// The square the bench changes and the grey of each change: change i
// paints grey level i % kLevels; a picture's level says which change it
// shows, also when the frames of one before it were lost.
constexpr int kLevels = 5;
unsigned greyOf(std::size_t i) {
    return 0x18 + 0x30 * unsigned(i % kLevels);
}
int levelOf(int y, int u, int v) {
    if (std::abs(u - 128) > 10 || std::abs(v - 128) > 10) return -1;
    for (int l = 0; l < kLevels; ++l)
        if (std::abs(y - (16 + int(greyOf(std::size_t(l))) * 219 / 255)) <= 12) return l;
    return -1;
}
struct Square {
    int x, y, side;
    static Square of(int width, int height) { return {width * 3 / 4, height / 8, 64}; }
    int centreX() const { return x + side / 2; }
    int centreY() const { return y + side / 2; }
};

// The grey level a decoded picture shows at the square's centre (-1: none).
int levelAt(const testing::DecodedPicture& p, const Square& square) {
    const int cx = square.centreX(), cy = square.centreY();
    if (cx >= p.width || cy >= p.height) return -1;
    const auto at = [&](int plane, int x, int y) {
        return int(p.planes[plane][std::size_t(y) * std::size_t(p.strides[plane]) + std::size_t(x)]);
    };
    return levelOf(at(0, cx, cy), at(1, cx / 2, cy / 2), at(2, cx / 2, cy / 2));
}

// The client's end, as far as one machine can play it: every datagram goes
// through a UDP socket on the loopback to a receiving thread, which puts
// each frame together as its packets arrive (the test client's
// depacketiser) and decodes it at once with libavcodec's H.264 decoder on
// one thread, as a client that wants little delay runs it. No network lies
// between, and the decoder shares this machine's processors with the host:
// a client's own network and decoder add or save their part.
class DecodingClient {
public:
    struct Decoded {
        Steady::time_point received;  // the datagram that completed the frame arrived
        Steady::time_point decoded;   // its picture came out of the decoder
        int level = -1;               // the square's grey level in it
    };

    explicit DecodingClient(Square square) : square_(square) { thread_ = std::thread([this] { receive(); }); }
    ~DecodingClient() {
        stop_ = true;
        thread_.join();
    }
    // From the host's sending thread.
    void send(common::ByteView datagram) {
        if (::send(sockets_.sender, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) ++dropped_;
    }
    // The frames decoded so far, by frame number.
    std::map<std::uint32_t, Decoded> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(decoded_, {});
    }
    // Datagrams the loopback refused (its buffer full); frames that came
    // out of the decoder without a picture (a decoder that holds pictures
    // back) or with errors.
    int dropped() const { return dropped_; }
    int withoutPicture() const { return withoutPicture_; }
    int decodeErrors() const { return errors_; }
    // Frames handed to the decoder; keyframe requests sent (a frame number
    // skipped: a frame lost); the receiving thread's processor time.
    int decodedFrames() const { return frames_; }
    int requests() const { return requests_; }
    double cpuSeconds() const { return cpu_; }
    // The client's keyframe request, as the control stream would carry it
    // (called on the receiving thread).
    void onKeyframeRequest(std::function<void()> request) {
        std::lock_guard guard(mutex_);
        request_ = std::move(request);
    }

private:
    void receive() {
        testing::VideoDepacketizer depacketizer(kPacketSize, common::Bytes(16, 0x5A));
        testing::VideoDecoder decoder(VideoCodec::h264);
        const double cpu0 = threadSeconds();
        // As a client: decoding starts at a keyframe, and after a frame lost
        // it drops frames until a keyframe and asks for one.
        bool waiting = true;
        std::optional<std::uint32_t> last;
        std::vector<std::uint8_t> datagram(65536);
        while (!stop_) {
            cpu_ = threadSeconds() - cpu0;
            pollfd fd{sockets_.receiver, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(sockets_.receiver, datagram.data(), datagram.size(), 0);
            if (n <= 0) continue;
            const auto received = Steady::now();
            depacketizer.receive(common::ByteView(datagram.data(), std::size_t(n)));
            for (auto& frame : depacketizer.takeFrames()) {
                if (last && frame.frameIndex != *last + 1 && !waiting) {
                    waiting = true;
                    ++requests_;
                    std::function<void()> request;
                    {
                        std::lock_guard guard(mutex_);
                        request = request_;
                    }
                    if (request) request();
                }
                last = frame.frameIndex;
                waiting = waiting && !frame.isKeyframe;
                if (waiting) continue;
                ++frames_;
                Decoded d{received, received, -1};
                const int pictures = decoder.decode(frame.data, [&](const testing::DecodedPicture& p) {
                    d.level = levelAt(p, square_);
                });
                d.decoded = Steady::now();
                if (pictures == 0) {
                    ++withoutPicture_;
                    continue;
                }
                std::lock_guard guard(mutex_);
                decoded_[frame.frameIndex] = d;
            }
            errors_ = decoder.errors();
        }
    }

    Square square_;
    LoopbackPair sockets_{4 << 20};  // a keyframe's burst fits
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0}, withoutPicture_{0}, errors_{0}, frames_{0}, requests_{0};
    std::atomic<double> cpu_{0};
    std::mutex mutex_;
    std::function<void()> request_;
    std::map<std::uint32_t, Decoded> decoded_;
    std::thread thread_;
};

// Keeps every datagram with the moment it was handed over, and hands it to
// the decoding client.
class StampedSink final : public DatagramSink {
public:
    explicit StampedSink(Square square) : client_(square) {}
    bool hasClient() const override { return true; }
    void send(common::ByteView datagram) override {
        const auto now = Steady::now();
        {
            std::lock_guard guard(mutex_);
            packets_.push_back({now, common::Bytes(datagram.begin(), datagram.end())});
        }
        client_.send(datagram);
    }
    struct Packet {
        Steady::time_point at;
        common::Bytes bytes;
    };
    std::vector<Packet> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(packets_, {});
    }
    DecodingClient& client() { return client_; }

private:
    std::mutex mutex_;
    std::vector<Packet> packets_;
    DecodingClient client_;
};

// A screen capture that notes the level every picture it hands over shows
// at the square, and when.
class WatchedCapture final : public platform::ScreenCapture {
public:
    struct Seen {
        Steady::time_point at;
        int level;
    };
    WatchedCapture(std::shared_ptr<platform::ScreenCapture> inner, Square square)
        : inner_(std::move(inner)), square_(square) {}

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override { return inner_->shareableDisplays(); }
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const platform::CaptureSettings& settings,
                                       FrameHandler onFrame, StopHandler onStop) override {
        return inner_->makeStream(
            display, settings,
            [this, onFrame = std::move(onFrame)](platform::CaptureFrameStatus status,
                                                  std::shared_ptr<const platform::CapturedImage> image) {
                if (status == platform::CaptureFrameStatus::complete && image) note(*image);
                onFrame(status, std::move(image));
            },
            std::move(onStop));
    }
    std::vector<Seen> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(seen_, {});
    }

private:
    void note(const platform::CapturedImage& image) {
        const auto at = Steady::now();
        const int cx = square_.centreX(), cy = square_.centreY();
        if (image.planes.size() < 2 || cx >= image.width || cy >= image.height) return;
        const auto& luma = image.planes[0];
        const auto& chroma = image.planes[1];
        const std::size_t row = std::size_t(cy / 2) * std::size_t(chroma.stride);
        int u, v;
        if (image.format == platform::CapturePixelFormat::nv12) {
            u = chroma.bytes[row + std::size_t(cx / 2) * 2];
            v = chroma.bytes[row + std::size_t(cx / 2) * 2 + 1];
        } else if (image.format == platform::CapturePixelFormat::i420 && image.planes.size() == 3) {
            u = chroma.bytes[row + std::size_t(cx / 2)];
            v = image.planes[2].bytes[std::size_t(cy / 2) * std::size_t(image.planes[2].stride) + std::size_t(cx / 2)];
        } else {
            return;
        }
        const int level = levelOf(luma.bytes[std::size_t(cy) * std::size_t(luma.stride) + std::size_t(cx)], u, v);
        std::lock_guard guard(mutex_);
        seen_.push_back({at, level});
    }

    std::shared_ptr<platform::ScreenCapture> inner_;
    Square square_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A running stream of a display whose packets go to `sink`.
struct Stream;

// The encoder, noting when it starts on each picture.
class TimedEncoder final : public VideoEncoder {
public:
    TimedEncoder(std::unique_ptr<VideoEncoder> inner, Stream& stream) : inner_(std::move(inner)), stream_(stream) {}
    platform::CapturePixelFormat inputFormat() const override { return inner_->inputFormat(); }
    Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe,
                  const ChangedArea& changed) override;
    std::int32_t setBitrate(int kbps) override { return inner_->setBitrate(kbps); }
    std::int32_t setExpectedFrameRate(int fps) override { return inner_->setExpectedFrameRate(fps); }
    std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
        return inner_->setDataRateLimit(bytes, seconds);
    }
    std::int32_t setPreset(EncoderPreset preset) override { return inner_->setPreset(preset); }
    int threads() const override { return inner_->threads(); }
    void invalidate() override { inner_->invalidate(); }

private:
    std::unique_ptr<VideoEncoder> inner_;
    Stream& stream_;
};

struct Stream {
    std::shared_ptr<common::BufferPool> buffers = std::make_shared<common::BufferPool>();
    std::shared_ptr<VideoSender> sender;
    std::unique_ptr<CaptureVideoPipeline> pipeline;
    // The capture time of every frame handed to the sender, in order: frame
    // number n (from 1) is entry n - 1.
    std::mutex mutex;
    std::vector<double> captureTimes;
    std::vector<double> encodedTimes;  // when the encoder handed each one over
    // When the encoder started on the picture of each capture time: the
    // time between its capture and then is the wait for a slot.
    std::map<double, double> encodeStarts;

    // Nothing and the reason when the server or the stream cannot start.
    static std::unique_ptr<Stream> start(std::shared_ptr<platform::ScreenCapture> capture, int width, int height,
                                         VideoCodec codec, int kbps, std::shared_ptr<DatagramSink> sink,
                                         std::string* why, bool showsPointer = false) {
        auto s = std::make_unique<Stream>();
        const auto displays = capture->shareableDisplays();
        if (!displays.ok() || displays->empty()) {
            *why = displays.ok() ? "no display" : displays.status().text();
            return nullptr;
        }
        VideoSender::rsInit();
        Stream* self = s.get();
        // The sender asks once frames flow, after the pipeline is in place.
        s->sender = std::make_shared<VideoSender>(std::move(sink), kPacketSize, 2, 20, common::Bytes(16, 0x5A),
                                                  s->buffers, [self] { self->pipeline->requestKeyframe(); });
        s->sender->update(60, kbps);
        CaptureVideoPipeline::Options options;
        options.capture = capture;
        options.frameBuffers = s->buffers;
        options.encoders = [self, inner = softwareVideoEncoders()](const VideoEncoder::Settings& settings,
                                                                 common::BufferPool& frameBuffers)
            -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
            auto made = inner(settings, frameBuffers);
            if (!made.ok()) return made.status();
            return std::unique_ptr<VideoEncoder>(new TimedEncoder(std::move(*made), *self));
        };
        std::weak_ptr<VideoSender> weak = s->sender;
        s->pipeline = std::make_unique<CaptureVideoPipeline>(
            VideoPipeline::Config{displays->front(), width, height, 60, kbps, codec, 2}, options,
            VideoPipeline::Observer{
                .frame =
                    [weak, self](EncodedFrame frame) {
                        {
                            const double now = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
                            std::lock_guard guard(self->mutex);
                            self->captureTimes.push_back(frame.captureTime);
                            self->encodedTimes.push_back(now);
                        }
                        if (auto sender = weak.lock()) sender->send(std::move(frame));
                    },
                .captureStopped = {},
                .rateLimit = {}});
        s->pipeline->setShowsCursor(showsPointer);
        if (const common::Status status = s->pipeline->start(); !status.ok()) {
            *why = status.text();
            return nullptr;
        }
        s->pipeline->setShowsCursor(showsPointer);
        return s;
    }

    ~Stream() {
        if (pipeline) pipeline->stop();
        pipeline.reset();
        sender.reset();
    }
};

VideoEncoder::Output TimedEncoder::encode(const platform::CapturedImage& image, double t, bool forceKeyframe,
                                          const ChangedArea& changed) {
    const double now = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
    {
        std::lock_guard guard(stream_.mutex);
        stream_.encodeStarts[t] = now;
    }
    return inner_->encode(image, t, forceKeyframe, changed);
}

// A square of 96 pixels in the bottom right corner that takes another
// colour every frame interval (a clock, a meter, a spinner): a screen that
// keeps changing elsewhere while the change measured happens.
class CornerTicker {
public:
    CornerTicker(Canvas& canvas, int width, int height) {
        thread_ = std::thread([this, &canvas, width, height] {
            auto next = Steady::now();
            for (unsigned n = 1; !stop_; ++n) {
                canvas.fill(width - 96 - 16, height - 96 - 16, 96, 0x204080 + 0x0A0602 * (n % 16));
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~CornerTicker() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Draws the desktop's next step every frame interval on its own thread,
// until stopped; keeps its own processor time.
class Animator {
public:
    Animator(Display* dpy, Desktop& desktop, std::mutex& xlock) {
        thread_ = std::thread([this, dpy, &desktop, &xlock] {
            const double started = threadSeconds();
            auto next = Steady::now();
            for (int n = 1; !stop_; ++n) {
                {
                    std::lock_guard guard(xlock);
                    desktop.step(n);
                    XSync(dpy, False);
                }
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
            cpu_ = threadSeconds() - started;
        });
    }
    // The processor time the drawing took.
    double stop() {
        stop_ = true;
        thread_.join();
        return cpu_;
    }

private:
    std::atomic<bool> stop_{false};
    double cpu_ = 0;
    std::thread thread_;
};

// Moves the pointer round a circle over the desktop 60 times a second, as
// a person's mouse does (XTEST, so that the server reports raw motion), on
// its own thread and connection until stopped; keeps its own processor time.
class PointerMover {
public:
    PointerMover(const std::string& displayName, int width, int height) {
        thread_ = std::thread([this, displayName, width, height] {
            Display* dpy = XOpenDisplay(displayName.c_str());
            if (!dpy) return;
            const double started = threadSeconds();
            auto next = Steady::now();
            for (int n = 0; !stop_; ++n) {
                const double a = double(n) / 60.0;
                XTestFakeMotionEvent(dpy, -1, int(width / 2 + width / 3 * std::cos(a)),
                                     int(height / 2 + height / 3 * std::sin(a)), 0);
                XFlush(dpy);
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
            cpu_ = threadSeconds() - started;
            XCloseDisplay(dpy);
        });
    }
    double stop() {
        stop_ = true;
        thread_.join();
        return cpu_;
    }

private:
    std::atomic<bool> stop_{false};
    double cpu_ = 0;
    std::thread thread_;
};

// Changes the square on `canvas` 300 times (about 30 s: the 95th
// percentile of 60 was their third slowest, which one slow moment of the
// machine moves) and measures, from the packets `sink` kept, how long each
// took to reach the client. `moving` starts what moves on the rest of the
// screen while it measures (none: nothing).
void measureChangeToPacket(benchmark::State& state, Stream& s, StampedSink& sink, WatchedCapture& watched,
                           Canvas& canvas, int width, int height, bool ticking,
                           const std::function<std::function<void()>()>& moving) {
    // The client asks for a keyframe after a frame it lost, as its control
    // stream would; not once the measure is over.
    sink.client().onKeyframeRequest([pipeline = s.pipeline.get()] { pipeline->requestKeyframe(); });
    struct Unhook {
        StampedSink& sink;
        ~Unhook() { sink.client().onKeyframeRequest({}); }
    } unhook{sink};
    Stream* stream = &s;
    StampedSink* sinkp = &sink;
    const int changes = 300;
    // The square, clear of the panel and of the window's path.
    const Square square = Square::of(width, height);
    const int sx = square.x, sy = square.y, side = square.side;
    std::vector<double> latencies, captures, encodes, slots, encodesOnly, sends, toEncoded;
    // The decoding client's side: change -> decoded picture, the packet
    // that completed the frame leaving the host -> decoded, and the
    // decoder's own part (the last packet's arrival -> decoded).
    std::vector<double> toDecoded, packetToDecoded, decodes;
    // Change -> captured of the changes drawn while the encoder was idle.
    std::vector<double> capturesIdle;
    // Each change's latency with its stages, for the slowest ones' split.
    struct Stages {
        double latency = 0, capture = 0, slot = 0, encoder = 0, send = 0;
    };
    std::vector<Stages> stages;
    // Where the display server tells when it showed a change: from then to
    // its packet, and from the change's commit to then.
    std::vector<double> shownToPacket, commitToShown, drawnToPacket, commitToDrawn;
    std::optional<Canvas::Shown> shown;
    std::size_t missed = 0, notCaptured = 0;
    double framesPerSecond = 0, capturedFps = 0;
    int skipped = 0;
    const auto seconds = [](Steady::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    for (auto _ : state) {
        // What moves elsewhere has been moving for a while when the changes
        // come: the first keyframe, the encoder's start and its first second
        // of motion (the rate control spending what a still screen left it
        // on a picture at full quality) are not measured.
        std::function<void()> stopMoving;
        if (moving) stopMoving = moving();
        std::optional<CornerTicker> ticker;
        if (ticking) ticker.emplace(canvas, width, height);
        std::this_thread::sleep_for(1s);
        std::vector<Steady::time_point> drawn;
        stream->pipeline->takeFramesSkipped();
        watched.take();
        std::mt19937 rng(7);
        for (int i = 0; i < changes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60 + rng() % 81));
            const unsigned g = greyOf(std::size_t(i));
            canvas.fill(sx, sy, side, (g << 16) | (g << 8) | g, &drawn.emplace_back());
        }
        std::this_thread::sleep_for(200ms);
        if (stopMoving) stopMoving();
        ticker.reset();
        shown = canvas.takeShown();
        skipped = stream->pipeline->takeFramesSkipped();
        const auto packets = sinkp->take();
        const auto seen = watched.take();
        // When the encoder worked: from its start on a picture to its output.
        std::vector<std::pair<double, double>> busy;
        {
            std::lock_guard guard(stream->mutex);
            for (std::size_t i = 0; i < stream->captureTimes.size(); ++i) {
                const auto started = stream->encodeStarts.find(stream->captureTimes[i]);
                if (started != stream->encodeStarts.end()) busy.emplace_back(started->second, stream->encodedTimes[i]);
            }
        }
        const auto encoderIdleAt = [&](double t) {
            return std::none_of(busy.begin(), busy.end(), [t](const auto& b) { return b.first <= t && t <= b.second; });
        };

        // The capture's side: which changes a captured picture showed before
        // the next change was drawn.
        std::vector<bool> captured(drawn.size(), false);
        std::size_t inMeasure = 0;
        for (const auto& picture : seen) {
            if (picture.at < drawn.front()) continue;
            ++inMeasure;
            if (picture.level < 0) continue;
            // The last change drawn before the picture was handed over that
            // it shows (a change takes a while to show, so look back a few).
            for (std::size_t i = drawn.size(); i-- > 0;) {
                if (drawn[i] > picture.at) continue;
                for (std::size_t back = 0; back < kLevels - 1 && back <= i; ++back) {
                    if (int((i - back) % kLevels) == picture.level) {
                        captured[i - back] = true;
                        break;
                    }
                }
                break;
            }
        }
        capturedFps =
            double(inMeasure) / std::chrono::duration<double>(drawn.back() + 200ms - drawn.front()).count();
        std::vector<bool> sent(drawn.size(), false);

        // The client's side: frames as their last needed packet completes
        // them (in the order sent, for the moment that packet left the
        // host), with the picture the decoding client made of each as it
        // came; the square's grey tells which change a picture shows.
        const auto decoded = sinkp->client().take();
        testing::VideoDepacketizer depacketizer(kPacketSize, common::Bytes(16, 0x5A));
        std::size_t next = 0;
        for (const auto& packet : packets) {
            depacketizer.receive(packet.bytes);
            for (auto& frame : depacketizer.takeFrames()) {
                const auto picture = decoded.find(frame.frameIndex);
                if (picture == decoded.end()) continue;
                const int level = picture->second.level;
                if (level < 0 || next >= drawn.size()) continue;
                // The picture shows the latest change of its level drawn
                // before the capture took it; those before it never showed.
                // (Matched by level alone, a compositor that showed none of
                // kLevels changes in a row, as a slow one does, made every
                // later picture count for a change kLevels older.)
                std::optional<double> capturedAt;
                {
                    std::lock_guard guard(stream->mutex);
                    if (frame.frameIndex >= 1 && frame.frameIndex <= stream->captureTimes.size())
                        capturedAt = stream->captureTimes[frame.frameIndex - 1];
                }
                std::optional<std::size_t> shows;
                for (std::size_t i = next; i < drawn.size(); ++i) {
                    if (capturedAt ? seconds(drawn[i]) > *capturedAt : i >= next + kLevels - 1) break;
                    if (int(i % kLevels) == level) shows = i;
                }
                if (!shows) continue;  // still the change before
                next = *shows;
                sent[next] = true;
                {
                    latencies.push_back(std::chrono::duration<double, std::milli>(packet.at - drawn[next]).count());
                    toDecoded.push_back(
                        std::chrono::duration<double, std::milli>(picture->second.decoded - drawn[next]).count());
                    packetToDecoded.push_back(
                        std::chrono::duration<double, std::milli>(picture->second.decoded - packet.at).count());
                    decodes.push_back(std::chrono::duration<double, std::milli>(picture->second.decoded -
                                                                                picture->second.received)
                                          .count());
                    if (shown && next < shown->at.size() && shown->at[next]) {
                        const auto at = *shown->at[next];
                        shownToPacket.push_back(std::chrono::duration<double, std::milli>(packet.at - at).count());
                        commitToShown.push_back(std::chrono::duration<double, std::milli>(at - drawn[next]).count());
                    }
                    if (shown && next < shown->drawn.size() && shown->drawn[next]) {
                        const auto at = *shown->drawn[next];
                        drawnToPacket.push_back(std::chrono::duration<double, std::milli>(packet.at - at).count());
                        commitToDrawn.push_back(std::chrono::duration<double, std::milli>(at - drawn[next]).count());
                    }
                    std::lock_guard guard(stream->mutex);
                    if (frame.frameIndex >= 1 && frame.frameIndex <= stream->captureTimes.size()) {
                        const std::size_t i = frame.frameIndex - 1;
                        captures.push_back((stream->captureTimes[i] - seconds(drawn[next])) * 1000);
                        if (encoderIdleAt(seconds(drawn[next]))) capturesIdle.push_back(captures.back());
                        encodes.push_back((stream->encodedTimes[i] - stream->captureTimes[i]) * 1000);
                        toEncoded.push_back((stream->encodedTimes[i] - seconds(drawn[next])) * 1000);
                        const auto started = stream->encodeStarts.find(stream->captureTimes[i]);
                        if (started != stream->encodeStarts.end()) {
                            slots.push_back((started->second - stream->captureTimes[i]) * 1000);
                            encodesOnly.push_back((stream->encodedTimes[i] - started->second) * 1000);
                        }
                        sends.push_back((seconds(packet.at) - stream->encodedTimes[i]) * 1000);
                        if (started != stream->encodeStarts.end())
                            stages.push_back({latencies.back(), captures.back(), slots.back(), encodesOnly.back(),
                                              sends.back()});
                    }
                    ++next;
                }
            }
        }
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            if (sent[i]) continue;
            if (captured[i])
                ++missed;
            else
                ++notCaptured;
        }
        if (drawn.size() > 1) {
            const double from = seconds(drawn.front()), to = seconds(drawn.back());
            std::lock_guard guard(stream->mutex);
            const auto in = std::count_if(stream->captureTimes.begin(), stream->captureTimes.end(),
                                          [&](double t) { return t >= from && t < to; });
            framesPerSecond = double(in) / (to - from);
        }
    }
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["decoded_ms"] = percentile(toDecoded, 0.5);
    state.counters["decoded_p95_ms"] = percentile(toDecoded, 0.95);
    state.counters["packet_to_decoded_ms"] = percentile(packetToDecoded, 0.5);
    state.counters["packet_to_decoded_p95_ms"] = percentile(packetToDecoded, 0.95);
    state.counters["client_decode_ms"] = percentile(decodes, 0.5);
    state.counters["client_dropped"] = double(sink.client().dropped());
    state.counters["client_errors"] = double(sink.client().decodeErrors() + sink.client().withoutPicture());
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["capture_ms"] = percentile(captures, 0.5);
    state.counters["capture_p95_ms"] = percentile(captures, 0.95);
    state.counters["encode_ms"] = percentile(encodes, 0.5);
    state.counters["capture_idle_ms"] = percentile(capturesIdle, 0.5);
    state.counters["capture_idle_p95_ms"] = percentile(capturesIdle, 0.95);
    state.counters["changes_idle"] = double(capturesIdle.size());
    state.counters["change_to_encoded_ms"] = percentile(toEncoded, 0.5);
    state.counters["change_to_encoded_p95_ms"] = percentile(toEncoded, 0.95);
    state.counters["slot_wait_ms"] = percentile(slots, 0.5);
    state.counters["encoder_ms"] = percentile(encodesOnly, 0.5);
    state.counters["send_ms"] = percentile(sends, 0.5);
    // The slowest 5 % of the changes (at least one), stage by stage (means).
    std::sort(stages.begin(), stages.end(), [](const Stages& a, const Stages& b) { return a.latency > b.latency; });
    const std::size_t tail = std::min(stages.size(), std::max<std::size_t>(1, (stages.size() + 19) / 20));
    Stages sum;
    for (std::size_t i = 0; i < tail; ++i) {
        sum.capture += stages[i].capture;
        sum.slot += stages[i].slot;
        sum.encoder += stages[i].encoder;
        sum.send += stages[i].send;
    }
    const double n = double(std::max<std::size_t>(tail, 1));
    state.counters["tail_capture_ms"] = sum.capture / n;
    state.counters["tail_slot_ms"] = sum.slot / n;
    state.counters["tail_encoder_ms"] = sum.encoder / n;
    state.counters["tail_send_ms"] = sum.send / n;
    state.counters["frames/s"] = framesPerSecond;
    state.counters["skipped"] = skipped;
    state.counters["changes"] = double(latencies.size());
    state.counters["missed"] = double(missed);
    state.counters["not_captured"] = double(notCaptured);
    state.counters["captured_fps"] = capturedFps;
    if (shown && !shown->at.empty()) {
        state.counters["shown"] = double(shownToPacket.size());
        state.counters["shown_discarded"] = double(shown->discarded);
        state.counters["shown_unanswered"] = double(shown->unanswered);
        if (!shownToPacket.empty()) {
            state.counters["shown_to_packet_ms"] = percentile(shownToPacket, 0.5);
            state.counters["shown_to_packet_p95_ms"] = percentile(shownToPacket, 0.95);
            state.counters["commit_to_shown_ms"] = percentile(commitToShown, 0.5);
        }
    }
    if (shown) {
        state.counters["drawn"] = double(drawnToPacket.size());
        if (!drawnToPacket.empty()) {
            state.counters["drawn_to_packet_ms"] = percentile(drawnToPacket, 0.5);
            state.counters["drawn_to_packet_p95_ms"] = percentile(drawnToPacket, 0.95);
            state.counters["commit_to_drawn_ms"] = percentile(commitToDrawn, 0.5);
        }
    }
    std::string label = std::string("preset ") + presetName(s.pipeline->preset());
    if (ticking) {
        // The busy screen's figures against their targets, on one line.
        char summary[512];
        std::snprintf(summary, sizeof summary,
                      "busy screen: change->captured %.1f ms median, %.1f p95, of a change while the encoder idled "
                      "%.1f, %.1f p95 (target 2); change->encoded %.1f, %.1f p95; change->packet %.1f, %.1f p95; "
                      "change->decoded %.1f, %.1f p95 (target 10, 14 p95; over the loopback, decoded on this "
                      "machine); %.1f pictures/s; ",
                      percentile(captures, 0.5), percentile(captures, 0.95), percentile(capturesIdle, 0.5),
                      percentile(capturesIdle, 0.95), percentile(toEncoded, 0.5),
                      percentile(toEncoded, 0.95), percentile(latencies, 0.5), percentile(latencies, 0.95),
                      percentile(toDecoded, 0.5), percentile(toDecoded, 0.95), capturedFps);
        label = summary + label;
    }
    state.SetLabel(label);
}

void changeToPacket(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    // 0: nothing else changes; 1: the desktop scrolls and a window glides;
    // 2: a busy screen, a corner square changing every frame.
    std::string why;
    auto desktop = X11Desktop::start(width, height, &why);
    auto sink = std::make_shared<StampedSink>(Square::of(width, height));
    auto watched =
        desktop ? std::make_shared<WatchedCapture>(desktop->capture, Square::of(width, height)) : nullptr;
    auto stream = desktop ? Stream::start(watched, width, height, VideoCodec::h264, 20000, sink, &why) : nullptr;
    if (!stream) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::function<std::function<void()>()> moving;
    if (state.range(2) == 1) {
        moving = [&] {
            auto animator = std::make_shared<Animator>(desktop->x->display(), *desktop->desktop, desktop->xlock);
            return std::function<void()>([animator] { animator->stop(); });
        };
    }
    measureChangeToPacket(state, *stream, *sink, *watched, *desktop, width, height, state.range(2) == 2, moving);
}

// The compositor at the other end of `painter`'s connection (0: unknown).
int compositorOf(platform::testing::WaylandPainter& painter) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(wl_display_get_fd(painter.connection()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
    return int(peer.pid);
}

// The processors a compositor's process and its main thread (the one that
// composes the frames and, with Mutter, makes its screen casts' pictures)
// took from start() to stop(), in cores.
struct CompositorLoad {
    explicit CompositorLoad(int pid) : pid(pid) {}
    int pid;
    double all = 0, main = 0;
    Steady::time_point at;
    double allCores = -1, mainCores = -1;

    void start() {
        all = processSecondsOf(pid);
        main = mainThreadSecondsOf(pid);
        at = Steady::now();
    }
    // Nothing (-1) where a reading failed (read as 0: a compositor that
    // has drawn has spent some time).
    void stop() {
        const double wall = std::chrono::duration<double>(Steady::now() - at).count();
        const double allNow = processSecondsOf(pid), mainNow = mainThreadSecondsOf(pid);
        const bool read = wall > 0 && all > 0 && main > 0 && allNow > 0 && mainNow > 0;
        allCores = read ? (allNow - all) / wall : -1;
        mainCores = read ? (mainNow - main) / wall : -1;
    }
};

// The busy screen on a compositor's output: a full-screen window in four
// dark colours that no grey of the square matches, streamed through `capture`.
// Beside the figures, what the compositor's process took while the changes
// came ("compositor_cores"), its main thread's part ("compositor_main_cores":
// at 1 it composes frames back to back, and a change waits for the frame
// under way before its own), and its main thread's with the same busy
// screen before the capture started ("compositor_main_cores_uncaptured").
void busyWaylandScreen(benchmark::State& state, int width, int height, const std::string& wayland,
                       std::shared_ptr<platform::ScreenCapture> capture) {
    std::string why;
    auto painter =
        platform::testing::WaylandPainter::open(wayland, {0x203050, 0x305020, 0x502030, 0x402860}, why);
    if (!painter) {
        state.SkipWithError(why.c_str());
        return;
    }
    WaylandCanvas canvas(*painter);
    CompositorLoad uncaptured(compositorOf(*painter));
    {
        CornerTicker ticker(canvas, width, height);
        std::this_thread::sleep_for(1s);
        uncaptured.start();
        std::this_thread::sleep_for(2s);
        uncaptured.stop();
    }
    auto sink = std::make_shared<StampedSink>(Square::of(width, height));
    auto watched = std::make_shared<WatchedCapture>(std::move(capture), Square::of(width, height));
    auto stream = Stream::start(watched, width, height, VideoCodec::h264, 20000, sink, &why);
    if (!stream) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto load = std::make_shared<CompositorLoad>(uncaptured.pid);
    measureChangeToPacket(state, *stream, *sink, *watched, canvas, width, height, true, [load] {
        load->start();
        return std::function<void()>([load] { load->stop(); });
    });
    // Whether the compositor offers presentation time at all.
    state.counters["presentation"] = painter->presentationClock() ? 1 : 0;
    state.counters["compositor_cores"] = load->allCores;
    state.counters["compositor_main_cores"] = load->mainCores;
    state.counters["compositor_main_cores_uncaptured"] = uncaptured.mainCores;
}

// The busy screen on headless sway, captured through screen-copy.
void changeToPacketSway(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    std::string why;
    auto compositor = common::testing::SwayCompositor::start({width, height}, &why);
    if (!compositor) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto opened = platform::WlrDisplays::open(compositor->ipcSocket(), compositor->waylandDisplay());
    if (!opened.ok()) {
        state.SkipWithError(opened.status().text().c_str());
        return;
    }
    auto displays = *opened;
    busyWaylandScreen(state, width, height, compositor->waylandDisplay(),
                      std::make_shared<platform::WlrScreenCapture>(compositor->waylandDisplay(), displays));
}

// The busy screen on headless Mutter, captured through its screen cast.
void changeToPacketMutter(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    std::string why;
    auto session = common::testing::MutterSession::start({width, height}, &why);
    std::shared_ptr<platform::MutterDisplays> displays;
    if (session) {
        common::testing::waitFor(
            [&] {
                auto opened = platform::MutterDisplays::open(session->busAddress(), session->pipeWireSocket());
                if (!opened.ok()) why = opened.status().text();
                displays = std::move(opened).valueOr(nullptr);
                return displays != nullptr;
            },
            std::chrono::seconds(15));
    }
    if (!displays) {
        state.SkipWithError(why.c_str());
        return;
    }
    busyWaylandScreen(state, width, height, session->waylandDisplay(),
                      std::make_shared<platform::MutterScreenCapture>(displays));
}

void cpuPerStream(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto codec = state.range(2) ? VideoCodec::hevc : VideoCodec::h264;
    // 0: a still desktop; 1: a changing one; 2: a still one under a moving pointer.
    const bool moving = state.range(3) == 1;
    const bool pointer = state.range(3) == 2;
    const int kbps = width > 1920 ? 40000 : 20000;
    auto sink = std::make_shared<LoopbackSink>();
    std::string why;
    auto desktop = X11Desktop::start(width, height, &why);
    auto stream = desktop ? Stream::start(desktop->capture, width, height, codec, kbps, sink, &why, pointer) : nullptr;
    if (!stream) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Long enough for a still screen's repeats to reach their longest gap.
    const auto measured = std::chrono::duration<double>(12s);
    double cores = 0, serverCores = 0, fps = 0, mbps = 0;
    for (auto _ : state) {
        std::optional<Animator> animator;
        std::optional<PointerMover> mover;
        if (moving) animator.emplace(desktop->x->display(), *desktop->desktop, desktop->xlock);
        if (pointer) mover.emplace(desktop->server->displayName(), width, height);
        std::this_thread::sleep_for(2s);  // the encoder's start and the preset policy settle
        const auto frames0 = stream->pipeline->framesEncoded();
        const auto bytes0 = sink->bytes.load();
        const int server = desktop->server->pid();
        const double server0 = processSecondsOf(server);
        const double cpu0 = processSeconds();
        const auto wall0 = Steady::now();
        std::this_thread::sleep_for(measured);
        const double cpu1 = processSeconds();
        const double server1 = processSecondsOf(server);
        const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
        const auto frames1 = stream->pipeline->framesEncoded();
        const auto bytes1 = sink->bytes.load();
        double drawing = 0;
        if (animator) {
            // Its time over the measured part of its run.
            drawing = animator->stop() * (measured / (measured + 2s));
        }
        if (mover) drawing = mover->stop() * (measured / (measured + 2s));
        cores = (cpu1 - cpu0 - drawing) / wall;
        // The X server's share: what it spends answering the capture (and,
        // with a moving desktop, drawing it; the drawing alone is what the
        // user's programs cost, not the host).
        serverCores = (server1 - server0) / wall;
        fps = double(frames1 - frames0) / wall;
        mbps = double(bytes1 - bytes0) * 8 / wall / 1e6;
    }
    state.counters["cores"] = cores;
    state.counters["xserver_cores"] = serverCores;
    state.counters["with_xserver"] = cores + serverCores;
    state.counters["frames/s"] = fps;
    std::string label = std::string("preset ") + presetName(stream->pipeline->preset());
    if (pointer) {
        char summary[120];
        std::snprintf(summary, sizeof summary, "pointer over a still desktop: host %.3f cores (target 0.10), ",
                      cores);
        label = summary + label;
    }
    state.SetLabel(label);
    state.counters["Mbit/s"] = mbps;
}

// Hands every datagram to the decoding client alone.
class ClientSink final : public DatagramSink {
public:
    explicit ClientSink(Square square) : client_(square) {}
    bool hasClient() const override { return true; }
    void send(common::ByteView datagram) override { client_.send(datagram); }
    DecodingClient& client() { return client_; }

private:
    DecodingClient client_;
};

void pointerSteps(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto sink = std::make_shared<ClientSink>(Square::of(width, height));
    std::string why;
    auto desktop = X11Desktop::start(width, height, &why);
    auto stream = desktop ? Stream::start(desktop->capture, width, height, VideoCodec::h264, 20000, sink, &why, true)
                          : nullptr;
    if (!stream) {
        state.SkipWithError(why.c_str());
        return;
    }
    CaptureVideoPipeline* pipeline = stream->pipeline.get();
    sink->client().onKeyframeRequest([pipeline] { pipeline->requestKeyframe(); });
    const auto measured = std::chrono::duration<double>(60s);
    double cores = 0, clientCores = 0, minutes = 0;
    std::uint64_t steps = 0, rebuilds = 0;
    int frames = 0;
    for (auto _ : state) {
        PointerMover mover(desktop->server->displayName(), width, height);
        std::this_thread::sleep_for(1s);  // the first encoder's keyframe and first second
        const auto steps0 = pipeline->presetSteps(), rebuilds0 = pipeline->encoderRebuilds();
        const int frames0 = sink->client().decodedFrames();
        const double client0 = sink->client().cpuSeconds();
        const double cpu0 = processSeconds();
        const auto wall0 = Steady::now();
        std::this_thread::sleep_for(measured);
        const double cpu1 = processSeconds();
        const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
        const double client = sink->client().cpuSeconds() - client0;
        const double moving = mover.stop() * (measured / (measured + 1s));
        steps = pipeline->presetSteps() - steps0;
        rebuilds = pipeline->encoderRebuilds() - rebuilds0;
        frames = sink->client().decodedFrames() - frames0;
        minutes = wall / 60;
        cores = (cpu1 - cpu0 - client - moving) / wall;
        clientCores = client / wall;
    }
    sink->client().onKeyframeRequest({});
    state.counters["steps_per_minute"] = double(steps) / minutes;
    state.counters["rebuilds"] = double(rebuilds);
    state.counters["host_cores"] = cores;
    state.counters["client_cores"] = clientCores;
    state.counters["decoded_fps"] = double(frames) / (minutes * 60);
    state.counters["decode_errors"] = sink->client().decodeErrors();
    state.counters["keyframe_requests"] = sink->client().requests();
    char label[200];
    std::snprintf(label, sizeof label,
                  "pointer over a still desktop: %.1f preset steps a minute (target 1), %llu rebuilds (target 0), "
                  "host %.3f cores with the test client (target 0.06), preset %s",
                  double(steps) / minutes, static_cast<unsigned long long>(rebuilds), cores,
                  presetName(pipeline->preset()));
    state.SetLabel(label);
}

// A 60 fps stream of the changing desktop on `cores` processors shared with
// `neighbours` busy processes: the rate the stream settles at, and how
// evenly its pictures are spaced.
void steadyRate(benchmark::State& state, int width, int height, VideoCodec codec) {
    const int cores = int(state.range(0)), neighbours = int(state.range(1));
    // This process and everything it starts keep to the first `cores` processors it may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &mine);
            ++taken;
        }
    ::sched_setaffinity(0, sizeof mine, &mine);
    struct Restore {
        cpu_set_t set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore{allowed};

    auto sink = std::make_shared<LoopbackSink>();
    std::string why;
    auto desktop = X11Desktop::start(width, height, &why);
    auto stream = desktop ? Stream::start(desktop->capture, width, height, codec, width > 1920 ? 40000 : 20000, sink, &why)
                          : nullptr;
    if (!stream) {
        state.SkipWithError(why.c_str());
        return;
    }
    double fps = 0, neighbourCores = 0, p95 = 0, longest = 0;
    int skipped = 0;
    std::vector<double> encodes;
    for (auto _ : state) {
        BusyNeighbours neighbour(neighbours);
        Animator animator(desktop->x->display(), *desktop->desktop, desktop->xlock);
        // The preset and the rate settle: a window or two each, the first
        // encodes not judged.
        std::this_thread::sleep_for(6s);
        stream->pipeline->takeFramesSkipped();
        std::size_t first;
        {
            std::lock_guard guard(stream->mutex);
            first = stream->captureTimes.size();
        }
        const double busy0 = neighbour.seconds();
        const auto wall0 = Steady::now();
        std::this_thread::sleep_for(10s);
        const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
        neighbourCores = (neighbour.seconds() - busy0) / wall;
        skipped = stream->pipeline->takeFramesSkipped();
        animator.stop();
        std::vector<double> intervals;
        encodes.clear();
        {
            std::lock_guard guard(stream->mutex);
            for (std::size_t i = first + 1; i < stream->captureTimes.size(); ++i)
                intervals.push_back((stream->captureTimes[i] - stream->captureTimes[i - 1]) * 1000);
            for (std::size_t i = first; i < stream->captureTimes.size(); ++i) {
                const auto started = stream->encodeStarts.find(stream->captureTimes[i]);
                if (started != stream->encodeStarts.end())
                    encodes.push_back((stream->encodedTimes[i] - started->second) * 1000);
            }
        }
        fps = double(intervals.size()) / wall;
        p95 = percentile(intervals, 0.95);
        longest = percentile(intervals, 1.0);
    }
    state.counters["frames/s"] = fps;
    state.counters["sent_fps"] = stream->pipeline->sendRate();
    state.counters["interval_p95_ms"] = p95;
    state.counters["interval_max_ms"] = longest;
    state.counters["skipped"] = skipped;
    state.counters["neighbour_cores"] = neighbourCores;
    state.counters["encode_mean_ms"] =
        encodes.empty() ? 0 : std::accumulate(encodes.begin(), encodes.end(), 0.0) / double(encodes.size());
    state.counters["encode_p95_ms"] = percentile(encodes, 0.95);
    const double twoIntervals = 2000.0 / std::max(stream->pipeline->sendRate(), 1);
    state.counters["long_encodes"] =
        double(std::count_if(encodes.begin(), encodes.end(), [&](double ms) { return ms > twoIntervals; }));
    state.SetLabel(std::string("preset ") + presetName(stream->pipeline->preset()));
}

BENCHMARK(changeToPacket)
    ->Name("changeToPacket/h264")
    ->ArgNames({"w", "h", "moving"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({1280, 720, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(changeToPacketSway)
    ->Name("changeToPacket/sway/h264")
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(changeToPacketMutter)
    ->Name("changeToPacket/mutter/h264")
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(steadyRate, h264_2160p60, 3840, 2160, VideoCodec::h264)
    ->ArgNames({"cores", "neighbours"})
    ->Args({4, 0})
    ->Args({4, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(steadyRate, hevc_1080p60, 1920, 1080, VideoCodec::hevc)
    ->ArgNames({"cores", "neighbours"})
    ->Args({4, 0})
    ->Args({4, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(pointerSteps)
    ->Name("pointerSteps/h264")
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(cpuPerStream)
    ->Name("cpuPerStream")
    ->ArgNames({"w", "h", "hevc", "moving"})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 0, 2})
    ->Args({3840, 2160, 0, 0})
    ->Args({3840, 2160, 0, 1})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tolvane
