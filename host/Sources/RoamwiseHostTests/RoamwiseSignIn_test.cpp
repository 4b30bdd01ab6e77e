// The host's sign-in end to end: a stand-in account service signs tickets
// with its own Ed25519 key, the agent's own server (in process) trusts that
// key, the host engine runs the real roamwise-agent, and a laptop-side agent
// reaches the host's GameStream ports through the tunnel. Also the headless
// program's sign-in flags, run as the real program.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "RoamwiseHostTests/testing/AccountService.h"
#include "HostCore/System/JSONPostTransport.h"
#include "Platform/sim/SimHostInfo.h"
#include "Platform/sim/SimPinPrompt.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/token/roamwiseticket.h"
#include "roamwise/internal/token/token.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccountService;

// Resolves the running test program and drops its file name and its folder, so a test at
// /b/tests/T gives /b. This holds only while test programs sit exactly one folder below the build
// folder.
fs::path buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path agentProgram() { return buildDir() / "bin" / "roamwise-agent"; }

// The engine with a real agent, a stand-in account service and the agent's
// server, all on loopback; time is real (the agent is a real process).
struct SignInLab {
    // Members are destroyed in reverse order: the engine goes before its context, and both go
    // before the service, the platform, the loop and this folder. Keep the declarations in this
    // order when adding one.
    common::testing::TempDir dir;
    common::MainLoop loop;
    platform::Platform platform = platform::makeSimPlatform();
    // Held by their simulated types as well, so that a test can set values and script PIN answers.
    // The constructor puts these same objects into the platform the engine gets.
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<platform::SimPinPrompt> pins = std::make_shared<platform::SimPinPrompt>();
    AccountService service;
    std::unique_ptr<roamwise::server::Server> server;
    std::uint16_t offset = tolvane::testing::reservedPortOffset();
    std::unique_ptr<EngineContext> context;
    std::unique_ptr<HostController> engine;
    std::vector<std::unique_ptr<common::Subprocess>> agents;

    SignInLab() {
        // The program folder, with the agent beside the host program.
        const fs::path folder = dir / "lib" / "korvel";
        // The host program itself is not needed in this folder: only its path is handed to the
        // platform, and the agent is linked in beside that path.
        fs::create_directories(folder);
        fs::create_symlink(agentProgram(), folder / "roamwise-agent");
        std::static_pointer_cast<platform::SimHostInfo>(platform.hostInfo)->setExecutablePath(folder / "Tolvane");
        platform.userDefaults = defaults;
        platform.pinPrompt = pins;

        roamwise::server::Config sc;
        // Port 0 lets the system choose free ports. The real addresses are known only after Start,
        // which is why setServers comes last.
        sc.UDPAddrs = {"127.0.0.1:0"};
        sc.HTTPAddr = "127.0.0.1:0";
        sc.Secret = common::crypto::randomBytes(32);
        // The server checks tickets with the public half of the key the service signs with, so a
        // ticket from ticketFor is accepted here without further setup.
        sc.TicketKey = service.ticketKey();
        sc.Logf = [](const std::string&) {};
        auto made = roamwise::server::Server::New(sc);
        // Errors are thrown because gtest's fatal assertions return from the function and cannot
        // be used in a constructor.
        if (made.err) throw std::runtime_error(made.err.text());
        server = std::move(made.value);
        if (auto err = server->Start()) throw std::runtime_error(err.text());
        service.setServers("http://" + server->APIAddr() + "/", server->LocalAddrs());
    }
    // The engine shuts down first, while the server it signed in to is still up, then the laptop
    // agents are ended and waited for, and the server closes last. The checks for null cover a
    // test that stopped before makeEngine.
    ~SignInLab() {
        if (engine) engine->shutdown(HostController::ShutdownReason::quitting);
        for (auto& a : agents) {
            a->kill(SIGTERM);
            a->wait();
        }
        if (server) server->Close();
    }

    // Call this after the defaults are set and before roamwise(), account() or engine is used,
    // since the accessors below dereference the engine without a check.
    void makeEngine() {
        if (!context) context = std::make_unique<EngineContext>(loop, platform);
        HostController::Options o;
        o.systemRoot = dir / "root";
        o.portOffset = offset;
        // Answers nullopt for every port, so the engine learns nothing here about other programs
        // that hold ports on the test machine.
        o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
        o.webTransport = std::make_shared<CurlJSONPostTransport>(20);
        engine = std::make_unique<HostController>(dir / "state", HostController::Mode::user, platform, *context, o);
    }
    RoamwiseController& roamwise() { return *engine->roamwise(); }
    RoamwiseAccount& account() { return *roamwise().account(); }

    // Runs the main loop until `done` or the time is up. The states looked
    // at change on the engine's own queues, which tell the loop nothing, so a
    // timer on the loop makes it look again every 10 ms.
    bool waitFor(const std::function<bool()>& done, common::Duration limit = 30s) {
        const auto look = loop.postRepeating(10ms, [] {});
        return loop.runUntil(done, limit);
    }
    std::string stateText() { return roamwise().state().label(); }
};

// Takes one engine through a refused credential and then five other failing answers, checking
// after each that the text is shown and that no ticket reaches the agent's config.
TEST(RoamwiseSignIn, TicketAnswersReachTheStateAsTheirTextsAndNothingIsStored) {
    if (!fs::exists(agentProgram())) GTEST_SKIP() << "no roamwise-agent at " << agentProgram();
    SignInLab lab;
    // Set before the engine is made, so remote access is on from the start and the first ticket
    // request goes out without a call to setEnabled.
    lab.defaults->set("roamwiseEnabled", true);
    lab.makeEngine();
    lab.service.setCredential("right");
    // No problem is returned even for a wrong credential: signIn does not wait for the service's
    // verdict, which arrives later as a state change.
    ASSERT_EQ(lab.account().signIn(lab.service.address(), "wrong"), std::nullopt);
    ASSERT_TRUE(lab.engine->start().ok());

    // A wrong credential: the service's message, and the sign-in is asked for again.
    ASSERT_TRUE(lab.waitFor([&] { return lab.stateText() == "Korvel doesn't know that credential."; }))
        << lab.stateText();
    // The refused credential is gone from the account, while the service's message stays in the
    // status for the user to see.
    EXPECT_FALSE(lab.account().credential());
    EXPECT_EQ(lab.account().status().refused, std::optional<std::string>("Korvel doesn't know that credential."));
    ASSERT_EQ(lab.service.requests().size(), 1u);
    EXPECT_EQ(lab.service.requests()[0].credential, "wrong");
    EXPECT_EQ(lab.service.requests()[0].macDeviceID, lab.engine->state().uniqueID());
    EXPECT_EQ(lab.service.requests()[0].role, "host");
    // A second reader over the same secrets folder gives the identity kept on disk, so this
    // compares the key that was sent with the one that was stored.
    RoamwiseKeys keys(std::make_shared<FileItemStore>(lab.dir / "state" / "Secrets"));
    EXPECT_EQ(lab.service.requests()[0].publicKey, keys.identity().value().publicKeyHex());

    const std::string config = (lab.dir / "state" / "RoamwiseAgent" / "config.json").string();
    // True only when the config file can be read and has no ticket member. A missing file gives
    // false, so the check cannot pass merely because nothing was written.
    auto noTicket = [&] {
        const auto text = common::readFile(config);
        return text && common::toString(*text).find("\"ticket\"") == std::string::npos;
    };
    EXPECT_TRUE(noTicket());

    // The other answers, each asked for again at once by a new sign-in.
    struct Case {
        AccountService::Answer answer;
        std::string text;
    };
    // Malformed and oversize share one text, since both are answers the host cannot read. The
    // refused answer is left out because the wrong credential above already covers it.
    const std::vector<Case> cases = {
        {AccountService::Answer::expired, "Your sign-in has expired."},
        {AccountService::Answer::malformed, "Korvel Account sent an answer Korvel couldn't read."},
        {AccountService::Answer::oversize, "Korvel Account sent an answer Korvel couldn't read."},
        {AccountService::Answer::busy, "The Korvel server is busy. Korvel will try again later."},
        {AccountService::Answer::failure, "Korvel couldn't reach its server. Check the internet connection."},
    };
    // One request has been made so far, so the first round waits for a count of 2, the next for 3,
    // and so on.
    std::size_t asked = lab.service.requests().size();
    int n = 1;
    for (const auto& c : cases) {
        // The answer is set before signIn, because the new credential is asked about at once and
        // would otherwise meet the previous answer.
        lab.service.setAnswer(c.answer);
        ASSERT_EQ(lab.account().signIn(lab.service.address(), "cred-" + std::to_string(n++)), std::nullopt);
        // The new credential is asked about at once; its answer becomes the problem shown.
        ASSERT_TRUE(lab.waitFor([&] {
            // The service records a request before it answers, so the count alone would be too
            // early. Waiting for fetching to end as well means the answer has been handled.
            return lab.service.requests().size() == asked + 1 && !lab.roamwise().snapshot().fetching;
        })) << c.text;
        asked = lab.service.requests().size();
        // The snapshot already holds the problem here, but the state's label may follow later, so
        // the label is waited for and the snapshot is not.
        EXPECT_EQ(lab.roamwise().snapshot().ticketProblem, std::optional<std::string>(c.text));
        EXPECT_TRUE(lab.waitFor([&] { return lab.stateText() == c.text; })) << c.text << " / " << lab.stateText();
        EXPECT_TRUE(noTicket()) << c.text;
        EXPECT_FALSE(lab.roamwise().snapshot().lastTicket) << c.text;
    }
    // Only a refused credential signs out.
    EXPECT_TRUE(lab.account().status().signedIn);
    // Five cases and the first wrong credential make 6 requests, which also shows that none of the
    // failures was retried during the test.
    EXPECT_EQ(lab.service.requests().size(), cases.size() + 1);
}

// Pairing and key pinning happen on the local network first, then remote access is switched on,
// and last a second client goes through the laptop agent's ports. Each stage uses values gained in
// the one before.
TEST(RoamwiseSignIn, ASignedInHostIsReachedThroughTheTunnelForServerInfoAndPairing) {
    if (!fs::exists(agentProgram())) GTEST_SKIP() << "no roamwise-agent at " << agentProgram();
    SignInLab lab;
    lab.makeEngine();
    lab.service.setCredential("right");
    ASSERT_EQ(lab.account().signIn(lab.service.address(), "right"), std::nullopt);
    ASSERT_TRUE(lab.engine->start().ok());
    // The GameStream base ports moved by the reserved offset: an offset of 1000 gives 48989 for
    // HTTP and 48984 for HTTPS.
    const std::uint16_t http = 47989 + lab.offset, https = 47984 + lab.offset;

    // A laptop pairs on the local network and pins its agent's key.
    const auto lapKey = common::crypto::x25519Generate();
    const std::string lapPublic = common::hex(lapKey.publicKey);
    tolvane::testing::GameStreamTestClient local(http, https, tolvane::testing::ClientIdentity::generate("Lap"),
                                                 "0123456789ABCDEF");
    // The PIN is scripted before pairing starts, so the host's prompt finds its answer waiting.
    lab.pins->scriptConfirm("1234");
    // Pairing blocks until the host has answered, so it runs on its own thread while this one
    // keeps the main loop going.
    std::thread pairing([&] { EXPECT_TRUE(local.pair("1234", false, "Lap").paired); });
    // The result is not asserted here: returning from the test with the thread still joinable
    // would end the whole program through std::terminate. The check follows the join.
    lab.waitFor([&] { return lab.engine->state().isPaired(local.identity().fingerprint()); }, 60s);
    pairing.join();
    ASSERT_TRUE(lab.engine->state().isPaired(local.identity().fingerprint()));
    // Hands the laptop agent's public key to the host, which answers with its own device id. That
    // id is compared with the ticket's below and names the host in the laptop's peer list.
    const auto pinned = local.get("/tv/roamwise?key=" + lapPublic, true);
    ASSERT_EQ(pinned.status, 200) << pinned.body;
    const std::string macDevice = tolvane::testing::xmlAttribute(pinned.body, "roamwise", "device_id").value_or("");

    // Switched on: a ticket for the stored credential, the agent signs in.
    lab.roamwise().setEnabled(true);
    // Ready is reached before any laptop agent runs. The connected state is waited for separately,
    // once the other side has started.
    ASSERT_TRUE(lab.waitFor([&] { return lab.roamwise().state() == RoamwiseState::ready(); }, 60s))
        << lab.stateText();
    ASSERT_GE(lab.service.requests().size(), 1u);
    // Looks at the latest request, since the wait allows for more than one.
    EXPECT_EQ(lab.service.requests().back().credential, "right");
    const auto snapshot = lab.roamwise().snapshot();
    ASSERT_TRUE(snapshot.lastTicket);
    // The ticket verifies with the service's key and binds the host's key.
    const auto verified = roamwise::token::VerifyRoamwiseTicket(lab.service.ticketKey(), snapshot.lastTicket->ticket,
                                                                std::chrono::system_clock::now());
    ASSERT_FALSE(verified.err) << verified.err.text();
    EXPECT_EQ(verified.value.DeviceID, macDevice);

    // The laptop's agent, account mode, listening at its own offset: a
    // layout that shares no port with the host's.
    const std::uint16_t listenOffset = tolvane::testing::reservedPortOffset();
    const fs::path lapDir = lab.dir / "laptop";
    fs::create_directories(lapDir);
    const std::string macPublic = verified.value.PublicKey;
    // The values are joined into the JSON without escaping. Addresses, hex keys and base64url
    // tickets contain no quotes or backslashes; a value that could would break the file.
    const std::string lapConfig =
        R"({"v":1,"mode":"account","role":"client","name":"Lap","servers":[")" + lab.server->LocalAddrs()[0] +
        R"("],"api":"http://)" + lab.server->APIAddr() + R"(/","ticket":")" +
        lab.service.ticketFor(lapPublic, "client", "Lap") + R"(","peers":[{"device_id":")" + macDevice +
        R"(","public_key":")" + macPublic + R"(","name":"Mac"}]})";
    ASSERT_TRUE(common::writeFile(lapDir / "config.json", common::view(lapConfig)));
    common::ProcessOptions po;
    // The private key is absent from both the config file and the arguments, and is sent on
    // standard input, as -key-stdin asks.
    po.argv = {agentProgram().string(), "run", "-config", (lapDir / "config.json").string(), "-status",
               (lapDir / "status.json").string(), "-key-stdin", "-listen-offset", std::to_string(listenOffset),
               "-log", (lapDir / "agent.log").string()};
    po.stdinMode = common::ProcessOptions::Input::pipe;
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    auto lap = common::Subprocess::spawn(po);
    ASSERT_TRUE(lap);
    // The key goes as one line of hex, and closing the input afterwards tells the agent that
    // nothing more will come.
    const std::string keyLine = common::hex(lapKey.privateKey) + "\n";
    lap->writeInput(common::view(keyLine));
    lap->closeInput();
    // Handed to the lab before the next assertion, so that the agent is ended and waited for even
    // if the test returns early.
    lab.agents.push_back(std::move(lap));

    ASSERT_TRUE(lab.waitFor([&] { return lab.roamwise().state().isConnected(); }, 60s))
        << lab.stateText() << "\n" << common::toString(common::readFile(lapDir / "agent.log").value_or(common::Bytes()));

    // The laptop's own loopback ports reach the host.
    const std::uint16_t tunHttp = 47989 + listenOffset, tunHttps = 47984 + listenOffset;
    tolvane::testing::GameStreamTestClient remote(tunHttp, tunHttps, tolvane::testing::ClientIdentity::generate("Far"),
                                                  "FEDCBA9876543210");
    const auto info = remote.get("/serverinfo?uniqueid=FEDCBA9876543210", false);
    ASSERT_EQ(info.status, 200);
    // The host's own id in the answer shows that the request came through to this engine, as the
    // host's ports lie at the other offset.
    EXPECT_EQ(tolvane::testing::xmlElement(info.body, "uniqueid"), lab.engine->state().uniqueID());
    // A fresh identity with its own PIN, so the earlier local pairing cannot make this one pass.
    lab.pins->scriptConfirm("4321");
    std::thread farPairing([&] {
        const auto result = remote.pair("4321", false, "Far");
        EXPECT_TRUE(result.paired) << result.failure;
    });
    lab.waitFor([&] { return lab.engine->state().isPaired(remote.identity().fingerprint()); }, 60s);
    farPairing.join();
    EXPECT_TRUE(lab.engine->state().isPaired(remote.identity().fingerprint()));
    EXPECT_EQ(remote.get("/serverinfo?uniqueid=FEDCBA9876543210", true).status, 200);
}

// ---- the headless program ----

// How the secret store writes a value.
std::string stored(const std::string& value) { return common::base64(common::view(value)); }

// One object stands for one user's machine: programs started from it share the home folder and
// port offset, which is what lets a restart find what an earlier run stored.
struct HostProgram {
    fs::path program = buildDir() / "lib" / "korvel" / "Tolvane";
    common::testing::TempDir home;
    std::uint16_t offset = tolvane::testing::reservedPortOffset();

    // Every XDG folder lies under the temporary home, so the program neither reads nor changes the
    // settings of the user running the tests.
    std::vector<std::string> environment() const {
        return {"HOME=" + home.path().string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_STATE_HOME=" + (home / "state").string(),
                "XDG_RUNTIME_DIR=" + (home / "run").string(),
                "VDHOST_PORT_OFFSET=" + std::to_string(offset),
                "PATH=/usr/bin:/bin"};
    }
    std::unique_ptr<common::Subprocess> start(std::vector<std::string> flags) {
        // The runtime folder must exist and be open to its owner only, as the XDG rules demand, so
        // it is made before the program starts.
        fs::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        common::ProcessOptions o;
        o.argv = {program.string(), "--headless"};
        o.argv.insert(o.argv.end(), flags.begin(), flags.end());
        o.environment = environment();
        // Standard input is a pipe, so the caller can send a credential and must call closeInput
        // when done, even if it sends nothing.
        o.stdinMode = common::ProcessOptions::Input::pipe;
        o.stdoutMode = common::ProcessOptions::Output::null;
        o.stderrMode = common::ProcessOptions::Output::pipe;
        return common::Subprocess::spawn(o);
    }
    // Runs to its end with `input` on standard input.
    common::ProcessResult run(std::vector<std::string> flags, const std::string& input) {
        common::ProcessOptions o;
        o.argv = {program.string(), "--headless"};
        o.argv.insert(o.argv.end(), flags.begin(), flags.end());
        o.environment = environment();
        o.stdinMode = common::ProcessOptions::Input::pipe;
        return common::runProcess(o, common::view(input), 60s);
    }
    // Follows XDG_DATA_HOME as set in environment(), so the two must change together.
    fs::path secrets() const { return home / "data" / "Korvel" / "Secrets" / "secrets.json"; }
};

// Asks the program to end and waits for it without a time limit. The result is true only for exit
// status 0, so the host has to finish properly on SIGTERM.
bool stopped(common::Subprocess& p) {
    p.kill(SIGTERM);
    const auto r = p.wait();
    return r.exitStatus == 0;
}

TEST(RoamwiseSignIn, TheHeadlessHostSignsInFromStandardInputKeepsItAcrossRestartsAndSignsOut) {
    HostProgram host;
    if (!fs::exists(host.program)) GTEST_SKIP() << "no assembled application at " << host.program;
    if (!fs::exists(agentProgram())) GTEST_SKIP() << "no roamwise-agent at " << agentProgram();
    AccountService service;
    service.setCredential("headless-credential");

    // Bad flags end at once with status 2 and store nothing.
    const struct {
        std::vector<std::string> flags;
        const char* says;
    } refused[] = {
        {{"--account-credential"}, "--account-credential needs a value"},
        {{"--remote-access", "maybe"}, "--remote-access takes on or off"},
        {{"--account-sign-out", "--account-credential", "-"}, "exclude each other"},
        {{"--account-service=https://example.net"}, "--account-service needs --account-credential"},
    };
    for (const auto& r : refused) {
        // Standard input is empty here, so each refusal has to come from the flags alone.
        const auto result = host.run(r.flags, "");
        EXPECT_EQ(result.exitStatus, 2) << r.says;
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
    }
    const auto badAddress = host.run({"--account-credential", "-", "--account-service", "http://example.net"},
                                     "headless-credential\n");
    EXPECT_EQ(badAddress.exitStatus, 2);
    EXPECT_NE(badAddress.err.find("must start with https://"), std::string::npos) << badAddress.err;
    // A credential file that others can read (0644) is refused, and the message names the chmod
    // that would mend it.
    const fs::path open = host.home / "open-credential";
    ASSERT_TRUE(common::writeFile(open, common::view("headless-credential")));
    ::chmod(open.c_str(), 0644);
    const auto openFile = host.run({"--account-credential", open.string()}, "");
    EXPECT_EQ(openFile.exitStatus, 2);
    EXPECT_NE(openFile.err.find("chmod 600"), std::string::npos) << openFile.err;
    // The secrets file may be missing or may exist without the credential; both pass. The exists
    // test comes first so that a missing file is never read.
    EXPECT_FALSE(fs::exists(host.secrets()) &&
                 common::toString(*common::readFile(host.secrets())).find(stored("headless-credential")) != std::string::npos);

    // Signed in from standard input, remote access on: the ticket request carries it.
    auto first = host.start({"--account-credential", "-", "--account-service", service.address(), "--remote-access",
                             "on"});
    ASSERT_TRUE(first);
    // The line ends in a newline, yet the request checked below carries the bare credential, so
    // the host has to strip it.
    first->writeInput(common::view(std::string("headless-credential\n")));
    first->closeInput();
    // Waits up to 600 times 100 ms, or 60 s, for the service's total count. Plain sleeping is
    // enough, as the host is a separate process and no main loop runs here.
    auto asked = [&](std::size_t n) {
        for (int i = 0; i < 600 && service.requests().size() < n; ++i) std::this_thread::sleep_for(100ms);
        return service.requests().size() >= n;
    };
    ASSERT_TRUE(asked(1));
    EXPECT_EQ(service.requests()[0].credential, "headless-credential");
    EXPECT_TRUE(stopped(*first));
    struct stat st{};
    ASSERT_EQ(::stat(host.secrets().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(common::toString(*common::readFile(host.secrets())).find(stored("headless-credential")), std::string::npos);

    // A restart without flags uses the stored credential and address.
    auto second = host.start({});
    ASSERT_TRUE(second);
    second->closeInput();
    // The service counts across restarts, so the second program's first request is number 2, at
    // index 1. Remote access must have been kept too, as no flag turned it on this time.
    ASSERT_TRUE(asked(2));
    EXPECT_EQ(service.requests()[1].credential, "headless-credential");
    // The same device id after a restart shows that the host's identity was kept rather than made
    // anew.
    EXPECT_EQ(service.requests()[1].macDeviceID, service.requests()[0].macDeviceID);
    EXPECT_TRUE(stopped(*second));

    // Signing out removes it.
    auto third = host.start({"--account-sign-out"});
    ASSERT_TRUE(third);
    third->closeInput();
    // Removal takes place some time after the start, so the file is polled for up to 10 s before
    // the program is stopped. A file that cannot be read does not count as done.
    for (int i = 0; i < 100; ++i) {
        const auto text = common::readFile(host.secrets());
        if (text && common::toString(*text).find(stored("headless-credential")) == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stopped(*third));
    // Read again after the program has ended, so a late write that put the credential back would
    // be noticed. A missing file counts as empty.
    const std::string after = common::toString(common::readFile(host.secrets()).value_or(common::Bytes()));
    EXPECT_EQ(after.find(stored("headless-credential")), std::string::npos) << after;
}

}  // namespace
}  // namespace tolvane
