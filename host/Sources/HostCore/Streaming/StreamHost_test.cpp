/*
 * Tests the launch side of the streaming host: the pure size and adoption rules first, then whole
 * launches against a simulated platform. HostFixture builds a real StreamHost over simulated
 * displays, recorded pipelines and a manual clock, so time limits pass only when a test moves the
 * clock. A launch fills the host's single session slot; ending the session empties it and may
 * leave its display parked for the same device. Session ends and timers finish on other threads,
 * so many checks poll with eventually instead of looking once. The log is captured because several
 * outcomes are told apart only by their log lines.
 */
#include "HostCore/Streaming/StreamHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/DisplayHandoff.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "Platform/Platform.h"
#include "Platform/sim/SimDisplays.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using common::testing::ScopedEnv;

TEST(StreamHostLaunch, StartSize) {
    // A round trip of 150 ms, over the limit of 100 ms that the notes below name.
    const RoamwiseLink slow{"relay", 150, 0, "p"};
    struct Case {
        std::int64_t w, h;
        bool tunneled;
        std::optional<RoamwiseLink> link;
        std::int64_t ew, eh;
        std::optional<std::string> note;
    };
    // Over a slow tunnel each side is halved and brought down to an even number: 1602 gives 801,
    // then 800, and 1001 gives 500. The limit itself does not count as slow, since exactly 100 ms
    // keeps 3840x2160. A 1600x900 request keeps its size even at 300 ms. A round trip of 0 is
    // treated like no link at all, as not measured yet, and a launch that is not tunneled gets no
    // note.
    const Case cases[] = {
        {1920, 1080, false, slow, 1920, 1080, std::nullopt},
        {1920, 1080, true, slow, 960, 540,
         "tunneled launch, round trip 150 ms via relay (over 100 ms); starting the display at 960x540 instead of "
         "1920x1080"},
        {1602, 1001, true, RoamwiseLink{"direct", 199.5, 0, ""}, 800, 500,
         "tunneled launch, round trip 200 ms via direct (over 100 ms); starting the display at 800x500 instead of "
         "1602x1001"},
        {1600, 900, true, RoamwiseLink{"relay", 300, 0, ""}, 1600, 900,
         "tunneled launch, round trip 300 ms via relay; starting at the requested 1600x900"},
        {3840, 2160, true, RoamwiseLink{"direct", 100, 0, ""}, 3840, 2160,
         "tunneled launch, round trip 100 ms via direct; starting at the requested 3840x2160"},
        {1920, 1080, true, std::nullopt, 1920, 1080,
         "tunneled launch with no round trip measured yet; starting at the requested 1920x1080"},
        {1920, 1080, true, RoamwiseLink{"relay", 0, 0, ""}, 1920, 1080,
         "tunneled launch with no round trip measured yet; starting at the requested 1920x1080"},
    };
    for (const auto& c : cases) {
        const auto s = StreamHost::startSize(c.w, c.h, c.tunneled, c.link);
        EXPECT_EQ(s.width, c.ew);
        EXPECT_EQ(s.height, c.eh);
        EXPECT_EQ(s.note, c.note);
    }
}

TEST(StreamHostLaunch, DisplayPixels) {
    using P = Session::DisplayPixels;
    {
        ScopedEnv unset("VDHOST_SCALE", nullptr);
        // Here 2560 / 1.5 is 1706.67, brought down to the even 1706 and doubled to 3412; 1440 /
        // 1.5 is 960, doubled to 1920.
        EXPECT_EQ(Session::displayPixels(2560, 1440, 1.5), (P{3412, 1920, true}));
        // Both sides need rounding here: 1333.33 goes down to 1332 and gives 2664, and 666.67 goes
        // down to 666 and gives 1332.
        EXPECT_EQ(Session::displayPixels(2000, 1000, 1.5), (P{2664, 1332, true}));
        EXPECT_EQ(Session::displayPixels(1920, 1080, 1.5), (P{1920, 1080, false}));
        EXPECT_EQ(Session::displayPixels(3840, 2160, 1.5), (P{3840, 2160, true}));
        // Large requests are not scaled up, but the sides still come down to values that halve to
        // even numbers: 2801 to 2800 and 1577 to 1576.
        EXPECT_EQ(Session::displayPixels(2801, 1577, 1.5), (P{2800, 1576, true}));
        EXPECT_EQ(Session::displayPixels(2560, 1440, 1.0), (P{2560, 1440, false}));
    }
    ScopedEnv set("VDHOST_SCALE", "junk");
    // A set variable changes the result even when its text is not a number. The same request that
    // stayed 3840x2160 above is now divided by the 1.5 passed in and doubled: 3840 / 1.5 is 2560,
    // which gives 5120.
    EXPECT_EQ(Session::displayPixels(3840, 2160, 1.5), (P{5120, 2880, true}));
}

TEST(DisplayHandoff, OnlyTheSameCertificateAndExactlyTheSameSpec) {
    // Each refusal below differs from this owner in a single point: the letter case of the
    // fingerprint, no fingerprint, the frame rate, the flag or one pixel of height.
    const DisplayOwner owner{"ab12", {1920, 1080, false, 60}};
    EXPECT_TRUE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "AB12", {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, std::nullopt, {1920, 1080, false, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, false, 120}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1080, true, 60}));
    EXPECT_FALSE(DisplayHandoff::canAdopt(owner, "ab12", {1920, 1081, false, 60}));
}

using namespace std::chrono_literals;
using testing::eventually;

// A complete host with everything it depends on. Members are built in the order written and
// destroyed in reverse, so the order matters: the clock comes before what runs on it, and the host
// comes last because its initializer reads the members above it. Keep new dependencies above the
// host.
struct HostFixture {
    ~HostFixture() {
        // A test may have let go of the host itself, and then there is nothing to shut down.
        if (!host) return;
        host->shutdown(2, StreamHost::ShutdownReason::quitting);
        // A teardown that restores an arrangement waits for it to settle on the
        // test's clock: move the clock on until every teardown has finished, so
        // that none outlives the main loop it posts to.
        EXPECT_TRUE(eventually([&] {
            clock.advance(std::chrono::milliseconds(100));
            return !host->isBusy();
        }));
    }

    const PortLayout ports{testing::reservedPortOffset()};
    common::testing::TempDir logs;
    common::testing::ScopedEnv logsEnv{"VDHOST_LOGS_DIR", logs.path().c_str()};
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    testing::MainLoopThread main{scheduler};
    HostProblems problems{clock};
    ScreenLock screenLock;
    FilePacer pacer{clock};
    std::shared_ptr<common::BufferPool> frameBuffers = std::make_shared<common::BufferPool>();
    platform::Platform platform = platform::makeSimPlatform();
    // This is the same object that services() hands to the host, seen as its simulated type, so a
    // test can ask whether a display of the host's is still active. The cast is unchecked and
    // relies on makeSimPlatform supplying that type.
    std::shared_ptr<platform::SimDisplays> displays =
        std::static_pointer_cast<platform::SimDisplays>(platform.displayConfiguration);
    std::shared_ptr<testing::RecordingPipelines> pipes = std::make_shared<testing::RecordingPipelines>();
    std::vector<bool> changes;
    // The clients whose launches started a session, in order.
    std::vector<std::string> launchedFrom;
    // The observer's deviceName; none: no names.
    std::function<std::optional<std::string>(const std::string& fingerprint)> deviceName;
    // The remote-access agent's sessions: the link of a client's, or none.
    std::function<std::optional<RoamwiseLink>(const std::optional<std::string>& fingerprint)> agentLink =
        [](const std::optional<std::string>&) { return std::optional<RoamwiseLink>(RoamwiseLink{"relay", 0, 0, "p"}); };
    // Returns a new set of services on each call, pointing at the fixture's own objects. A test
    // can therefore remove one from its copy without disturbing the fixture's host.
    SessionServices services() {
        SessionServices s;
        s.ports = ports;
        s.virtualDisplays = platform.virtualDisplays;
        s.displays = platform.displayConfiguration;
        s.inputEvents = platform.inputEvents;
        s.pipelines = pipes->pipelines();
        s.clock = &clock;
        s.scheduler = &scheduler;
        s.main = &main.loop();
        s.screenLock = &screenLock;
        s.filePacer = &pacer;
        s.problems = &problems;
        s.videoFrameBuffers = frameBuffers;
        s.displayWaits = VirtualDisplayWaits{1ms, 0ms};
        return s;
    }
    std::shared_ptr<StreamHost> host = [this] {
        StreamHost::Observer observer;
        observer.sessionChange = [this](bool filled) { changes.push_back(filled); };
        observer.launched = [this](const std::string& clientIP) { launchedFrom.push_back(clientIP); };
        // The callback looks at the fixture's member when it is called, not when the host is made,
        // so a test can set or clear deviceName afterwards.
        observer.deviceName = [this](const std::string& fingerprint) -> std::optional<std::string> {
            return deviceName ? deviceName(fingerprint) : std::nullopt;
        };
        // The link is looked up at each call in the same way. The default reports a link with a
        // round trip of 0, so an ordinary loopback launch counts as tunneled but not yet measured,
        // and it keeps its requested size.
        observer.tunnelLink = [this](const std::optional<std::string>& fingerprint) -> std::optional<RoamwiseLink> {
            return agentLink ? agentLink(fingerprint) : std::nullopt;
        };
        auto h = std::make_shared<StreamHost>(services(), std::move(observer));
        // Off by default; the test about putting an arrangement back turns it on before its
        // launch.
        h->makeVirtualMain = false;
        return h;
    }();

    // A valid launch over TLS from loopback. The certificate is the same each time, so repeated
    // requests count as one device, and that decides replacement and adoption of a display.
    static HTTPRequest request(std::map<std::string, std::string> query = {}, std::string path = "/launch") {
        HTTPRequest r;
        r.method = "GET";
        r.path = std::move(path);
        r.isTLS = true;
        r.localIP = "127.0.0.1";
        r.remoteIP = "127.0.0.1";
        r.peerCertDER = common::toBytes("certificate A");
        r.query = {{"rikey", "00112233445566778899aabbccddeeff"}, {"rikeyid", "42"}, {"mode", "1920x1080x60"}};
        // The given values replace the defaults of the same name and leave the others, so a test
        // writes down only what it changes.
        for (auto& [k, v] : query) r.query[k] = v;
        return r;
    }
    static std::string body(const HTTPResponse& r) { return common::toString(r.body); }

    // Streams the running session until it is fully started.
    void streamRunning() {
        auto s = host->session();
        // A failed ASSERT leaves only this helper, not the test that called it, so the test
        // carries on after the failure is reported.
        ASSERT_TRUE(s);
        s->announce({});
        s->startStreaming();
        // Streaming starts in the background; the settings appearing in the status mark its end.
        // Tests that need the session's own display wait for this first.
        ASSERT_TRUE(eventually([&] { return s->status().settings.has_value(); }));
    }
    bool pumpUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            if (condition()) return true;
            clock.advance(50ms);
            return false;
        });
    }
};

TEST(StreamHost, RefusesToBeMadeWithoutAServiceItCannotWorkWithout) {
    HostFixture f;
    const std::pair<const char*, std::function<void(SessionServices&)>> leftOut[] = {
        {"display configuration", [](SessionServices& s) { s.displays.reset(); }},
        {"screen lock", [](SessionServices& s) { s.screenLock = nullptr; }},
        {"main loop", [](SessionServices& s) { s.main = nullptr; }},
        {"file pacer", [](SessionServices& s) { s.filePacer = nullptr; }},
        {"problems", [](SessionServices& s) { s.problems = nullptr; }},
        {"video frame buffers", [](SessionServices& s) { s.videoFrameBuffers.reset(); }},
    };
    // Each round starts from complete services and removes one, so the message can only be about
    // that one.
    for (const auto& [what, leaveOut] : leftOut) {
        auto services = f.services();
        leaveOut(services);
        try {
            StreamHost host(services);
            // Reached only when the constructor did not throw. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "made without its " << what;
        } catch (const std::invalid_argument& e) {
            // The message must name the service that was left out, so one general error for all of
            // them would not pass.
            EXPECT_EQ(std::string(e.what()), std::string("StreamHost's ") + what + " is required");
        }
    }
}

TEST(StreamHost, LaunchRefusals) {
    HostFixture f;
    const std::string ipv4 =
        "<root status_code=\"400\" status_message=\"Korvel streams over IPv4 only: connect to the "
        "Linux computer&apos;s IPv4 address\"/>";
    struct Case {
        const char* name;
        std::map<std::string, std::string> query;
        std::optional<std::string> remote;
        std::string answer;
    };
    const std::string missing = "<root status_code=\"400\" status_message=\"missing rikey or rikeyid\"/>";
    const std::string tvseal = "<root status_code=\"400\" status_message=\"tvseal must be a number\"/>";
    const std::string badMode =
        "<root status_code=\"400\" status_message=\"mode must be within 320x240x10 and 8192x8192x240\"/>";
    // Each row changes one thing in a valid request. The short key has 31 hex digits, and the next
    // has 32 characters but ends in "gg". An empty seal is refused, unlike an absent one, which
    // counts as 0. The frame rate of 1000 is over the limit of 240. The two rows with an empty
    // answer are compared by the start of the text only.
    const Case cases[] = {
        {"link-local IPv6", {}, "fe80::1", ""},
        {"no address", {}, std::nullopt, ""},
        {"short key", {{"rikey", "00112233445566778899aabbccddee0"}}, "127.0.0.1", missing},
        {"key not hex", {{"rikey", "00112233445566778899aabbccddeegg"}}, "127.0.0.1", missing},
        {"key id not a number", {{"rikeyid", "4 2"}}, "127.0.0.1", missing},
        {"empty seal", {{"tvseal", ""}}, "127.0.0.1", tvseal},
        {"negative seal", {{"tvseal", "-1"}}, "127.0.0.1", tvseal},
        {"mode too small", {{"mode", "100x100x60"}}, "127.0.0.1", badMode},
        {"mode too fast", {{"mode", "1920x1080x1000"}}, "127.0.0.1", badMode},
        {"mode negative", {{"mode", "-1920x1080x60"}}, "127.0.0.1", badMode},
    };
    Log::Capture log;
    for (const auto& c : cases) {
        auto r = HostFixture::request(c.query);
        r.remoteIP = c.remote;
        const std::string answer = HostFixture::body(f.host->launch(r));
        if (c.answer.empty()) {
            EXPECT_EQ(answer.rfind("<root status_code=\"400\" status_message=\"Korvel streams over IPv4 only", 0), 0u)
                << c.name;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
    }
    // The log carries the plain apostrophe; it is escaped only inside the XML answer.
    EXPECT_TRUE(
        log.contains("WARN [session] refused /launch from fe80::1: Korvel streams over IPv4 only: connect to "
                     "the Linux computer's IPv4 address"));
    EXPECT_TRUE(
        log.contains("WARN [session] refused /launch from an unknown address: Korvel streams over IPv4 only: "
                     "connect to the Linux computer's IPv4 address"));
    EXPECT_FALSE(f.host->session());
    // A refused launch must leave the host idle, or the next one would find it occupied.
    EXPECT_FALSE(f.host->isBusy());
}

// Where a session comes from: a client on this computer came through
// Roamwise only when the agent reports its session; one the agent doesn't
// know is a tunnel of the person's own, with the usual quality rules.
TEST(StreamHost, ALoopbackClientIsRoamwisesOnlyWhenTheAgentReportsIt) {
    struct Case {
        const char* name;
        const char* from;
        bool agentReports;
        bool viaRoamwise;
    };
    // The third row shows that the agent's report alone is not enough: the address must be
    // loopback too. Otherwise a client on the network would get the rules for a slow tunnel.
    const Case cases[] = {
        {"the agent reports it", "127.0.0.1", true, true},
        {"a local tunnel (ssh -L) with Roamwise off", "127.0.0.1", false, false},
        {"a laptop on the network", "192.168.1.30", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own host, so no session or parked display carries over from the row
        // before.
        HostFixture f;
        Log::Capture log;
        f.agentLink = [&c](const std::optional<std::string>&) -> std::optional<RoamwiseLink> {
            if (!c.agentReports) return std::nullopt;
            // At 150 ms the link is over the 100 ms limit, so a launch treated as tunneled writes
            // its note to the log.
            return RoamwiseLink{"direct", 150, 0, "p"};
        };
        auto r = HostFixture::request({{"mode", "2560x1440x60"}});
        r.remoteIP = c.from;
        ASSERT_EQ(f.host->launch(r).status, 200);
        auto s = f.host->session();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->tunneled(), c.viaRoamwise);
        EXPECT_EQ(s->status().viaRoamwise, c.viaRoamwise);
        // The tunnelled rules: a smaller start over a slow link.
        EXPECT_EQ(log.count("info [roamwise] tunneled launch") > 0, c.viaRoamwise);
        // The log speaks of a local tunnel only for the second row: a loopback address that the
        // agent does not report.
        EXPECT_EQ(log.count("a local tunnel") > 0, std::string(c.from) == "127.0.0.1" && !c.agentReports);
        f.host->cancel();
    }
}

TEST(StreamHost, LaunchAndResumeAnswersAndTheSessionsSettings) {
    HostFixture f;
    Log::Capture log;
    // The seal mask keeps the low three bits: 13 is 1101 in binary, which leaves 101, the 5 in the
    // log line below. "Win" is matched without regard to case and turns the key swap off.
    auto r = HostFixture::request({{"tvseal", "13"}, {"tvcmdkey", "Win"}, {"localAudioPlayMode", "1"}});
    // An IPv4 address written in its IPv6 form is accepted as IPv4, and the session keeps the
    // plain form. The local address is a true IPv6 one and so needs brackets in the answer's URL.
    r.remoteIP = "::ffff:127.0.0.1";
    r.localIP = "fe80::2";
    EXPECT_EQ(HostFixture::body(f.host->launch(r)),
              "<root status_code=\"200\"><gamesession>1</gamesession><sessionUrl0>rtsp://[fe80::2]:" +
                  std::to_string(f.ports.rtsp()) + "</sessionUrl0></root>");
    auto s = f.host->session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->clientIP(), "127.0.0.1");
    EXPECT_FALSE(s->settings().swapControlAndCommand);
    // With localAudioPlayMode at 1 the session gets no muter.
    EXPECT_FALSE(s->settings().muter);
    EXPECT_EQ(s->settings().clientFingerprint, X509::fingerprint(common::toBytes("certificate A")));
    EXPECT_EQ(f.changes, std::vector<bool>{true});
    EXPECT_EQ(f.launchedFrom, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(f.host->isBusy());
    EXPECT_TRUE(log.contains("info [session] launch 1920x1080@60 from 127.0.0.1, encryption bits 5 fixed at launch"));
    EXPECT_TRUE(
        log.contains("info [roamwise] tunneled launch with no round trip measured yet; starting at the "
                     "requested 1920x1080"));

    // A resume replaces the session of the same device.
    auto resume = HostFixture::request({{"mode", "2560x1440x120"}}, "/resume");
    // Without a local address the answer falls back to 0.0.0.0. A resume also answers with a
    // resume element in place of the gamesession one.
    resume.localIP.reset();
    EXPECT_EQ(HostFixture::body(f.host->launch(resume)),
              "<root status_code=\"200\"><sessionUrl0>rtsp://0.0.0.0:" + std::to_string(f.ports.rtsp()) +
                  "</sessionUrl0><resume>1</resume></root>");
    // The test still holds the first session, so its reason can be read after the host has
    // replaced it.
    EXPECT_EQ(s->endedWhy(), SessionEnd::replacedBySameDevice);
    EXPECT_TRUE(log.contains("info [session] the same device launched again; replacing its session"));
    // The 2560x1440 request becomes 3412x1920 by the rounding that the DisplayPixels test works
    // through, and the frame rate is carried over as 120.
    EXPECT_EQ(f.host->session()->displaySpec(), (DisplaySpec{3412, 1920, true, 120}));
    // The old session's end emptied the slot before the new one filled it.
    EXPECT_EQ(f.changes, (std::vector<bool>{true, false, true}));

    f.host->cancel();
    EXPECT_FALSE(f.host->session());
    EXPECT_EQ(f.changes, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(f.host->isBusy());
}

TEST(StreamHost, ACancelWhileALaunchIsUnderWaySupersedesIt) {
    HostFixture f;
    std::promise<void> asked;
    std::promise<void> cancelled;
    std::shared_future<void> cancelledDone = cancelled.get_future().share();
    // The launch asks for the device's name before it makes its session, which gives the test a
    // place to hold it. The first promise can be fulfilled only once, so the callback has to be
    // cleared before another launch.
    f.deviceName = [&](const std::string&) -> std::optional<std::string> {
        asked.set_value();
        cancelledDone.wait();
        return "Laptop";
    };
    std::string answer;
    std::thread launcher([&] { answer = HostFixture::body(f.host->launch(HostFixture::request())); });
    // Returns once the launcher is inside the callback, so the cancel below surely falls in the
    // middle of the launch.
    asked.get_future().wait();
    // The launch is between its waits and its session: the cancel returns at
    // once, holding no lock the launch needs, and the launch gives up.
    f.host->cancel();
    // The launch is let go only after the cancel has returned. If the cancel waited for the
    // launch, neither could go on and the test would hang.
    cancelled.set_value();
    // The other thread writes the answer, so it must have finished before the answer is read.
    launcher.join();
    EXPECT_EQ(answer, "<root status_code=\"503\" status_message=\"a later launch or cancel came first\"/>");
    EXPECT_FALSE(f.host->session());
    EXPECT_FALSE(f.host->isBusy());
    // The slot was never filled, so the observer must hear neither a start nor an end.
    EXPECT_TRUE(f.changes.empty());
    EXPECT_TRUE(f.launchedFrom.empty());

    // The next launch runs as usual.
    f.deviceName = nullptr;
    EXPECT_EQ(HostFixture::body(f.host->launch(HostFixture::request())).rfind("<root status_code=\"200\">", 0), 0u);
    EXPECT_EQ(f.changes, std::vector<bool>{true});
}

TEST(StreamHost, SameDeviceRelaunchAdoptsTheParkedDisplayAndOthersReleaseIt) {
    HostFixture f;
    Log::Capture log;
    ASSERT_EQ(HostFixture::body(f.host->launch(HostFixture::request())).rfind("<root status_code=\"200\">", 0), 0u);
    f.streamRunning();
    // The ID is copied because the session that holds it ends next. The display exists only once
    // streaming has started, hence the wait above.
    const auto own = *f.host->session()->ownDisplay();

    // The client drops: its display is kept.
    f.host->session()->end("client disconnected", false, SessionEnd::clientDropped);
    ASSERT_TRUE(eventually([&] {
        return log.contains("info [display] keeping virtual display " + std::to_string(own) +
                            " for 30 s in case this device reconnects");
    }));
    // The log line can come before the slot is empty. Launching sooner would meet a session that
    // is still ending instead of a parked display.
    ASSERT_TRUE(eventually([&] { return !f.host->session(); }));

    // The same certificate at the same size gets it back.
    ASSERT_EQ(HostFixture::body(f.host->launch(HostFixture::request())).rfind("<root status_code=\"200\">", 0), 0u);
    EXPECT_TRUE(log.contains("info [display] reusing virtual display " + std::to_string(own) +
                             " from this device's dropped session"));
    f.streamRunning();
    EXPECT_EQ(f.host->session()->ownDisplay(), own);
    // Adopting a display must not count as releasing it; nothing has been let go up to this point.
    EXPECT_EQ(log.count("releasing kept virtual display"), 0u);

    // A relaunch from the same device parks and adopts it again; a launch at
    // another frame rate then releases it.
    ASSERT_EQ(HostFixture::body(f.host->launch(HostFixture::request())).rfind("<root status_code=\"200\">", 0), 0u);
    // The count is two: once after the dropped client and once for this relaunch, which parked the
    // display of the session it replaced.
    EXPECT_EQ(log.count("info [display] reusing virtual display " + std::to_string(own)), 2u);
    f.streamRunning();
    // Same certificate and size but 120 frames a second instead of 60, so the specification
    // differs and the display cannot be adopted.
    auto other = HostFixture::request({{"mode", "1920x1080x120"}});
    ASSERT_EQ(HostFixture::body(f.host->launch(other)).rfind("<root status_code=\"200\">", 0), 0u);
    EXPECT_TRUE(log.contains("info [display] releasing kept virtual display " + std::to_string(own) +
                             ": the next launch is another device or another display size"));
    // Checked without polling: the old display must already be gone when the launch has answered.
    EXPECT_FALSE(f.displays->isActive(own));
}

TEST(StreamHost, ParkedDisplayIsReleasedAfterThirtySeconds) {
    HostFixture f;
    Log::Capture log;
    f.host->launch(HostFixture::request());
    f.streamRunning();
    f.host->session()->end("client disconnected", false, SessionEnd::clientDropped);
    // The teardown has finished (and with it the park) once the slot is empty.
    ASSERT_TRUE(eventually([&] { return !f.host->session(); }));
    ASSERT_TRUE(f.host->parked());
    // Copied now, because the parked entry is gone by the time the ID is needed for the log line
    // and the display check.
    const auto id = f.host->parked()->displayID;
    f.clock.advance(29s);
    // One second before the limit the display must still be kept; the next step brings the clock
    // to exactly 30 s.
    EXPECT_TRUE(f.host->parked());
    // The time limit runs on the host's own sequence.
    f.clock.advance(1s);
    EXPECT_TRUE(eventually([&] {
        return log.contains("info [display] releasing kept virtual display " + std::to_string(id) +
                            ": nobody reconnected within 30 s");
    }));
    EXPECT_FALSE(f.host->parked());
    // The display goes just after that line is written.
    EXPECT_TRUE(eventually([&] { return !f.displays->isActive(id); }));
    // With nothing parked any more, a release gives back an empty result and does no harm.
    EXPECT_FALSE(f.host->releaseParked("again"));
}

TEST(StreamHost, AReleasedDisplaysArrangementIsPutBackOnTheMainLoopAlsoWhenTheHostIsGone) {
    HostFixture f;
    Log::Capture log;
    // With this on, the launch rearranges the displays, so the parked display carries an
    // arrangement to put back. The assertion below makes sure of that.
    f.host->makeVirtualMain = true;
    f.host->launch(HostFixture::request());
    f.streamRunning();
    f.host->session()->end("client disconnected", false, SessionEnd::clientDropped);
    ASSERT_TRUE(eventually([&] { return !f.host->session(); }));
    ASSERT_TRUE(f.host->parked());
    ASSERT_TRUE(f.host->parked()->arrangement);
    const auto id = f.host->parked()->displayID;

    // The release hands back something to wait on, which stays usable after the host is gone.
    auto restored = f.host->releaseParked("the test lets it go");
    ASSERT_TRUE(restored);
    // Lets go of the fixture's host while the arrangement is still waiting to be put back. The
    // fixture's destructor then finds no host and skips its shutdown.
    f.host.reset();
    EXPECT_FALSE(f.displays->isActive(id));
    f.clock.advance(799ms);
    // The manual clock stands at 799 ms, one short of the settling time. The 100 ms here are real
    // time, long enough for a restore that came too early to show itself.
    EXPECT_FALSE(restored->wait(100ms));
    EXPECT_FALSE(log.contains("restored the previous display arrangement"));
    f.clock.advance(1ms);
    // The last millisecond completes 800 ms. The wait is generous because the work still has to
    // run on the main loop's thread.
    ASSERT_TRUE(restored->wait(10s));
    EXPECT_TRUE(log.contains("info [display] restored the previous display arrangement"));
}

TEST(StreamHost, ShutdownEndsTheSessionWithItsReasonAndDisconnectReleasesAtOnce) {
    HostFixture f;
    f.host->shutdown(4, StreamHost::ShutdownReason::quitting);  // nothing running: at once
    f.host->launch(HostFixture::request());
    // Held by the test so that the reason for the end can be read once the host has emptied its
    // slot.
    auto s = f.host->session();
    f.host->shutdown(4, StreamHost::ShutdownReason::restarting);
    EXPECT_EQ(s->endedWhy(), SessionEnd::restarting);
    // The slot is already empty when shutdown returns, so no polling is needed.
    EXPECT_FALSE(f.host->session());

    f.host->launch(HostFixture::request());
    auto t = f.host->session();
    f.host->disconnectFromMac();
    EXPECT_EQ(t->endedWhy(), SessionEnd::disconnectedOnMac);
    EXPECT_FALSE(f.host->session());
    // Two launches and two ends. The first shutdown, with nothing running, must not have reported
    // a change.
    EXPECT_EQ(f.changes, (std::vector<bool>{true, false, true, false}));
}

TEST(StreamHost, LaunchFailsWhenAPortIsTaken) {
    HostFixture f;
    testing::UdpPinger unused;
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed structure leaves the address at "any", so the blocker holds the audio port on all
    // of the computer's IPv4 addresses.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port numbers in a socket address are in network byte order, hence the conversion.
    addr.sin_port = htons(f.ports.audio());
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Log::Capture log;
    const std::string answer = HostFixture::body(f.host->launch(HostFixture::request()));
    ::close(blocker);
    // Only the start of the answer is compared, since the rest gives the cause of the failure.
    EXPECT_EQ(answer.rfind("<root status_code=\"503\" status_message=\"", 0), 0u) << answer;
    EXPECT_EQ(log.count("ERROR [session] launch failed: "), 1u);
    EXPECT_FALSE(f.host->session());
    EXPECT_FALSE(f.host->isBusy());
    // The control port was not left open: the next launch works.
    EXPECT_EQ(HostFixture::body(f.host->launch(HostFixture::request())).rfind("<root status_code=\"200\">", 0), 0u);
}

TEST(StreamHost, RTSPServerAnswersForTheRunningSession) {
    HostFixture f;
    ASSERT_TRUE(f.host->start().ok());
    const auto port = f.host->rtspPort();
    // The server must listen on the port that the launch answer puts into its URL.
    EXPECT_EQ(port, f.ports.rtsp());
    const auto ask = [&](const std::string& request) {
        return testing::exchange(port, request, false, nullptr, 5s).received;
    };
    // The server answers before any launch, but without a session even OPTIONS gets 454.
    EXPECT_EQ(ask("OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
              "RTSP/1.0 454 Session Not Found\r\nCSeq: 1\r\n\r\n");
    f.host->launch(HostFixture::request());
    EXPECT_EQ(ask("OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 2\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: OPTIONS DESCRIBE SETUP ANNOUNCE PLAY\r\n\r\n");
    // The length counts the body with its line end: "a=maxFPS:30" is 11 bytes and the newline
    // makes 12.
    const std::string announce =
        "ANNOUNCE rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 12\r\n\r\na=maxFPS:30\n";
    EXPECT_EQ(ask(announce), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    // The recorder runs before the answer is returned, so the file is complete by the time the
    // client has its reply. The header names are in lower case and sorted, with a blank line
    // before the body.
    EXPECT_EQ(common::readTextFile(f.logs / "last-announce.txt"), "content-length: 12\ncseq: 3\n\na=maxFPS:30\n");
}

}  // namespace
}  // namespace tolvane
