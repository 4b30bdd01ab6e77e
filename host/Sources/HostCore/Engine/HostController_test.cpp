/*
 * Runs a HostController against simulated platform parts, a scratch folder and real loopback
 * sockets, and checks what it exposes, logs and leaves on disk. A test sets up the platform,
 * builds an engine through the fixture, then looks at it in three stages: after construction, when
 * identity files and callbacks exist but no port is open; after start(), when listeners run and
 * leftovers of an earlier run are put right; and after shutdown(). Order matters, because the
 * shared engine context is made from the platform when the first engine is built. User mode and
 * login window mode are told apart by which parts are present and which calls are refused. The
 * later tests put the engine under load, tear it down during a callback, or build it over an older
 * state folder.
 */
#include "HostCore/Engine/HostController.h"

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Clipboard/testing/FileTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <thread>


#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/Core/AddressLog.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/GameStream/testing/RequestCrowd.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/Mic/MicInputSwitcher.h"
#include "HostCore/Mic/MicReceiver.h"
#include "HostCore/Media/OutputMuter.h"
#include "HostCore/Streaming/DisplayArrangement.h"
#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "Platform/sim/SimAccessibilityTrust.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/sim/SimSoundServer.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimHostInfo.h"
#include "Platform/sim/SimOutputDevices.h"
#include "Platform/sim/SimPinPrompt.h"
#include "HostCore/System/KeepAwake.h"
#include "HostCore/System/SessionAlerts.h"
#include "Platform/sim/SimPowerAssertions.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/testing/ServeLoop.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"
#include "ReceiverCore/Pairing/FileSecretStore.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Session/testing/UDPTestPeer.h"
#include "VXLProtocol/testing/ReferenceSender.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientIdentity;
using testing::GameStreamTestClient;
using testing::xmlAttribute;
using testing::xmlElement;

// A sim platform, a scratch system root and a free port offset.
struct HostControllerFixture {
    // Declared first so that it is destroyed last: the members below, and the engines a test makes
    // after the fixture, are gone before the scratch folder is.
    common::testing::TempDir dir;
    // Time for the engine moves when a test advances this clock, so a retry delay can be passed
    // without sleeping. Waits on sockets and threads still use real time.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop loop;
    platform::Platform platform = platform::makeSimPlatform();
    // Kept as its own pointer besides the one in the platform, so that a test can script the
    // user's answer and later read which dialogs were shown.
    std::shared_ptr<platform::SimPinPrompt> dialogs = std::make_shared<platform::SimPinPrompt>(scheduler);
    // The streaming host listens too (RTSP), and sessions open UDP ports.
    std::uint16_t offset = testing::reservedPortOffset();
    // Empty until context() is called. It is declared after the loop, platform, clock and
    // scheduler it is built from, so it is destroyed before them.
    std::optional<EngineContext> engineContext;

    HostControllerFixture() { platform.pinPrompt = dialogs; }

    // The engines' context, made on first use over the platform as the test
    // has set it up.
    EngineContext& context() {
        // Made once and then shared by every engine of the fixture. A test therefore swaps its own
        // platform parts in before it builds its first engine.
        if (!engineContext) engineContext.emplace(loop, platform, clock, scheduler);
        return *engineContext;
    }

    HostController::Options options() {
        HostController::Options o;
        // System paths such as the login-screen unit and the login window's state copy are looked
        // up below this folder, so tests can create them without touching the real system.
        o.systemRoot = dir.path() / "root";
        o.portOffset = offset;
        // No owner is ever found for a taken port, so the expected error texts do not depend on
        // which processes run on the machine.
        o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
        return o;
    }

    // The login window tests pass no state folder: in that mode the engine finds its folder below
    // systemRoot. User mode is given one explicitly.
    std::unique_ptr<HostController> make(HostController::Mode mode, std::optional<fs::path> state) {
        return std::make_unique<HostController>(std::move(state), mode, platform, context(), options());
    }

    // A user-mode engine whose microphone finds its virtual device (in
    // `hal`) and keeps its secrets in memory.
    std::shared_ptr<platform::SimSoundServer> hal;
    std::unique_ptr<HostController> makeWithMicrophone() {
        hal = std::make_shared<platform::SimSoundServer>();
        hal->addDevice("korvel_microphone");
        // Has to be set before context() is called for the first time, which happens in the return
        // statement below. A test that uses this helper therefore must not have built another
        // engine before.
        platform.soundServer = hal;
        auto o = options();
        o.micSecrets = std::make_shared<vxl::InMemorySecretStore>();
        return std::make_unique<HostController>(dir.path() / "state", HostController::Mode::user, platform, context(), o);
    }

    GameStreamTestClient client(const ClientIdentity& id) const {
        // The ports come from the same offset the engine got in options(), so the client reaches
        // this fixture's engine and not one of another test running beside it.
        const PortLayout ports{offset};
        return GameStreamTestClient(ports.http(), ports.https(), id, "0123456789ABCDEF");
    }
};

TEST(HostController, UserModeBuildsStartsAndPairsByPin) {
    HostControllerFixture f;
    auto trust = std::make_shared<platform::SimAccessibilityTrust>();
    // Without this trust the engine has no way to send input, which is what brings up the warning
    // expected after start(). Start-up succeeds all the same.
    trust->setTrusted(false);
    f.platform.accessibilityTrust = trust;
    const fs::path stateDir = f.dir.path() / "state";

    // Opened before the engine is built, so that lines logged during construction are captured as
    // well as those of start().
    Log::Capture log;
    auto engine = f.make(HostController::Mode::user, stateDir);
    // The identity is complete once the constructor returns; start() is not needed for it.
    for (const char* file : {"uniqueid", "cert.pem", "key.pem", "identity.p12"}) {
        EXPECT_TRUE(fs::exists(stateDir / file)) << file;
    }
    EXPECT_EQ(engine->hostname(), "Test Host");
    EXPECT_EQ(engine->displayLayoutFile(), stateDir / "display-layout.json");
    EXPECT_TRUE(engine->server().pairingAllowed);
    EXPECT_EQ(engine->server().features, GameStreamServer::defaultFeatures());

    ASSERT_TRUE(engine->start().ok());
    EXPECT_TRUE(
        log.contains("WARN [main] no way to send input (an X display, the desktop's remote control or /dev/uinput); remote keyboard and mouse will not work"));
    EXPECT_TRUE(log.contains("info [main] Korvel host \"Test Host\" id " + engine->state().uniqueID() + ", state in " +
                             stateDir.string()));
    const auto lines = log.lines();
    // Gives the index of the first equal line, or the number of lines when there is none. A
    // missing http line would thus get the largest possible index and fail the order check below.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const PortLayout ports{f.offset};
    EXPECT_LT(at("info [http] http:" + std::to_string(ports.http()) + " listening"),
              at("info [http] https:" + std::to_string(ports.https()) + " listening"));

    // A laptop pairs by the PIN typed into the host's dialog.
    const auto laptop = ClientIdentity::generate("Laptop");
    const auto client = f.client(laptop);
    f.dialogs->scriptConfirm("4071");
    // pair() blocks until the host has answered, and the host's PIN dialog needs the main loop.
    // The loop is therefore served here for as long as the client call runs.
    const auto result = common::testing::serveLoopWhile(f.loop, [&] { return client.pair("4071", false, "Desk"); });
    ASSERT_TRUE(result.paired) << result.failure;
    // The same laptop is reported as paired over HTTPS and as unpaired over HTTP, since only the
    // TLS connection carries the client certificate that tells the host who is asking.
    EXPECT_EQ(xmlElement(client.get("/serverinfo", true).body, "PairStatus"), "1");
    EXPECT_EQ(xmlElement(client.get("/serverinfo", false).body, "PairStatus"), "0");

    // A second engine over the same folder keeps the identity and the pairing.
    engine->shutdown(HostController::ShutdownReason::quitting);
    engine.reset();
    // This engine is built but never started, so the pairing and the certificate it shows can come
    // only from the files the first one left.
    const auto again = f.make(HostController::Mode::user, stateDir);
    EXPECT_TRUE(again->state().isPaired(laptop.fingerprint()));
    EXPECT_EQ(again->identity().certPEM(), result.serverCertPEM);
}

TEST(HostController, NameFallsBackToLinux) {
    HostControllerFixture f;
    auto info = std::make_shared<platform::SimHostInfo>();
    // Both kinds of missing name, none at all and an empty one, must give the same fallback. The
    // name is read when an engine is built: changing the shared info object between the two builds
    // is enough, and the context stays the same.
    info->setLocalizedName(std::nullopt);
    f.platform.hostInfo = info;
    EXPECT_EQ(f.make(HostController::Mode::user, f.dir.path() / "a")->hostname(), "Linux");
    info->setLocalizedName("");
    EXPECT_EQ(f.make(HostController::Mode::user, f.dir.path() / "b")->hostname(), "Linux");
}

TEST(HostController, PKCS12PassphraseIsASetting) {
    HostControllerFixture f;
    const fs::path stateDir = f.dir.path() / "state";
    {
        // The variable is set only inside this block, while the engine writes its PKCS#12 file.
        // The two identities opened below therefore depend on the options passed to them and not
        // on the environment.
        common::testing::ScopedEnv passphrase("VDHOST_PKCS12_PASSPHRASE", "not-the-old-one");
        f.make(HostController::Mode::user, stateDir);
    }
    ServerIdentity::Options chosen;
    chosen.pkcs12Passphrase = "not-the-old-one";
    EXPECT_NO_THROW(ServerIdentity(stateDir, false, chosen));
    // The control for the line above: with the default passphrase the same file cannot be opened,
    // which proves that the engine really used the chosen one.
    EXPECT_ANY_THROW(ServerIdentity(stateDir, false, ServerIdentity::Options{}));
}

// With the login-screen service on, every change of the paired list asks the
// administrator helper to copy it to the service (sync-paired); without it,
// nothing is asked.
TEST(HostController, APairedListChangeReachesTheLoginScreenService) {
    HostControllerFixture f;
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    f.platform.administratorShell = shell;
    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    const auto laptop = ClientIdentity::generate("Laptop");
    // This change happens while the unit file does not exist yet, so it must not cause a request.
    // It is the one the final count would reveal.
    engine->state().addPaired("laptop", laptop.fingerprint(), "Desk");
    // unitPath is absolute, and joining an absolute path with operator/ would discard the scratch
    // root on the left. relative_path() strips the leading slash so that the unit lands below the
    // root.
    const auto unit = f.dir.path() / "root" / fs::path(LoginWindowAccess::unitPath).relative_path();
    fs::create_directories(unit.parent_path());
    // The service counts as on because its unit file exists. The temporary stream is closed at the
    // end of this statement, so the file is complete before the list changes.
    std::ofstream(unit) << "[Unit]\n";
    engine->state().removePaired("laptop");
    // The request is made on the administrator queue and not inside removePaired(), so it has to
    // be waited for.
    ASSERT_TRUE(common::testing::waitFor([&] { return shell->requests().size() == 1; }, 10s));
    EXPECT_EQ(shell->requests()[0].task, (std::vector<std::string>{"sync-paired"}));
    // Only the change after the service was on asked: once the administrator
    // queue has run what was posted to it, no other request came.
    std::promise<void> drained;
    f.context().admin.post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(shell->requests().size(), 1u);
}

TEST(HostController, LoginWindowModeUsesTheStateCopyReadOnly) {
    HostControllerFixture f;
    // The state copy the installer made from the user's state, without the paired list.
    const fs::path user = f.dir.path() / "user";
    const auto laptop = ClientIdentity::generate("Laptop");
    {
        // Building a user engine is the shortest way to get a valid identity and a paired list.
        // The block ends it before the login window engine uses copies of its files.
        auto engine = f.make(HostController::Mode::user, user);
        engine->state().addPaired("laptop", laptop.fingerprint(), "Desk");
    }
    const fs::path copy = HostController::loginWindowStateCopy(f.dir.path() / "root");
    fs::create_directories(copy);

    // Without identity files nothing is generated and construction fails.
    fs::copy_file(user / "uniqueid", copy / "uniqueid");
    // At this point the copy holds only uniqueid. The mode is read-only, so the engine must throw
    // and not fill the gap with a fresh certificate, which paired laptops would not recognise. The
    // two checks below confirm that nothing was written.
    EXPECT_ANY_THROW(f.make(HostController::Mode::loginWindow, std::nullopt));
    EXPECT_FALSE(fs::exists(copy / "cert.pem"));
    EXPECT_FALSE(fs::exists(copy / "paired.json"));

    for (const char* file : {"cert.pem", "key.pem", "identity.p12"}) fs::copy_file(user / file, copy / file);
    // The paired list is not part of the copy; this variable points the engine at the user's own
    // file. It stays set until the test ends, so it also covers the requests made after start().
    common::testing::ScopedEnv paired("VDHOST_PAIRED_FILE", (user / "paired.json").c_str());
    auto engine = f.make(HostController::Mode::loginWindow, std::nullopt);
    EXPECT_FALSE(engine->sessionAlerts());  // the login window neither notifies nor locks
    EXPECT_EQ(engine->state().directory(), copy);
    EXPECT_TRUE(engine->state().readOnly());
    EXPECT_TRUE(engine->state().isPaired(laptop.fingerprint()));
    EXPECT_FALSE(engine->server().pairingAllowed);
    EXPECT_EQ(engine->server().session, "loginwindow");
    EXPECT_TRUE(engine->server().features.empty());
    EXPECT_EQ(engine->displayLayoutFile(),
              f.dir.path() / "root/var/lib/korvel/display-layout.json");
    // What follows are the parts the login window goes without. A callback that is left empty, or
    // a null pointer, is how the rest of the engine learns that a feature is missing in this mode.
    EXPECT_FALSE(engine->streamHost().clipboardEnabled);
    EXPECT_FALSE(engine->streamHost().micDemandEnabled);
    EXPECT_FALSE(engine->streamHost().observer().hostSettings);
    EXPECT_EQ(engine->roamwise(), nullptr);
    EXPECT_FALSE(engine->server().observer().roamwise);
    EXPECT_FALSE(engine->streamHost().observer().tunnelLink);
    EXPECT_FALSE(engine->streamHost().outputMuter);
    ASSERT_TRUE(engine->start().ok());

    // A laptop paired in the user's host is recognised; pairing is refused.
    const auto client = f.client(laptop);
    // The app list is served to paired clients only, so status 200 shows that the certificate was
    // matched against the user's list, and not merely that the port is open.
    EXPECT_EQ(client.get("/applist", true).status, 200);
    const std::string info = client.get("/serverinfo", true).body;
    EXPECT_EQ(xmlElement(info, "PairStatus"), "1");
    EXPECT_EQ(xmlElement(info, "uniqueid"), engine->state().uniqueID());
    EXPECT_TRUE(info.ends_with("<Tolvane version=\"1\" features=\"\" session=\"loginwindow\"/></root>")) << info;
    // The refusal travels in the status_code attribute of the XML root. It must come at the first
    // pairing phrase, before a PIN is asked for, which the empty list of shown dialogs confirms.
    EXPECT_EQ(
        xmlAttribute(client.get(client.pairTarget({{"phrase", "getservercert"}}), false).body, "root", "status_code"),
        "403");
    EXPECT_TRUE(f.dialogs->shown().empty());
    // The file server is built, shares its drops, and never listens here.
    EXPECT_EQ(engine->streamHost().drops, engine->files().drops());
    EXPECT_EQ(engine->files().boundPort(), 0);
    engine->shutdown(HostController::ShutdownReason::sessionChanged);
}

TEST(HostController, PortOffsetPastTheLastPortIsRefusedAtStart) {
    HostControllerFixture f;
    auto options = f.options();
    // The file port is the highest one the offset can push out of range: it is 48112 without an
    // offset, so 17423 gives 65535, the last valid port, and 17424 gives 65536.
    options.portOffset = 17424;
    HostController engine(f.dir.path() / "state", HostController::Mode::user, f.platform, f.context(), options);
    const common::Status refused = engine.start();
    EXPECT_EQ(refused.code(), common::StatusCode::invalidArgument);
    EXPECT_EQ(refused.text(),
              "VDHOST_PORT_OFFSET 17424 is too large: the file port would be 65536, past 65535; use at most 17423");
    // The range is checked before anything listens, so a refused start leaves no server objects
    // and no bound ports that would need to be undone.
    EXPECT_EQ(engine.server().http(), nullptr);
    EXPECT_EQ(engine.server().https(), nullptr);
    EXPECT_EQ(engine.streamHost().rtspPort(), 0);
    EXPECT_EQ(engine.files().boundPort(), 0);
}

TEST(HostController, TakenRTSPPortFailsTheStartNamingThePort) {
    HostControllerFixture f;
    // Someone else already listens on the RTSP port; unlike the GameStream
    // listeners, the streaming host does not wait for it.
    const PortLayout ports{f.offset};
    RTSPServer squatter(ports.rtsp(), [](const RTSPRequest&) { return RTSPAnswer{"200 OK", {}, {}}; });

    // Construction succeeds although the port is taken, because ports are bound in start() and not
    // before.
    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    Log::Capture log;
    const common::Status failed = engine->start();
    EXPECT_EQ(failed.systemError(), EADDRINUSE);
    EXPECT_EQ(failed.text(),
              "couldn't listen on TCP port " + std::to_string(ports.rtsp()) + ": Address already in use");
    // Nothing after the streaming host started.
    EXPECT_EQ(engine->files().boundPort(), 0);
    EXPECT_EQ(log.count("info [main] Korvel host "), 0u);
    // A second start does not try again.
    EXPECT_TRUE(engine->start().ok());
}

TEST(HostController, BusyPortDoesNotAbortStartUp) {
    HostControllerFixture f;
    // Someone else already listens on the HTTPS port.
    const PortLayout ports{f.offset};
    // The squatter reports to a problem list of its own. What the test later finds in the
    // context's list can therefore come only from the engine.
    HostProblems quiet;
    HTTPServer squatter(
        ports.https(), nullptr, "squatter", std::nullopt, [](HTTPRequest, HTTPServer::Reply) {},
        HTTPServerOptions{nullptr, &quiet, nullptr, std::chrono::seconds(10), "", nullptr});
    squatter.start();
    // The squatter must really hold the port before the engine starts; otherwise the engine could
    // win it and the busy case would not be tested.
    ASSERT_EQ(squatter.listenerState().kind(), ListenerWatch::State::Kind::ready);

    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    Log::Capture log;
    ASSERT_TRUE(engine->start().ok());
    // A taken HTTPS port does not fail the start. It is kept as a problem under a key made of port
    // and transport, while the plain HTTP listener comes up as usual.
    EXPECT_TRUE(f.context().problems.error(HostProblems::portKey(ports.https(), HostError::Transport::tcp)));
    EXPECT_TRUE(
        log.contains("ERROR [http] https:" + std::to_string(ports.https()) + " waiting: Address already in use"));
    EXPECT_EQ(engine->server().http()->listenerState().kind(), ListenerWatch::State::Kind::ready);
    EXPECT_NE(log.count("info [main] Korvel host "), 0u);

    // The port has to be free before the clock moves: the advance triggers one retry, and a port
    // still held at that moment would make it fail again.
    squatter.stop();
    f.clock.advance(HTTPServer::busyRetryDelay);  // the retry runs on the server's sequence
    EXPECT_TRUE(common::testing::waitFor(
        [&] { return engine->server().https()->listenerState().kind() == ListenerWatch::State::Kind::ready; }));
    // A listener that gets its port in the end also withdraws the problem it reported, so the user
    // does not keep seeing an error that is over.
    EXPECT_FALSE(f.context().problems.error(HostProblems::portKey(ports.https(), HostError::Transport::tcp)));
}

TEST(HostController, StreamingHostJoinsTheEngine) {
    HostControllerFixture f;
    const fs::path stateDir = f.dir.path() / "state";
    auto engine = f.make(HostController::Mode::user, stateDir);
    StreamHost& host = engine->streamHost();
    EXPECT_EQ(engine->displayLayoutFile(), stateDir / "display-layout.json");
    EXPECT_TRUE(host.clipboardEnabled);
    ASSERT_TRUE(host.observer().hostSettings && host.observer().hostSetting);

    // A laptop's setting change: applied by the engine without the app ...
    host.observer().hostSetting(HostSettings::Key::hidePointer, true);
    host.observer().hostSetting(HostSettings::Key::ctrlIsCommand, false);
    EXPECT_TRUE(engine->currentHostSettings().hidePointer);
    EXPECT_FALSE(engine->currentHostSettings().ctrlIsCommand);
    EXPECT_EQ(host.observer().hostSettings(), engine->currentHostSettings());
    // ... and only handed to the app once it takes them.
    std::vector<std::pair<HostSettings::Key, bool>> asked;
    engine->setOnHostSettingRequest([&](HostSettings::Key key, bool value) { asked.emplace_back(key, value); });
    host.observer().hostSetting(HostSettings::Key::hidePointer, false);
    EXPECT_EQ(asked.size(), 1u);
    // The app was asked to turn this off, yet the value is still true: with a handler set, the
    // engine leaves the change to the app and does not apply it on its own.
    EXPECT_TRUE(engine->currentHostSettings().hidePointer);

    // A display arrangement left by a crash is put back at start.
    auto displays = std::static_pointer_cast<platform::SimDisplays>(f.platform.displayConfiguration);
    // The record is written after construction because it is start() that reads it. It says that
    // display 1 belongs at x -1920 and was moved to 0, so putting it back must give -1920 again.
    common::writeFile(stateDir / "display-layout.json",
                      common::view("[{\"display\":1,\"x\":-1920,\"y\":0,\"movedX\":0,\"movedY\":0}]"));
    Log::Capture log;
    ASSERT_TRUE(engine->start().ok());
    EXPECT_TRUE(log.contains("info [display] put back 1 monitor(s) an earlier run left moved"));
    EXPECT_EQ(displays->bounds(1).x, -1920);
    EXPECT_EQ(host.rtspPort(), PortLayout{f.offset}.rtsp());
    EXPECT_FALSE(engine->server().observer().isBusy());
    engine->shutdown(HostController::ShutdownReason::quitting);
}

// A laptop's setting change is being handed to the app on the session's
// sequence when the engine goes: the call finishes on live parts.
TEST(HostController, ASettingRequestUnderWayWhenTheEngineGoesFinishes) {
    HostControllerFixture f;
    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    // These two make the overlap certain: `entered` tells the test that the handler is running,
    // and `open` holds the handler there until the engine has been destroyed.
    std::promise<void> entered, open;
    std::shared_future<void> opened = open.get_future().share();
    std::vector<std::pair<HostSettings::Key, bool>> asked;
    engine->setOnHostSettingRequest([&, opened](HostSettings::Key key, bool value) {
        entered.set_value();
        opened.wait();
        asked.emplace_back(key, value);
    });
    // Copies of the callbacks, taken because the session thread and the checks at the end call
    // them after the engine that handed them out is gone.
    auto request = engine->streamHost().observer().hostSetting;
    auto settings = engine->streamHost().observer().hostSettings;
    std::thread session([&] { request(HostSettings::Key::keepAwake, false); });
    entered.get_future().wait();
    // This must return while the handler is still blocked, since `open` is set only on the next
    // line by the same thread. A destructor that waited for running requests would hang here.
    engine.reset();
    open.set_value();
    session.join();
    EXPECT_EQ(asked, (std::vector<std::pair<HostSettings::Key, bool>>{{HostSettings::Key::keepAwake, false}}));
    // Once the engine is gone its callbacks answer nothing.
    EXPECT_EQ(settings(), std::nullopt);
    // The handler must not run a second time. Besides the count of one, a second run would set the
    // `entered` promise again, which throws.
    request(HostSettings::Key::hidePointer, true);
    EXPECT_EQ(asked.size(), 1u);
}

TEST(HostController, RemoteAccessJoinsTheEngineInUserMode) {
    HostControllerFixture f;
    auto defaults = std::make_shared<platform::SimUserDefaults>();
    // Set before the engine is built. The switch takes effect in start(), so the pairing route and
    // the tunnel link can be checked first without an agent being launched.
    defaults->set("roamwiseEnabled", true);
    f.platform.userDefaults = defaults;
    const fs::path stateDir = f.dir.path() / "state";
    auto engine = f.make(HostController::Mode::user, stateDir);
    RoamwiseController* roamwise = engine->roamwise();
    ASSERT_NE(roamwise, nullptr);
    EXPECT_EQ(roamwise->directory(), stateDir / "RoamwiseAgent");
    EXPECT_EQ(roamwise->agentURL().filename(), "roamwise-agent");
    EXPECT_EQ(roamwise->pins()->file(), stateDir / "roamwise-peers.json");

    // The pairing route answers with the host's key, made in the state folder.
    ASSERT_TRUE(engine->server().observer().roamwise);
    // Stands for the laptop's certificate fingerprint. The pairing call pins the key under it, and
    // the tunnel link below is looked up by the same value.
    const std::string fingerprint(64, 'a');
    const HTTPResponse answer = engine->server().observer().roamwise(
        {{"key", "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a"}}, fingerprint, "Desk");
    EXPECT_NE(common::toString(answer.body).find("pinned_device_id=\"9dd61ee8900fdb864394a6091689e6e4\""),
              std::string::npos);
    EXPECT_TRUE(fs::exists(stateDir / "Secrets" / "secrets.json"));
    EXPECT_TRUE(roamwise->pins()->peer(fingerprint));

    // The streaming host's tunnel link reads the agent's status.
    ASSERT_TRUE(engine->streamHost().observer().tunnelLink);
    // The agent normally writes this status file; the test plays its part. The peer id is in
    // capitals here but in lower case in the pairing answer, so the lookup has to ignore case to
    // find the session.
    fs::create_directories(roamwise->directory());
    common::writeFile(roamwise->statusFile(),
                      common::view(R"({"v":1,"updated":"x","role":"host","state":"connected","detail":"",)"
                                   R"("device_id":"d","path":"relay","sessions":[{"peer":"9DD61EE8900FDB864394A6091689E6E4",)"
                                   R"("path":"relay","remote":"r","rtt_ms":20,"rx_kbps":3,"tx_kbps":1,"since":"s"}]})"));
    const auto link = engine->streamHost().observer().tunnelLink(fingerprint);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, "relay");
    EXPECT_EQ(link->rttMs, 20);

    // Switched on: the start runs (and here finds no agent program).
    ASSERT_TRUE(engine->start().ok());
    // A missing agent program does not fail start(): the host stays usable on the local network,
    // and the error appears only in the controller's snapshot.
    ASSERT_EQ(roamwise->snapshot().queueState.kind(), RoamwiseState::Kind::error);
    EXPECT_NE(roamwise->snapshot().queueState.message().find("can't find its Roamwise helper"), std::string::npos);
    engine->shutdown(HostController::ShutdownReason::quitting);
    // Shutting down ends in the off state and clears the earlier error too.
    EXPECT_EQ(roamwise->snapshot().queueState, RoamwiseState::off());
}

TEST(HostController, MicrophoneReceiverJoinsTheEngineInUserMode) {
    HostControllerFixture f;
    auto made = f.makeWithMicrophone();
    HostController& engine = *made;
    EXPECT_EQ(engine.mic().port(), PortLayout{f.offset}.mic());
    ASSERT_TRUE(engine.server().observer().micState);
    ASSERT_TRUE(engine.server().observer().micLinks);
    EXPECT_EQ(engine.server().observer().micState(), "nodriver");  // nothing runs before start

    ASSERT_TRUE(engine.start().ok());
    // start() returns before the receiver has its socket, so the bound port is waited for. Until
    // then boundPort() is empty, while port() already names the intended one.
    ASSERT_TRUE(vxl::testing::waitUntil([&] { return engine.mic().boundPort().has_value(); }, 10000ms));
    EXPECT_EQ(*engine.mic().boundPort(), engine.mic().port());
    ASSERT_TRUE(vxl::testing::waitUntil([&] { return engine.server().observer().micState() == "ready"; }, 10000ms));
    const auto client = f.client(ClientIdentity::generate("Laptop"));
    // The state the callback returns also reaches clients, as the mic attribute of the server
    // information, and even one that has not paired can read it.
    EXPECT_EQ(xmlAttribute(client.get("/serverinfo", false).body, "Tolvane", "mic"), "ready");

    // The launching client's address gets a Hello budget of its own.
    engine.streamHost().observer().launched("192.0.2.7");
    EXPECT_EQ(engine.mic().server().launchingClient(), "192.0.2.7");

    // The laptop's micAsInput setting drives the input switcher.
    EXPECT_TRUE(engine.currentHostSettings().micAsInput);
    // One request has to change two things: the switcher that acts on the setting and the stored
    // settings that clients are shown.
    engine.streamHost().observer().hostSetting(HostSettings::Key::micAsInput, false);
    EXPECT_FALSE(engine.mic().inputSwitcher().isEnabled());
    EXPECT_FALSE(engine.currentHostSettings().micAsInput);

    engine.shutdown(HostController::ShutdownReason::quitting);
    // The engine must leave no audio unit running in the sound server, which outlives it here
    // because the fixture holds it.
    EXPECT_EQ(f.hal->runningUnits(), 0);
}

// Sends `request` over TCP from `source` to the loopback `port` and reads
// the answer until the host closes; what came back.
std::string rawRequest(std::uint16_t port, const char* source, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // Binding before connecting fixes the address the host sees as the sender. If either call
    // fails, the answer stays empty and the socket is still closed below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The five seconds apply to each wait and not to the whole answer. A timeout, an error
            // or a close by the host ends the loop, and what has arrived so far is returned.
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Strangers flood every port at once: HTTP requests with 15,000-byte paths,
// unpaired TLS requests on HTTPS and the file port, RTSP requests with
// 65,000-byte targets, 2,000 bad microphone Hellos a second from an address
// of the laptop's own network. Meanwhile the paired laptop is served over HTTPS and
// its microphone Hellos are answered, and the log holds no more than a few
// lines per stranger and port, each cut short.
TEST(HostController, AFloodOnEveryPortLeavesTheLaptopServedAndTheLogShort) {
    HostControllerFixture f;
    auto made = f.makeWithMicrophone();
    HostController& engine = *made;
    ASSERT_TRUE(engine.start().ok());
    ASSERT_TRUE(vxl::testing::waitUntil([&] { return engine.server().observer().micState() == "ready"; }, 10000ms));
    const auto laptop = ClientIdentity::generate("Laptop");
    const auto client = f.client(laptop);
    f.dialogs->scriptConfirm("4071");
    const auto paired = common::testing::serveLoopWhile(f.loop, [&] { return client.pair("4071", false, "Desk"); });
    ASSERT_TRUE(paired.paired) << paired.failure;
    const PortLayout ports{f.offset};
    // Called for its effect: it opens a microphone pairing, so that there is a pending secret for
    // the next line to dereference. The links it returns are not needed.
    engine.mic().pairingLinks();
    vxl::testing::ReferenceSender micLaptop(*engine.mic().pairing().pendingSecret());
    vxl::testing::UDPTestPeer micPeer(*engine.mic().boundPort(), "127.0.0.1");

    // Capturing starts after the laptop has paired, so the limits at the end are measured on the
    // lines logged during the flood.
    Log::Capture log;
    const std::vector<const char*> strangers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // Shared by all flood threads, which is why both are atomic. Clearing the flag ends the loops;
    // the counter shows how much flooding has really taken place.
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> requests{0};
    std::vector<std::thread> floods;
    for (const char* stranger : strangers) {
        floods.emplace_back([&, stranger] {
            const std::string http = "GET /" + std::string(15000, 'A') + " HTTP/1.1\r\n\r\n";
            const std::string pin = "GET /pair?uniqueid=" + std::string(3000, 'B') +
                                    "&phrase=getservercert&salt=00&clientcert=00 HTTP/1.1\r\n\r\n";
            const std::string rtsp = "OPTIONS /" + std::string(65000, 'A') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
            while (flooding) {
                // Each call waits for the host to finish with the connection, so a thread has one
                // connection open at a time and the four strangers together at most four.
                rawRequest(ports.http(), stranger, http);
                rawRequest(ports.http(), stranger, pin);
                rawRequest(ports.rtsp(), stranger, rtsp);
                requests += 3;
            }
        });
    }
    floods.emplace_back([&] {
        vxl::testing::UDPTestPeer peer(*engine.mic().boundPort(), strangers[0]);
        // Its secret is made up and differs from the host's pending one, so its Hellos look right
        // but do not verify. One such datagram is built and sent over and over.
        vxl::testing::ReferenceSender stranger(common::Bytes(32, 9));
        const common::Bytes bad = stranger.hello();
        // 2,000 a second, or as many as the receiver takes in a slow build:
        // each burst once the one before was taken in (datagrams past the
        // budgets still queue before they are counted).
        auto& received = engine.mic().counters().datagramsReceived;
        while (flooding) {
            // Read before the burst so that the wait below measures from there. With 100 datagrams
            // and a pause of 50 ms there are at most 20 bursts, or 2,000 datagrams, a second.
            const auto before = received.value();
            for (int i = 0; i < 100; ++i) peer.send(bad);
            std::this_thread::sleep_for(50ms);
            // Datagrams can be lost, so the count may never be reached; the wait gives up after
            // five seconds. It also ends when flooding stops, so that the join is not held up.
            common::testing::waitFor([&] { return !flooding || received.value() >= before + 100; }, 5s);
        }
    });
    testing::RequestCrowd https({ports.https(), 6, 4, 4, "GET /applist HTTP/1.1\r\n\r\n", 2});
    testing::RequestCrowd files({ports.files(), 10, 4, 4, "GET /tv/drop/x/0 HTTP/1.1\r\n\r\n", 2});

    // The laptop meanwhile: its requests and its microphone's Hellos.
    int served = 0;
    int welcomed = 0;
    for (int i = 0; i < 5; ++i) {
        if (xmlElement(client.get("/serverinfo", true).body, "PairStatus") == "1") ++served;
        micPeer.discardWaiting();
        micPeer.send(micLaptop.hello());
        // The Welcome that answers this Hello: on a loaded machine the answer
        // to the Hello before can come after the test stopped waiting for it,
        // and is no answer to this one.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The time left shrinks with every reply read, so five seconds cover the whole search and
        // not each datagram. It is clamped at zero because the difference turns negative once the
        // deadline has passed.
        while (const auto reply = micPeer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})))) {
            if (micLaptop.acceptWelcome(*reply)) {
                ++welcomed;
                break;
            }
        }
    }
    // Ensures that the log limits are checked against a real flood: more than 60 requests means
    // over 20 rounds of three, added up over the four threads.
    ASSERT_TRUE(common::testing::waitFor([&] { return requests.load() > 60 && https.requests() > 20; }, 30s));
    flooding = false;
    for (auto& t : floods) t.join();
    https.stop();
    files.stop();
    EXPECT_EQ(served, 5);
    EXPECT_EQ(welcomed, 5);

    // A few lines per stranger and source, none long.
    const auto lines = log.lines();
    std::map<std::string, int> perStranger;
    for (const auto& line : lines) {
        // The requests carry paths of up to 65,000 bytes, so a line below 1,024 shows that the
        // text is cut before it is logged.
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        for (int n = 2; n <= 13; ++n) {
            const std::string address = "127.0.0." + std::to_string(n);
            const auto at = line.find(address);
            if (at == std::string::npos || std::isdigit(static_cast<unsigned char>(line[at + address.size()]))) continue;
            ++perStranger[line.substr(0, line.find(']') + 1) + " " + address];
        }
    }
    // The bound is taken from AddressLog's own default, so changing that limit moves the test
    // along. Twice the number leaves room for a flood that lasts longer than one group.
    for (const auto& [source, count] : perStranger) EXPECT_LE(count, 2 * AddressLog::Limits{}.perGroup) << source;
    EXPECT_LE(log.count("hellos from"), 1u);
    EXPECT_LT(lines.size(), 300u) << requests.load() << " requests";
    engine.shutdown(HostController::ShutdownReason::quitting);
}

// The microphone's pairing an earlier version kept in "keychain" of the state
// folder is moved to "MicrophoneSecrets" once and found there.
TEST(HostController, TheMicrophonePairingOfAnEarlierFolderIsMovedAndFound) {
    HostControllerFixture f;
    const fs::path state = f.dir.path() / "state";
    const common::Bytes secret(32, 7);
    // Writes the secret with the same store class, service name and account the receiver uses, but
    // in the older folder, so that the engine finds exactly what it would look for.
    vxl::FileSecretStore(MicReceiver::secretService, state / "keychain")
        .write(vxl::PairingManager::boundSecretAccount, common::ByteView(secret.data(), secret.size()));
    Log::Capture log;
    {
        // Never started: the move belongs to construction, and the secret can be read straight
        // away. These options set no micSecrets, so the engine keeps its secrets in files of the
        // state folder.
        HostController engine(state, HostController::Mode::user, f.platform, f.context(), f.options());
        EXPECT_EQ(engine.mic().pairing().boundSecret(), secret);
    }
    EXPECT_FALSE(fs::exists(state / "keychain"));
    EXPECT_TRUE(fs::exists(state / "MicrophoneSecrets" / vxl::FileSecretStore::fileName));
    EXPECT_EQ(log.count("moved " + (state / "keychain").string()), 1u);
    HostController again(state, HostController::Mode::user, f.platform, f.context(), f.options());
    // The first engine is gone and the old folder with it, so the secret can come only from the
    // new place. The count of "moved " lines stays at one, as there is nothing left to move.
    EXPECT_EQ(again.mic().pairing().boundSecret(), secret);
    EXPECT_EQ(log.count("moved "), 1u);
}

TEST(HostController, MicrophoneReceiverIsNeverStartedAtTheLoginWindow) {
    HostControllerFixture f;
    const fs::path user = f.dir.path() / "user";
    { f.make(HostController::Mode::user, user); }
    const fs::path copy = HostController::loginWindowStateCopy(f.dir.path() / "root");
    fs::create_directories(copy);
    // All four files are needed, since construction fails in this mode when part of the identity
    // is missing.
    for (const char* file : {"uniqueid", "cert.pem", "key.pem", "identity.p12"}) fs::copy_file(user / file, copy / file);
    auto engine = f.make(HostController::Mode::loginWindow, std::nullopt);
    // Without these callbacks the server has no microphone state or links to report. The receiver
    // object itself still exists, so mic() can be called below.
    EXPECT_FALSE(engine->server().observer().micState);
    EXPECT_FALSE(engine->server().observer().micLinks);
    ASSERT_TRUE(engine->start().ok());
    EXPECT_FALSE(engine->mic().boundPort());
    engine->shutdown(HostController::ShutdownReason::quitting);
}

TEST(HostController, OutputsLeftMutedAreUnmutedAtStartInUserMode) {
    HostControllerFixture f;
    auto outputs = std::make_shared<platform::SimOutputDevices>();
    outputs->addDevice("spk", "Speakers", true);
    f.platform.outputDevices = outputs;
    const fs::path stateDir = f.dir.path() / "state";
    auto engine = f.make(HostController::Mode::user, stateDir);
    ASSERT_TRUE(engine->streamHost().outputMuter);
    EXPECT_EQ(engine->streamHost().outputMuter->recordFile(), stateDir / "muted-outputs.json");

    // Written after construction, because the record is read in start(). It names the output by
    // its id, and false is the mute state it had before the host muted it, which is the state to
    // restore.
    common::writeFile(stateDir / "muted-outputs.json", common::view(R"({"spk":false})"));
    ASSERT_TRUE(engine->start().ok());
    EXPECT_EQ(outputs->muted("spk"), false);
    // The record goes once it has been applied; left in place, the next start would unmute an
    // output the user had muted since.
    EXPECT_FALSE(fs::exists(stateDir / "muted-outputs.json"));
    engine->shutdown(HostController::ShutdownReason::quitting);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(HostController, FileServerRunsInUserMode) {
    HostControllerFixture f;
    const PortLayout ports{f.offset};
    const auto laptop = ClientIdentity::generate("Laptop");
    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    EXPECT_EQ(engine->streamHost().drops, engine->files().drops());
    // The file port knows its callers by certificate, so the laptop has to be in the paired list
    // before it connects.
    engine->state().addPaired("laptop", laptop.fingerprint(), "Desk");
    Log::Capture log;
    ASSERT_TRUE(engine->start().ok());
    EXPECT_TRUE(log.contains("info [files] file port " + std::to_string(ports.files()) + " listening"));
    EXPECT_EQ(engine->files().boundPort(), ports.files());

    // The session lookup reaches the streaming host, which has no session.
    {
        testing::FileTestConnection c(ports.files(), &laptop);
        c.send("POST /tv/drop HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
        const auto answer = c.read();
        ASSERT_TRUE(answer);
        // 409 and not a refusal of the caller: the certificate was accepted and the request got as
        // far as the session lookup. The block then closes the connection before the engine is
        // shut down.
        EXPECT_EQ(answer->status, 409);
        EXPECT_EQ(answer->body, R"({"error":"no session is streaming to this laptop"})");
    }
    engine->shutdown(HostController::ShutdownReason::quitting);
    EXPECT_EQ(engine->files().boundPort(), 0);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(HostController, KeepsAwakeWhileStartedAndBuildsAlertsInUserModeOnly) {
    HostControllerFixture f;
    auto power = std::make_shared<platform::SimPowerAssertions>();
    f.platform.powerAssertions = power;
    auto engine = f.make(HostController::Mode::user, f.dir.path() / "state");
    ASSERT_TRUE(engine->sessionAlerts());
    // Locking the screen when a session ends is off unless the user chooses it, even though the
    // alerts object exists in this mode.
    EXPECT_FALSE(engine->sessionAlerts()->lockWhenSessionEnds());
    EXPECT_TRUE(engine->keepAwake().heldKinds().empty());
    ASSERT_TRUE(engine->start().ok());
    // Only idle sleep of the system is held off while the host merely waits for clients. No other
    // kind, such as one for the display, is taken without a session.
    EXPECT_EQ(engine->keepAwake().heldKinds(), std::set<KeepAwake::Kind>{KeepAwake::Kind::systemIdle});
    EXPECT_TRUE(engine->currentHostSettings().keepAwake);
    engine->shutdown(HostController::ShutdownReason::quitting);
    // Asks the simulated system and not the engine, so an assertion that the engine had forgotten
    // but never released would still show up.
    EXPECT_TRUE(power->held().empty());
}

}  // namespace
}  // namespace tolvane
