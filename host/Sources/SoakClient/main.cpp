// Runs the real host program and drives many streaming sessions against it,
// one after another, as a client would: "/launch", the RTSP exchange, the
// sealed control stream's start, a few seconds of video (and sound) received,
// "/cancel". After each session it prints the host's resident memory and
// thread count, and it fails when memory or threads kept growing.
//
//   SoakClient --host PATH [--sessions N] [--seconds S] [--margin-mb M]
//              [--settle S] [--mode WxHxFPS] [--bitrate KBPS] [--no-x]
//              [--plain-client] [--pointer-hz N] [--cpu still|changing]
//              [--measure S]
//
// The client behaves as a streaming client does all through a session: it
// launches with the query a client sends (sound streamed, not played on the
// computer), announces the attributes a client announces, asks for a
// keyframe at the start, sends the control stream's keep-alive ping every
// 100 ms and its loss statistics every 50 ms, asks for the frames it missed
// again (a gap in the video's frame numbers) and pings the media ports.
// --pointer-hz N adds relative pointer moves N times a second (a hand on the
// touchpad; the pointer goes one pixel to and fro). --plain-client sends only
// what a session needs (the start message and media pings).
//
// --cpu still|changing measures instead of soaking: one session on a screen
// that stands still or where a square moves every frame interval; after a
// few seconds' settling it reports the host's processor time over --measure
// seconds (20) as a share of one core, the X server's, the machine's load
// and the host's busiest threads.
//
// The host runs headless on free ports, with private state, config, logs and
// runtime folders, a private X server (Xvfb, the picture it captures, on
// which a square keeps moving so that every frame has something new to
// encode; with --no-x the test pattern) and a private sound server when
// pulseaudio is installed. Extra host environment ("NAME=value") follows "--env".
// Exit status: 0 flat, 1 grew, 2 a session failed, 3 the host could not run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "common/Bytes.h"
#include "common/Process.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

namespace {

// Moves a square across the X screen once every frame interval of `fps`
// until it goes, so that the host's capture always has a change to encode.
class Painter {
public:
    Painter(const std::string& display, int width, int height, int fps) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        thread_ = std::thread([this, width, height, fps] {
            const Window root = DefaultRootWindow(dpy_);
            GC gc = XCreateGC(dpy_, root, 0, nullptr);
            const int side = std::min(200, std::min(width, height) / 2);
            const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(1, fps));
            auto next = std::chrono::steady_clock::now();
            for (unsigned long n = 0; !stop_; ++n) {
                XSetForeground(dpy_, gc, 0x204080 + (n * 0x030507) % 0xDFDFDF);
                XFillRectangle(dpy_, root, gc, int((n * 7) % unsigned(width - side)), int((n * 5) % unsigned(height - side)),
                               unsigned(side), unsigned(side));
                XSync(dpy_, False);
                next += interval;
                std::this_thread::sleep_until(next);
            }
            XFreeGC(dpy_, gc);
        });
    }
    ~Painter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

private:
    Display* dpy_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Paints a still desktop once: coloured bands and a few panels.
void paintStill(const std::string& display, int width, int height) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    for (int band = 0; band < 16; ++band) {
        XSetForeground(dpy, gc, 0x304060 + 0x040608 * unsigned(band));
        XFillRectangle(dpy, root, gc, 0, band * height / 16, unsigned(width), unsigned(height / 16 + 1));
    }
    XSetForeground(dpy, gc, 0xF0F0F0);
    XFillRectangle(dpy, root, gc, width / 10, height / 8, unsigned(width * 2 / 5), unsigned(height * 3 / 4));
    XSetForeground(dpy, gc, 0x3060C0);
    XFillRectangle(dpy, root, gc, width / 2, height / 3, unsigned(width / 3), unsigned(height / 3));
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
}

using namespace std::chrono_literals;
using tolvane::testing::ClientIdentity;
using tolvane::testing::ControlTestClient;
using tolvane::testing::GameStreamTestClient;

const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kUniqueID = "50AC50AC50AC50AC";

struct Options {
    std::string host;
    int sessions = 20;
    int seconds = 4;
    double marginMB = 10;
    int settle = 2;
    int width = 1920, height = 1080, fps = 60;
    int bitrate = 20000;
    bool useX = true;
    bool realClient = true;
    int pointerHz = 0;
    std::string cpu;  // "still" or "changing": measure the host's processor time
    int measure = 20;
    std::vector<std::string> env;
};

using Ports = tolvane::PortLayout;

struct Figures {
    double rssMB = 0;
    int threads = 0;
};

std::optional<Figures> figuresOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Figures f;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssMB = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
    }
    return f;
}

std::string header(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + 4 + name.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// What the client's media socket received.
struct Received {
    std::atomic<long> videoPackets{0};
    std::atomic<long> videoBytes{0};
    std::atomic<long> audioPackets{0};
    // Frame numbers of the video: the highest seen and the gaps not yet
    // reported to the host (first and last missing number).
    std::mutex mutex;
    std::optional<std::uint32_t> highestFrame;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;
    long gapsSeen = 0;

    void frame(std::uint32_t index) {
        std::lock_guard guard(mutex);
        if (highestFrame && index > *highestFrame + 1 && index - *highestFrame < (1u << 30)) {
            gaps.emplace_back(*highestFrame + 1, index - 1);
            ++gapsSeen;
        }
        if (!highestFrame || (index > *highestFrame && index - *highestFrame < (1u << 30))) highestFrame = index;
    }
};

// Pings the video and audio ports from one socket each and counts what comes
// back, until `stop`.
void receiveMedia(const Ports& ports, Received& got, const std::atomic<bool>& stop) {
    auto open = [](std::uint16_t port, sockaddr_in& to) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return fd;
    };
    sockaddr_in videoTo{}, audioTo{};
    const int video = open(ports.video(), videoTo);
    const int audio = open(ports.audio(), audioTo);
    std::vector<std::uint8_t> buffer(65536);
    auto lastPing = std::chrono::steady_clock::time_point{};
    while (!stop) {
        if (std::chrono::steady_clock::now() - lastPing > 200ms) {
            ::sendto(video, "PING", 4, 0, reinterpret_cast<sockaddr*>(&videoTo), sizeof videoTo);
            ::sendto(audio, "PING", 4, 0, reinterpret_cast<sockaddr*>(&audioTo), sizeof audioTo);
            lastPing = std::chrono::steady_clock::now();
        }
        pollfd fds[2] = {{video, POLLIN, 0}, {audio, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            while (true) {
                const ssize_t n = ::recv(video, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) break;
                ++got.videoPackets;
                got.videoBytes += n;
                // The frame number of an unsealed packet (RTP header, then
                // the video header's frame index).
                if (n >= 32) got.frame(common::loadLE32(buffer.data() + 20));
            }
        }
        if (fds[1].revents & POLLIN) {
            while (::recv(audio, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++got.audioPackets;
        }
    }
    ::close(video);
    ::close(audio);
}

// Processor seconds (user and system) of a process or one of its threads
// from its stat file, with `children` those of the children it waited for
// (the programs the host runs), and the thread's name; nothing when
// unreadable.
std::optional<std::pair<std::string, double>> cpuOf(const std::string& statPath, bool children) {
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i) {
        if (i == 14 || i == 15 || (children && i >= 16)) ticks += std::stoull(field);
    }
    return std::make_pair(line.substr(open + 1, close - open - 1), double(ticks) / double(::sysconf(_SC_CLK_TCK)));
}

// How many times a thread went to sleep (and so woke again) from its
// status file, preemptions by a busy machine left out; nothing when
// unreadable.
std::optional<long> switchesOf(const std::string& statusPath) {
    std::ifstream in(statusPath);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

// The host's and the X server's processor time over the measured seconds,
// and the host's threads by name with their processor time and how often
// they ran.
class CpuMeter {
public:
    CpuMeter(pid_t host, int xserver) : host_(host), xserver_(xserver) {}

    void begin() {
        wall0_ = std::chrono::steady_clock::now();
        host0_ = seconds(host_);
        x0_ = seconds(xserver_);
        threads0_ = threads();
    }
    void end() {
        wall_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
        hostSeconds_ = seconds(host_) - host0_;
        xSeconds_ = xserver_ > 0 ? seconds(xserver_) - x0_ : 0;
        for (const auto& [tid, t] : threads()) {
            const auto before = threads0_.find(tid);
            auto& named = byName_[t.name];
            named.seconds += t.seconds - (before == threads0_.end() ? 0 : before->second.seconds);
            named.switches += t.switches - (before == threads0_.end() ? 0 : before->second.switches);
        }
    }
    bool measured() const { return wall_ > 0; }

    void print(const std::string& what) const {
        double load[3] = {};
        ::getloadavg(load, 3);
        std::printf("host CPU (with the programs it ran), %s: %.1f %% of a core over %.1f s; X server %.1f %%; load average %.2f %.2f %.2f on %ld "
                    "processors\n",
                    what.c_str(), 100 * hostSeconds_ / wall_, wall_, 100 * xSeconds_ / wall_, load[0], load[1], load[2],
                    ::sysconf(_SC_NPROCESSORS_ONLN));
        std::vector<std::tuple<double, long, std::string>> ranked;
        for (const auto& [name, t] : byName_) ranked.emplace_back(t.seconds, t.switches, name);
        std::sort(ranked.rbegin(), ranked.rend());
        std::printf("host threads:");
        for (std::size_t i = 0; i < ranked.size() && i < 10; ++i) {
            const auto& [seconds, switches, name] = ranked[i];
            if (seconds > 0) std::printf(" %s %.2f %%", name.c_str(), 100 * seconds / wall_);
        }
        std::printf("\n");
        // Every thread that ran, busiest first by how often it was switched
        // in: a still screen should leave most of them asleep.
        std::sort(ranked.begin(), ranked.end(),
                  [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
        std::printf("host wakes per second:");
        for (const auto& [seconds, switches, name] : ranked)
            if (switches > 0) std::printf(" %s %.1f", name.c_str(), double(switches) / wall_);
        std::printf("\n");
    }

private:
    static double seconds(int pid) {
        if (pid <= 0) return 0;
        const auto c = cpuOf("/proc/" + std::to_string(pid) + "/stat", true);
        return c ? c->second : 0;
    }
    struct Thread {
        std::string name;
        double seconds = 0;
        long switches = 0;
    };
    std::map<std::string, Thread> threads() const {
        std::map<std::string, Thread> all;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(host_) + "/task", error)) {
            if (auto c = cpuOf((entry.path() / "stat").string(), false))
                all[entry.path().filename().string()] =
                    Thread{c->first, c->second, switchesOf((entry.path() / "status").string()).value_or(0)};
        }
        return all;
    }
    struct Named {
        double seconds = 0;
        long switches = 0;
    };

    pid_t host_;
    int xserver_;
    std::chrono::steady_clock::time_point wall0_;
    double host0_ = 0, x0_ = 0, wall_ = 0, hostSeconds_ = 0, xSeconds_ = 0;
    std::map<std::string, Thread> threads0_;
    std::map<std::string, Named> byName_;
};

// The control stream's input message of a relative pointer move.
common::Bytes pointerMove(std::int16_t dx, std::int16_t dy) {
    common::Bytes payload(12, 0);
    common::storeBE32(payload.data(), 8);          // the sender's own length field
    common::storeLE32(payload.data() + 4, 0x07);   // relative motion
    common::storeBE16(payload.data() + 8, std::uint16_t(dx));
    common::storeBE16(payload.data() + 10, std::uint16_t(dy));
    return payload;
}

// What a client sends on the control stream while it streams, for `duration`:
// the keep-alive ping every 100 ms, its loss statistics every 50 ms, the
// frames it missed (each gap in the frame numbers) and, with `pointerHz`,
// pointer moves.
void behaveLikeAClient(ControlTestClient& control, Received& got, int pointerHz,
                       std::chrono::steady_clock::duration duration) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now(), until = start + duration;
    auto nextPing = start, nextLoss = start, nextMove = start;
    const auto moveInterval = pointerHz > 0 ? std::chrono::nanoseconds(1'000'000'000 / pointerHz)
                                            : std::chrono::nanoseconds::max();
    std::uint32_t lossReports = 0;
    std::int16_t step = 1;
    while (Clock::now() < until) {
        const auto now = Clock::now();
        if (now >= nextPing) {
            control.send(0x0200, common::Bytes(8, 0));
            nextPing += 100ms;
        }
        if (now >= nextLoss) {
            // Loss statistics: frames lost in the interval, the interval in
            // ms, the number of the last frame received whole, the report's
            // number.
            std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;
            std::uint32_t lastGood = 0;
            {
                std::lock_guard guard(got.mutex);
                gaps.swap(got.gaps);
                lastGood = got.highestFrame.value_or(0);
            }
            common::Bytes stats(32, 0);
            std::uint32_t lost = 0;
            for (const auto& [first, last] : gaps) lost += last - first + 1;
            common::storeLE32(stats.data(), lost);
            common::storeLE32(stats.data() + 4, 50);
            common::storeLE32(stats.data() + 8, 1000);
            common::storeLE32(stats.data() + 12, lastGood);
            common::storeLE32(stats.data() + 20, ++lossReports);
            control.send(0x0201, stats);
            // Frames it missed: asked for again (the host answers with a keyframe).
            for (const auto& [first, last] : gaps) {
                common::Bytes invalidate(24, 0);
                common::storeLE32(invalidate.data(), first);
                common::storeLE32(invalidate.data() + 8, last);
                control.send(0x0301, invalidate);
            }
            nextLoss += 50ms;
        }
        if (pointerHz > 0 && now >= nextMove) {
            control.send(0x0206, pointerMove(step, 0));
            step = std::int16_t(-step);
            nextMove += moveInterval;
        }
        control.service(std::chrono::milliseconds(2));
    }
}

// One whole session; the reason when it failed.
// `meter`, when given, measures from a few seconds into the session to its end.
std::optional<std::string> runSession(const Options& o, const Ports& ports, const GameStreamTestClient& client,
                                      Received& got, CpuMeter* meter = nullptr) {
    const std::string mode = std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.fps);
    // A client's launch: the sound streamed to it and not played on the
    // computer, stereo, no game controllers.
    const std::string query =
        o.realClient ? "&additionalStates=1&sops=0&localAudioPlayMode=0&surroundAudioInfo=196610"
                       "&remoteControllersBitmap=0&gcmap=0&gcpersist=0"
                     : "&localAudioPlayMode=1";
    const auto launched =
        client.get("/launch?uniqueid=" + kUniqueID + "&rikey=" + kKeyHex + "&rikeyid=7&mode=" + mode + query, true);
    if (launched.status != 200 || !tolvane::testing::xmlElement(launched.body, "sessionUrl0"))
        return "launch failed (" + std::to_string(launched.status) + "): " + launched.body;

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ports.rtsp());
    auto rtsp = [&](const std::string& request) {
        return tolvane::testing::exchange(ports.rtsp(), request, false, nullptr, 5s).received;
    };
    const std::string sdp = "v=0\r\na=x-nv-video[0].clientViewportWd:" + std::to_string(o.width) +
                            "\r\na=x-nv-video[0].clientViewportHt:" + std::to_string(o.height) +
                            "\r\na=x-nv-video[0].maxFPS:" + std::to_string(o.fps) +
                            "\r\na=x-ml-video.configuredBitrateKbps:" + std::to_string(o.bitrate) + "\r\n" +
                            (o.realClient ? "a=x-nv-video[0].packetSize:1392\r\n"
                                            "a=x-nv-vqos[0].bw.maximumBitrateKbps:" + std::to_string(o.bitrate) + "\r\n"
                                            "a=x-nv-vqos[0].bitStreamFormat:0\r\n"
                                            "a=x-nv-vqos[0].fec.minRequiredFecPackets:2\r\n"
                                            "a=x-nv-aqos.packetDuration:5\r\n"
                                            "a=x-nv-video[0].encoderCscMode:0\r\n"
                                            "a=x-ss-general.encryptionEnabled:4\r\n"
                                          : "");
    rtsp("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    rtsp("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    std::uint32_t connectData = 0;
    int cseq = 3;
    for (const char* stream : {"video", "audio", "control"}) {
        const auto setup = rtsp("SETUP " + url + "/streamid=" + stream + "/0/0 RTSP/1.0\r\nCSeq: " +
                                std::to_string(cseq++) + "\r\n\r\n");
        if (std::string(stream) == "control") {
            const auto text = header(setup, "X-SS-Connect-Data");
            if (text.empty()) return "no connect data in: " + setup;
            connectData = static_cast<std::uint32_t>(std::stoul(text));
        }
    }
    const auto announced = rtsp("ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 6\r\nContent-Length: " +
                                std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    if (announced.rfind("RTSP/1.0 200", 0) != 0) return "ANNOUNCE refused: " + announced;
    rtsp("PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");

    const auto key = *common::fromHex(kKeyHex);
    ControlTestClient control(key);
    if (!control.connect(ports.control(), connectData)) return "control stream did not connect";
    std::atomic<bool> stop{false};
    std::thread media([&] { receiveMedia(ports, got, stop); });
    control.send(0x0307);  // start
    if (o.realClient) {
        control.send(0x0302);  // a keyframe to begin with
        const auto settle = meter ? std::chrono::seconds(4) : std::chrono::seconds(0);
        if (meter) behaveLikeAClient(control, got, o.pointerHz, settle);
        if (meter) meter->begin();
        behaveLikeAClient(control, got, o.pointerHz, std::chrono::seconds(o.seconds) - settle);
    } else {
        if (meter) control.service(std::chrono::seconds(4));
        if (meter) meter->begin();
        control.service(std::chrono::seconds(o.seconds) - (meter ? std::chrono::seconds(4) : std::chrono::seconds(0)));
    }
    if (meter) meter->end();

    // "/cancel" answers once the session is torn down; the control
    // connection is serviced meanwhile, as a client does.
    auto cancelled = std::async(std::launch::async, [&] { return client.get("/cancel", true); });
    while (cancelled.wait_for(0ms) != std::future_status::ready) control.service(50ms);
    stop = true;
    media.join();
    const auto answer = cancelled.get();
    if (answer.status != 200) return "cancel failed (" + std::to_string(answer.status) + ")";
    if (got.videoPackets == 0) return "no video arrived";
    return std::nullopt;
}

bool waitForPort(std::uint16_t port, pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!figuresOf(pid)) return false;
        const int fd = tolvane::testing::openFrom(nullptr, port, 200ms);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--sessions") o.sessions = std::stoi(value());
        else if (a == "--seconds") o.seconds = std::stoi(value());
        else if (a == "--margin-mb") o.marginMB = std::stod(value());
        else if (a == "--settle") o.settle = std::stoi(value());
        else if (a == "--bitrate") o.bitrate = std::stoi(value());
        else if (a == "--no-x") o.useX = false;
        else if (a == "--plain-client") o.realClient = false;
        else if (a == "--pointer-hz") o.pointerHz = std::stoi(value());
        else if (a == "--measure") o.measure = std::stoi(value());
        else if (a == "--cpu") {
            o.cpu = value();
            if (o.cpu != "still" && o.cpu != "changing") throw std::invalid_argument("--cpu takes still or changing");
        }
        else if (a == "--mode") {
            if (std::sscanf(value().c_str(), "%dx%dx%d", &o.width, &o.height, &o.fps) != 3)
                throw std::invalid_argument("--mode takes WxHxFPS");
        } else if (a == "--env") {
            while (i + 1 < argc) o.env.push_back(argv[++i]);
        } else throw std::invalid_argument("unknown argument " + a);
    }
    if (!o.cpu.empty()) {
        o.sessions = 1;
        o.seconds = 4 + o.measure;
    }
    if (o.host.empty() || (o.sessions < 2 && o.cpu.empty())) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    common::ignoreSigpipe();
    std::optional<Options> parsed;
    try {
        parsed = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    if (!parsed) {
        std::cerr << "usage: SoakClient --host PATH [--sessions N (at least 2)] [--seconds S] [--margin-mb M] [--settle S]"
                     " [--mode WxHxFPS] [--bitrate KBPS] [--no-x] [--plain-client] [--pointer-hz N]"
                     " [--cpu still|changing] [--measure S] [--env NAME=value...]\n";
        return 3;
    }
    const Options& o = *parsed;

    common::testing::TempDir dir;
    const auto data = dir.path() / "data", config = dir.path() / "config", state = dir.path() / "state",
               runtime = dir.path() / "runtime";
    for (const auto& d : {data / "Korvel", config, state, runtime}) std::filesystem::create_directories(d);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // A client the host already knows: its certificate in the paired list.
    auto identity = ClientIdentity::generate("Soak Client");
    {
        std::ofstream paired(data / "Korvel" / "paired.json");
        paired << "[{\"uniqueID\":\"" << kUniqueID << "\",\"certFingerprint\":\"" << identity.fingerprint()
               << "\",\"pairedAt\":\"2026-01-01T00:00:00Z\",\"name\":\"Soak\"}]\n";
    }

    std::unique_ptr<common::testing::XServer> x;
    if (o.useX) {
        std::string error;
        common::testing::XServer::Options xo;
        xo.width = o.width;
        xo.height = o.height;
        x = common::testing::XServer::start(xo, &error);
        if (!x) std::cerr << "no X server (" << error << "); the host streams its test pattern\n";
    }
    std::unique_ptr<Painter> painter;
    if (x && o.cpu != "still") painter = std::make_unique<Painter>(x->displayName(), o.width, o.height, o.fps);
    if (x && o.cpu == "still") paintStill(x->displayName(), o.width, o.height);
    std::unique_ptr<common::testing::PulseServer> pulse;
    if (common::testing::PulseServer::available()) pulse = common::testing::PulseServer::start();

    const Ports ports{tolvane::testing::reservedPortOffset()};
    std::vector<std::string> env = {
        "HOME=" + dir.path().string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "XDG_DATA_HOME=" + data.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "XDG_STATE_HOME=" + state.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "VDHOST_LOGS_DIR=" + (state / "Logs").string(),
        "VDHOST_PORT_OFFSET=" + std::to_string(ports.offset),
    };
    if (x) env.push_back("DISPLAY=" + x->displayName());
    if (pulse) env.push_back("PULSE_SERVER=" + pulse->serverString());
    for (const char* pass : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"})
        if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (const auto& e : o.env) env.push_back(e);

    common::ProcessOptions po;
    po.argv = {o.host, "--headless"};
    po.environment = env;
    po.stdoutMode = common::ProcessOptions::Output::inherit;
    po.stderrMode = common::ProcessOptions::Output::inherit;
    // The host's output goes to a file: it inherits these descriptors.
    const std::string logFile = (state / "host-output.log").string();
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::fflush(stdout);
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    auto host = common::Subprocess::spawn(po);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    ::close(logFd);
    if (!host) {
        std::cerr << "could not start " << o.host << "\n";
        return 3;
    }
    auto stopHost = [&] {
        host->kill(SIGTERM);
        auto result = host->wait();
        return result;
    };
    if (!waitForPort(ports.https(), host->pid(), 30s) || !waitForPort(ports.rtsp(), host->pid(), 10s)) {
        std::cerr << "the host did not start listening; its output:\n";
        stopHost();
        std::ifstream in(logFile);
        std::cerr << in.rdbuf();
        return 3;
    }
    const auto start = *figuresOf(host->pid());
    std::printf("host pid %d, port offset %u, %s, %dx%d %d fps H.264 %d kbps, %d s per session\n", host->pid(),
                ports.offset, x ? ("X display " + x->displayName()).c_str() : "test pattern", o.width, o.height,
                o.fps, o.bitrate, o.seconds);
    std::printf("%-8s %9s %8s %12s %10s\n", "session", "VmRSS MB", "threads", "video pkts", "audio pkts");
    std::printf("%-8s %9.1f %8d\n", "start", start.rssMB, start.threads);
    std::fflush(stdout);

    GameStreamTestClient client(ports.http(), ports.https(), identity, kUniqueID);
    std::vector<Figures> after;
    int status = 0;
    for (int n = 1; n <= o.sessions; ++n) {
        Received got;
        std::optional<CpuMeter> meter;
        if (!o.cpu.empty()) meter.emplace(host->pid(), x ? x->pid() : 0);
        const auto failure = runSession(o, ports, client, got, meter ? &*meter : nullptr);
        if (failure) {
            std::fprintf(stderr, "session %d: %s\n", n, failure->c_str());
            status = 2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(o.settle));
        const auto f = figuresOf(host->pid());
        if (!f) {
            std::fprintf(stderr, "the host ended during session %d\n", n);
            status = 2;
            break;
        }
        after.push_back(*f);
        std::printf("%-8d %9.1f %8d %12ld %10ld\n", n, f->rssMB, f->threads, got.videoPackets.load(),
                    got.audioPackets.load());
        if (meter && meter->measured()) {
            const std::string what = std::string(o.cpu == "still" ? "still screen" : "a screen changing every frame") +
                                     ", " + (o.realClient ? "a client's traffic" : "plain client") +
                                     (o.pointerHz ? ", pointer moves at " + std::to_string(o.pointerHz) + " Hz" : "") +
                                     ", " + std::to_string(o.width) + "x" + std::to_string(o.height) + " " +
                                     std::to_string(o.fps) + " fps H.264";
            meter->print(what);
            std::printf("frame-number gaps seen: %ld\n", got.gapsSeen);
        }
        std::fflush(stdout);
    }

    if (status == 0 && o.cpu.empty()) {
        // Pools keep a few idle threads and start them only when work comes
        // in a burst, which may first happen in any early session; the
        // threads of the first half of the sessions are the base. Threads
        // beyond the kept ones end after their idle time; give them that
        // long before counting threads for the verdict.
        int base = 0;
        for (std::size_t i = 0; i < std::max<std::size_t>(1, after.size() / 2); ++i)
            base = std::max(base, after[i].threads);
        Figures last = after.back();
        for (int i = 0; i < 15 && last.threads > base; ++i) {
            std::this_thread::sleep_for(1s);
            if (auto f = figuresOf(host->pid())) last.threads = f->threads;
        }
        const double grown = after.back().rssMB - after.front().rssMB;
        std::printf("resident memory after session %zu: %+.1f MB against session 1 (margin %.1f MB); threads at "
                    "most %d in the first half, %d at the end\n",
                    after.size(), grown, o.marginMB, base, last.threads);
        if (grown > o.marginMB) {
            std::printf("FAIL: resident memory grew by more than the margin\n");
            status = 1;
        }
        if (last.threads > base) {
            std::printf("FAIL: threads grew\n");
            status = 1;
        }
        if (status == 0) std::printf("OK: flat\n");
    }

    const auto ended = stopHost();
    if (ended.exitStatus != 0) {
        std::fprintf(stderr, "the host ended with status %d (signal %d); the end of its output:\n", ended.exitStatus,
                     ended.termSignal);
        std::ifstream in(logFile);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        std::cerr << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
        if (status == 0) status = 2;
    }
    return status;
}
