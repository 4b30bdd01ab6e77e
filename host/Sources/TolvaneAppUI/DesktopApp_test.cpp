// The desktop app as a person starts it: the real program, on a private X
// server, with private home and runtime folders and free ports. Time is real
// here (these are other processes); each wait has a generous limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "common/Bytes.h"
#include "common/Process.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

// Xlib last: its macros (Status, None, Bool) would rename what follows.
#include <X11/Xlib.h>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path buildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
// The program where the build puts it, and in the program folder laid out as
// the package installs it (the KorvelApp target; scripts/run-host.sh runs it).
fs::path program() { return buildFolder() / "bin" / "Tolvane"; }
fs::path programInFolder() { return buildFolder() / "lib" / "korvel" / "Tolvane"; }

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One user's folders and ports.
struct User {
    common::testing::TempDir home;
    std::uint16_t offset = testing::reservedPortOffset();
    std::string display;
    fs::path executable = program();
    std::vector<std::string> extraEnvironment;

    fs::path runtime() const { return home.path() / "run"; }
    fs::path log() const { return home.path() / "state" / "Korvel" / "Logs" / "host.log"; }
    fs::path socket() const { return runtime() / "com.brisalt.tolvane.socket"; }

    std::unique_ptr<common::Subprocess> start(const std::vector<std::string>& arguments = {}) const {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        common::ProcessOptions o;
        o.argv = {executable.string()};
        o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
        o.environment = {"HOME=" + home.path().string(),
                         "XDG_DATA_HOME=" + (home.path() / "data").string(),
                         "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                         "XDG_STATE_HOME=" + (home.path() / "state").string(),
                         "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                         "XDG_RUNTIME_DIR=" + runtime().string(),
                         "DISPLAY=" + display,
                         "QT_QPA_PLATFORM=xcb",
                         "VDHOST_PORT_OFFSET=" + std::to_string(offset),
                         "PATH=/usr/bin:/bin"};
        for (const auto& e : extraEnvironment) o.environment->push_back(e);
        o.stdoutMode = common::ProcessOptions::Output::pipe;
        o.stderrMode = common::ProcessOptions::Output::pipe;
        o.newSession = true;
        return common::Subprocess::spawn(o);
    }
    // How many times the running copy was asked to show itself.
    int shown() const {
        std::ifstream in(log());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("asked for it (show): showing the panel") != std::string::npos;
        return n;
    }
};

// Waits for the process to end; its status, or -1 when it runs on.
int endsWith(common::Subprocess& p, std::chrono::milliseconds limit) {
    common::ProcessResult r;
    if (!common::testing::waitFor([&] { return p.poll(r); }, limit)) return -1;
    return r.exitStatus;
}

// What an ended process left in its output pipe.
std::string leftOutput(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

void stop(common::Subprocess& p) {
    if (p.exited()) return;
    p.kill(SIGTERM);
    if (endsWith(p, 30s) < 0) p.kill(SIGKILL);
    p.wait();
}

// Every case runs the built app on an X server of its own.
class DesktopApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program())) GTEST_SKIP() << "no program at " << program();
        if (!common::testing::XServer::available(common::testing::XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb";
        std::string error;
        x_ = common::testing::XServer::start({}, &error);
        ASSERT_NE(x_, nullptr) << error;
    }
    std::string display() const { return x_->displayName(); }

    std::unique_ptr<common::testing::XServer> x_;
};

TEST_F(DesktopApp, OneCopyPerUserALaterStartBringsItsPanelForwardAndEndsWithZero) {
    User user;
    user.display = display();

    // Two starts at once: the one that got there first runs, the other hands
    // its request over and ends with status 0. No second listener either way.
    auto a = user.start();
    auto b = user.start();
    ASSERT_TRUE(a && b);
    common::ProcessResult ra, rb;
    ASSERT_TRUE(common::testing::waitFor([&] { return a->poll(ra) || b->poll(rb); }, 120s))
        << "neither start ended";
    common::Subprocess& later = a->exited() ? *a : *b;
    common::Subprocess& running = a->exited() ? *b : *a;
    const common::ProcessResult& ended = a->exited() ? ra : rb;
    EXPECT_EQ(ended.exitStatus, 0) << leftOutput(later.errorDescriptor());
    // Its one line, and nothing it made before it knew (the display's lines).
    const std::string said = leftOutput(later.outputDescriptor());
    EXPECT_EQ(said, "Korvel is already running; its window comes forward.\n");
    EXPECT_FALSE(running.exited());
    EXPECT_TRUE(later.exited());
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 1; }, 60s)) << user.shown();

    // A third start while it runs: the same.
    auto c = user.start();
    EXPECT_EQ(endsWith(*c, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 2; }, 60s)) << user.shown();

    // Another user (another runtime folder) does not meet this one: it is a
    // running copy of its own.
    User other;
    other.display = display();
    auto theirs = other.start();
    EXPECT_TRUE(common::testing::waitFor([&] { return fs::exists(other.socket()); }, 60s));
    EXPECT_EQ(endsWith(*theirs, 1s), -1);
    stop(*theirs);
    EXPECT_EQ(user.shown(), 2);

    // A start while the running copy quits (as "Quit & Reopen" does) waits
    // for it to go and then is the running copy, with the ports free.
    running.kill(SIGTERM);
    auto reopened = user.start();
    EXPECT_EQ(endsWith(running, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return fs::exists(user.socket()); }, 60s));
    EXPECT_EQ(endsWith(*reopened, 1s), -1) << "the reopened copy ended";
    auto d = user.start();
    EXPECT_EQ(endsWith(*d, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 3; }, 60s)) << user.shown();
    std::ifstream in(user.log());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("Address already in use"), std::string::npos) << text.str();
    stop(*reopened);
}


// The app started while the user's headless host runs: one line that says
// so and how to go on, status 1, and nothing of its own before it.
TEST_F(DesktopApp, AStartWhileTheHeadlessHostRunsSaysSoAloneAndEndsWithOne) {
    User user;
    user.display = display();
    auto headless = user.start({"--headless"});
    ASSERT_TRUE(headless);
    ASSERT_TRUE(common::testing::waitFor([&] { return fs::exists(user.socket()); }, 60s));
    auto app = user.start();
    ASSERT_TRUE(app);
    EXPECT_EQ(endsWith(*app, 60s), 1);
    EXPECT_EQ(leftOutput(app->outputDescriptor()), "");
    const std::string err = leftOutput(app->errorDescriptor());
    EXPECT_TRUE(err.starts_with("Korvel is already running without its windows (the headless host, process " +
                                std::to_string(headless->pid()) + ")"))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    stop(*headless);
}

// Runs `argv` to its end; its status, or -1 when it did not start or end in time.
int runs(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    common::ProcessOptions o;
    o.argv = argv;
    o.environment = environment;
    o.stdoutMode = common::ProcessOptions::Output::null;
    o.stderrMode = common::ProcessOptions::Output::null;
    auto p = common::Subprocess::spawn(o);
    if (!p) return -1;
    const int status = endsWith(*p, 20s);
    if (status < 0) stop(*p);
    return status;
}

// A notification server on a private bus (python3-dbusmock's), writing each
// call it gets to its log.
struct NotificationServer {
    std::unique_ptr<common::testing::DBusDaemon> bus;
    common::testing::TempDir dir;
    std::unique_ptr<common::Subprocess> server;

    static bool available() {
        return common::testing::DBusDaemon::available() &&
               runs({"/usr/bin/python3", "-c", "import dbusmock"}, {"PATH=/usr/bin:/bin"}) == 0;
    }
    std::string busVariable() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus->address(); }
    fs::path log() const { return dir.path() / "calls.log"; }
    bool start(std::string* error) {
        bus = common::testing::DBusDaemon::start(error);
        if (!bus) return false;
        common::ProcessOptions o;
        o.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log().string()};
        o.environment = {busVariable(), "PATH=/usr/bin:/bin"};
        o.stdoutMode = common::ProcessOptions::Output::null;
        o.stderrMode = common::ProcessOptions::Output::null;
        server = common::Subprocess::spawn(o);
        if (!server) return false;
        // Serving once it answers on the bus.
        return common::testing::waitFor(
            [&] {
                return runs({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                             "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications.GetServerInformation"},
                            {busVariable()}) == 0;
            },
            30s);
    }
    ~NotificationServer() {
        if (server) stop(*server);
    }
    // The Notify calls so far whose text holds `text`.
    int notified(const std::string& text) const {
        std::ifstream in(log());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("Notify") != std::string::npos && line.find(text) != std::string::npos;
        return n;
    }
    // The number the server gave the last notice whose text holds `text`
    // (it numbers each new notice from 1; one that replaces another keeps
    // its number), and that Notify call's line.
    std::optional<std::pair<std::uint32_t, std::string>> numberOf(const std::string& text) const {
        std::ifstream in(log());
        std::string line;
        std::uint32_t next = 1;
        std::optional<std::pair<std::uint32_t, std::string>> found;
        while (std::getline(in, line)) {
            const auto at = line.find(" Notify \"");
            if (at == std::string::npos) continue;
            const auto replaces = line.find("\" ", at + 9);
            if (replaces == std::string::npos) continue;
            const std::uint32_t earlier = static_cast<std::uint32_t>(std::stoul(line.substr(replaces + 2)));
            const std::uint32_t number = earlier ? earlier : next++;
            if (line.find(text) != std::string::npos) found = std::pair(number, line);
        }
        return found;
    }
    // The person clicks `action` on notice `number`: the server says so on the bus.
    bool click(std::uint32_t number, const std::string& action) const {
        return runs({"/usr/bin/python3", "-c",
                     "import dbus, sys\n"
                     "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                     "server = bus.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')\n"
                     "server.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us',\n"
                     "                  [dbus.UInt32(int(sys.argv[2])), sys.argv[3]],\n"
                     "                  dbus_interface='org.freedesktop.DBus.Mock')\n",
                     bus->address(), std::to_string(number), action},
                    {"PATH=/usr/bin:/bin"}) == 0;
    }
};

const std::string kLaptopID = "0123456789ABCDEF";
const std::string kLaptopKey = "00112233445566778899aabbccddeeff";

// "Test Laptop", paired with the user's app before it starts.
testing::ClientIdentity pairedLaptop(const User& user) {
    auto identity = testing::ClientIdentity::generate("Test Laptop");
    fs::create_directories(user.home.path() / "data" / "Korvel");
    std::ofstream(user.home.path() / "data" / "Korvel" / "paired.json")
        << "[{\"uniqueID\":\"" << kLaptopID << "\",\"certFingerprint\":\"" << identity.fingerprint()
        << "\",\"pairedAt\":\"2026-01-01T00:00:00Z\",\"name\":\"Test Laptop\"}]\n";
    return identity;
}

// A session of a paired laptop as a GameStream client makes it: launch, the
// stream's setup over RTSP, the control stream's start; serviced as a client
// does until it is let go.
class LaptopSession {
public:
    LaptopSession(const PortLayout& ports, const testing::GameStreamTestClient& client)
        : ports_(ports), client_(client), control_(*common::fromHex(kLaptopKey)) {}

    std::optional<std::string> start() {
        const auto launched = client_.get("/launch?uniqueid=" + kLaptopID + "&rikey=" + kLaptopKey +
                                              "&rikeyid=7&mode=640x480x30&localAudioPlayMode=1",
                                          true);
        if (launched.status != 200 || !testing::xmlElement(launched.body, "sessionUrl0"))
            return "launch failed (" + std::to_string(launched.status) + "): " + launched.body;
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(ports_.rtsp());
        auto rtsp = [&](const std::string& request) {
            return testing::exchange(ports_.rtsp(), request, false, nullptr, 5s).received;
        };
        rtsp("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        rtsp("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        std::uint32_t connectData = 0;
        int cseq = 3;
        for (const std::string stream : {"video", "audio", "control"}) {
            const std::string answer = rtsp("SETUP " + url + "/streamid=" + stream + "/0/0 RTSP/1.0\r\nCSeq: " +
                                            std::to_string(cseq++) + "\r\n\r\n");
            const auto at = answer.find("X-SS-Connect-Data: ");
            if (stream == "control") {
                if (at == std::string::npos) return "no connect data in: " + answer;
                connectData = static_cast<std::uint32_t>(std::stoul(answer.substr(at + 19)));
            }
        }
        const std::string sdp =
            "v=0\r\na=x-nv-video[0].clientViewportWd:640\r\na=x-nv-video[0].clientViewportHt:480\r\n"
            "a=x-nv-video[0].maxFPS:30\r\na=x-ml-video.configuredBitrateKbps:2000\r\n";
        const std::string announced = rtsp("ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 6\r\nContent-Length: " +
                                           std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        if (announced.rfind("RTSP/1.0 200", 0) != 0) return "ANNOUNCE refused: " + announced;
        rtsp("PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
        if (!control_.connect(ports_.control(), connectData)) return "the control stream did not connect";
        control_.send(0x0307);  // start
        return std::nullopt;
    }
    // Services the control stream until `done` (at most `limit`); whether done.
    bool serviceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            control_.service(50ms);
        }
        return true;
    }
    // Ends it: "/cancel" answers once the session is torn down; the control
    // stream is serviced meanwhile, as a client does.
    std::optional<std::string> cancel() {
        auto cancelled = std::async(std::launch::async, [this] { return client_.get("/cancel", true); });
        while (cancelled.wait_for(0ms) != std::future_status::ready) control_.service(50ms);
        if (const auto answer = cancelled.get(); answer.status != 200)
            return "cancel failed (" + std::to_string(answer.status) + ")";
        return std::nullopt;
    }

private:
    const PortLayout& ports_;
    const testing::GameStreamTestClient& client_;
    testing::ControlTestClient control_;
};

std::optional<std::string> streamUntil(const PortLayout& ports, const testing::GameStreamTestClient& client,
                                       const std::function<bool()>& done) {
    LaptopSession session(ports, client);
    if (auto failed = session.start()) return failed;
    session.serviceUntil(done);
    return session.cancel();
}

TEST_F(DesktopApp, FromTheBuildAndFromItsProgramFolderTheAppAnnouncesALaptopsSessionAndSaysItsVersion) {
    if (!fs::exists(programInFolder())) GTEST_SKIP() << "no program at " << programInFolder();
    if (!NotificationServer::available()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    std::string error;

    for (const fs::path& executable : {program(), programInFolder()}) {
        SCOPED_TRACE(executable.string());
        NotificationServer notices;
        ASSERT_TRUE(notices.start(&error)) << error;
        User user;
        user.display = display();
        user.executable = executable;
        user.extraEnvironment = {notices.busVariable()};
        const auto identity = pairedLaptop(user);

        auto app = user.start();
        ASSERT_TRUE(app);
        const PortLayout ports{user.offset};
        const testing::GameStreamTestClient client(ports.http(), ports.https(), identity, kLaptopID);
        ASSERT_TRUE(common::testing::waitFor([&] { return client.get("/serverinfo", true).status == 200; }, 120s))
            << readAll(user.log());

        const auto failed = streamUntil(ports, client, [&] { return notices.notified(" connected") > 0; });
        EXPECT_EQ(failed, std::nullopt);
        EXPECT_EQ(notices.notified("can see and control this computer"), 1) << readAll(notices.log());
        EXPECT_TRUE(common::testing::waitFor([&] { return notices.notified(" disconnected") == 1; }, 30s))
            << readAll(notices.log());

        stop(*app);
        const std::string said = leftOutput(app->outputDescriptor());
        EXPECT_NE(said.find("Korvel " TOLVANE_VERSION), std::string::npos) << said;
    }
}

// An XEmbed tray on an X display: it owns the tray selection of screen 0
// while it lives and counts the icons that ask to dock in it. Given a
// place, it is a panel there, as a desktop's tray is: it embeds each icon
// (kept in its save-set, so that an icon outlives the tray as with a real
// one), 24 pixels square, 4 pixels from its left edge. Given `movesTo`, the
// panel moves there once an icon is in (as a desktop panel placing itself
// after it started): the icon moves with it, and is told nothing.
class XEmbedTray {
public:
    struct Place {
        int x, y, width, height;
    };
    explicit XEmbedTray(const std::string& display, std::optional<Place> place = std::nullopt,
                        std::optional<std::pair<int, int>> movesTo = std::nullopt)
        : place_(place), movesTo_(movesTo) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        const Window root = DefaultRootWindow(d_);
        window_ = place ? XCreateSimpleWindow(d_, root, place->x, place->y, unsigned(place->width),
                                              unsigned(place->height), 0, 0, 0x303030)
                        : XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
        if (place) {
            XSetWindowAttributes a{};
            a.override_redirect = True;
            XChangeWindowAttributes(d_, window_, CWOverrideRedirect, &a);
            XMapWindow(d_, window_);
        }
        const Atom selection = XInternAtom(d_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(d_, selection, window_, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = root;
        e.xclient.message_type = XInternAtom(d_, "MANAGER", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = static_cast<long>(selection);
        e.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(d_, root, False, StructureNotifyMask, &e);
        XFlush(d_);
        reader_ = std::thread([this] { read(); });
    }
    ~XEmbedTray() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (d_) {
            XDestroyWindow(d_, window_);
            XCloseDisplay(d_);
        }
    }
    bool ok() const { return d_ != nullptr; }
    int dockRequests() const { return docks_; }
    // Where the embedded icon is on the screen; none before one docked.
    std::optional<Place> icon() const {
        if (!place_ || docks_ == 0) return std::nullopt;
        return Place{place_->x + 4, place_->y + (place_->height - 24) / 2, 24, 24};
    }

private:
    void read() {
        while (!stop_) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                // SYSTEM_TRAY_REQUEST_DOCK
                if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0) {
                    if (place_) embed(static_cast<Window>(e.xclient.data.l[2]));
                    ++docks_;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    void embed(Window icon) {
        XAddToSaveSet(d_, icon);
        XReparentWindow(d_, icon, window_, 4, (place_->height - 24) / 2);
        XResizeWindow(d_, icon, 24, 24);
        XMapWindow(d_, icon);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = icon;
        e.xclient.message_type = XInternAtom(d_, "_XEMBED", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        e.xclient.data.l[3] = static_cast<long>(window_);
        e.xclient.data.l[4] = 0;
        XSendEvent(d_, icon, False, NoEventMask, &e);
        XSync(d_, False);
        if (movesTo_) {
            std::this_thread::sleep_for(300ms);  // the icon took its place first
            XMoveWindow(d_, window_, movesTo_->first, movesTo_->second);
            place_->x = movesTo_->first;
            place_->y = movesTo_->second;
            XSync(d_, False);
        }
    }

    std::optional<Place> place_;
    std::optional<std::pair<int, int>> movesTo_;
    Display* d_ = nullptr;
    Window window_ = 0;
    Atom opcode_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> docks_{0};
    std::thread reader_;
};

// A click on the screen at (x, y): the pointer moves there and the window
// under it gets a press and a release of the first button.
void clickAt(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
    XSync(d, False);
    Window under = root, child = 0, rootReturn = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The deepest window under the pointer.
    for (Window at = root; XQueryPointer(d, at, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) && child; at = child)
        under = child;
    int lx = 0, ly = 0;
    Window ignored = 0;
    XTranslateCoordinates(d, root, under, x, y, &lx, &ly, &ignored);
    for (const int type : {ButtonPress, ButtonRelease}) {
        XEvent e{};
        e.xbutton.type = type;
        e.xbutton.display = d;
        e.xbutton.window = under;
        e.xbutton.root = root;
        e.xbutton.subwindow = None;
        e.xbutton.time = CurrentTime;
        e.xbutton.x = lx;
        e.xbutton.y = ly;
        e.xbutton.x_root = x;
        e.xbutton.y_root = y;
        e.xbutton.button = Button1;
        e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
        e.xbutton.same_screen = True;
        XSendEvent(d, under, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
        XSync(d, False);
    }
    XCloseDisplay(d);
}

// Finds the viewable top-level window named `title` and hands it to `use`
// (with the display, under a server grab); false when there is none.
bool withTopLevel(const std::string& display, const std::string& title,
                  const std::function<void(Display*, Window, const XWindowAttributes&)>& use) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool found = false;
    // The app under test makes and destroys windows meanwhile; a window the
    // tree listed must not vanish before its attributes are read, since Xlib's
    // default handler ends the process on BadWindow.
    XGrabServer(d);
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            char* name = nullptr;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                XFetchName(d, children[i], &name) && name && title == name) {
                found = true;
                use(d, children[i], a);
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
    }
    XUngrabServer(d);
    XCloseDisplay(d);
    return found;
}

// Whether a top-level window named `title` is on screen.
bool windowShown(const std::string& display, const std::string& title) {
    return withTopLevel(display, title, [](Display*, Window, const XWindowAttributes&) {});
}

// Its rectangle on the screen; none when it is not there.
std::optional<XEmbedTray::Place> windowPlace(const std::string& display, const std::string& title) {
    std::optional<XEmbedTray::Place> place;
    withTopLevel(display, title, [&place](Display*, Window, const XWindowAttributes& a) {
        place = XEmbedTray::Place{a.x, a.y, a.width, a.height};
    });
    return place;
}

// Asks the top-level window named `title` to close, as a window manager's
// close button does (WM_DELETE_WINDOW); false when there is none.
bool closeWindow(const std::string& display, const std::string& title) {
    return withTopLevel(display, title, [](Display* d, Window w, const XWindowAttributes&) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
    });
}

TEST_F(DesktopApp, TheTrayIsFollowedAsItComesGoesAndComesBack) {
    User user;
    user.display = display();
    auto app = user.start();
    ASSERT_TRUE(app);
    auto panelShown = [&] { return windowShown(display(), "Korvel"); };
    auto logSays = [&](const std::string& text) { return readAll(user.log()).find(text) != std::string::npos; };

    // Events, in order, and what is on screen after each.
    std::unique_ptr<XEmbedTray> tray;
    int docked = 0;
    struct Step {
        const char* event;
        std::function<void()> act;
        std::function<bool()> onScreen;
    };
    const std::vector<Step> steps = {
        {"started without a tray: the panel is a window", [] {},
         [&] { return logSays("the desktop has no tray") && panelShown(); }},
        {"a tray appears: the icon docks in it",
         [&] {
             tray = std::make_unique<XEmbedTray>(display());
             ASSERT_TRUE(tray->ok());
         },
         [&] { return logSays("a tray appeared") && tray->dockRequests() > 0; }},
        {"the tray goes: the panel is on screen as a window",
         [&] {
             docked += tray->dockRequests();
             tray.reset();
         },
         [&] { return logSays("the tray went away") && panelShown(); }},
        {"the tray comes back: the icon docks again",
         [&] { tray = std::make_unique<XEmbedTray>(display()); },
         [&] { return tray->dockRequests() > 0; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event);
        step.act();
        EXPECT_TRUE(common::testing::waitFor(step.onScreen, 60s)) << readAll(user.log());
    }
    EXPECT_EQ(docked, 1);
    EXPECT_FALSE(app->exited());
    stop(*app);
}

// Without a tray, a laptop streams: its connect notice has the Disconnect
// action and a click on the notice brings the panel's window back (closed,
// the app kept running, as the person chose); the notice's Disconnect ends
// the session, which is told. A second laptop session is ended by the app
// quitting, and that end is told too before the app is gone.
TEST_F(DesktopApp, ANoticeShowsThePanelItsDisconnectEndsTheSessionAndQuittingTellsTheEnd) {
    if (!NotificationServer::available()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    std::string error;
    NotificationServer notices;
    ASSERT_TRUE(notices.start(&error)) << error;
    User user;
    user.display = display();
    user.extraEnvironment = {notices.busVariable()};
    const auto identity = pairedLaptop(user);
    // Closing the window keeps the app running: the person said so before.
    fs::create_directories(user.home.path() / "config" / "Korvel");
    std::ofstream(user.home.path() / "config" / "Korvel" / "defaults.json")
        << "{\"closeWithoutTray\":\"keep\",\"setupShown\":true}\n";

    auto app = user.start();
    ASSERT_TRUE(app);
    const PortLayout ports{user.offset};
    const testing::GameStreamTestClient client(ports.http(), ports.https(), identity, kLaptopID);
    ASSERT_TRUE(common::testing::waitFor([&] { return client.get("/serverinfo", true).status == 200; }, 120s))
        << readAll(user.log());
    auto panelShown = [&] { return windowShown(display(), "Korvel"); };
    ASSERT_TRUE(common::testing::waitFor(panelShown, 60s)) << readAll(user.log());

    LaptopSession session(ports, client);
    ASSERT_EQ(session.start(), std::nullopt);
    ASSERT_TRUE(session.serviceUntil([&] { return notices.numberOf(" connected\"").has_value(); }))
        << readAll(notices.log());
    const auto connected = notices.numberOf(" connected\"");
    EXPECT_NE(connected->second.find("[\"default\", \"Open\", \"disconnect\", \"Disconnect\"]"), std::string::npos)
        << connected->second;
    EXPECT_NE(connected->second.find("here or in Korvel's window."), std::string::npos) << connected->second;

    ASSERT_TRUE(closeWindow(display(), "Korvel"));
    ASSERT_TRUE(session.serviceUntil([&] { return !panelShown(); }, 30s));
    ASSERT_TRUE(notices.click(connected->first, "default"));
    EXPECT_TRUE(session.serviceUntil(panelShown, 30s)) << readAll(user.log());
    ASSERT_TRUE(notices.click(connected->first, "disconnect"));
    EXPECT_TRUE(session.serviceUntil([&] { return notices.notified(" disconnected\"") == 1; }, 60s))
        << readAll(notices.log()) << readAll(user.log());
    EXPECT_NE(readAll(user.log()).find("Disconnect was clicked on the connect notice"), std::string::npos);

    LaptopSession second(ports, client);
    ASSERT_EQ(second.start(), std::nullopt);
    ASSERT_TRUE(second.serviceUntil([&] { return notices.notified(" connected\"") == 2; })) << readAll(notices.log());
    app->kill(SIGTERM);
    EXPECT_TRUE(second.serviceUntil([&] { return app->exited() || notices.notified(" disconnected\"") == 2; }, 60s));
    EXPECT_EQ(endsWith(*app, 30s), 0);
    EXPECT_EQ(notices.notified(" disconnected\""), 2) << readAll(notices.log());
    stop(*app);
}


// The panel opens next to the tray icon whatever the tray did before: a tray
// that appears while the panel is shown as a window takes the panel next to
// the icon once it is docked; after the tray came back at the other edge, a
// click on the icon opens the panel next to it there.
TEST_F(DesktopApp, ThePanelIsAnchoredToTheIconAsTheTrayComesAndMoves) {
    User user;
    user.display = display();
    std::filesystem::create_directories(user.home.path() / "config" / "Korvel");
    std::ofstream(user.home.path() / "config" / "Korvel" / "defaults.json") << "{\"setupShown\":true}\n";
    auto app = user.start();
    ASSERT_TRUE(app);
    auto panel = [&] { return windowPlace(display(), "Korvel"); };
    ASSERT_TRUE(common::testing::waitFor([&] { return panel().has_value(); }, 60s)) << readAll(user.log());

    // Next to the icon: below one at the top, above one at the bottom, its
    // middle near the icon's (the screen's edge may push it).
    const auto nextTo = [&](const XEmbedTray::Place& icon, bool below) {
        const auto p = panel();
        if (!p) return false;
        const bool edge = below ? std::abs(p->y - (icon.y + icon.height + 4)) <= 2
                                : std::abs(p->y + p->height - (icon.y - 4)) <= 2;
        const int middle = p->x + p->width / 2, iconMiddle = icon.x + icon.width / 2;
        return edge && (std::abs(middle - iconMiddle) <= 2 || p->x + p->width >= 1280 - 1 || p->x <= 1);
    };
    auto top = std::make_unique<XEmbedTray>(display(), XEmbedTray::Place{900, 0, 300, 24});
    ASSERT_TRUE(top->ok());
    ASSERT_TRUE(common::testing::waitFor([&] { return top->icon().has_value(); }, 60s));
    EXPECT_TRUE(common::testing::waitFor([&] { return nextTo(*top->icon(), true); }, 30s))
        << "panel at " << (panel() ? std::to_string(panel()->x) + "," + std::to_string(panel()->y) : "none");

    // The tray goes and comes back at the bottom; the panel, a window
    // meanwhile, is closed (kept running), then opened by a click on the icon.
    top.reset();
    ASSERT_TRUE(common::testing::waitFor([&] { return readAll(user.log()).find("the tray went away") != std::string::npos; },
                                         30s));
    // The new tray starts 64 pixels higher and moves to the edge once the
    // icon is in: the toolkit's word on where the icon is stays 64 pixels off.
    auto bottom = std::make_unique<XEmbedTray>(display(), XEmbedTray::Place{100, 720 - 24 - 64, 300, 24},
                                               std::pair(100, 720 - 24));
    ASSERT_TRUE(common::testing::waitFor([&] { return bottom->icon().has_value(); }, 60s));
    ASSERT_TRUE(common::testing::waitFor(
        [&] {
            const auto p = panel();
            return p && nextTo(*bottom->icon(), false);
        },
        30s));
    // Hidden beside the tray by a click on the icon, shown again by another.
    const auto icon = *bottom->icon();
    clickAt(display(), icon.x + 12, icon.y + 12);
    ASSERT_TRUE(common::testing::waitFor([&] { return !panel().has_value(); }, 30s));
    std::this_thread::sleep_for(600ms);  // not the same gesture as the click that hid it
    clickAt(display(), icon.x + 12, icon.y + 12);
    EXPECT_TRUE(common::testing::waitFor([&] { return nextTo(icon, false); }, 30s))
        << "panel at " << (panel() ? std::to_string(panel()->x) + "," + std::to_string(panel()->y) : "none");
    stop(*app);
}

}  // namespace
}  // namespace tolvane
