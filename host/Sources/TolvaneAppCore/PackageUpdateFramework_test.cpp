/*
 * Drives PackageUpdateFramework through an Updater, with a simulated package manager and a clock
 * the tests advance. Each check, download or install is answered by hand and the main loop drained
 * after it, since answers are posted, not handled at once. The tests follow the Updater's state
 * from the first look to the relaunch, through a failure at each step, the daily repeat, and the
 * cases where no framework can be made.
 */
#include "TolvaneAppCore/PackageUpdateFramework.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimPackageUpdates.h"
#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using State = Updater::State;
using Update = platform::PackageUpdates::Update;

// updater is declared after keep and notices because it is built from them and must be destroyed
// before them. Its lambda reads streaming through this, so a test can change the flag midway.
struct PackageUpdatesFixture : testing::AppFixture {
    KeepRunning keep{dir.path() / "state", std::nullopt};
    std::shared_ptr<Notices> notices = std::make_shared<Notices>(notifications, [] { return true; });
    std::shared_ptr<platform::SimPackageUpdates> packages = std::make_shared<platform::SimPackageUpdates>();
    bool streaming = false;
    int relaunches = 0;
    Updater updater{clock, main.runner(), notices, keep, [this] { return streaming; }, [] {}};
    const Update update{"korvel;1.1.0-1;amd64;brisalt", "1.1.0-1"};

    // The drain runs the first look that the framework's constructor posted, so when the package
    // manager is available one "check" is waiting for its answer on return.
    void start() {
        updater.start(true, PackageUpdateFramework::maker(packages, main.runner(), [this] { ++relaunches; }));
        main.drain();
    }
};

TEST(PackageUpdateFramework, FindsDownloadsWaitsForNoStreamInstallsAndRelaunches) {
    PackageUpdatesFixture f;
    f.start();
    ASSERT_TRUE(f.updater.running());
    // The first look runs at start, in the background.
    EXPECT_EQ(f.packages->calls(), std::vector<std::string>{"check"});
    EXPECT_EQ(f.updater.state(), State::checking());
    EXPECT_FALSE(f.updater.canCheck());
    f.packages->answerCheck(f.update);
    f.main.drain();
    EXPECT_EQ(f.updater.state(), State::downloading("1.1.0-1"));
    EXPECT_EQ(f.packages->calls().back(), "download korvel;1.1.0-1;amd64;brisalt");

    f.streaming = true;  // a laptop streams: the install waits
    f.packages->answer();
    f.main.drain();
    EXPECT_EQ(f.updater.state(), State::waitingForIdle("1.1.0-1"));
    EXPECT_TRUE(f.updater.canCheck());
    // Nothing is pending at the package manager: the install has not been asked for while the
    // laptop streams.
    EXPECT_EQ(f.packages->waiting(), 0u);

    // A look meanwhile finds the same version and leaves it waiting.
    f.updater.checkFromMenu();
    f.main.drain();
    f.packages->answerCheck(f.update);
    f.main.drain();
    EXPECT_EQ(f.updater.state(), State::waitingForIdle("1.1.0-1"));
    // The three calls are check, download and the second check; fetching the same version again
    // would make it four.
    EXPECT_EQ(f.packages->calls().size(), 3u);

    f.streaming = false;
    // 300 s are the five minutes without a stream that the Updater waits for before it installs.
    f.clock.advance(300s);
    f.main.drain();
    EXPECT_EQ(f.updater.state(), State::installing("1.1.0-1"));
    EXPECT_EQ(f.packages->calls().back(), "install korvel;1.1.0-1;amd64;brisalt");
    EXPECT_EQ(f.relaunches, 0);
    f.packages->answer();
    f.main.drain();
    EXPECT_EQ(f.relaunches, 1);
}

// Each row succeeds up to step failAt and fails there. For 2, the check finds the update, the
// download ends without error, 300 s pass and the install answers with the error. All rows must
// end alike: failed state, checking possible again, no relaunch.
TEST(PackageUpdateFramework, FailuresShowAndLeaveTheInstalledProgram) {
    struct Case {
        const char* name;
        int failAt;  // 0: the look, 1: the download, 2: the install
    } cases[] = {{"look", 0}, {"download", 1}, {"install", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageUpdatesFixture f;
        f.start();
        f.packages->answerCheck(c.failAt == 0 ? std::nullopt : std::optional<Update>(f.update),
                                c.failAt == 0 ? std::optional<std::string>("no network") : std::nullopt);
        f.main.drain();
        if (c.failAt >= 1) {
            f.packages->answer(c.failAt == 1 ? std::optional<std::string>("no network") : std::nullopt);
            f.main.drain();
        }
        if (c.failAt == 2) {
            f.clock.advance(300s);
            f.main.drain();
            f.packages->answer(std::string("no network"));
            f.main.drain();
        }
        EXPECT_EQ(f.updater.state(), State::failed("no network"));
        EXPECT_TRUE(f.updater.canCheck());
        EXPECT_EQ(f.relaunches, 0);
        EXPECT_EQ(f.packages->waiting(), 0u);
    }
}

// An answer with neither update nor error means nothing new, so the state returns to idle without
// a status line. Advancing by 24 h, the length of lookPeriod, adds exactly one more check.
TEST(PackageUpdateFramework, NothingNewIsQuietAndADayLaterItLooksAgain) {
    PackageUpdatesFixture f;
    f.start();
    f.packages->answerCheck(std::nullopt);
    f.main.drain();
    EXPECT_EQ(f.updater.state(), State::idle());
    EXPECT_EQ(f.updater.statusLine(), std::nullopt);
    f.clock.advance(24h);
    f.main.drain();
    EXPECT_EQ(f.packages->calls(), (std::vector<std::string>{"check", "check"}));
}

// The maker returns nothing both when the package manager gives a reason and when there is no
// package manager. The second fixture calls updater.start itself because the fixture's own start()
// would pass its packages.
TEST(PackageUpdateFramework, WithoutThePackageManagerTheUpdaterDoesNotRun) {
    PackageUpdatesFixture f;
    f.packages->setUnavailable(std::string("Korvel was not installed from its package"));
    f.start();
    EXPECT_FALSE(f.updater.running());
    EXPECT_FALSE(f.updater.canCheck());
    EXPECT_TRUE(f.packages->calls().empty());
    PackageUpdatesFixture none;
    none.updater.start(true, PackageUpdateFramework::maker(nullptr, none.main.runner(), {}));
    EXPECT_FALSE(none.updater.running());
}

}  // namespace
}  // namespace tolvane
