/*
 * Drives the front door from the outside and checks its answers, often byte for byte. Most tests
 * build a fixture whose server listens on loopback, then send requests through a test client that
 * carries its own certificate. The server answers on other threads, so a pairing that needs the
 * PIN dialog runs beside a loop served by the test thread, while a manual clock decides how much
 * time has passed. Document and port tests skip the listeners: they call serverInfo() directly, or
 * check that start() refuses a bad offset. Client identities are shared by the whole process, but
 * paired lists and folders belong to one fixture.
 */
#include "HostCore/GameStream/GameStreamServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/PinQuestion.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/GameStream/PinPairing.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "Platform/sim/SimNetworkInterfaces.h"
#include "Platform/sim/SimPinPrompt.h"
#include "Platform/sim/SimServiceAdvertiser.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/testing/ServeLoop.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ClientIdentity;
using testing::GameStreamTestClient;
using testing::xmlAttribute;
using testing::xmlElement;

// The answer to an unpaired certificate on a paired-only route. The HTTP status is 401 as well,
// unlike other refusals here, which travel under HTTP 200.
const char* const kNotPaired =
    "<root status_code=\"401\" status_message=\"The client is not authorized. Certificate verification failed.\"/>";

// A started front door on a free port offset, with a sim network (Ethernet
// and Wi-Fi) and a scripted PIN dialog on a loop of its own.
struct GameStreamServerFixture {
    // Members are destroyed in reverse order, so the server goes first, while the state, identity,
    // clock, scheduler and problems it refers to still exist. Keep the server last and its
    // dependencies above it.
    common::testing::TempDir dir;
    common::ManualClock clock;
    // Runs on the manual clock, so waits and ages change when a test advances that clock and not
    // with real time.
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    HostState state{dir.path(), std::nullopt, false, problems};
    ServerIdentity identity{dir.path(), true};
    std::shared_ptr<platform::SimNetworkInterfaces> network = std::make_shared<platform::SimNetworkInterfaces>();
    std::shared_ptr<platform::SimServiceAdvertiser> advertiser = std::make_shared<platform::SimServiceAdvertiser>();
    std::shared_ptr<platform::SimPinPrompt> dialogs = std::make_shared<platform::SimPinPrompt>(scheduler);
    common::MainLoop loop;
    std::uint16_t offset = testing::reservedPortOffset();
    std::unique_ptr<GameStreamServer> server;

    // With start false the server is built but has no listeners, which is enough for tests that do
    // not go over the network.
    explicit GameStreamServerFixture(bool start = true, GameStreamServer::Observer observer = {}) {
        network->addInterface("eth0", {0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30}, "192.168.1.20", false);
        network->addInterface("wlan0", {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03}, "192.168.1.31", true);
        GameStreamServer::Options options;
        options.portOffset = offset;
        options.network = network;
        options.advertiser = advertiser;
        options.clock = &clock;
        options.scheduler = &scheduler;
        options.problems = &problems;
        // Keeps the lookup of the login-window unit inside the scratch folder, so the features do
        // not depend on what is installed on the machine running the test.
        options.systemRoot = dir.path() / "system";
        server = std::make_unique<GameStreamServer>(state, identity, "Studio", std::move(observer), options);
        // The question is put on the fixture's loop, so a PIN pairing makes progress only while
        // something serves that loop; tests therefore wrap such calls in withDialogs(). The lambda
        // keeps a pointer to the fixture, which must stay where it is.
        server->pairing().setPinProvider([this](const std::string&, PairingManager::PinCompletion done) {
            PinQuestion::ask(dialogs, std::move(done), loop);
        });
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        if (start) EXPECT_TRUE(server->start().ok());
    }

    // The ports come from the server's own layout, so the client follows the reserved offset. A
    // second laptop in the same test passes another unique ID to be told apart from the first. The
    // server must still exist.
    GameStreamTestClient client(ClientIdentity id, std::string uniqueID = "0123456789ABCDEF") const {
        return GameStreamTestClient(server->portLayout().http(), server->portLayout().https(), std::move(id),
                                    std::move(uniqueID));
    }

    // Runs `work` on another thread while this one serves the PIN dialog.
    template <class F>
    auto withDialogs(F work) {
        return common::testing::serveLoopWhile(loop, std::move(work));
    }
};

// Generated once and then reused: tests compare fingerprints across calls, and a fresh identity
// would have a different one.
const ClientIdentity& laptop() {
    static const ClientIdentity id = ClientIdentity::generate("Laptop");
    return id;
}
const ClientIdentity& stranger() {
    static const ClientIdentity id = ClientIdentity::generate("Stranger");
    return id;
}

TEST(GameStreamServer, PairsOverLoopbackByPinAndByCode) {
    GameStreamServerFixture f;
    ASSERT_EQ(f.server->http()->listenerState().kind(), ListenerWatch::State::Kind::ready);
    ASSERT_EQ(f.server->https()->listenerState().kind(), ListenerWatch::State::Kind::ready);

    // By PIN: the person at the host types it into the dialog.
    f.dialogs->scriptConfirm("1234");
    const auto client = f.client(laptop());
    // The false selects pairing by PIN, where the host has to be told the same digits; pairing by
    // the displayed code passes true.
    const auto byPin = f.withDialogs([&] { return client.pair("1234", false, "Studio Laptop"); });
    ASSERT_TRUE(byPin.paired) << byPin.failure;
    ASSERT_EQ(f.dialogs->shown().size(), 1u);
    EXPECT_EQ(f.dialogs->shown()[0].message, "A laptop wants to pair");
    EXPECT_TRUE(f.state.isPaired(laptop().fingerprint()));

    // By the code shown on the host.
    const auto other = f.client(ClientIdentity::generate("Second Laptop"), "FEDCBA9876543210");
    // Needs no withDialogs(): the code returned by open() is enough, and the dialog count checked
    // below stays at one.
    const auto byCode = other.pair(f.server->codeWindow().open(), true, "Second");
    ASSERT_TRUE(byCode.paired) << byCode.failure;
    EXPECT_EQ(f.state.pairedCount(), 2u);
    EXPECT_EQ(f.dialogs->shown().size(), 1u);

    // Recognised by its certificate over HTTPS only.
    EXPECT_EQ(xmlElement(client.get("/serverinfo", true).body, "PairStatus"), "1");
    // The same paired laptop reads as unpaired here, because a plain HTTP connection carries no
    // client certificate to recognise it by.
    EXPECT_EQ(xmlElement(client.get("/serverinfo", false).body, "PairStatus"), "0");
    const auto unknown = f.client(stranger());
    EXPECT_EQ(xmlElement(unknown.get("/serverinfo", true).body, "PairStatus"), "0");
    const Answer refused = unknown.get("/applist", true);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.reason, "Unauthorized");
    EXPECT_EQ(refused.headers.at("Content-Type"), "application/xml");
    EXPECT_EQ(refused.body, kNotPaired);
    EXPECT_EQ(client.get("/applist", true).body,
              "<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Desktop</AppTitle><ID>1</ID>"
              "</App></root>");
}

// Every PIN prompt names the laptop by its device name and address with how
// long it has waited, hears how the pairing went, and can block the laptop.
TEST(GameStreamServer, PinPromptsNameTheLaptopHearTheOutcomeAndBlock) {
    GameStreamServerFixture f;
    // From here the prompts carry the laptop's label, its waiting time and a block choice, and the
    // dialog is told the outcome.
    askPinsThrough(f.server->pairing(), f.dialogs, f.loop);
    // The escapes are the UTF-8 bytes of the curly quotes. A hex escape takes in every hex digit
    // that follows, so a name starting with a letter from A to F would need the literal split
    // after the opening quote.
    const std::string sam = "\xE2\x80\x9CSam's Laptop\xE2\x80\x9D";
    f.dialogs->scriptConfirm("1234");
    const auto client = f.client(laptop());
    const auto paired = f.withDialogs([&] { return client.pair("1234", false, "Sam's Laptop"); });
    ASSERT_TRUE(paired.paired) << paired.failure;
    ASSERT_EQ(f.dialogs->shown().size(), 1u);
    const auto shown = f.dialogs->shown()[0];
    EXPECT_EQ(shown.client, sam + " at 127.0.0.1");
    // Fatal, so that an empty callback is not called on the next line.
    ASSERT_TRUE(shown.waited);
    EXPECT_EQ(shown.waited(), "asked just now");
    // The waiting text is worked out at each call: the same callback says "just now" before the
    // clock moves and "40 s ago" after it.
    f.clock.advance(40s);
    EXPECT_EQ(shown.waited(), "asked 40 s ago");
    EXPECT_FALSE(shown.blockChoice.empty());

    // The wrong PIN typed for another laptop.
    f.dialogs->scriptConfirm("1111");
    const auto other = f.client(stranger(), "FEDCBA9876543210");
    // The person types 1111 while the laptop uses 2222, so the two sides do not match. No device
    // name is passed, which gives the fallback label checked next.
    EXPECT_FALSE(f.withDialogs([&] { return other.pair("2222", false); }).paired);
    // Its name unknown, only its address is shown.
    EXPECT_EQ(f.dialogs->shown()[1].client, "A laptop at 127.0.0.1");
    // Runs whatever is still queued on the loop, so that the second outcome has arrived before the
    // list is read.
    f.loop.runPending();
    const auto reported = f.dialogs->reported();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], (platform::PinPrompt::Result{true, "Paired with " + sam,
                                                         sam + " at 127.0.0.1 can now stream from this computer.",
                                                         sam}));
    EXPECT_FALSE(reported[1].paired);
    EXPECT_EQ(reported[1].title, "Wrong PIN: not paired");

    // Blocked: refused without a dialog for as long as the host runs.
    f.dialogs->scriptBlock();
    // The laptop whose request is blocked hears the same words as after a plain cancel; the block
    // shows from its next attempt on.
    EXPECT_EQ(f.withDialogs([&] { return other.pair("2222", false); }).failure, "pairing cancelled");
    // Goes well past the wait that follows a declined pairing, so the next refusal can be due to
    // the block alone.
    f.clock.advance(PairingManager::declinedWait * 3);
    EXPECT_EQ(f.withDialogs([&] { return other.pair("2222", false); }).failure, PairingManager::blockedMessage);
    // One dialog each for the right PIN, the wrong PIN and the block; the last attempt added none.
    EXPECT_EQ(f.dialogs->shown().size(), 3u);
}

TEST(GameStreamServer, DeclinedPinAndLoginWindowRefusal) {
    GameStreamServerFixture f;
    f.dialogs->scriptCancel();
    const auto client = f.client(laptop());
    const auto declined = f.withDialogs([&] { return client.pair("1234", false); });
    EXPECT_EQ(declined.failure, "pairing cancelled");
    // No second dialog answer is scripted: the attempt is refused before anyone is asked, as the
    // dialog count below confirms.
    const auto again = f.withDialogs([&] { return client.pair("1234", false); });
    EXPECT_EQ(again.failure,
              "pairing was declined on the Linux computer: wait 5 minutes, or use Pair a Laptop in Korvel on the Linux computer");
    EXPECT_EQ(f.dialogs->shown().size(), 1u);

    f.server->pairingAllowed = false;
    const Answer refused = client.get(client.pairTarget({{"phrase", "getservercert"}}), false);
    // The refusal is in the XML: HTTP says 200 and the root element says 403, so a client has to
    // read status_code and not just the HTTP status.
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body,
              "<root status_code=\"403\" status_message=\"pairing isn't available at the login screen: log in on "
              "the Linux computer first\"/>");
    EXPECT_EQ(f.dialogs->shown().size(), 1u);
}

TEST(GameStreamServer, RouteTable) {
    GameStreamServerFixture f;
    // Enters the certificate in the paired list directly, without a pairing exchange and without a
    // name.
    f.state.addPaired("paired-client", laptop().fingerprint(), std::nullopt);
    const auto paired = f.client(laptop());
    const auto unpaired = f.client(stranger());
    Log::Capture log;

    // The plain port serves only the open routes.
    for (const char* path : {"/applist", "/appasset", "/launch", "/resume", "/cancel", "/vesperdun/mic",
                             "/tv/roamwise", "/nothing"}) {
        // Asks as the paired laptop, so a 404 comes from using the plain port and not from a lack
        // of pairing.
        const Answer a = paired.get(path, false);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "not found") << path;
        EXPECT_EQ(a.headers.at("Content-Type"), "text/plain; charset=utf-8") << path;
    }
    for (const bool tls : {false, true}) {
        EXPECT_EQ(unpaired.get("/unpair?uniqueid=x", tls).body, "<root status_code=\"200\"/>");
        EXPECT_EQ(xmlAttribute(unpaired.get("/serverinfo", tls).body, "root", "status_code"), "200");
        // This phrase is answered with paired 1 even for a stranger, on both ports, yet it adds
        // nobody: the count below is still the one entry made above.
        EXPECT_EQ(unpaired.get(unpaired.pairTarget({{"phrase", "pairchallenge"}}), tls).body,
                  "<root status_code=\"200\"><paired>1</paired></root>");
    }
    EXPECT_EQ(f.state.pairedCount(), 1u);  // "/unpair" changes nothing

    // Every paired-only route refuses an unpaired certificate first.
    for (const char* path : {"/applist", "/appasset", "/launch", "/resume", "/cancel", "/vesperdun/mic",
                             "/tv/roamwise"}) {
        // The certificate is checked before the route's own handling. "/tv/roamwise" shows it:
        // with no responder set, a stranger gets 401 here, while the paired laptop further down
        // gets 404.
        const Answer a = unpaired.get(path, true);
        EXPECT_EQ(a.status, 401) << path;
        EXPECT_EQ(a.body, kNotPaired) << path;
        EXPECT_TRUE(log.contains(std::string("WARN [http] rejected ") + path + ": client certificate is not paired"));
    }
    // Paths are matched with case, and an unknown path gives even a stranger 404 rather than 401.
    EXPECT_EQ(unpaired.get("/ServerInfo", true).status, 404);
    EXPECT_EQ(paired.get("/elsewhere", true).body, "not found");

    // Fallbacks without the streaming host and the extensions.
    const Answer asset = paired.get("/appasset?appid=1", true);
    EXPECT_EQ(asset.status, 404);
    // Tells this answer from the general "not found" one, which has a charset and a body.
    EXPECT_EQ(asset.headers.at("Content-Type"), "text/plain");
    EXPECT_EQ(asset.body, "");
    EXPECT_EQ(paired.get("/launch", true).body,
              "<root status_code=\"503\" status_message=\"Streaming is not available\"/>");
    EXPECT_EQ(paired.get("/vesperdun/mic", true).body, "<root status_code=\"200\"></root>");
    EXPECT_TRUE(log.contains("info [mic] sent a mic pairing link to 127.0.0.1"));
    const Answer noRoamwise = paired.get("/tv/roamwise", true);
    EXPECT_EQ(noRoamwise.status, 404);
    // Succeeds although no cancel callback is set.
    EXPECT_EQ(paired.get("/cancel", true).body, "<root status_code=\"200\"><cancel>1</cancel></root>");
    EXPECT_TRUE(log.contains("info [http] https GET /cancel from 127.0.0.1"));
    // Request lines have the form "path from address". The refusals logged above put a colon after
    // the path, so the rejected "/applist" does not count as a match.
    EXPECT_EQ(log.count("/serverinfo from"), 0u);
    EXPECT_EQ(log.count("/applist from"), 0u);
}

TEST(GameStreamServer, CallbacksOfTheStreamingHostAndExtensions) {
    std::vector<std::string> launched;
    std::atomic<int> cancels{0};
    GameStreamServer::Observer observer;
    // One callback serves both launch and resume and tells them apart by path. The at() throws
    // without a mode, so both requests below must send one.
    observer.launch = [&](const HTTPRequest& r) {
        launched.push_back(r.path + "?" + r.query.at("mode"));
        return HTTPResponse::xml("<root status_code=\"200\"><sessionUrl0>rtsp://x</sessionUrl0></root>");
    };
    observer.cancel = [&] { ++cancels; };
    bool micFails = false;
    observer.micLinks = [&]() -> std::vector<std::string> {
        // The text holds an angle bracket pair, an ampersand and quotes so that the answer shows
        // whether the message is escaped for an XML attribute.
        if (micFails) throw std::runtime_error("no <usable> address & no \"secret\"");
        return {"vxl1://192.168.1.20:49111/#abc?v=1&x", "vxl1://10.0.0.2:49111/#abc?v=1"};
    };
    std::vector<std::string> roamwiseCalls;
    observer.roamwise = [&](const GameStreamServer::Query& q, const std::string& fp,
                            const std::optional<std::string>& name) {
        // Flattens a call to "fingerprint|name|key", with "-" for a missing name, so that whole
        // calls can be compared as strings.
        roamwiseCalls.push_back(fp + "|" + name.value_or("-") + "|" + (q.count("key") ? q.at("key") : ""));
        return HTTPResponse::xml("<root status_code=\"200\"/>");
    };
    // Built after the variables the callbacks capture by reference, so it is destroyed before them
    // and no callback can outlive what it uses.
    GameStreamServerFixture f(true, std::move(observer));
    f.state.addPaired("paired-client", laptop().fingerprint(), std::nullopt);
    const auto paired = f.client(laptop());

    EXPECT_EQ(xmlElement(paired.get("/launch?mode=1920x1080x60", true).body, "sessionUrl0"), "rtsp://x");
    EXPECT_EQ(xmlElement(paired.get("/resume?mode=1280x720x30", true).body, "sessionUrl0"), "rtsp://x");
    EXPECT_EQ(launched, (std::vector<std::string>{"/launch?1920x1080x60", "/resume?1280x720x30"}));
    paired.get("/cancel", true);
    EXPECT_EQ(cancels, 1);

    EXPECT_EQ(paired.get("/vesperdun/mic", true).body,
              "<root status_code=\"200\"><micuri>vxl1://192.168.1.20:49111/#abc?v=1&amp;x</micuri>"
              "<micuri>vxl1://10.0.0.2:49111/#abc?v=1</micuri></root>");
    micFails = true;
    // Starts capturing after the successful request, whose log line would otherwise spoil the
    // count of zero below.
    Log::Capture log;
    const Answer failed = paired.get("/vesperdun/mic", true);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body,
              "<root status_code=\"503\" status_message=\"no &lt;usable&gt; address &amp; no &quot;secret&quot;\"/>");
    EXPECT_EQ(log.count("sent a mic pairing link"), 0u);

    // The laptop's name: the paired list's, else the query's.
    paired.get("/tv/roamwise?key=aa&devicename=Desk", true);
    // Enters the same client and certificate again, now with a name, which from then on wins over
    // the query's "Desk".
    f.state.addPaired("paired-client", laptop().fingerprint(), "Named");
    paired.get("/tv/roamwise?key=bb&devicename=Desk", true);
    EXPECT_EQ(roamwiseCalls, (std::vector<std::string>{laptop().fingerprint() + "|Desk|aa",
                                                       laptop().fingerprint() + "|Named|bb"}));
    EXPECT_NE(xmlAttribute(paired.get("/serverinfo", true).body, "Tolvane", "features")->find(",roamwise"),
              std::string::npos);
}

TEST(GameStreamServer, ServerInformationDocument) {
    GameStreamServerFixture f(false);
    // Makes the folders but not the unit file: the first document must lack "loginwindow", and the
    // file can simply be written later on.
    std::filesystem::create_directories((f.dir.path() / "system" / GameStreamServer::loginScreenUnit).parent_path());
    HTTPRequest request;
    request.path = "/serverinfo";
    request.localIP = "192.168.1.20";
    GameStreamServer::Options options;
    options.portOffset = 1000;
    options.network = f.network;
    options.systemRoot = f.dir.path() / "system";
    bool busy = false;
    GameStreamServer::Observer observer;
    // Reads the variable by reference, so the copies of this observer held by the servers see
    // later changes to it.
    observer.isBusy = [&] { return busy; };
    observer.micState = [] { return std::string("ready"); };
    GameStreamServer server(f.state, f.identity, "A&B <Mac> \"x\"", observer, options);

    // Element order counts, as the whole text is compared. The host name shows the escaping, and
    // the ports are the base values plus 1000: 47984 becomes 48984 and 47989 becomes 48989.
    const std::string expected =
        "<root status_code=\"200\"><hostname>A&amp;B &lt;Mac&gt; &quot;x&quot;</hostname>"
        "<appversion>7.1.431.-1</appversion><GfeVersion>3.23.0.74</GfeVersion>"
        "<uniqueid>" + f.state.uniqueID() + "</uniqueid><HttpsPort>48984</HttpsPort>"
        "<ExternalPort>48989</ExternalPort><mac>3c:22:fb:10:20:30</mac>"
        "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC><LocalIP>192.168.1.20</LocalIP>"
        "<ServerCodecModeSupport>257</ServerCodecModeSupport><SupportedDisplayMode></SupportedDisplayMode>"
        "<PairStatus>0</PairStatus><currentgame>0</currentgame><state>VESPERDUN_SERVER_FREE</state>"
        "<Tolvane version=\"1\" features=\"paircode,quality,clipboard,mic,wake,cmdkey,lockstate,files,richclip,"
        "displays,micdemand,hostsettings,sealedvideo\" session=\"user\" "
        "addresses=\"ethernet:192.168.1.20,wifi:192.168.1.31\" mic=\"ready\"/></root>";
    const HTTPResponse answer = server.serverInfo(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/xml");
    EXPECT_EQ(common::toString(answer.body), expected);

    // Busy, paired over TLS, and at the login window (the service unit exists).
    busy = true;
    f.state.addPaired("c", laptop().fingerprint(), std::nullopt);
    // The pairing status needs both the TLS flag and a certificate on the paired list; setting
    // them by hand stands in for a TLS connection.
    request.isTLS = true;
    request.peerCertDER = laptop().certDER;
    // Changes the local observer, not the copy the first server holds. The server built next has
    // no microphone state, so its element has no mic attribute.
    observer.micState = nullptr;
    GameStreamServer loginWindow(f.state, f.identity, "A&B <Mac> \"x\"", observer, options);
    // Leaves "loginwindow" as the one word, which shows that it is added when the answer is made
    // and is not part of the list.
    loginWindow.features.clear();
    loginWindow.session = "loginwindow";
    std::filesystem::path unit = f.dir.path() / "system" / GameStreamServer::loginScreenUnit;
    // Written after the server was constructed, so the check for the unit has to happen when the
    // answer is built.
    common::writeFile(unit, common::toBytes("[Unit]\n"));
    const std::string body = common::toString(loginWindow.serverInfo(request).body);
    EXPECT_EQ(xmlElement(body, "PairStatus"), "1");
    EXPECT_EQ(xmlElement(body, "currentgame"), "1");
    EXPECT_EQ(xmlElement(body, "state"), "VESPERDUN_SERVER_BUSY");
    EXPECT_TRUE(body.ends_with(
        "<Tolvane version=\"1\" features=\"loginwindow\" session=\"loginwindow\" "
        "addresses=\"ethernet:192.168.1.20,wifi:192.168.1.31\"/></root>"));

    // No network at all.
    GameStreamServer::Observer notInstalled;
    // Needed because the default options look below the real system root, where the result would
    // depend on the machine.
    notInstalled.loginWindowInstalled = [] { return false; };
    GameStreamServer bare(f.state, f.identity, "Mac", notInstalled, GameStreamServer::Options{});
    bare.features.clear();
    const std::string none = common::toString(bare.serverInfo(HTTPRequest{}).body);
    EXPECT_EQ(xmlElement(none, "mac"), "00:00:00:00:00:00");
    EXPECT_EQ(xmlElement(none, "LocalIP"), "");
    EXPECT_TRUE(none.ends_with("<Tolvane version=\"1\" features=\"\" session=\"user\"/></root>"));
    // A missing session drops its attribute altogether, and a quote in the microphone word is
    // escaped.
    EXPECT_EQ(GameStreamServer::tolvaneElement("wifi:10.0.0.2", "a\"b", {"x", "y"}, std::nullopt),
              "<Tolvane version=\"1\" features=\"x,y\" addresses=\"wifi:10.0.0.2\" mic=\"a&quot;b\"/>");
}

TEST(GameStreamServer, PortLayoutAndOffsets) {
    const PortLayout shifted{1000};
    EXPECT_EQ((std::vector<int>{shifted.https(), shifted.http(), shifted.video(), shifted.control(), shifted.audio(),
                                shifted.rtsp(), shifted.mic(), shifted.files()}),
              (std::vector<int>{48984, 48989, 48998, 48999, 49000, 49010, 49111, 49112}));
    // The file port is the highest in the layout: 48112 + 17423 = 65535 still fits, and one more
    // would be 65536.
    EXPECT_TRUE(PortLayout{17423}.fits());
    EXPECT_EQ(PortLayout{17423}.files(), 65535);
    EXPECT_FALSE(PortLayout{17424}.fits());

    // Text that is unset, empty, signed minus, padded with spaces, not a number or above 65535
    // counts as 0. A leading plus is accepted, and "0010" is read as decimal 10. Parsing checks
    // just the 16-bit range: 65535 passes here although no layout fits it.
    const std::pair<std::optional<std::string>, int> texts[] = {
        {std::nullopt, 0}, {"", 0},      {"1000", 1000}, {"+5", 5},     {"65535", 65535}, {"65536", 0},
        {"-1", 0},         {"abc", 0},   {" 5", 0},      {"5 ", 0},     {"+", 0},         {"0010", 10}};
    for (const auto& [text, offset] : texts) {
        EXPECT_EQ(PortLayout::parseOffset(text), offset) << text.value_or("(unset)");
    }

    common::testing::TempDir dir;
    HostProblems problems;
    HostState state(dir.path(), std::nullopt, false, problems);
    ServerIdentity identity(dir.path(), true);
    GameStreamServer::Options options;
    // Puts the file port at 48112 + 20000 = 68112, so start() must refuse before it creates a
    // listener.
    options.portOffset = 20000;
    options.problems = &problems;
    GameStreamServer server(state, identity, "Mac", {}, options);
    const common::Status refused = server.start();
    EXPECT_EQ(refused.code(), common::StatusCode::invalidArgument);
    EXPECT_EQ(refused.text(),
              "VDHOST_PORT_OFFSET 20000 is too large: the file port would be 68112, past 65535; use at most 17423");
    EXPECT_EQ(refused, PortLayout{20000}.check());
    EXPECT_TRUE(PortLayout{17423}.check().ok());
    EXPECT_EQ(server.http(), nullptr);
}

TEST(GameStreamServer, NoBonjourWithAnOffsetAndGoneAfterDestruction) {
    GameStreamServerFixture f;
    EXPECT_TRUE(f.advertiser->calls().empty());

    // A request that is still arriving when the server object goes.
    const std::uint16_t port = f.server->portLayout().http();
    // A raw socket, because the test has to stop in the middle of a request.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Ends after the request line, without the blank line that closes the headers, so the server
    // keeps waiting for more.
    const std::string head = "GET /serverinfo HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // connect() can succeed before the server has taken up the connection, so this polls for up to
    // 5000 steps of at least 1 ms. Destroying the server sooner would test a different case.
    for (int i = 0; i < 5000 && f.server->http()->openConnections() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(f.server->http()->openConnections(), 1);
    f.server.reset();
    // New connections fail once the server is gone. The port was copied beforehand because the
    // fixture's server pointer is now null.
    EXPECT_FALSE(testing::exchange(port, "GET / HTTP/1.1\r\n\r\n", false, nullptr).connected);

    // The missing blank line completes the request on the connection that was already open, which
    // is still answered after the server object is gone.
    ASSERT_EQ(::send(fd, "\r\n", 2, 0), 2);
    std::string received;
    char buffer[1024];
    // Reads until the other side closes or an error occurs, so the test relies on the connection
    // being closed after the answer.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, std::size_t(n));
    ::close(fd);
    const auto answer = testing::parseAnswer(received);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "gone");
}

}  // namespace
}  // namespace tolvane
