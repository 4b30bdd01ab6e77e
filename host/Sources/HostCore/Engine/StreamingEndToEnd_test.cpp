// One whole streaming road through the engine as a client walks it: pairing,
// "/launch", the RTSP exchange, the sealed control stream, the companion
// client's extensions, input, a drop and relaunch that finds its display
// again, and "/cancel"; and two engines walking it side by side.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/Engine/testing/EngineRoad.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Media/QualityReport.h"
#include "HostCore/Media/VideoBuffers.h"
#include "HostCore/Media/testing/CaptureTap.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "HostCore/System/ScreenLock.h"
#include "Platform/Platform.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimInputEvents.h"
#include "Platform/sim/SimScreenLock.h"
#include "common/Log.h"
#include "common/testing/MutterSession.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using testing::eventually;

using Road = testing::EngineRoad;
using testing::kKeyHex;
using testing::kSdp;
using testing::launchAndNegotiate;
using testing::nextControlMessage;
using testing::pairedClient;

TEST(StreamingEndToEnd, PairLaunchNegotiateStreamDropRelaunchAndCancel) {
    Road road;
    Log::Capture log;
    road.context->screenLock.setLocked(true);
    auto input = std::static_pointer_cast<platform::SimInputEvents>(road.platform.inputEvents);

    // Pairing by the PIN typed at the host.
    const auto paired = pairedClient(road);
    ASSERT_FALSE(HasFailure());
    const auto& client = *paired;
    const Bytes key = *common::fromHex(kKeyHex);

    const std::uint32_t first = launchAndNegotiate(road, client);
    auto control = std::make_unique<testing::ControlTestClient>(key);
    ASSERT_TRUE(control->connect(road.ports.control(), first));
    control->send(0x0307);  // start
    ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0, packet size 1392") == 1; }));
    const auto own = *road.engine->streamHost().session()->ownDisplay();

    // The first quality report shows the companion client.
    QualityReport report;
    report.windowMs = 1000;
    report.framesReceived = 60;
    control->send(QualityReport::type, report.encode());
    // Keeping awake and the microphone's input switching are on until someone turns them off.
    EXPECT_EQ(common::toString(nextControlMessage(*control, 0x5271).value_or(Bytes{})),
              "{\"ctrlIsCommand\":true,\"hidePointer\":false,\"keepAwake\":true,\"micAsInput\":true}");
    EXPECT_EQ(nextControlMessage(*control, 0x5230), Bytes{1});
    const auto list = nextControlMessage(*control, 0x5220);
    ASSERT_TRUE(list);
    EXPECT_EQ(nlohmann::json::parse(common::toString(*list))["current"], own);

    // Input reaches the platform: a press of A.
    control->send(0x0206, Bytes{0, 0, 0, 0, 3, 0, 0, 0, 0, 0x41, 0, 0});
    ASSERT_TRUE(eventually([&] {
        const auto events = input->events();
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.type == platform::EventType::keyDown && e.key.keysym == 'a'; });
    }));

    // The client drops; its display is kept and its relaunch finds it.
    control.reset();
    ASSERT_TRUE(eventually([&] {
        return log.contains("info [display] keeping virtual display " + std::to_string(own) +
                            " for 30 s in case this device reconnects");
    }));
    const std::uint32_t second = launchAndNegotiate(road, client);
    EXPECT_TRUE(log.contains("info [display] reusing virtual display " + std::to_string(own) +
                             " from this device's dropped session"));
    control = std::make_unique<testing::ControlTestClient>(key);
    ASSERT_TRUE(control->connect(road.ports.control(), second));
    control->send(QualityReport::type, report.encode());
    control->send(0x0307);
    ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0") == 2; }, 30s));
    EXPECT_EQ(road.engine->streamHost().session()->ownDisplay(), own);
    EXPECT_EQ(log.count("releasing kept virtual display"), 0u);

    // "/cancel" ends it cleanly: the generic code, also for the companion client.
    // (The control client keeps servicing its connection meanwhile, as a
    // real client does.)
    auto cancelled = std::async(std::launch::async, [&] { return client.get("/cancel", true); });
    EXPECT_EQ(nextControlMessage(*control, 0x0109), (Bytes{0x80, 0x03, 0x00, 0x23}));
    EXPECT_EQ(cancelled.get().status, 200);
    EXPECT_FALSE(road.engine->streamHost().session());
    EXPECT_FALSE(road.engine->streamHost().isBusy());
    EXPECT_TRUE(log.contains("info [session] ending: cancelled by client"));
    EXPECT_EQ(log.count("info [rtsp] ANNOUNCE body " + std::to_string(kSdp.size()) + " bytes, 4 attributes"), 2u);
}

// A TCP listener on every IPv4 address of `port`; closed on destruction.
struct PortSquatter {
    explicit PortSquatter(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~PortSquatter() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool bound = false;
};

// Two engines in one process, each over its own sim platform and engine
// context on its own ports, streaming at the same time (the second a smaller,
// slower stream): each serves its own server information, records its
// display arrangement in its own folder and encodes into video frame buffers
// of its own, sized by its own stream; a problem, a screen lock and the
// picture's verdicts on file pacing stay with the engine they happen in, and
// one session's end does not lift the other engine's pacing.
TEST(StreamingEndToEnd, TwoEnginesInOneProcessShareNoState) {
    std::unique_ptr<PortSquatter> squatter;
    Road a(platform::makeSimPlatform(), [&](Road& road) {
        squatter = std::make_unique<PortSquatter>(road.ports.files());
    });
    ASSERT_TRUE(squatter->bound);
    Road b;
    ASSERT_NE(a.ports.offset, b.ports.offset);
    Log::Capture log;

    // Both answer "/serverinfo", each with its own identity and ports.
    const auto laptop = testing::ClientIdentity::generate("Laptop");
    for (Road* road : {&a, &b}) {
        const testing::GameStreamTestClient client(road->ports.http(), road->ports.https(), laptop,
                                                   "0123456789ABCDEF");
        const auto info = client.get("/serverinfo?uniqueid=0123456789ABCDEF", false);
        ASSERT_EQ(info.status, 200);
        EXPECT_EQ(testing::xmlElement(info.body, "uniqueid"), road->engine->state().uniqueID());
        EXPECT_EQ(testing::xmlElement(info.body, "HttpsPort"), std::to_string(road->ports.https()));
    }
    EXPECT_NE(a.engine->state().uniqueID(), b.engine->state().uniqueID());

    // The busy file port is a problem of the first engine only.
    const auto busy = HostProblems::portKey(a.ports.files(), HostError::Transport::tcp);
    ASSERT_TRUE(eventually([&] { return a.context->problems.error(busy).has_value(); }));
    EXPECT_FALSE(b.context->problems.error(busy));
    EXPECT_FALSE(b.context->problems.error(HostProblems::portKey(b.ports.files(), HostError::Transport::tcp)));
    EXPECT_EQ(b.engine->files().boundPort(), b.ports.files());

    // Both stream at once.
    const Bytes key = *common::fromHex(kKeyHex);
    const auto clientA = pairedClient(a);
    const auto clientB = pairedClient(b);
    ASSERT_FALSE(HasFailure());
    testing::ControlTestClient controlA(key), controlB(key);
    ASSERT_TRUE(controlA.connect(a.ports.control(), launchAndNegotiate(a, *clientA)));
    const std::string smallerSdp =
        "v=0\r\na=x-nv-video[0].clientViewportWd:1280\r\na=x-nv-video[0].clientViewportHt:720\r\n"
        "a=x-nv-video[0].maxFPS:60\r\na=x-ml-video.configuredBitrateKbps:6000\r\n";
    ASSERT_TRUE(controlB.connect(b.ports.control(), launchAndNegotiate(b, *clientB, smallerSdp)));
    controlA.send(0x0307);
    controlB.send(0x0307);
    const std::string fingerprint = clientA->identity().fingerprint();
    ASSERT_TRUE(eventually([&] {
        return a.engine->streamHost().fileSession(fingerprint).has_value() &&
               b.engine->streamHost().fileSession(fingerprint).has_value();
    }));

    // Each encodes into its own frame buffers, sized by its own stream.
    ASSERT_NE(a.context->videoFrameBuffers, b.context->videoFrameBuffers);
    ASSERT_TRUE(eventually([&] {
        return a.context->videoFrameBuffers->stats().taken > 0 && b.context->videoFrameBuffers->stats().taken > 0;
    }));
    for (Road* road : {&a, &b}) {
        const auto p = road->engine->streamHost().session()->parameters();
        ASSERT_TRUE(p);
        EXPECT_EQ(road->context->videoFrameBuffers->maxBufferBytes(),
                  videoBufferSizing(int(p->width), int(p->height), int(p->encoderKbps)).maxBufferBytes);
    }
    EXPECT_NE(a.context->videoFrameBuffers->maxBufferBytes(), b.context->videoFrameBuffers->maxBufferBytes());

    // Each recorded the arrangement it made in its own folder.
    ASSERT_NE(a.engine->displayLayoutFile(), b.engine->displayLayoutFile());
    EXPECT_TRUE(std::filesystem::exists(a.engine->displayLayoutFile()));
    EXPECT_TRUE(std::filesystem::exists(b.engine->displayLayoutFile()));

    // The first engine's platform reports its screen locked.
    std::static_pointer_cast<platform::SimScreenLockState>(a.platform.screenLockState)->notice(true);
    EXPECT_TRUE(a.context->screenLock.isLocked());
    EXPECT_TRUE(a.engine->streamHost().fileSession(fingerprint)->isLocked);
    EXPECT_FALSE(b.context->screenLock.isLocked());
    EXPECT_FALSE(b.engine->streamHost().fileSession(fingerprint)->isLocked);

    // The first picture struggles and its file transfers slow down; the
    // second, doing well, keeps them unlimited.
    QualityReport lossy;
    lossy.windowMs = 1000;
    lossy.framesReceived = 50;
    lossy.framesLost = 10;
    QualityReport fine;
    fine.windowMs = 1000;
    fine.framesReceived = 60;
    ASSERT_TRUE(eventually([&] {
        controlA.send(QualityReport::type, lossy.encode());
        controlB.send(QualityReport::type, fine.encode());
        return a.context->filePacer.rate().has_value();
    }));
    EXPECT_EQ(b.context->filePacer.rate(), std::nullopt);

    // The second session ends; the first engine's limit stays.
    b.engine->disconnect();
    ASSERT_TRUE(eventually([&] { return !b.engine->streamHost().isBusy(); }));
    EXPECT_TRUE(a.context->filePacer.rate().has_value());
    EXPECT_TRUE(a.engine->streamHost().fileSession(fingerprint).has_value());
}

// A session over a real desktop's displays and capture (one 1280x720
// monitor): the session's virtual display is a monitor of the desktop at the
// client's mode, made the main one at the origin, captured and encoded; the
// client's display list names it; after "/cancel" it is gone and the monitor
// is back in its place.
template <typename Displays>
void streamsAVirtualDisplay(std::shared_ptr<Displays> displays, std::shared_ptr<platform::ScreenCapture> desktop) {
    ASSERT_EQ(displays->activeDisplays().size(), 1u);
    const std::uint32_t monitor = displays->activeDisplays()[0];
    platform::Platform p = platform::makeSimPlatform();
    p.displayConfiguration = displays;
    p.virtualDisplays = displays;
    // The pictures the capture delivers on their way to the session.
    std::atomic<int> pictures{0};
    std::atomic<int> sizes{0};
    p.screenCapture = std::make_shared<testing::CaptureTap>(
        std::move(desktop),
        [&](platform::CaptureFrameStatus, const std::shared_ptr<const platform::CapturedImage>& image) {
            if (!image) return;
            sizes = image->width * 10000 + image->height;
            ++pictures;
        });
    Road road(std::move(p));
    Log::Capture log;

    const auto client = pairedClient(road);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::uint32_t connect = launchAndNegotiate(road, *client);
    testing::ControlTestClient control(*common::fromHex(kKeyHex));
    ASSERT_TRUE(control.connect(road.ports.control(), connect));
    QualityReport report;
    report.windowMs = 1000;
    report.framesReceived = 60;
    control.send(QualityReport::type, report.encode());
    control.send(0x0307);  // start
    ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0") == 1; }));
    const auto own = *road.engine->streamHost().session()->ownDisplay();
    EXPECT_NE(own, monitor);
    EXPECT_EQ(displays->bounds(own), (platform::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays->bounds(monitor), (platform::Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(displays->mainDisplay(), own);
    EXPECT_EQ(log.count("info [video] capturing display " + std::to_string(own) + " at 1920x1080 60 fps"), 1u);
    const auto list = nextControlMessage(control, 0x5220);
    ASSERT_TRUE(list);
    const auto json = nlohmann::json::parse(common::toString(*list));
    EXPECT_EQ(json["current"], own);
    ASSERT_EQ(json["displays"].size(), 2u);
    EXPECT_EQ(json["displays"][0]["id"], own);
    EXPECT_EQ(json["displays"][0]["width"], 1920);
    EXPECT_EQ(json["displays"][1]["id"], monitor);
    // Frames are encoded from the desktop's picture.
    ASSERT_TRUE(eventually([&] { return pictures > 0; }));
    EXPECT_TRUE(sizes.load() == 1920 * 10000 + 1080);

    auto cancelled = std::async(std::launch::async, [&] { return client->get("/cancel", true); });
    EXPECT_TRUE(nextControlMessage(control, 0x0109));
    EXPECT_EQ(cancelled.get().status, 200);
    ASSERT_TRUE(eventually([&] { return displays->activeDisplays() == std::vector<std::uint32_t>{monitor}; }));
    EXPECT_TRUE(eventually([&] { return displays->bounds(monitor) == platform::Rect{0, 0, 1280, 720}; }));
    EXPECT_EQ(displays->mainDisplay(), monitor);
}

// Over a real X server (Xorg with the dummy driver, started here): the
// virtual display is a RandR output of the X screen.
TEST(StreamingEndToEnd, ASessionStreamsAVirtualMonitorOfTheXServer) {
    std::string why;
    auto server = common::testing::XServer::start(
        common::testing::XServer::Options{common::testing::XServer::Kind::xorgDummy, 1280, 720}, &why);
    if (!server) GTEST_SKIP() << why;
    auto opened = platform::X11Displays::open(server->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto x11 = *opened;
    streamsAVirtualDisplay(x11, std::make_shared<platform::X11ScreenCapture>(
                                    platform::X11ScreenCapture::Options{server->displayName()}));
}

// Over headless sway (started here): the virtual display is a headless
// output, captured through screen-copy.
TEST(StreamingEndToEnd, ASessionStreamsAVirtualOutputOfSway) {
    std::string why;
    auto sway = common::testing::SwayCompositor::start({1280, 720}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto opened = platform::WlrDisplays::open(sway->ipcSocket(), sway->waylandDisplay());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    streamsAVirtualDisplay(displays, std::make_shared<platform::WlrScreenCapture>(sway->waylandDisplay(), displays));
}

// How many sessions Mutter lists under `folder` (its remote-desktop or
// screen-cast sessions), asked on a connection of the test's own; none when
// Mutter does not answer.
std::optional<int> mutterSessions(const std::string& busAddress, const char* folder) {
    auto bus = platform::sdbus::open(platform::sdbus::Which::session, busAddress).valueOr(nullptr);
    if (!bus) return std::nullopt;
    const char* service = std::string(folder).find("RemoteDesktop") != std::string::npos
                              ? platform::mutter::kRemoteDesktop
                              : platform::mutter::kScreenCast;
    sd_bus_message* reply = nullptr;
    const char* xml = nullptr;
    int r = sd_bus_call_method(bus.get(), service, folder, "org.freedesktop.DBus.Introspectable", "Introspect",
                               nullptr, &reply, "");
    if (r >= 0) r = sd_bus_message_read(reply, "s", &xml);
    std::optional<int> count;
    if (r >= 0) {
        count = 0;
        for (std::string_view rest = xml; rest.find("<node name=") != std::string_view::npos;) {
            rest.remove_prefix(rest.find("<node name=") + 1);
            ++*count;
        }
    }
    sd_bus_message_unref(reply);
    return count;
}

// Over headless Mutter (started here): GNOME's sharing indicator tells the
// truth. No remote-desktop or screen-cast session of the host exists before a
// launch or after its end; one remote-desktop session exists while it
// streams; when Mutter closes it (as GNOME Shell does when the person at the
// computer turns the sharing off) the streaming session ends with that
// reason, the companion client is told the computer's side ended it, and
// nothing is opened again.
TEST(StreamingEndToEnd, GnomesSharingExistsOnlyWhileASessionStreams) {
    std::string why;
    auto gnome = common::testing::MutterSession::start({1280, 720}, &why);
    if (!gnome) GTEST_SKIP() << why;
    const auto displays = platform::testing::openMutterDisplays(*gnome, why);
    ASSERT_TRUE(displays) << why;
    const std::string bus = gnome->busAddress();
    auto sessions = [&] {
        return std::make_pair(mutterSessions(bus, platform::mutter::kRemoteDesktopSessions),
                              mutterSessions(bus, platform::mutter::kScreenCastSessions));
    };
    using Counts = std::pair<std::optional<int>, std::optional<int>>;
    const Counts none{0, 0};

    auto remote = platform::MutterRemoteDesktop::make(displays);
    platform::Platform p = platform::makeSimPlatform();
    p.displayConfiguration = displays;
    p.virtualDisplays = displays;
    p.screenCapture = std::make_shared<platform::MutterScreenCapture>(displays, remote);
    p.inputEvents = std::make_shared<platform::MutterInputEvents>(displays, remote);
    p.desktopSharing = remote;
    Road road(std::move(p));
    Log::Capture log;
    EXPECT_EQ(sessions(), none) << "before a launch";

    const auto client = pairedClient(road);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto stream = [&](testing::ControlTestClient& control) {
        const std::uint32_t connect = launchAndNegotiate(road, *client);
        ASSERT_TRUE(control.connect(road.ports.control(), connect));
        QualityReport report;
        report.windowMs = 1000;
        report.framesReceived = 60;
        control.send(QualityReport::type, report.encode());
        control.send(0x0307);  // start
    };

    // A session that the laptop cancels.
    {
        testing::ControlTestClient control(*common::fromHex(kKeyHex));
        stream(control);
        ASSERT_FALSE(::testing::Test::HasFailure());
        // Mutter arranges the virtual display first: seconds on a busy machine.
        ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0") == 1; }, 30s));
        EXPECT_TRUE(eventually([&] { return sessions().first == 1; })) << "while streaming";
        // Input reaches Mutter through it (once Mutter has started the
        // session it lists).
        EXPECT_TRUE(eventually([&] { return road.platform.inputEvents->post(platform::SyntheticEvent{}).ok(); }));
        auto cancelled = std::async(std::launch::async, [&] { return client->get("/cancel", true); });
        EXPECT_TRUE(nextControlMessage(control, 0x0109));
        EXPECT_EQ(cancelled.get().status, 200);
        ASSERT_TRUE(eventually([&] { return !road.engine->streamHost().isBusy(); }));
        EXPECT_TRUE(eventually([&] { return sessions() == none; })) << "after the end";
    }

    // A session whose sharing the person at the computer turns off.
    {
        testing::ControlTestClient control(*common::fromHex(kKeyHex));
        stream(control);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0") == 2; }, 30s));
        ASSERT_TRUE(eventually([&] { return sessions().first == 1; }));
        // A headless Mutter has no shell to press "Turn off" in: the session
        // is stopped through its own connection, and Mutter closes it as it
        // does for the shell (the Closed signal is what the host hears).
        const auto stopped = remote->call("Stop", std::chrono::seconds(2));
        ASSERT_TRUE(stopped.ok()) << stopped.text();
        const auto termination = nextControlMessage(control, 0x0109);
        ASSERT_TRUE(termination);
        ASSERT_EQ(termination->size(), 4u);
        EXPECT_EQ(common::loadBE32(termination->data()), terminationCode(SessionEnd::disconnectedOnMac, true));
        EXPECT_EQ(log.count("info [session] ending: the person at the computer stopped sharing the screen"), 1u);
        ASSERT_TRUE(eventually([&] { return !road.engine->streamHost().isBusy(); }));
        EXPECT_TRUE(eventually([&] { return sessions() == none; })) << "after the person stopped it";
        // Nothing opens it again behind the person's back.
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(sessions(), none);
        EXPECT_FALSE(remote->isOpen());
    }
}

// The events a desktop's input took, and whether each went through.
class TappedInput final : public platform::InputEvents {
public:
    explicit TappedInput(std::shared_ptr<platform::InputEvents> inner) : inner_(std::move(inner)) {}
    bool isTrusted() const override { return inner_->isTrusted(); }
    common::Status post(const platform::SyntheticEvent& event) override {
        common::Status status = inner_->post(event);
        std::lock_guard lock(mutex_);
        lines_.push_back(platform::describe(event) + (status.ok() ? "" : " refused: " + status.text()));
        return status;
    }
    std::optional<platform::Point> pointerLocation() const override { return inner_->pointerLocation(); }
    platform::Rect displayBounds(std::uint32_t id) const override { return inner_->displayBounds(id); }
    Seconds doubleClickInterval() const override { return inner_->doubleClickInterval(); }
    Seconds keyRepeatDelay() const override { return inner_->keyRepeatDelay(); }
    Seconds keyRepeatInterval() const override { return inner_->keyRepeatInterval(); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::shared_ptr<platform::InputEvents> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A control-stream input message: its kind and body.
Bytes controlInputMessage(std::uint32_t kind, const Bytes& body) {
    Bytes m(8 + body.size(), 0);
    m[4] = std::uint8_t(kind);
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return m;
}

// Over headless Mutter: what the person types and clicks right after the
// laptop asks to start, while Mutter makes the virtual display and the
// host starts its remote-desktop session, reaches the desktop once the
// session is there, in order, rather than being dropped.
TEST(StreamingEndToEnd, OnGnomeTheFirstKeysAndClicksWaitForMuttersSession) {
    std::string why;
    auto gnome = common::testing::MutterSession::start({1280, 720}, &why);
    if (!gnome) GTEST_SKIP() << why;
    const auto displays = platform::testing::openMutterDisplays(*gnome, why);
    ASSERT_TRUE(displays) << why;
    auto remote = platform::MutterRemoteDesktop::make(displays);
    auto tap = std::make_shared<TappedInput>(std::make_shared<platform::MutterInputEvents>(displays, remote));
    platform::Platform p = platform::makeSimPlatform();
    p.displayConfiguration = displays;
    p.virtualDisplays = displays;
    p.screenCapture = std::make_shared<platform::MutterScreenCapture>(displays, remote);
    p.inputEvents = tap;
    p.desktopSharing = remote;
    Road road(std::move(p));
    Log::Capture log;

    const auto client = pairedClient(road);
    ASSERT_FALSE(::testing::Test::HasFailure());
    testing::ControlTestClient control(*common::fromHex(kKeyHex));
    ASSERT_TRUE(control.connect(road.ports.control(), launchAndNegotiate(road, *client)));
    control.send(0x0307);  // start
    // At once: "a" typed, then a right click.
    control.send(0x0206, controlInputMessage(3, {0, 0x41, 0, 0}));
    control.send(0x0206, controlInputMessage(4, {0, 0x41, 0, 0}));
    control.send(0x0206, controlInputMessage(8, {3}));
    control.send(0x0206, controlInputMessage(9, {3}));
    ASSERT_TRUE(eventually([&] { return log.count("info [session] streaming (color mode 0") == 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return tap->lines().size() >= 4; }, 10s)) << ::testing::PrintToString(tap->lines());
    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("keyDown")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("keyUp")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("rightMouseDown")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("rightMouseUp")) << lines[3];
    for (const auto& line : lines) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvane
