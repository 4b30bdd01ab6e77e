/*
 * Exercises RoamwiseController end to end against a shell script that plays the agent, a clock
 * that moves only when told to, and a transport that holds requests until the test answers them. A
 * test usually sets up the fixture, calls make() and start(), and then calls snapshot(), which
 * waits for the controller's sequence and so makes its results visible. Timers fire through
 * tick(), while process starts and exits happen in real time and are awaited with waitFor.
 * Published state reaches the test only once main.runPending() has run. The last tests cover the
 * choice of a session's link, and one runs the real agent program when it is built.
 */
#include "HostCore/Roamwise/RoamwiseController.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/Roamwise/testing/MemoryItemStore.h"
#include "HostCore/System/JSONPostTransport.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/testing/WaitFor.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Holds each post until the test answers it.
class HeldTransport final : public JSONPostTransport {
public:
    // Requests arrive from the controller's side while the test reads on its own thread, so both
    // lists are touched under the lock. The completion is kept, not called, which leaves the
    // request in flight until answer().
    void post(const std::string&, common::Bytes json, Completion completion) override {
        std::lock_guard<std::mutex> guard(lock);
        bodies.push_back(common::toString(json));
        pending.push_back(std::move(completion));
    }
    // Counts every request made so far: answering removes a completion from pending but leaves the
    // body in place, so the number never goes down.
    std::size_t posts() {
        std::lock_guard<std::mutex> guard(lock);
        return bodies.size();
    }
    // Answers the oldest post still open.
    void answer(JSONPostResult result) {
        // The completion is moved out under the lock and called after it is released; called
        // inside, a completion that led to another post() on this thread would deadlock on the
        // mutex. With nothing pending the assertion fails and returns, so a test calls snapshot()
        // first to let the request get here.
        Completion c;
        {
            std::lock_guard<std::mutex> guard(lock);
            ASSERT_FALSE(pending.empty());
            c = std::move(pending.front());
            pending.erase(pending.begin());
        }
        c(std::move(result));
    }
    std::mutex lock;
    std::vector<std::string> bodies;
    std::vector<Completion> pending;
};

// A complete successful answer. The tests compare its ticket, api, udp list and expiry with the
// written config and the log, so changing a value here means changing those expectations too.
JSONPostReply ticketReply(const std::string& ticket = "tk") {
    const Json j = {{"ticket", ticket},
                    {"device_id", "d"},
                    {"account_id", "a"},
                    {"expires_at", "2026-01-02T00:00:00Z"},
                    {"server", {{"api", "https://api.example"}, {"udp", {"h:3478", "h:7400"}}}}};
    return JSONPostReply{200, common::toBytes(j.dump()), std::nullopt};
}
JSONPostReply reply(int status, std::string body = "", std::optional<double> retryAfter = std::nullopt) {
    return JSONPostReply{status, common::toBytes(body), retryAfter};
}

// A missing file gives an empty list, so a test can poll for a file that the agent has yet to
// create. A file holding "start\n" counts as one line, which the launch counts depend on.
std::vector<std::string> lines(const fs::path& file) {
    const auto text = common::readTextFile(file);
    if (!text) return {};
    return common::split(*text, '\n', false);
}

// The configuration test expects one particular device_id for this key, so the two must change
// together. The other three values only need the right length and to differ from each other.
const std::string keyA = "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a";
const std::string keyB(64, '1');
const std::string fpA(64, 'a');
const std::string fpB(64, 'b');

// Members are built in this order: the scheduler needs the clock, and the keys need the store. The
// controller comes last, so it is released before the objects that its closures reach through the
// fixture.
struct RoamwiseControllerTest : ::testing::Test {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop main;
    std::shared_ptr<testing::MemoryItemStore> store = std::make_shared<testing::MemoryItemStore>();
    std::shared_ptr<RoamwiseKeys> keys = std::make_shared<RoamwiseKeys>(store);
    std::shared_ptr<RoamwisePins> pins = RoamwisePins::inStateFolder(dir.path());
    std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    // Guards only `credential`, which the controller asks for through a closure while the test may
    // be setting it. `paired` has no lock, so change it only when the sequence has nothing to do,
    // for example right after snapshot().
    std::mutex credentialLock;
    std::optional<RoamwiseCredential> credential;
    std::set<std::string> paired;
    // Nothing exists at this path until makeAgent() or the test itself puts a program there; the
    // missing-program test relies on that. make() copies both the path and the offset, so set them
    // before calling it.
    fs::path agent = dir / "agent";
    std::uint16_t offset = 0;
    std::shared_ptr<RoamwiseController> controller;

    ~RoamwiseControllerTest() override {
        // Releasing the controller leaves its agent running, so without this call a test would
        // leave behind a process that sleeps for 600 s. It also covers tests that stop early at a
        // failed assertion.
        if (controller) controller->shutdown();
    }

    // A stand-in agent: records its arguments, its standard input and each
    // start beside itself; exits 3 while a file "crash" exists, else sleeps.
    void makeAgent() {
        // The order of the script matters. cat returns only when its input is closed, and the
        // start is recorded after that, so once launches.txt has a line, args.txt and stdin.txt
        // are complete. Those two are overwritten by each start while launches.txt grows. exec
        // keeps the process id, so a signal sent to the child ends the sleep itself and not just a
        // shell around it.
        const std::string script =
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.txt\"\n"
            "cat > \"$d/stdin.txt\"\n"
            "echo start >> \"$d/launches.txt\"\n"
            "if [ -f \"$d/crash\" ]; then exit 3; fi\n"
            "exec sleep 600\n";
        ASSERT_TRUE(common::writeFile(agent, common::view(script), 0755));
        ::chmod(agent.c_str(), 0755);
    }
    // The script looks for this file once, as it starts, so the switch affects the next launch and
    // not an agent that is already sleeping.
    void setCrash(bool on) {
        if (on)
            common::writeFile(dir / "crash", common::view("x"));
        else
            fs::remove(dir / "crash");
    }
    // Changes only what the controller gets the next time it asks. It is not told of the change; a
    // test that wants it to react calls credentialChanged().
    void setCredential(std::optional<RoamwiseCredential> c) {
        std::lock_guard<std::mutex> guard(credentialLock);
        credential = std::move(c);
    }

    int switchedOn = 0;  // times the user switched the feature on

    // Builds a controller from the fixture's present values and starts nothing, so a test can set
    // callbacks or write files before start().
    RoamwiseController& make() {
        RoamwiseController::Init init;
        init.directory = dir / "RoamwiseAgent";
        init.agentURL = agent;
        init.keys = keys;
        init.pins = pins;
        init.tickets = std::make_shared<RoamwiseTicketClient>("https://acct.example", transport);
        init.credential = [this] {
            std::lock_guard<std::mutex> guard(credentialLock);
            return credential;
        };
        init.isPaired = [this](const std::string& fp) { return paired.count(fp) > 0; };
        init.macName = "Studio";
        init.defaults = defaults;
        init.clock = &clock;
        init.scheduler = &scheduler;
        init.mainLoop = &main;
        init.portOffset = offset;
        init.switchedOn = [this] { ++switchedOn; };
        controller = RoamwiseController::create(std::move(init));
        return *controller;
    }

    // Goes forward one second at a time and waits for the sequence after each, so work caused by
    // one second is finished before the next begins. One jump of several seconds would not give
    // that order. The result is the state after the last second.
    RoamwiseController::Snapshot tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1s);
            controller->snapshot();
        }
        return controller->snapshot();
    }
    // The agent folder must exist already: start() makes it, and tests that don't start the
    // controller create it themselves. The file is replaced in one step, so a reader never finds
    // half a record.
    void writeStatus(const Json& status) {
        const std::string text = status.dump(2);
        ASSERT_TRUE(common::writeFileAtomically(controller->statusFile(), common::view(text), 0644));
    }
    // "updated" is taken from the manual clock when the record is built, not when it is written,
    // so a record ages with every tick() after this call and counts as stale once it is more than
    // 10 s old.
    Json status(const std::string& state, Json sessions = Json::array(), std::string detail = "") {
        return {{"v", 1},          {"updated", DateCoding::format(clock.wallNow())},
                {"pid", 1},        {"role", "host"},
                {"state", state},  {"detail", detail},
                {"error", nullptr}, {"device_id", "d"},
                {"path", ""},      {"sessions", sessions}};
    }
    // Needs the config file to exist, since the result of the read is dereferenced unchecked. Call
    // it after a snapshot() that follows the start or the ticket's answer.
    Json config() { return Json::parse(*common::readTextFile(controller->configFile())); }
    // Needs a planned request, so nextTicketAt must be set. The manual clock stands still between
    // ticks, which is why the tests can compare the result with exact numbers.
    double secondsUntilNextTicket() {
        const auto s = controller->snapshot();
        return std::chrono::duration<double>(*s.nextTicketAt - clock.wallNow()).count();
    }
};

// A missing program ends the start after the folder has been made but before the config, the
// polling and the ticket request.
TEST_F(RoamwiseControllerTest, StartWithoutTheAgentProgramDoesNothingElse) {
    Log::Capture log;
    make().start();
    const auto s = controller->snapshot();
    EXPECT_EQ(s.queueState, RoamwiseState::error("Korvel can't find its Roamwise helper, " + agent.filename().string() +
                                                 ", in " + agent.parent_path().string() + ", so remote access is off."));
    EXPECT_TRUE(log.contains("ERROR [roamwise] the agent isn't in the program folder: " + agent.string()));
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.polling);
    EXPECT_FALSE(fs::exists(controller->configFile()));
    EXPECT_EQ(transport->posts(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(controller->directory().c_str(), &st), 0);
    // The mask keeps only the permission bits, leaving out the file type that st_mode also holds.
    // 0700 closes the folder to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The key has to be read before anything is written or launched: a store that refuses reads leaves
// an error state, one log line and no config.
TEST_F(RoamwiseControllerTest, StartFailsWithoutTheMacKey) {
    store->refuseReads = true;
    makeAgent();
    Log::Capture log;
    make().start();
    const auto s = controller->snapshot();
    EXPECT_EQ(s.queueState.kind(), RoamwiseState::Kind::error);
    EXPECT_EQ(log.count("ERROR [roamwise] can't start: The Roamwise key couldn't be kept in the secret store: "), 1u);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(fs::exists(controller->configFile()));
}

TEST_F(RoamwiseControllerTest, LaunchesOneAgentWithItsArgumentsAndKey) {
    for (const std::uint16_t off : {0, 5}) {
        SCOPED_TRACE(off);
        offset = off;
        makeAgent();
        // Records of the first round must go: the script appends its start, so an old line would
        // make the count 2, or satisfy the wait before the new agent has run.
        fs::remove(dir / "launches.txt");
        fs::remove(dir / "stdin.txt");
        make();
        controller->start();
        // The second start() must find the agent running and launch nothing; a second launch would
        // add a line to launches.txt.
        controller->start();
        const auto s = controller->snapshot();
        ASSERT_TRUE(s.running);
        EXPECT_TRUE(s.polling);
        ASSERT_TRUE(common::testing::waitFor([&] { return lines(dir / "launches.txt").size() == 1; }));
        std::vector<std::string> expected = {"run",
                                             "-config",
                                             controller->configFile().string(),
                                             "-status",
                                             controller->statusFile().string(),
                                             "-key-stdin",
                                             "-log",
                                             controller->logFile().string()};
        // An offset of 0 adds no argument at all; 5 adds the pair "-target-offset", "5" at the
        // end.
        if (off) {
            expected.push_back("-target-offset");
            expected.push_back("5");
        }
        EXPECT_EQ(lines(dir / "args.txt"), expected);
        const auto key = keys->privateKey().value();
        // The private key reaches the agent as one line of hex on its standard input, so it shows
        // up neither among the arguments checked above nor in the config.
        EXPECT_EQ(*common::readTextFile(dir / "stdin.txt"), common::hex(key) + "\n");
        controller->shutdown();
        const auto after = controller->snapshot();
        EXPECT_FALSE(after.running);
        EXPECT_EQ(after.queueState, RoamwiseState::off());
        controller.reset();
    }
}

TEST_F(RoamwiseControllerTest, ConfigurationNamesDefaultsAndPairedPeers) {
    makeAgent();
    ASSERT_TRUE(pins->pin(fpA, keyA, "Desk", clock.wallNow()).ok());
    ASSERT_TRUE(pins->pin(fpB, keyB, std::nullopt, clock.wallNow()).ok());
    // Both laptops are pinned but only the first is paired. A peer needs both to be listed, so the
    // config must hold exactly one.
    paired = {fpA};
    make();
    controller->pairingChanged();
    controller->snapshot();
    EXPECT_FALSE(fs::exists(controller->configFile()));  // no agent yet

    controller->start();
    controller->snapshot();
    Json c = config();
    EXPECT_EQ(c["servers"], (Json{"roamwise.brisalt.com:443", "roamwise.brisalt.com:3478",
                                  "roamwise.brisalt.com:7400"}));
    EXPECT_EQ(c["api"], "https://roamwise.brisalt.com");
    EXPECT_FALSE(c.contains("ticket"));
    EXPECT_EQ(c["name"], "Studio");
    ASSERT_EQ(c["peers"].size(), 1u);
    EXPECT_EQ(c["peers"][0], (Json{{"device_id", "9dd61ee8900fdb864394a6091689e6e4"},
                                   {"name", "Desk"},
                                   {"public_key", keyA}}));

    // Unchanged peers: the file is not touched.
    const timespec old{1, 0};
    // A modification time one second after the epoch can't come from a real write, so any rewrite
    // is noticed, even one within the same second as the first.
    const timespec times[2] = {old, old};
    ::utimensat(AT_FDCWD, controller->configFile().c_str(), times, 0);
    controller->pairingChanged();
    controller->snapshot();
    struct stat st {};
    ASSERT_EQ(::stat(controller->configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1);

    // Pairing the second laptop and pinning again rewrites it, still 0600.
    paired.insert(fpB);
    // pairingChanged() is not called here: pinning triggers the pins' change callback, which
    // create() pointed at the controller, and that alone must rewrite the file.
    ASSERT_TRUE(pins->pin(fpB, keyB, std::nullopt, clock.wallNow()).ok());
    controller->snapshot();
    ASSERT_EQ(::stat(controller->configFile().c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(config()["peers"].size(), 2u);
}

TEST_F(RoamwiseControllerTest, EndsAnAgentLeftFromAnEarlierRun) {
    // The "agent" is a copy of sleep, so that a leftover runs that executable.
    const auto sleepPath = common::findProgram("sleep");
    ASSERT_TRUE(sleepPath);
    fs::copy_file(*sleepPath, agent);
    ::chmod(agent.c_str(), 0755);
    const fs::path link = dir / "agent-link";
    fs::create_symlink(agent, link);

    common::ProcessOptions options;
    options.argv = {agent.string(), "600"};
    options.stdoutMode = options.stderrMode = common::ProcessOptions::Output::null;
    auto leftover = common::Subprocess::spawn(options);
    ASSERT_TRUE(leftover);
    // The stranger runs the system's own sleep and the leftover runs the copy at `agent`, so the
    // two differ in their executable file and not in what they do.
    options.argv = {*sleepPath, "600"};
    auto stranger = common::Subprocess::spawn(options);
    ASSERT_TRUE(stranger);

    make();
    fs::create_directories(controller->directory());
    Log::Capture log;
    // Only a pid whose process runs the agent's program may be signalled. 0 and -1 would make
    // kill() address a process group or every process it may reach. The large value checks for
    // truncation: with a leftover pid of 1234 it is 4294968530, whose low 32 bits are 1234 again.
    // The real leftover comes last because that round ends it.
    struct Case {
        std::int64_t pid;
        bool ends;
    } cases[] = {{stranger->pid(), false}, {::getpid(), false}, {0, false},
                 {-1, false},              {4294967296 + leftover->pid(), false}, {leftover->pid(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        Json st = status("ready");
        st["pid"] = c.pid;
        writeStatus(st);
        // Each round also launches the program as the controller's own agent, and shutdown() stops
        // it again, so the next start() reads the status file afresh.
        controller->start();
        controller->snapshot();
        controller->shutdown();
    }
    common::ProcessResult result;
    // The leftover is a child of this test, so polling also collects its exit. SIGTERM as the
    // ending signal shows that it was asked to end and not killed outright.
    ASSERT_TRUE(common::testing::waitFor([&] { return leftover->poll(result); }));
    EXPECT_EQ(result.termSignal, SIGTERM);
    EXPECT_TRUE(log.contains("WARN [roamwise] ending an agent left from an earlier run (pid " +
                             std::to_string(leftover->pid()) + ")"));
    EXPECT_EQ(log.count("ending an agent left"), 1u);
    EXPECT_FALSE(stranger->poll(result));
    stranger->kill(SIGKILL);
    stranger->wait();
    // The old record must not survive the start, or its state could be taken for that of the new
    // agent. The copy of sleep writes none of its own.
    EXPECT_FALSE(fs::exists(controller->statusFile()));
}

TEST_F(RoamwiseControllerTest, RestartsBackOffUpToAMinute) {
    makeAgent();
    setCrash(true);
    Log::Capture log;
    make().start();
    int launches = 1;
    std::map<int, std::size_t> seen;
    // The delay doubles from 2 s with each exit, and the step after 32 would be 64, which the
    // limit cuts to 60. The second 60 shows that it stays there.
    for (const int delay : {2, 4, 8, 16, 32, 60, 60}) {
        SCOPED_TRACE(delay);
        const std::string line =
            "WARN [roamwise] agent exited (3); starting it again in " + std::to_string(delay) + " s";
        // The same line is logged again for a repeated delay, so the wait asks for its nth
        // appearance. Without the count, the second 60 would be satisfied by the first one's line.
        const std::size_t want = ++seen[delay];
        ASSERT_TRUE(common::testing::waitFor([&] { return log.count(line) == want; }));
        EXPECT_EQ(controller->snapshot().queueState,
                  RoamwiseState::error("The Roamwise helper stopped; starting it again."));
        // Stops one second short of the delay to show that nothing starts early; the single tick
        // after it must bring the launch.
        tick(delay - 1);
        EXPECT_EQ(log.count("agent started (pid"), std::size_t(launches));
        tick(1);
        ++launches;
        EXPECT_EQ(log.count("agent started (pid"), std::size_t(launches));
    }
}

TEST_F(RoamwiseControllerTest, AReadyAgentResetsTheBackOff) {
    makeAgent();
    setCrash(true);
    Log::Capture log;
    make().start();
    ASSERT_TRUE(common::testing::waitFor([&] { return log.count("starting it again in 2 s") == 1; }));
    tick(2);
    ASSERT_TRUE(common::testing::waitFor([&] { return log.count("starting it again in 4 s") == 1; }));
    setCrash(false);
    tick(4);
    const auto s = controller->snapshot();
    ASSERT_TRUE(s.running);
    // Launching successfully is not enough to clear the count. It stays at 2 until the agent
    // reports "ready", so an agent that starts and soon dies keeps backing off.
    EXPECT_EQ(s.restarts, 2);
    writeStatus(status("ready"));
    EXPECT_EQ(tick().restarts, 0);
    ::kill(s.pid, SIGKILL);
    // With the count cleared the wait is 2 s again; without the reset it would have been 8. The
    // number in the log is the signal here, 9 for SIGKILL, where the crashing script gave its exit
    // code.
    ASSERT_TRUE(common::testing::waitFor([&] { return log.count("agent exited (9); starting it again in 2 s") == 1; }));
}

TEST_F(RoamwiseControllerTest, AStopWhileWaitingPreventsTheRelaunch) {
    makeAgent();
    setCrash(true);
    Log::Capture log;
    make().start();
    ASSERT_TRUE(common::testing::waitFor([&] { return log.count("starting it again in 2 s") == 1; }));
    controller->stop();
    // Ten seconds is well past the 2 s delay, so a restart timer that outlived stop() would have
    // fired.
    tick(10);
    EXPECT_EQ(log.count("agent started (pid"), 1u);
    EXPECT_EQ(controller->snapshot().queueState, RoamwiseState::off());
}

TEST_F(RoamwiseControllerTest, FirstStartAsksForOneTicketAndWritesIt) {
    makeAgent();
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make().start();
    controller->snapshot();
    EXPECT_EQ(transport->posts(), 1u);
    // Three polls pass while the request is open. `fetching` stays set and holds back a second
    // request until the first is answered.
    EXPECT_TRUE(tick(3).fetching);
    EXPECT_EQ(transport->posts(), 1u);

    Log::Capture log;
    transport->answer(ticketReply());
    const auto s = controller->snapshot();
    EXPECT_FALSE(s.fetching);
    ASSERT_TRUE(s.lastTicket);
    EXPECT_EQ(secondsUntilNextTicket(), 21600);
    EXPECT_TRUE(log.contains("info [roamwise] ticket until 2026-01-02T00:00:00Z"));
    const Json c = config();
    EXPECT_EQ(c["ticket"], "tk");
    EXPECT_EQ(c["api"], "https://api.example");
    EXPECT_EQ(c["servers"], (Json{"h:3478", "h:7400"}));
    // A stop keeps the ticket; the next start asks for none.
    controller->stop();
    // The next request is still 21600 s away and the ticket is held, so the restart has no reason
    // to ask.
    controller->start();
    controller->snapshot();
    EXPECT_EQ(transport->posts(), 1u);
}

TEST_F(RoamwiseControllerTest, WaitsAfterFailedRequests) {
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make();
    // The clock never moves in this test, yet each call sends a request: refreshTicket() doesn't
    // wait for the planned time. snapshot() must come before answer(), or no request would be
    // pending yet.
    auto ask = [&](JSONPostResult answer) {
        controller->refreshTicket();
        controller->snapshot();
        transport->answer(std::move(answer));
        return secondsUntilNextTicket();
    };
    // Without a ticket.
    for (const double expected : {60, 120, 240, 480, 960, 1920, 3600, 3600})
        EXPECT_EQ(ask(JSONPostError{"offline"}), expected);
    EXPECT_EQ(controller->snapshot().ticketProblem,
              "Korvel couldn't reach its server. Check the internet connection.");
    // The larger of the back-off and the server's wait.
    EXPECT_EQ(ask(reply(429, "", 120.0)), 3600);
    // The server asks for more than the 3600 s back-off and so wins, but its wait is itself
    // limited to 86400 s, one day.
    EXPECT_EQ(ask(reply(429, "", 200000.0)), 86400);
    // A ticket, then failures.
    ask(ticketReply());
    EXPECT_EQ(controller->snapshot().ticketProblem, std::nullopt);
    // The ticket has cleared the failure count, and with one held the first wait is 300 s. After
    // 2400 the doubling gives 4800, cut to 3600.
    for (const double expected : {300, 600, 1200, 2400, 3600, 3600})
        EXPECT_EQ(ask(JSONPostError{"offline"}), expected);
    // Failures while a ticket is held keep it and leave no problem.
    EXPECT_TRUE(controller->snapshot().lastTicket);
    EXPECT_EQ(controller->snapshot().ticketProblem, std::nullopt);
    Log::Capture log;
    // A refusal is not counted as a failure: it takes the fixed 21600 s wait and resets the count.
    // Unlike being offline, its message is kept even though a ticket is held, since the user has
    // to act on it.
    EXPECT_EQ(ask(reply(403, R"({"error":"device_taken","message":"This Mac is on another account."})")), 21600);
    EXPECT_EQ(controller->snapshot().failures, 0);
    EXPECT_EQ(controller->snapshot().ticketProblem, "This Mac is on another account.");
    EXPECT_TRUE(log.contains("WARN [roamwise] ticket refused: device_taken"));
    EXPECT_TRUE(log.contains("info [roamwise] next ticket request in 21600 s"));
}

TEST_F(RoamwiseControllerTest, ServerWaitsCountAgainstTheBackOff) {
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make();
    Log::Capture log;
    controller->refreshTicket();
    controller->snapshot();
    // This is the first failure, whose back-off is 60 s, so the server's 120 s is the larger. The
    // empty message in the body is passed over for the controller's own text.
    transport->answer(reply(503, R"({"message":""})", 120.0));
    EXPECT_EQ(secondsUntilNextTicket(), 120);
    EXPECT_EQ(controller->snapshot().ticketProblem, "The Korvel server is busy. Korvel will try again later.");
    EXPECT_TRUE(log.contains("WARN [roamwise] Korvel Account asked to wait 120 s for a ticket"));
    // With a ticket held, a 30 s wait gives way to the 300 s back-off.
    controller->refreshTicket();
    controller->snapshot();
    transport->answer(ticketReply());
    controller->refreshTicket();
    controller->snapshot();
    transport->answer(reply(503, "", 30.0));
    EXPECT_EQ(secondsUntilNextTicket(), 300);
}

TEST_F(RoamwiseControllerTest, ANewCredentialAsksAtOnce) {
    makeAgent();
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make().start();
    controller->snapshot();
    transport->answer(JSONPostError{"offline"});
    controller->snapshot();
    ASSERT_EQ(transport->posts(), 1u);
    controller->credentialChanged();  // the same credential: waits
    // 30 s stays inside the 60 s wait after the first failure, so a request in this time could
    // only come from credentialChanged().
    tick(30);
    EXPECT_EQ(transport->posts(), 1u);
    // Another token makes the credential differ from the one last asked with, which sets aside the
    // wait that is still running.
    setCredential(RoamwiseCredential{"account_token", "t2", "U", ""});
    controller->credentialChanged();
    controller->snapshot();
    EXPECT_EQ(transport->posts(), 2u);
    EXPECT_NE(transport->bodies[1].find("\"t2\""), std::string::npos);
}

TEST_F(RoamwiseControllerTest, NoCredentialSendsNothing) {
    makeAgent();
    make().start();
    const auto s = tick(5);
    EXPECT_EQ(transport->posts(), 0u);
    ASSERT_TRUE(s.nextTicketAt);
    // Having no credential still plans another look, at least a minute after the start; five of
    // those seconds have passed, so 55 or more must remain.
    EXPECT_GE(secondsUntilNextTicket(), 55);
}

TEST_F(RoamwiseControllerTest, PollPublishesTheAgentsState) {
    makeAgent();
    make().start();
    controller->snapshot();
    const Json relay = {{"peer", "p1"}, {"path", "relay"}, {"remote", "r"}, {"rtt_ms", 10},
                        {"rx_kbps", 1},   {"tx_kbps", 1},      {"since", "s"}};
    // The direct session is added behind the relay one, so the case with both shows that a direct
    // link decides the state wherever it stands in the list.
    Json direct = relay;
    direct["path"] = "direct";
    direct["peer"] = "p2";
    Json stale = status("ready");
    // 11 s is just over the 10 s limit. The unreadable time below can't be given an age and must
    // not count as stale.
    stale["updated"] = DateCoding::format(clock.wallNow() - 11s);
    Json odd = status("ready");
    odd["updated"] = "last tuesday";
    // All records are built here, at one clock time, and each case then ticks one second. The
    // tenth is read at an age of 10 s, exactly the limit. Another case added at the end would be
    // 11 s old and come out as stale, so it would need a newer "updated".
    struct Case {
        const char* name;
        std::optional<Json> file;
        RoamwiseState state;
    } cases[] = {
        {"no status", std::nullopt, RoamwiseState::starting()},
        {"stale", stale, RoamwiseState::error("The Roamwise helper stopped answering.")},
        {"unparsable time", odd, RoamwiseState::ready()},
        {"connected, no sessions", status("connected"), RoamwiseState::ready()},
        {"one relay session", status("connected", Json::array({relay})), RoamwiseState::connectedRelay()},
        {"relay and direct", status("connected", Json::array({relay, direct})), RoamwiseState::connectedDirect()},
        {"signed out without a ticket", status("signed_out"), RoamwiseState::starting()},
        {"error with detail", status("error", Json::array(), "no route"), RoamwiseState::error("no route")},
        {"error without detail", status("error"), RoamwiseState::error("Korvel Roamwise can't reach its server.")},
        {"stopped", status("stopped"), RoamwiseState::off()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            writeStatus(*c.file);
        else
            fs::remove(controller->statusFile());
        // The state is decided on the sequence first; state() and status() follow only when the
        // main loop runs. The status is published whenever a record could be read, even a stale
        // one.
        EXPECT_EQ(tick().queueState, c.state);
        main.runPending();
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->status().has_value(), c.file.has_value());
    }
}

TEST_F(RoamwiseControllerTest, ATicketProblemReplacesTheAgentsError) {
    makeAgent();
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make().start();
    controller->snapshot();
    transport->answer(reply(403, R"({"error":"device_taken","message":"This Mac is on another account."})"));
    writeStatus(status("error", Json::array(), "no route"));
    // The refusal says what the user can do something about, so it goes before the agent's own "no
    // route". It also replaces the starting state that "signed_out" would otherwise give.
    EXPECT_EQ(tick().queueState, RoamwiseState::error("This Mac is on another account."));
    writeStatus(status("signed_out"));
    EXPECT_EQ(tick().queueState, RoamwiseState::error("This Mac is on another account."));
}

TEST_F(RoamwiseControllerTest, SignedOutWithATicketWaitsToSignInAgain) {
    makeAgent();
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make().start();
    controller->snapshot();
    transport->answer(ticketReply());
    // The same "signed_out" means something else once a ticket is held: the agent has been given
    // what it needs to sign in, so the state is an error and no longer "Starting".
    writeStatus(status("signed_out"));
    EXPECT_EQ(tick().queueState, RoamwiseState::error("Korvel Roamwise is waiting to sign in again."));
}

TEST_F(RoamwiseControllerTest, TheSameStateIsPublishedOnce) {
    makeAgent();
    make();
    std::vector<std::string> seen;
    // The callback runs inside main.runPending() on the test's own thread, so `seen` needs no
    // lock. It is set before start() so that "Starting" isn't missed.
    controller->setOnChange([&](const RoamwiseState& s) { seen.push_back(s.label()); });
    Log::Capture log;
    controller->start();
    controller->snapshot();
    writeStatus(status("ready"));
    // Three polls read the same "ready" record, but only the first changes the state; the others
    // must neither log nor publish.
    tick(3);
    main.runPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"Starting", "Ready"}));
    EXPECT_EQ(log.count("info [roamwise] state: Ready"), 1u);
    EXPECT_EQ(log.count("info [roamwise] state: Starting"), 1u);
}

// The controller's work runs on the global pool; only a running agent has a
// thread ("roamwise.exit") that waits for it.
TEST_F(RoamwiseControllerTest, HoldsAThreadOnlyWhileAnAgentRuns) {
    makeAgent();
    make();
    controller->setStaleAfter(5);
    // Puts work through the sequence before counting, so that the zero shows a thread given back
    // and not one that was never needed.
    controller->snapshot();
    EXPECT_EQ(common::testing::countThreadsNamed("roamwise"), 0u);
    // An earlier test's agent may still be ending.
    ASSERT_TRUE(common::testing::waitFor([] { return common::testing::countThreadsNamed("roamwise.exit") == 0; }));
    controller->start();
    ASSERT_TRUE(controller->snapshot().running);
    // The watch names itself once it runs.
    EXPECT_TRUE(common::testing::waitFor([] { return common::testing::countThreadsNamed("roamwise.exit") == 1; }));
    controller->shutdown();
    EXPECT_TRUE(common::testing::waitFor([] { return common::testing::countThreadsNamed("roamwise.exit") == 0; }));
    EXPECT_EQ(common::testing::countThreadsNamed("roamwise"), 0u);
}

// Released without a shutdown, the controller leaves the agent running; when
// that agent ends later it is reaped, not left behind as a zombie.
TEST_F(RoamwiseControllerTest, AnAgentThatOutlivesTheControllerIsReapedWhenItEnds) {
    makeAgent();
    make().start();
    // The pid is taken while the controller still exists. After the reset the fixture has nothing
    // left to shut down, so this test has to end the agent itself.
    const int pid = controller->snapshot().pid;
    ASSERT_GT(pid, 0);
    controller.reset();
    ASSERT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    // A zombie still answers kill(pid, 0); a reaped child does not.
    EXPECT_TRUE(common::testing::waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(RoamwiseControllerTest, TheSwitch) {
    makeAgent();
    make();
    EXPECT_FALSE(controller->isEnabled());
    // resume() starts the agent only when the stored switch is on, and it is still off here.
    controller->resume();
    EXPECT_FALSE(controller->snapshot().running);
    controller->setEnabled(true);
    EXPECT_TRUE(controller->isEnabled());
    // Counted straight after the call, without waiting for the sequence or the main loop, so the
    // callback has to run within setEnabled().
    EXPECT_EQ(switchedOn, 1);
    EXPECT_TRUE(controller->snapshot().running);
    controller->setEnabled(false);
    EXPECT_FALSE(controller->isEnabled());
    EXPECT_FALSE(controller->snapshot().running);
    EXPECT_EQ(defaults->boolean("roamwiseEnabled"), false);
}

// The agent program built beside the tests, when there is one.
std::optional<fs::path> builtAgent() {
    // The environment variable wins and is not checked for existence, so a wrong path there fails
    // the test instead of skipping it. Otherwise a test at build/tests/x looks for
    // build/bin/roamwise-agent.
    if (const auto env = common::environment("ROAMWISE_AGENT")) return fs::path(*env);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const fs::path beside = self.parent_path().parent_path() / "bin" / "roamwise-agent";
    if (!fs::exists(beside)) return std::nullopt;
    return beside;
}

TEST_F(RoamwiseControllerTest, TheRealAgentReadsOurConfigurationAndWeReadItsStatus) {
    const auto program = builtAgent();
    if (!program) GTEST_SKIP() << "roamwise-agent is not built";
    // Must come before make(), which copies the path into the controller.
    agent = *program;
    // A ticket whose servers are closed local ports, so that nothing leaves the machine.
    setCredential(RoamwiseCredential{"account_token", "t1", "U", ""});
    make().refreshTicket();
    controller->snapshot();
    Json t = Json::parse(common::toString(ticketReply().body));
    t["server"] = {{"api", "http://127.0.0.1:1"}, {"udp", {"127.0.0.1:1"}}};
    Log::Capture log;
    transport->answer(JSONPostReply{200, common::toBytes(t.dump()), std::nullopt});
    controller->snapshot();
    // Kept for the start, although the agent folder did not exist yet.
    EXPECT_EQ(config()["ticket"], "tk");
    EXPECT_EQ(log.count("couldn't write the agent's config"), 0u);
    controller->start();
    const int pid = controller->snapshot().pid;
    ASSERT_GT(pid, 0);
    std::optional<RoamwiseAgentStatus> status;
    // The agent is a separate process, so its first record comes in real time; until the file can
    // be read as a status there is nothing to compare.
    ASSERT_TRUE(common::testing::waitFor([&] {
        status = RoamwiseAgentStatus::read(controller->statusFile());
        return status.has_value();
    })) << common::readTextFile(controller->statusFile()).value_or("(no status file)");
    EXPECT_EQ(status->pid, pid);
    EXPECT_EQ(status->role, "host");
    // The agent computed the host's device identifier from the key on its input.
    EXPECT_EQ(status->device_id, keys->identity().value().deviceID());
    controller->shutdown();
    // shutdown() returns once SIGTERM has been sent, not when the agent has ended, so its closing
    // "stopped" record may come a little later. The file must still be there to receive it.
    ASSERT_TRUE(common::testing::waitFor([&] {
        const auto last = RoamwiseAgentStatus::read(controller->statusFile());
        return last && last->state == "stopped";
    }));
}

TEST(RoamwiseLinkChoice, ChoosesTheSession) {
    // `last` stands in for the round trip when `rtt` is 0: 0 with 42.5 gives 42.5, 12 stays 12,
    // and 0 without a last value gives 0.
    auto session = [](std::string peer, std::string path, double rtt, std::optional<double> last) {
        RoamwiseAgentStatus::Session s;
        s.peer = std::move(peer);
        s.path = std::move(path);
        s.rtt_ms = rtt;
        s.rtt_last_ms = last;
        s.rx_kbps = 900;
        return s;
    };
    RoamwiseAgentStatus one;
    one.sessions = {session("ABCD", "direct", 0, 42.5)};
    RoamwiseAgentStatus two;
    two.sessions = {session("ab", "relay", 12, std::nullopt), session("CD", "direct", 0, std::nullopt)};
    RoamwiseAgentStatus none;
    // With a single session the peer doesn't matter, and even an unknown one gets that session.
    // With two, a missing or unknown peer gives none, because guessing could report the wrong
    // link. The peer in the result keeps the agent's own letter case.
    struct Case {
        const char* name;
        std::optional<RoamwiseAgentStatus> status;
        std::optional<std::string> peer;
        std::optional<RoamwiseLink> link;
    } cases[] = {
        {"peer in other case", one, "abcd", RoamwiseLink{"direct", 42.5, 900, "ABCD"}},
        {"no peer, one session", one, std::nullopt, RoamwiseLink{"direct", 42.5, 900, "ABCD"}},
        {"unknown peer, one session", one, "ffff", RoamwiseLink{"direct", 42.5, 900, "ABCD"}},
        {"no peer, two sessions", two, std::nullopt, std::nullopt},
        {"unknown peer, two sessions", two, "ffff", std::nullopt},
        {"second of two", two, "cd", RoamwiseLink{"direct", 0, 900, "CD"}},
        {"first of two", two, "AB", RoamwiseLink{"relay", 12, 900, "ab"}},
        {"no sessions", none, std::nullopt, std::nullopt},
        {"no status", std::nullopt, "ab", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto link = RoamwiseController::link(c.status, c.peer);
        ASSERT_EQ(link.has_value(), c.link.has_value());
        if (link) {
            EXPECT_EQ(link->path, c.link->path);
            EXPECT_EQ(link->rttMs, c.link->rttMs);
            EXPECT_EQ(link->receivedKbps, c.link->receivedKbps);
            EXPECT_EQ(link->peer, c.link->peer);
        }
    }
}

TEST_F(RoamwiseControllerTest, LinksByFingerprintAndLoopbackPort) {
    make();
    EXPECT_FALSE(controller->link(std::optional<std::string>(fpA)));  // no status file
    const auto pinned = pins->pin(fpA, keyA, std::nullopt, clock.wallNow()).value();
    std::string upper = common::toLowerAscii(pinned.deviceID);
    // toupper needs a value in the range of unsigned char, hence the inner cast. The upper-case
    // name makes the lookup depend on comparing device ids without regard to case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json a = {{"peer", upper},       {"path", "relay"}, {"remote", "r"},       {"rtt_ms", 0}, {"rtt_last_ms", 7},
                    {"rx_kbps", 5},        {"tx_kbps", 1},    {"since", "s"},        {"loopback_udp", {{"47998", 50001}}}};
    const Json b = {{"peer", "other"}, {"path", "direct"}, {"remote", "r"}, {"rtt_ms", 3},
                    {"rx_kbps", 6},    {"tx_kbps", 1},     {"since", "s"}};
    // This controller is never started, so nothing has made the folder that writeStatus() needs.
    fs::create_directories(controller->directory());
    // The other session comes first, so taking the first entry instead of matching the peer would
    // fail.
    writeStatus(status("connected", Json{b, a}));
    // The fingerprint is not in the status file. It leads to the pin, whose device id is then
    // looked for among the sessions' peers.
    const auto link = controller->link(std::optional<std::string>(fpA));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->peer, upper);
    EXPECT_EQ(link->rttMs, 7);
    EXPECT_FALSE(controller->link(std::optional<std::string>(fpB)));  // not pinned, two sessions
    EXPECT_FALSE(controller->link(std::optional<std::string>()));
    const auto byPort = controller->link(50001);
    ASSERT_TRUE(byPort);
    EXPECT_EQ(byPort->peer, upper);
    EXPECT_EQ(byPort->rttMs, 0);  // no fall-back to the last round trip here
    // The lookup goes by the value of loopback_udp, the local port 50001, and not by its key
    // 47998.
    EXPECT_FALSE(controller->link(47998));
    // A broken record is treated like a missing one and gives no link, even for a pinned peer.
    common::writeFile(controller->statusFile(), common::view("{"));
    EXPECT_FALSE(controller->link(std::optional<std::string>(fpA)));
}

}  // namespace
}  // namespace tolvane
