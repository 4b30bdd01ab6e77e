// The login screen on GNOME as the distributions ship it: a distribution's
// GDM (Debian 12's package unpacked, not installed, in its own form or
// turned into Fedora's) with the host package's keyfile compiled as that
// GDM compiles it, and its login screen, GNOME Shell in its "gdm" mode run by
// the greeter's own user in a runtime folder closed to others, reading its
// settings through that GDM's dconf profile (GreeterSession); and the whole
// road through the login-screen service as the system runs it (its unit's
// sandbox as far as a test can give one): root finds the greeter through
// logind and connects into its session as its user, the unprivileged
// network engine streams it, and a paired laptop sees its picture and types
// into it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/testing/EngineRoad.h"
#include "HostCore/Engine/testing/LoginScreenRun.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "HostCore/Media/testing/VideoDepacketizer.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/testing/GdmPackage.h"
#include "Platform/linux/testing/GreeterSession.h"
#include "Platform/linux/testing/MockLogind.h"
#include "common/PrivilegeDrop.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

// Last: Xlib's macros (Status, None, ...) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::GreeterSession;

// A picture's luma (Y of BT.601 in limited range, as the stream carries it).
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> luma;
    std::uint8_t at(int x, int y) const { return luma[std::size_t(y) * width + x]; }
};

// What the greeter's shell shows: its window in the X server it is nested
// in (the box of what is not the server's black background).
Picture greeterScreen(const GreeterSession& greeter) {
    Picture p;
    Display* display = XOpenDisplay(greeter.xDisplay().c_str());
    if (!display) return p;
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, root.width, root.height, AllPlanes, ZPixmap);
    int right = 0, bottom = 0;
    std::vector<std::uint8_t> all(std::size_t(root.width) * root.height);
    for (int y = 0; y < root.height; ++y) {
        for (int x = 0; x < root.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
            all[std::size_t(y) * root.width + x] = std::uint8_t((66 * r + 129 * g + 25 * b + 128) / 256 + 16);
            if (pixel & 0xFFFFFF) right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    p.width = right;
    p.height = bottom;
    for (int y = 0; y < bottom; ++y)
        p.luma.insert(p.luma.end(), all.begin() + std::ptrdiff_t(y) * root.width,
                      all.begin() + std::ptrdiff_t(y) * root.width + right);
    return p;
}

// The share of cells (10 by 10 pixels of `screen`) whose mean luma differs
// by more than 6 between `screen` and `streamed`, which shows it scaled to
// fit and centred (1 when they cannot be compared).
double difference(const Picture& screen, const Picture& streamed) {
    if (screen.width < 10 || screen.height < 10 || streamed.width == 0) return 1;
    const double scale = std::min(double(streamed.width) / screen.width, double(streamed.height) / screen.height);
    const double left = (streamed.width - screen.width * scale) / 2, top = (streamed.height - screen.height * scale) / 2;
    int differing = 0, cells = 0;
    for (int cy = 0; cy + 10 <= screen.height; cy += 10) {
        for (int cx = 0; cx + 10 <= screen.width; cx += 10) {
            double a = 0, b = 0;
            for (int y = cy; y < cy + 10; ++y)
                for (int x = cx; x < cx + 10; ++x) {
                    a += screen.at(x, y);
                    const int sx = std::clamp(int(left + (x + 0.5) * scale), 0, streamed.width - 1);
                    const int sy = std::clamp(int(top + (y + 0.5) * scale), 0, streamed.height - 1);
                    b += streamed.at(sx, sy);
                }
            if (std::abs(a - b) / 100 > 6) ++differing;
            ++cells;
        }
    }
    return double(differing) / cells;
}

// The same for two pictures of the screen.
double changed(const Picture& a, const Picture& b) {
    return difference(a, b);
}

// A control-stream input message: its kind and body.
common::Bytes inputMessage(std::uint32_t kind, const common::Bytes& body) {
    common::Bytes m(8 + body.size(), 0);
    m[4] = std::uint8_t(kind);
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return m;
}

// The laptop's end of the video stream: pings the port, takes the packets,
// rebuilds and decodes the frames, and keeps the control stream alive.
class Screen {
public:
    Screen(std::uint16_t port, testing::ControlTestClient& control)
        : port_(port), control_(control), depacketizer_(1392), decoder_(VideoCodec::h264) {}
    // Receives until `done` holds for the latest picture decoded, or `time`
    // passed; that picture (none while none was decoded).
    std::optional<Picture> watch(std::chrono::milliseconds time, const std::function<bool(const Picture&)>& done) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end && !(latest_ && done(*latest_))) {
            control_.service(2ms);
            if (std::chrono::steady_clock::now() - pinged_ > 500ms) {
                udp_.ping(port_);
                pinged_ = std::chrono::steady_clock::now();
            }
            const auto datagram = udp_.receive(10ms);
            if (!datagram) continue;
            depacketizer_.receive(common::view(*datagram));
            for (const auto& frame : depacketizer_.takeFrames()) {
                decoder_.decode(frame.data, [&](const testing::DecodedPicture& decoded) {
                    Picture p{decoded.width, decoded.height, {}};
                    p.luma.resize(std::size_t(decoded.width) * decoded.height);
                    for (int y = 0; y < decoded.height; ++y)
                        std::copy_n(decoded.planes[0] + std::size_t(y) * decoded.strides[0], decoded.width,
                                    p.luma.begin() + std::ptrdiff_t(y) * decoded.width);
                    latest_ = std::move(p);
                });
            }
        }
        return latest_;
    }

private:
    std::uint16_t port_;
    testing::ControlTestClient& control_;
    testing::UdpPinger udp_;
    testing::VideoDepacketizer depacketizer_;
    testing::VideoDecoder decoder_;
    std::chrono::steady_clock::time_point pinged_{};
    std::optional<Picture> latest_;
};

// A method call on the greeter's session bus, made as the greeter's user
// (its bus lets no one else in).
common::ProcessResult greeterCall(const GreeterSession& greeter, std::vector<std::string> call) {
    common::ProcessOptions options;
    options.argv = {"setpriv", "--reuid=" + std::to_string(GreeterSession::kUid),
                    "--regid=" + std::to_string(GreeterSession::kGid), "--clear-groups", "--", "busctl",
                    "--address=" + greeter.busAddress(), "call"};
    options.argv.insert(options.argv.end(), call.begin(), call.end());
    return common::runProcess(options, {}, 20s);
}

// What the greeter's shell says of the host's extension: its "state" (1
// enabled), as org.gnome.Shell.Extensions tells it; empty when it does not.
std::string extensionState(const GreeterSession& greeter) {
    const auto info = greeterCall(greeter, {"org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                                            "GetExtensionInfo", "s", GdmLoginScreen::shellExtensionUuid});
    const auto at = info.out.find("\"state\" d ");
    if (at == std::string::npos) return "";
    return info.out.substr(at + 10, info.out.find(' ', at + 10) - at - 10);
}

// GDM's login screen from a distribution's GDM: `form` "debian" as Debian
// ships it, "fedora" with Fedora's profile; with the package's keyfile in
// place (compiled as that GDM compiles it) or not.
struct LoginScreen {
    std::unique_ptr<testing::GdmPackage> gdm;
    std::unique_ptr<GreeterSession> greeter;
    std::string skip;

    LoginScreen(const std::string& form, bool keyfile) {
        if (::geteuid() != 0) {
            skip = "runs GNOME Shell as another user: needs root";
            return;
        }
        gdm = testing::GdmPackage::unpack(&skip);
        if (!gdm) return;
        gdm->installExtension();
        if (keyfile) gdm->installKeyfile();
        const auto failed = form == "fedora" ? gdm->useSystemDatabase() : gdm->generateConfig();
        if (failed) {
            ADD_FAILURE() << *failed;
            return;
        }
        GreeterSession::Options options;
        options.gnomeShell = true;
        options.systemRoot = gdm->root();
        greeter = GreeterSession::start(options, &skip);
    }
};

// The shell loads the extension where the distribution's profile enables it
// (Fedora's form here, through the system database dconf update compiles),
// and not without the package's keyfile (Debian's form here, through the
// database generate-config compiles): then it refuses remote access at once,
// and the host offers the Xorg action.
TEST(LoginScreenOnGnome, TheShellLoadsTheExtensionOnlyWhereTheProfileEnablesIt) {
    {
        LoginScreen fedora("fedora", true);
        if (!fedora.greeter) GTEST_SKIP() << fedora.skip;
        EXPECT_EQ(extensionState(*fedora.greeter), "1") << fedora.greeter->output();
        EXPECT_FALSE(GdmLoginScreen::examine(fedora.gdm->root(), true).offerX);
    }
    LoginScreen debian("debian", false);
    if (!debian.greeter) GTEST_SKIP() << debian.skip;
    EXPECT_NE(extensionState(*debian.greeter), "1") << debian.greeter->output();
    const auto refused = greeterCall(*debian.greeter, {"org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                                       "org.gnome.Mutter.RemoteDesktop", "CreateSession"});
    EXPECT_FALSE(refused.succeeded());
    // busctl names the error (org.freedesktop.DBus.Error.AccessDenied) by its errno's text.
    EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
    const auto finding = GdmLoginScreen::examine(debian.gdm->root(), true);
    EXPECT_TRUE(finding.offerX) << finding.why;
}

TEST(LoginScreenOnGnome, TheUnprivilegedEngineStreamsGdmsWaylandLoginScreenAndTypesIntoIt) {
    if (testing::kThreadSanitizer) GTEST_SKIP() << testing::kThreadSanitizerSkip;
    if (!platform::testing::MockLogind::available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    LoginScreen screen("debian", true);
    if (!screen.greeter) GTEST_SKIP() << screen.skip;
    const GreeterSession& greeter = *screen.greeter;
    ASSERT_EQ(extensionState(greeter), "1") << greeter.output();
    std::string why;
    auto logind = platform::testing::MockLogind::start(&why);
    ASSERT_TRUE(logind) << why;
    ASSERT_TRUE(logind->addSession("c1", GreeterSession::kUid, "greeter", "wayland", "", greeter.compositorPid()));

    // The service's state: its identity, and the laptop paired.
    common::testing::TempDir dir;
    const fs::path state = dir / "state";
    fs::create_directories(state);
    { ServerIdentity identity(state, true); }
    std::ofstream(state / "uniqueid") << "5D0F3C1A-2B7E-4E55-9A61-0C2D7B8E4F10";
    const auto laptop = testing::ClientIdentity::generate("Laptop");
    {
        HostProblems problems;
        HostState(state, std::nullopt, false, problems).addPaired("0123456789ABCDEF", laptop.fingerprint(), "Desk");
    }
    // The package's account where it is installed; else one the machine has
    // that is not the greeter's.
    auto account = common::findAccount("korvel");
    if (!account) account = common::findAccount("daemon");
    ASSERT_TRUE(account && account->uid != GreeterSession::kUid);
    const PortLayout ports{testing::reservedPortOffset()};
    testing::LoginScreenRun service({dir.path(), logind->address(), account->name, ports, greeter.runtimeRoot(),
                                     {greeter.runtimeRoot()}});
    ASSERT_TRUE(service.start());
    const pid_t engine = service.awaitEngine();
    ASSERT_NE(engine, 0) << service.log();
    // What strangers reach runs as the account, with nothing of root's.
    const auto privileges = common::processPrivileges(engine);
    ASSERT_TRUE(privileges);
    EXPECT_TRUE(privileges->droppedTo(*account));

    // The laptop launches, and sees the login screen the greeter shows.
    testing::GameStreamTestClient client(ports.http(), ports.https(), laptop, "0123456789ABCDEF");
    const std::uint32_t connect = testing::launchAndNegotiate(ports, client);
    testing::ControlTestClient control(*common::fromHex(testing::kKeyHex));
    ASSERT_TRUE(control.connect(ports.control(), connect)) << service.log();
    control.send(0x0307);  // start
    Screen laptopScreen(ports.video(), control);
    // The laptop's picture shows what the greeter shows now (the clock and
    // the pointer may differ a little).
    const auto showsTheGreeter = [&](const Picture& streamed) {
        return difference(greeterScreen(greeter), streamed) < 0.02;
    };
    const auto first = laptopScreen.watch(30s, showsTheGreeter);
    ASSERT_TRUE(first) << service.log() << greeter.output();
    EXPECT_TRUE(showsTheGreeter(*first)) << "the laptop's picture is not the login screen's";
    const std::string log = service.log();
    EXPECT_NE(log.find("the login screen is a Wayland session: streaming its desktop"), std::string::npos) << log;
    EXPECT_NE(log.find("[engine] "), std::string::npos);
    EXPECT_NE(log.find("desktop: GNOME (Mutter)"), std::string::npos) << log;

    // A click on the top bar's system menu opens it; Escape typed closes it
    // again. The laptop sees both, as the greeter shows them.
    const Picture before = greeterScreen(greeter);
    const double scale = std::min(1920.0 / before.width, 1080.0 / before.height);
    // The system menu's button, the top bar's last, where the picture shows it.
    const auto x = std::int16_t((1920 - before.width * scale) / 2 + (before.width - 20) * scale);
    const auto y = std::int16_t(12 * scale);
    control.send(0x0206, inputMessage(5, {std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y),
                                          0, 0, 0x07, 0x80, 0x04, 0x38}));
    control.send(0x0206, inputMessage(8, {1}));
    control.send(0x0206, inputMessage(9, {1}));
    const auto opened = laptopScreen.watch(
        15s, [&](const Picture& p) { return changed(before, p) > 0.03 && showsTheGreeter(p); });
    ASSERT_TRUE(opened);
    EXPECT_GT(changed(before, *opened), 0.03) << "the click did not open the login screen's menu";
    EXPECT_TRUE(showsTheGreeter(*opened));
    const Picture menu = greeterScreen(greeter);
    control.send(0x0206, inputMessage(3, {0, 0x1B, 0, 0}));  // Escape
    control.send(0x0206, inputMessage(4, {0, 0x1B, 0, 0}));
    const auto closed = laptopScreen.watch(
        15s, [&](const Picture& p) { return changed(menu, p) > 0.03 && showsTheGreeter(p); });
    ASSERT_TRUE(closed);
    EXPECT_GT(changed(menu, *closed), 0.03) << "the key typed did not close the login screen's menu";
    EXPECT_LT(changed(before, *closed), 0.02);

    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tolvane
