/*
 * Drives a Watchdog on simulated time and compares its log lines, with their times, against what
 * each situation should give. Rig holds the program folder, the marker, the simulated launcher and
 * signatures, and a main loop whose timers follow a manual clock. A test sets the scene, calls
 * begin() to make and start the watchdog, then moves on with at() and changes the marker, the
 * folder or the app's running state between steps. The expected times add up from ticks 3 s apart
 * and the launch gate's looks, the second of which comes 2 s after the first.
 */
#include "WatchdogCore/Watchdog.h"

#include <gtest/gtest.h>

#include <memory>

#include "Platform/sim/SimAppLauncher.h"
#include "Platform/sim/SimCodeSignature.h"
#include "WatchdogCore/testing/TestFolder.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::TempDir;

// Has to equal the default identifier of makeProgramFolder: the Rig builds its marker path from
// this one, while the watchdog builds its own from the folder's app-release.
constexpr const char* kID = "com.brisalt.tolvane";
// Spelled out rather than taken from Watchdog::quitReason, so a changed wording in the log fails
// the tests that compare whole lines.
const std::string kQuit = "it quit without the person choosing Quit";

// Runs a main loop's work each time the manual clock stops at a due time,
// before it moves on: a timer of the loop runs at the time it fell due, as
// on a loop that keeps up.
class LoopAtEachDue final : common::ManualClock::Listener {
public:
    LoopAtEachDue(common::ManualClock& clock, common::MainLoop& loop) : clock_(clock), loop_(loop) {
        clock_.addListener(this);  // after the scheduler's: its runs are posted by then
    }
    // The pump is declared after the clock and the loop in Rig, so it is destroyed before them and
    // both references still hold here.
    ~LoopAtEachDue() override { clock_.removeListener(this); }

private:
    // Has no due time of its own to report, so it adds no stops to the clock's way.
    bool nextDue(common::SteadyTime, common::SteadyTime&) override { return false; }
    // The work run here may set a timer that falls due within the same advance, so a single at(20)
    // can take the watchdog through several looks in a row.
    void fireDue(common::SteadyTime) override { loop_.runPending(); }

    common::ManualClock& clock_;
    common::MainLoop& loop_;
};

// One watchdog over a program folder in a scratch folder, on a main loop
// whose timers count on a manual clock. The folder's path holds a '%' so that
// lines show it passes unchanged.
struct Rig {
    TempDir tmp;
    fs::path app = testing::makeProgramFolder(tmp / "lib/korvel %d");
    fs::path markerFolder = tmp / "data/Korvel";
    fs::path marker = markerFolder / (std::string(kID) + ".keep-running");
    // The order of these four members matters: each is built from those above it, and the pump has
    // to join the clock's listeners after the scheduler.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop loop{scheduler};
    LoopAtEachDue pump{clock, loop};
    platform::SimAppLauncher launcher;
    platform::SimCodeSignature signatures;
    const common::SteadyTime start = clock.now();
    struct Line {
        double at;
        std::string text;
        // Compares the time as well as the text, and exactly; the expected lines therefore name
        // the whole second at which a timer falls due.
        bool operator==(const Line&) const = default;
        // Found by GoogleTest through the argument's type, so a failed comparison prints readable
        // lines instead of raw bytes.
        friend void PrintTo(const Line& l, std::ostream* os) { *os << l.at << " s: " << l.text; }
    };
    std::vector<Line> lines;
    // Declared last and so destroyed first, while the loop, the launcher and the `lines` its log
    // sink writes to are still there.
    std::unique_ptr<Watchdog> watchdog;

    Rig() { fs::create_directories(markerFolder); }

    double now() const { return std::chrono::duration<double>(clock.now() - start).count(); }
    // Moves the clock to `t` seconds after the start.
    void at(double t) {
        // `t` counts from the start, not from the present time: at(34.9) followed by at(35) moves
        // the clock by 0.1 s.
        const auto target = start + std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(t));
        clock.advance(target - clock.now());
    }
    void begin() {
        watchdog = std::make_unique<Watchdog>(
            app, markerFolder, launcher, signatures,
            [this](const std::string& line) {
                lines.push_back({now(), line});
            },
            loop);
        // Kept apart from the Rig's constructor so that a test can first set the running state,
        // write a marker or remove app-release.
        watchdog->start();
    }
    void running(bool yes) { launcher.setRunning(kID, yes); }
    // Writes the marker, last modified `age` ago on the calendar clock.
    void writeMarker(std::string_view text, common::Duration age = {}) {
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(common::writeFile(marker, common::view(text)));
        // Writing stamps the file with the machine's real time, while the watchdog measures its
        // age on the manual calendar clock, so the time is set anew. A negative age dates the
        // marker ahead.
        testing::setModified(marker,
                             clock.wallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
    }
    std::string line(std::string_view message) const { return "Korvel watchdog: " + std::string(message); }
    std::string watching() const { return line("watching " + app.string()); }
    std::string opening(std::string_view reason) const { return line("opening Korvel (" + std::string(reason) + ")"); }
    // When each open was started, by its log line.
    std::vector<double> openTimes() const {
        std::vector<double> times;
        for (const auto& l : lines) {
            // Matches from the start of the line, so "not opening Korvel yet" does not count as an
            // open.
            if (l.text.starts_with("Korvel watchdog: opening Korvel")) times.push_back(l.at);
        }
        return times;
    }
};

TEST(Watchdog, ItWatchesTheFolderItLiesIn) {
    EXPECT_EQ(Watchdog::folderOf("/usr/lib/korvel/TolvaneWatchdog"), "/usr/lib/korvel");
}

TEST(Watchdog, AtLoginItOpensTheAppOnceAfterTwoLooks) {
    Rig r;
    r.begin();
    // start() reads the identifier itself, so the marker's path is known before the loop has run
    // any work.
    EXPECT_EQ(r.watchdog->marker(), r.marker);
    EXPECT_TRUE(r.launcher.opens().empty());
    // The first look falls at 0 s and the second at 2 s. The code signature is checked once, not
    // at both looks.
    r.at(2);
    ASSERT_EQ(r.launcher.opens().size(), 1u);
    const auto open = r.launcher.opens()[0];
    EXPECT_EQ(open.folder, r.app);
    EXPECT_FALSE(open.configuration.activates);
    EXPECT_FALSE(open.configuration.addsToRecentItems);
    EXPECT_EQ(r.signatures.checks(), std::vector<fs::path>{r.app});
    // Without a marker, a quit is the person's: nothing is reopened.
    r.at(200);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{{0, r.watching()}, {2, r.opening("login")}}));
}

TEST(Watchdog, WhileTheAppRunsNothingIsOpenedOrChecked) {
    Rig r;
    r.running(true);
    r.writeMarker("");
    r.begin();
    // Takes in 40 ticks, none of which may reach the gate: even the signature check is left out
    // while the app runs.
    r.at(120);
    EXPECT_TRUE(r.launcher.opens().empty());
    EXPECT_TRUE(r.signatures.checks().empty());
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{{0, r.watching()}}));
}

TEST(Watchdog, AnUnexpectedQuitIsReopenedWithinAFewSeconds) {
    Rig r;
    r.running(true);
    r.writeMarker("");
    r.begin();
    r.at(30);
    // The tick due at 30 s has already run inside at(30), so the quit is first noticed at 33 s.
    r.running(false);
    // The tick at 33 s looks, waits 2 s ("checking the app", not logged),
    // looks again and opens.
    r.at(34.9);
    EXPECT_TRUE(r.launcher.opens().empty());
    r.at(35);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{{0, r.watching()}, {35, r.opening(kQuit)}}));
}

// The open comes 2 s after the first tick that finds the marker no longer holding. At 179 s old it
// still holds at 3 s, but is 182 s old at the tick at 6 s, so the app opens at 8 s. Dated 100 s
// ahead, it reaches 180 s at 283 s; the next tick is at 285 s and the open at 287 s. A date a
// whole day ahead does not hold at all.
TEST(Watchdog, AnUpdateMarkerHoldsTheReopenFor180Seconds) {
    struct Case {
        const char* name;
        std::string_view text;
        common::Duration age;  // at the first look, 3 s after the start
        bool held;
        double openedAt;
    } cases[] = {
        {"updating, 179 s old", "updating", 179s, true, 8},
        {"updating, 180 s old", "updating", 180s, false, 5},
        {"updating and a line end", "updating\n", 0s, true, 185},
        {"capitalised", "Updating", 0s, false, 5},
        {"empty", "", 0s, false, 5},
        {"dated 100 s ahead", "updating", -100s, true, 287},
        {"dated a day ahead", "updating", -24h, false, 5},
    };
    for (const auto& c : cases) {
        Rig r;
        r.running(true);
        r.begin();
        r.at(1);
        // Written at 1 s but described by its age at 3 s, hence 2 s less: an age of 179 s is
        // written as 177 s.
        r.writeMarker(c.text, c.age - 2s);
        r.running(false);
        r.at(3);
        EXPECT_EQ(r.watchdog->updateInProgress(), c.held) << c.name;
        r.at(400);
        // The app quits again after each open; the first one is the point.
        ASSERT_FALSE(r.openTimes().empty()) << c.name;
        EXPECT_EQ(r.openTimes().front(), c.openedAt) << c.name;
    }
}

// The opens lie 15 s apart although the spacing is 10 s, since the tick and the gate add to it:
// after the open at 2 s come the tick at 15 s and the open at 17 s. The sixth attempt, at 77 s,
// finds five opens in the last 120 s and starts the pause.
TEST(Watchdog, AfterFiveOpensInTwoMinutesItPausesTenMinutes) {
    Rig r;
    r.writeMarker("");
    r.begin();  // the app quits at once after every open
    // The pause of 600 s runs from 77 s to 677 s, so one second before its end there are still
    // five opens.
    r.at(676);
    EXPECT_EQ(r.openTimes(), (std::vector<double>{2, 17, 32, 47, 62}));
    const Rig::Line pause{77, r.line("the app quit 5 times in 2 minutes; waiting 10 minutes")};
    // Counted, because the ticks during the pause must not log the line again.
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), pause), 1);
    // The first tick after the pause is at 678 s, and the gate's second look 2 s later opens the
    // app.
    r.at(680);
    EXPECT_EQ(r.openTimes().back(), 680);
}

// The waits between looks grow from 2 to 4 to 8 s, which puts the looks at 0, 2, 6 and 14 s. The
// writes at 1 s and 3 s make the looks at 2 s and 6 s each find a changed folder; the one at 14 s
// finds it as it was at 6 s and opens. The wait is logged at 2 s and not again at 6 s.
TEST(Watchdog, AFolderStillBeingWrittenIsLoggedOnceAndOpenedWhenItSettles) {
    Rig r;
    const auto grow = [&] {
        const auto file = r.app / "THIRD_PARTY.md";
        ASSERT_TRUE(common::writeFile(file, common::view(*common::readTextFile(file) + "more\n")));
    };
    r.begin();
    r.at(1);
    grow();
    r.at(3);
    grow();
    r.at(20);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{
                           {0, r.watching()},
                           {2, r.line("not opening Korvel yet: the app is still being written")},
                           {14, r.line("the app at " + r.app.string() + " checks out now")},
                           {14, r.opening("login")},
                       }));
}

// A failed check costs two further looks before the next check. With looks at 0, 2, 6, 14, 30 and
// 60 s, the checks fall at 2, 14 and 60 s, so the problem cleared just after 15 s is not noticed
// until 60 s.
TEST(Watchdog, ABadSignatureIsLoggedAtEachFailedCheck) {
    Rig r;
    r.signatures.setProblem(r.app, common::Status(common::StatusCode::failed, "the app's code was changed", -67062));
    r.begin();
    r.at(15);
    r.signatures.setProblem(r.app, {});
    r.at(100);
    const auto status = r.line("the app's signature doesn't check out (-67062); waiting");
    const auto waiting = r.line("not opening Korvel yet: the app's signature doesn't check out yet");
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{
                           {0, r.watching()},
                           {2, status},
                           {2, waiting},
                           {14, status},
                           {14, waiting},
                           {60, r.opening("login")},
                       }));
    EXPECT_EQ(r.signatures.checks().size(), 3u);
}

// The tick at 12 s is the first to miss the folder, and 300 s later the watchdog logs that it
// gives up. It goes on looking, though: with looks 30 s apart, the folder put back at 400 s is
// seen at 402 s and, unchanged, opened at 432 s.
TEST(Watchdog, AFolderGoneForFiveMinutesIsGivenUpUntilItIsBack) {
    Rig r;
    r.running(true);
    r.writeMarker("");
    r.begin();
    r.at(10);
    fs::rename(r.app, r.tmp / "elsewhere");
    r.running(false);
    r.at(400);
    fs::rename(r.tmp / "elsewhere", r.app);
    r.at(440);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{
                           {0, r.watching()},
                           {12, r.line("not opening Korvel yet: the app isn't there")},
                           {312, r.line("the app has been gone from " + r.app.string() +
                                        " for 5 minutes; not reopening it until it is back")},
                           {432, r.opening(kQuit)},
                       }));
}

TEST(Watchdog, ItWaitsForTheAppIdentifierBeforeAnythingElse) {
    Rig r;
    const auto release = r.app / "app-release";
    fs::remove(release);
    r.begin();
    r.at(299);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{{0, r.line("no app-release in " + r.app.string() + " yet; waiting")}}));
    // Past 300 s the looks for the identifier come every 60 s and log nothing, so the count of
    // lines stays at two.
    r.at(1000);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1],
              (Rig::Line{300, r.line("no app-release in " + r.app.string() + " for 5 minutes; waiting quietly")}));
    // An identifier that could lead the marker's path elsewhere is no identifier.
    ASSERT_TRUE(common::writeFile(release, common::view(testing::appRelease("../../x"))));
    // Takes in the look at 1020 s, which reads the bad identifier and stays quiet. The good one,
    // written at 1030 s, is found at the next look, at 1080 s.
    r.at(1030);
    EXPECT_EQ(r.lines.size(), 2u);
    ASSERT_TRUE(common::writeFile(release, common::view(testing::appRelease(kID))));
    r.at(1100);
    EXPECT_EQ(r.watchdog->appID(), kID);
    EXPECT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[2], (Rig::Line{1080, r.watching()}));
    EXPECT_EQ(r.lines[3], (Rig::Line{1082, r.opening("login")}));
    EXPECT_TRUE(r.launcher.runningQueries() > 0);
}

// The look at 0 s leaves a second one due at 2 s, and by then the app runs. Had the gate kept that
// first look, the tick at 102 s could have opened at once; the open at 104 s shows that it began
// anew.
TEST(Watchdog, ADeferredLookThatFindsTheAppRunningOpensNothingAndResetsTheGate) {
    Rig r;
    r.begin();
    r.at(1);
    r.running(true);  // started by someone else
    r.at(100);
    EXPECT_TRUE(r.launcher.opens().empty());
    EXPECT_TRUE(r.signatures.checks().empty());
    // The gate starts over: a first look, then 2 s to the open.
    r.writeMarker("");
    r.running(false);
    r.at(110);
    EXPECT_EQ(r.openTimes(), std::vector<double>{104});
}

// A failed open counts for the spacing like one that worked, so the next comes at 17 s. Its reason
// is no longer the login: the marker is there and the app is not running. The '%' in the error has
// to reach the log unchanged.
TEST(Watchdog, AFailedOpenIsLoggedAndTriedAgainThroughTheGate) {
    Rig r;
    r.writeMarker("");
    r.launcher.scriptOpenError("The application could not be started: 100% broken.");
    r.begin();
    r.at(20);
    EXPECT_EQ(r.lines, (std::vector<Rig::Line>{
                           {0, r.watching()},
                           {2, r.opening("login")},
                           {2, r.line("could not open the app: The application could not be started: 100% broken.")},
                           {17, r.opening(kQuit)},
                       }));
}

}  // namespace
}  // namespace tolvane
