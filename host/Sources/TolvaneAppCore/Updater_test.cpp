/*
 * Plays the update component against a real Updater and checks the state, notices, marker file and
 * installs that follow. Each test calls the event methods itself, in the order a component would
 * report them. Time stands still until tick moves the manual clock and drains the main queue,
 * where the idle watch runs. The streaming flag and the counters live in the fixture, which the
 * updater reaches through callbacks.
 */
#include "TolvaneAppCore/Updater.h"

#include <gtest/gtest.h>

#include "TolvaneAppCore/testing/AppTesting.h"
#include "common/Files.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using State = Updater::State;

// Counts into an int the fixture owns, because the updater takes ownership of the framework and
// the test still reads the count.
class FakeFramework final : public UpdateFramework {
public:
    explicit FakeFramework(int& checks) : checks_(checks) {}
    std::optional<std::string> feedURL() const override { return std::string("https://example.invalid/feed.xml"); }
    void checkForUpdates() override { ++checks_; }
    std::string errorDomain() const override { return "update"; }

private:
    int& checks_;
};

// The updater is declared last: its callbacks capture members above it, which must be built before
// it and destroyed after it.
struct UpdaterFixture : testing::AppFixture {
    KeepRunning keep{dir.path() / "state", std::nullopt};
    std::shared_ptr<Notices> notices = std::make_shared<Notices>(notifications, [] { return true; });
    bool streaming = false;
    int activations = 0;
    int checks = 0;
    int installs = 0;
    Updater updater{clock, main.runner(), notices, keep, [this] { return streaming; },
                    [this] { ++activations; }};

    void start() {
        updater.start(true, [this](Updater&) { return std::make_unique<FakeFramework>(checks); });
    }
    // Reports the check and the install action for one version, in that order; an action whose
    // version was not checked first is dropped.
    void ready(const std::string& version) {
        updater.unpackedAndChecked(version);
        EXPECT_TRUE(updater.readyToInstallOnQuit(version, [this] { ++installs; }));
    }
    // The clock moves before the drain, so work that has become due by the new time runs within
    // this call.
    void tick(std::chrono::seconds by) {
        clock.advance(by);
        main.drain();
    }
};

TEST(Updater, StatusLines) {
    struct Case {
        State state;
        std::optional<std::string> line;
    } cases[] = {
        {State::idle(), std::nullopt},
        {State::checking(), "Checking for updates\xE2\x80\xA6"},
        {State::downloading("2.0"), "Downloading Korvel 2.0\xE2\x80\xA6"},
        {State::available("2.0"), "Korvel 2.0 is available"},
        {State::waitingForIdle("2.0"), "Korvel 2.0 installs after 5 minutes with no stream"},
        {State::installing("2.0"), "Installing Korvel 2.0\xE2\x80\xA6"},
        {State::failed("disk full"), "Update failed: disk full"},
    };
    // Idle expects no line at all rather than an empty one.
    for (const auto& c : cases) EXPECT_EQ(Updater::statusLine(c.state), c.line);
}

TEST(Updater, OutsideABundleNothingRunsAndTheMenuStaysDisabled) {
    UpdaterFixture f;
    bool made = false;
    // The flag shows that the factory itself is not called, not merely that its result goes
    // unused.
    f.updater.start(false, [&](Updater&) {
        made = true;
        return std::unique_ptr<UpdateFramework>();
    });
    EXPECT_FALSE(made);
    EXPECT_FALSE(f.updater.running());
    EXPECT_FALSE(f.updater.canCheck());
    f.updater.checkFromMenu();
    EXPECT_EQ(f.activations, 0);
    EXPECT_EQ(f.updater.statusLine(), std::nullopt);
}

TEST(Updater, WaitsForFiveMinutesWithoutAStreamThenMarksAndInstalls) {
    UpdaterFixture f;
    f.start();
    // The 400 seconds already exceed the required 300, so from here only the stream holds the
    // install back.
    f.tick(400s);
    f.streaming = true;
    f.updater.willCheck(false);
    f.updater.willDownload("2.0", std::nullopt);
    f.ready("2.0");
    EXPECT_EQ(f.updater.state(), State::waitingForIdle("2.0"));
    ASSERT_EQ(f.notifications->delivered().size(), 1u);
    EXPECT_EQ(f.notifications->delivered()[0].identifier, "update");
    // While the stream lasts nothing installs; each look restarts the 300 seconds.
    for (int i = 0; i < 12; ++i) f.tick(30s);
    // Twelve looks of 30 seconds make 360, so elapsed time alone would have installed by now.
    EXPECT_EQ(f.installs, 0);
    f.streaming = false;
    // Nine looks reach 270 seconds since the last one that saw the stream. The tenth, below,
    // reaches exactly 300 and installs, so the limit is inclusive.
    for (int i = 0; i < 9; ++i) f.tick(30s);
    EXPECT_EQ(f.installs, 0);
    // Set just before the install, so the "updating" read below must come from the install step.
    f.keep.markRunning();
    f.tick(30s);
    EXPECT_EQ(f.installs, 1);
    EXPECT_EQ(f.updater.state(), State::installing("2.0"));
    EXPECT_EQ(common::readTextFile(f.keep.marker()), "updating");
    // Nothing is left on the scheduler: the idle watch ends with the install.
    EXPECT_EQ(f.scheduler.pending(), 0u);
    // The action runs once.
    f.updater.installWhenIdle();
    EXPECT_EQ(f.installs, 1);
}

TEST(Updater, AfterFiveIdleMinutesAReadyUpdateInstallsAtOnce) {
    UpdaterFixture f;
    f.start();
    f.tick(301s);
    // No tick follows: the look made as the action arrives already finds 301 quiet seconds.
    f.ready("2.1");
    EXPECT_EQ(f.installs, 1);
}

TEST(Updater, AnUncheckedDownloadIsNeverInstalled) {
    UpdaterFixture f;
    f.start();
    // With 400 quiet seconds an accepted action would run at once, so a count of zero means it was
    // dropped, not held.
    f.tick(400s);
    Log::Capture log;
    f.updater.unpackedAndChecked("2.0");
    EXPECT_TRUE(f.updater.readyToInstallOnQuit("2.1", [&] { ++f.installs; }));
    EXPECT_EQ(f.installs, 0);
    EXPECT_FALSE(f.updater.installPending());
    EXPECT_EQ(f.updater.state().kind, State::Kind::failed);
    EXPECT_EQ(log.count("not installing it"), 1u);
}

TEST(Updater, ChecksDuringAPendingInstallKeepWaitingAndANewActionReplacesTheOld) {
    UpdaterFixture f;
    f.start();
    f.streaming = true;
    f.ready("2.0");
    // A new check must not replace the waiting state with "checking" while an action is held.
    f.updater.willCheck(true);
    EXPECT_EQ(f.updater.state(), State::waitingForIdle("2.0"));
    int second = 0;
    f.updater.unpackedAndChecked("2.0");
    f.updater.readyToInstallOnQuit("2.0", [&] { ++second; });
    EXPECT_EQ(f.notifications->delivered().size(), 2u);
    f.streaming = false;
    // The clock has not moved since the stream was seen, so this one step gives the full 300
    // seconds. Only the second action may run.
    f.tick(300s);
    EXPECT_EQ(f.installs, 0);
    EXPECT_EQ(second, 1);
}

TEST(Updater, ErrorsQuietOnesAndTheEndOfACycle) {
    UpdaterFixture f;
    f.start();
    Log::Capture log;
    f.updater.willCheck(false);
    // Both errors carry the domain the fake names as the component's own, and both leave the state
    // idle instead of failed.
    f.updater.aborted({"update", 1001, "Up to date"});
    f.updater.cycleFinished(Updater::Error{"update", 4007, "Installation cancelled"});
    EXPECT_EQ(f.updater.state(), State::idle());
    EXPECT_TRUE(log.contains("info [update] update check ended: Up to date (update 1001)"));

    f.updater.willCheck(false);
    f.updater.aborted({"NSURLErrorDomain", -1009, "offline"});
    EXPECT_EQ(f.updater.state(), State::failed("offline"));
    EXPECT_TRUE(log.contains("WARN [update] update stopped: offline (NSURLErrorDomain -1009)"));
    // An end without an error keeps the failure on show, so the person can still read it.
    f.updater.cycleFinished(std::nullopt);
    EXPECT_EQ(f.updater.state(), State::failed("offline"));
    // The next check replaces the failure, and a clean end returns to idle.
    f.updater.willCheck(true);
    EXPECT_EQ(f.updater.state(), State::checking());
    f.updater.cycleFinished(std::nullopt);
    EXPECT_EQ(f.updater.state(), State::idle());
    // The component's own domain does not make an error quiet by itself: code 1 still shows as a
    // failure.
    f.updater.cycleFinished(Updater::Error{"update", 1, "bad feed"});
    EXPECT_EQ(f.updater.state(), State::failed("bad feed"));
}

TEST(Updater, AMenuCheckBringsTheAppForwardAndARelaunchIsMarked) {
    UpdaterFixture f;
    f.start();
    f.updater.setCanCheck(true);
    f.updater.checkFromMenu();
    EXPECT_EQ(f.checks, 1);
    EXPECT_EQ(f.activations, 1);
    f.keep.markRunning();
    f.updater.willRelaunch();
    EXPECT_EQ(common::readTextFile(f.keep.marker()), "updating");
}

}  // namespace
}  // namespace tolvane
