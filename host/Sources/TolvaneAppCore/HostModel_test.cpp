/*
 * Checks the app's model against a real engine built from simulated backends, with fakes standing
 * in for dialogs, system actions and the feedback service. A test adjusts the fixture's fakes and
 * stored defaults, builds the model, drives it through its public calls or the engine's observer,
 * then compares its published values with what the fakes recorded. Time moves only when a test
 * advances the fixture's clock, and work posted to the main queue runs when the test drains it, so
 * a check before the drain proves that something was posted rather than done at once. Tests with a
 * live engine finish with applicationWillTerminate(), which shuts it down while the fixture still
 * exists.
 */
#include "TolvaneAppCore/HostModel.h"

#include <gtest/gtest.h>

#include "Platform/linux/LinuxAutostart.h"
#include "Platform/sim/SimPowerEvents.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include "HostCore/Core/HostState.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/OneTimeUnlock.h"
#include "Platform/sim/SimPinPrompt.h"
#include "TolvaneAppCore/EngineWiring.h"
#include "TolvaneAppCore/PanelLogic.h"
#include "TolvaneAppCore/testing/AppTesting.h"
#include "common/Files.h"
#include "common/Log.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Autostart;
using testing::AppFixture;
using testing::FakeFeedback;
using testing::FakePrompts;
using testing::FakeSystem;

// A model over a real engine built from sim backends on free ports.
struct ModelFixture : AppFixture {
    // The fakes are shared with the model through services(). A test sets their answers before a
    // call and reads what they recorded after it, without asking the model for them.
    std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
    // Built from `notifications`, which comes from the base class; C++ constructs the base before
    // this struct's own members, so it is ready here.
    std::shared_ptr<Notices> notices = std::make_shared<Notices>(notifications, [] { return true; });
    // When set, makeEngine throws with this text. It is read when the model starts, not when
    // services() runs, so a test may still set it after make().
    std::optional<std::string> engineFailure;
    // The values the model pushed through setKeepAwake, in order. It stays empty when `wired` is
    // true, because the recording function is then not installed.
    std::vector<bool> keepAwakePushed;
    // The engine's parts joined as the app joins them (EngineWiring).
    bool wired = false;

    // The engine factory captures this fixture by pointer, so the fixture must outlive any model
    // that may still start. Tests get that by declaring the fixture first, since locals are
    // destroyed in reverse order. `say` is left unset.
    HostModel::Services services() {
        HostModel::Services s;
        s.makeEngine = [this] {
            if (engineFailure) throw std::runtime_error(*engineFailure);
            HostController::Options o;
            // The system root and the engine's own folder both lie in the fixture's directory, so
            // two fixtures in one test don't share engine state.
            o.systemRoot = dir.path() / "root";
            // Moves the engine's ports away from the usual ones, so a host already listening on
            // this machine doesn't make the test's engine fail to bind.
            o.portOffset = tolvane::testing::reservedPortOffset();
            // Answers that the owner of a port is unknown, so a port problem's description doesn't
            // depend on which programs run on the test machine.
            o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
            auto controller = std::make_unique<HostController>(dir.path() / "engine", HostController::Mode::user,
                                                               context().platform, engineContext, o);
            // The wired path hands the controller to the app's own joining code, so tests of
            // notices and end hints see the same connections as the app. The other path leaves the
            // parts bare except for the keep-awake recorder.
            if (wired) return engineParts(std::move(controller));
            EngineParts parts;
            parts.controller = std::move(controller);
            parts.setKeepAwake = [this](bool on) { keepAwakePushed.push_back(on); };
            return parts;
        };
        s.system = system;
        s.prompts = prompts;
        s.feedback = feedback;
        s.notices = notices;
        // With redirection on, start() would move the test process's own standard output and error
        // into a log file and the test results would go with them.
        // RedirectLogRotatesPastItsLimitAndAppends covers redirection in a child process.
        s.redirectLog = false;
        return s;
    }
    // Uses make_shared because engine callbacks hold the model weakly, which needs shared
    // ownership. context() is evaluated here, so platform parts such as `platform.autostart` must
    // be replaced before this call.
    std::shared_ptr<HostModel> make() { return std::make_shared<HostModel>(context(), services()); }
    // Gives identifiers in delivery order and keeps repeats, so the same identifier appearing
    // twice means that the notice was posted twice.
    std::vector<std::string> noticeIDs() const {
        std::vector<std::string> ids;
        for (const auto& r : notifications->delivered()) ids.push_back(r.identifier);
        return ids;
    }
};

// Covers both ways a stored value can act. "keepAwake" holds a string, so it is treated as not set
// and the default of true applies; "hidePointer" holds a real false, which beats its default of
// true. The host name comes from the context here, as no engine has supplied its own yet.
TEST(HostModel, InitialSettingsComeFromTheDefaultsAndNonBooleansReadAsAbsent) {
    ModelFixture f;
    f.defaults->set("keepAwake", std::string("yes"));
    f.defaults->set("hidePointer", false);
    auto model = f.make();
    EXPECT_TRUE(model->micSwitchesInput());
    EXPECT_TRUE(model->keepAwake());
    EXPECT_TRUE(model->swapControlAndCommand());
    EXPECT_FALSE(model->hidePointer());
    EXPECT_TRUE(model->makeVirtualMain());
    EXPECT_FALSE(model->lockWhenSessionEnds());
    EXPECT_TRUE(model->notifyOnConnect());
    EXPECT_EQ(model->hostname(), "Test Host");
    // Before the engine runs the icon is idle even with a permission missing.
    f.trust->setTrusted(false);
    // A second model is built because the permission was withdrawn after the first one was made. A
    // missing permission turns the icon to setupNeeded only once the engine runs, as
    // RefreshEveryTwoSecondsPostsOnePermissionNoticePerLoss shows.
    EXPECT_EQ(f.make()->menuBarState(), MenuBarState::idle);
}

// One setting is stored as false before the model exists and the others are left at their
// defaults. The engine must then show false for the swap and true for the hidden pointer, which
// proves that start() pushes both stored and default values.
TEST(HostModel, StartRunsTheEngineWiresItAndAppliesTheStartAtLoginDefault) {
    ModelFixture f;
    f.defaults->set("swapControlAndCommand", false);
    auto model = f.make();
    int announcements = 0;
    model->observe([&] { ++announcements; });
    model->start();
    ASSERT_EQ(model->startupError(), std::nullopt);
    ASSERT_NE(model->host(), nullptr);
    EXPECT_TRUE(model->running());
    EXPECT_GT(announcements, 0);
    // After the start the name is the engine's, replacing the one taken from the context at
    // construction.
    EXPECT_EQ(model->hostname(), model->host()->hostname());
    EXPECT_FALSE(model->host()->streamHost().swapControlAndCommand);
    EXPECT_TRUE(model->host()->streamHost().hidePointer());
    // A single value means that start() pushes the settings into the engine once, not once for
    // each setting.
    EXPECT_EQ(f.keepAwakePushed, std::vector<bool>{true});
    const auto& features = model->host()->server().features;
    EXPECT_NE(std::find(features.begin(), features.end(), "restart"), features.end());
    // First launch: the watchdog agent starts at login.
    EXPECT_EQ(f.autostart->calls(), std::vector<std::string>{"register com.brisalt.tolvane.watchdog"});
    // This flag makes the default a one-time act. Without it, a person who switched the login
    // start off would find it on again after the next launch.
    EXPECT_EQ(f.defaults->boolean("loginItemDefaultApplied"), true);
    EXPECT_TRUE(model->launchAtLogin());
    // The marker is an empty file. Reading a file that isn't there gives no value, so comparing
    // with an empty string also proves that the file exists.
    EXPECT_EQ(common::readTextFile(model->keepRunning().marker()), "");
    EXPECT_EQ(model->menuBarState(), MenuBarState::idle);
    model->applicationWillTerminate();
}

// The exception from makeEngine must not leave start(): it becomes the startup error, one log line
// and one notice. The steps that don't need an engine, the keep-running marker and the login
// default, still have to happen, so a failed start doesn't cost the person either of them.
TEST(HostModel, AFailedStartShowsTheErrorPostsOneNoticeAndStillMarksAndRegisters) {
    ModelFixture f;
    f.engineFailure = "bind 0.0.0.0:47989: Address already in use";
    auto model = f.make();
    Log::Capture log;
    model->start();
    EXPECT_EQ(model->host(), nullptr);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->startupError(), f.engineFailure);
    EXPECT_EQ(model->menuBarState(), MenuBarState::error);
    EXPECT_TRUE(log.contains("ERROR [app] startup failed: bind 0.0.0.0:47989: Address already in use"));
    ASSERT_EQ(f.noticeIDs(), std::vector<std::string>{"startup"});
    // The expected body is put together from FriendlyProblem itself, so rewording the problem
    // doesn't break this check; only the order, summary then next step, is fixed here.
    EXPECT_EQ(f.notifications->delivered()[0].body,
              FriendlyProblem::startup(*f.engineFailure).summary + " " + FriendlyProblem::startup(*f.engineFailure).nextStep);
    EXPECT_EQ(common::readTextFile(model->keepRunning().marker()), "");
    EXPECT_EQ(f.defaults->boolean("loginItemDefaultApplied"), true);
    // Refreshing does nothing without an engine, and quitting shuts nothing down.
    f.trust->setTrusted(false);
    // Two seconds is the refresh period, so a running timer would fire now and notice the
    // permission withdrawn just above. accessibilityOK() staying true shows that no refresh read
    // it.
    f.clock.advance(2s);
    f.main.drain();
    EXPECT_TRUE(model->accessibilityOK());
    model->applicationWillTerminate();
}

// Both halves have the default already applied, so registration can't come from the first-launch
// step. The engine is made to fail in both, as the login entry is handled whether or not it
// starts.
TEST(HostModel, LaterLaunchesReplaceAnOldAppAutostartEntryAndOtherwiseTouchNothing) {
    ModelFixture f;
    f.defaults->set("loginItemDefaultApplied", true);
    f.engineFailure = "x";
    f.make()->start();
    EXPECT_TRUE(f.autostart->calls().empty());

    ModelFixture g;
    g.defaults->set("loginItemDefaultApplied", true);
    // An enabled entry of kind mainApp is the older form, which names the app instead of its
    // watchdog. The expected calls remove it and then register the watchdog, in that order, so the
    // two don't both remain.
    g.autostart->setStatus({Autostart::Kind::mainApp, "com.brisalt.tolvane"}, Autostart::Status::enabled);
    g.engineFailure = "x";
    g.make()->start();
    EXPECT_EQ(g.autostart->calls(),
              (std::vector<std::string>{"unregister com.brisalt.tolvane", "register com.brisalt.tolvane.watchdog"}));
}

// An entry that waits for approval can't be enabled by registering it again; only the person can
// approve it. Switching on therefore has to open the settings and make no register call.
TEST(HostModel, AutostartNeedingApprovalOpensSettingsOnly) {
    ModelFixture f;
    f.autostart->setStatus({Autostart::Kind::agent, "com.brisalt.tolvane.watchdog"},
                            Autostart::Status::requiresApproval);
    auto model = f.make();
    EXPECT_TRUE(model->launchAtLoginNeedsApproval());
    model->setLaunchAtLogin(true);
    EXPECT_EQ(f.autostart->calls(), std::vector<std::string>{"settings"});
    // From here the fake refuses changes with this text. Switching off must then end in a warning
    // that carries the text, not in an exception.
    f.autostart->failChanges("denied");
    Log::Capture log;
    model->setLaunchAtLogin(false);
    EXPECT_TRUE(log.contains("WARN [app] start at login change failed: denied"));
}

// "Start at Login" is the watchdog's entry in the user's autostart folder,
// starting the installed watchdog (which opens the app); the switch shows
// whether the file is there.
TEST(HostModel, StartAtLoginWritesAndRemovesTheWatchdogsAutostartEntry) {
    // Uses the real Linux implementation on a temporary autostart folder in place of the fake, so
    // the file's presence and text are what is tested.
    ModelFixture f;
    const fs::path folder = f.programFolder();
    const fs::path autostart = f.dir.path() / "config" / "autostart";
    const fs::path entry = autostart / "com.brisalt.tolvane.watchdog.desktop";
    f.platform.autostart = std::make_shared<platform::LinuxAutostart>(folder, autostart);
    auto model = f.make();
    EXPECT_EQ(model->launchAtLoginUnavailable(), std::nullopt);
    EXPECT_FALSE(model->launchAtLogin());

    model->setLaunchAtLogin(true);
    EXPECT_TRUE(model->launchAtLogin());
    const auto text = common::readTextFile(entry);
    ASSERT_TRUE(text.has_value());
    // The pattern begins and ends with a newline, so it matches the whole Exec line: the quoted
    // path of the watchdog in this program folder, with nothing after the closing quote.
    EXPECT_NE(text->find("\nExec=\"" + (folder / "TolvaneWatchdog").string() + "\"\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("X-GNOME-Autostart-enabled=true"), std::string::npos) << *text;

    model->setLaunchAtLogin(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(model->launchAtLogin());

    // The first launch turns it on; an entry removed by hand shows off at
    // the next look, with or without an engine.
    f.engineFailure = "x";
    // The switch was used above, but the model had not been started, so the first-launch default
    // is still due. This start applies it and writes the entry again, although the engine fails.
    model->start();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(model->launchAtLogin());
    // Deletes the file behind the model's back. refresh() has to read the real state again; a
    // value remembered from the last switch would still say on.
    fs::remove(entry);
    model->refresh();
    EXPECT_FALSE(model->launchAtLogin());
}

// An entry an earlier version wrote starts the watchdog where that version
// lay; the next launch of this copy writes it again for this program folder,
// and leaves one that is current alone.
TEST(HostModel, ALaterLaunchRenewsAnEntryThatStartsAnEarlierTree) {
    // Marks the default as applied, so that if the entry is written again, the renewal did it and
    // not the first-launch step.
    ModelFixture f;
    f.defaults->set("loginItemDefaultApplied", true);
    const fs::path autostart = f.dir.path() / "config" / "autostart";
    const fs::path entry = autostart / "com.brisalt.tolvane.watchdog.desktop";
    fs::create_directories(autostart);
    // The entry is enabled and well formed, and only its Exec path points to another folder. That
    // is why the model reports the login start as on before start() has corrected the path.
    const std::string earlier = "[Desktop Entry]\nType=Application\nName=Korvel watchdog\n"
                                "Exec=\"/usr/lib/korvel/Korvel.app/Contents/MacOS/TolvaneWatchdog\"\n"
                                "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    ASSERT_TRUE(common::writeFile(entry, common::view(earlier)));
    f.platform.autostart = std::make_shared<platform::LinuxAutostart>(f.programFolder(), autostart);
    f.engineFailure = "x";
    Log::Capture log;
    auto model = f.make();
    EXPECT_TRUE(model->launchAtLogin());
    model->start();
    const auto text = common::readTextFile(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=\"" + (f.programFolder() / "TolvaneWatchdog").string() + "\"\n"), std::string::npos)
        << *text;
    EXPECT_EQ(log.count("the start at login entry now starts the watchdog of"), 1u);
    EXPECT_TRUE(model->launchAtLogin());
    model->applicationWillTerminate();

    // Current: not written again.
    const auto written = fs::last_write_time(entry);
    f.make()->start();
    // An equal modification time shows that the current entry was left alone. The log count after
    // it backs this up, because a rewrite within the file system's time resolution could leave the
    // time looking the same.
    EXPECT_EQ(fs::last_write_time(entry), written);
    EXPECT_EQ(log.count("the start at login entry now starts the watchdog of"), 1u);
}

// A copy that runs from a build folder (or from a program folder that isn't
// the installed package) has the switch off, says why, and writes nothing.
TEST(HostModel, StartAtLoginIsOffAndSaysWhyOutsideTheInstalledPackage) {
    // `place` turns an installed copy into one that can't start at login, by changing either the
    // context or the files in the program folder. `says` is the part of the shown reason that
    // tells the cases apart.
    struct Case {
        const char* name;
        std::function<void(AppContext&, const fs::path& folder)> place;
        const char* says;
    } cases[] = {
        {"a build folder",
         [](AppContext& c, const fs::path&) {
             // No program folder, and an executable path inside a build tree: together they make
             // the copy count as one run from where it was built.
             c.programFolder.reset();
             c.executablePath = "/src/korvel/build/default/bin/Tolvane";
         },
         "runs from a build folder"},
        {"a program folder without its signed manifest",
         [](AppContext&, const fs::path& folder) { fs::remove(folder / "SHA256SUMS.sig"); },
         "isn't the installed package"},
        {"a program folder without the watchdog",
         [](AppContext&, const fs::path& folder) { fs::remove(folder / "TolvaneWatchdog"); },
         "no watchdog program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        const fs::path folder = f.programFolder();
        const fs::path autostart = f.dir.path() / "config" / "autostart";
        // An entry of the installed copy is there already; this copy can't use it.
        f.platform.autostart = std::make_shared<platform::LinuxAutostart>(folder, autostart);
        // Registered before `place` spoils the folder, so the entry is one that a properly
        // installed copy would write. The model must still show the switch as off, because the
        // entry belongs to that other copy.
        ASSERT_EQ(f.platform.autostart->registerItem({Autostart::Kind::agent, "com.brisalt.tolvane.watchdog"}),
                  std::nullopt);
        // The case changes this copy of the context, so the model is constructed from it directly;
        // make() would ask the fixture for a fresh one without the change.
        AppContext context = f.context();
        c.place(context, folder);
        auto model = std::make_shared<HostModel>(context, f.services());
        ASSERT_TRUE(model->launchAtLoginUnavailable().has_value());
        EXPECT_NE(model->launchAtLoginUnavailable()->find(c.says), std::string::npos) << *model->launchAtLoginUnavailable();
        EXPECT_FALSE(model->launchAtLogin());
        // Removes the entry written above together with its folder. From here the folder existing
        // at all would mean that this copy had written something, through the switch or through
        // start().
        fs::remove_all(autostart);
        model->setLaunchAtLogin(true);
        EXPECT_FALSE(fs::exists(autostart));
        // Nor does the first launch apply the default: the installed copy will.
        f.engineFailure = "x";
        model->start();
        EXPECT_FALSE(fs::exists(autostart));
        EXPECT_FALSE(f.defaults->boolean("loginItemDefaultApplied").has_value());
        EXPECT_FALSE(model->launchAtLogin());
    }
}

// Follows the input permission through lost, still lost, granted and lost again, with the display
// permission lost in the last step too. A notice belongs to the change from granted to missing,
// not to the missing state, so the two-second refresh doesn't repeat it. Each step advances the
// clock to make the timer due and then drains the main queue.
TEST(HostModel, RefreshEveryTwoSecondsPostsOnePermissionNoticePerLoss) {
    ModelFixture f;
    auto model = f.make();
    model->start();
    ASSERT_NE(model->host(), nullptr);
    f.trust->setTrusted(false);
    f.clock.advance(2s);
    f.main.drain();
    EXPECT_FALSE(model->accessibilityOK());
    EXPECT_EQ(model->menuBarState(), MenuBarState::setupNeeded);
    // A second refresh with the permission still missing. The list checked next must still hold
    // one notice.
    f.clock.advance(2s);
    f.main.drain();
    EXPECT_EQ(f.noticeIDs(), std::vector<std::string>{"permission-input"});
    f.trust->setTrusted(true);
    f.clock.advance(2s);
    f.main.drain();
    // Getting the permission back posts nothing, but it re-arms the notice, so the loss that
    // follows is announced again.
    EXPECT_EQ(f.noticeIDs().size(), 1u);
    f.trust->setTrusted(false);
    f.screen->setGranted(false);
    f.clock.advance(2s);
    f.main.drain();
    // Both permissions went missing between two refreshes, and one refresh reports both, the
    // display first. The earlier input notice stays in the list, so that identifier appears twice.
    EXPECT_EQ(f.noticeIDs(), (std::vector<std::string>{"permission-input", "permission-display",
                                                       "permission-input"}));
    // The engine's problems reach the model in the app's words.
    f.problems.report("tcp:47989", HostError::portInUse(47989, HostError::Transport::tcp, std::nullopt));
    // Called directly, so the reported problem shows up without moving the clock to the next
    // two-second refresh.
    model->refresh();
    ASSERT_TRUE(model->hostProblem());
    EXPECT_EQ(model->hostProblem()->kind, FriendlyProblem::Kind::portInUse);
    model->applicationWillTerminate();
}

// Feeds the window's events straight to the model, without an engine, to fix which fields each one
// touches. Opening sets the code and clears the previous outcome; replacing sets the code and its
// flag but keeps the outcome; closing removes the code and records the reason.
TEST(HostModel, PairingEventsDriveTheCodeState) {
    ModelFixture f;
    auto model = f.make();
    using Event = PairingCodeWindow::Event;
    using Reason = PairingCodeWindow::CloseReason;
    const auto expiry = f.clock.now() + 600s;
    model->pairingChanged(Event::opened("123456", expiry));
    EXPECT_EQ(model->pairCode(), "123456");
    EXPECT_EQ(model->pairExpires(), expiry);
    EXPECT_FALSE(model->pairCodeReplaced());

    // The laptop gave no name, so the views and the notice fall back to "your laptop". The stored
    // close reason keeps its missing name, which is why it still equals the reason passed in.
    model->pairingChanged(Event::closed(Reason::paired(std::nullopt)));
    EXPECT_EQ(model->pairCode(), std::nullopt);
    EXPECT_EQ(model->pairedName(), "your laptop");
    EXPECT_EQ(model->pairEnded(), Reason::paired(std::nullopt));
    EXPECT_EQ(f.noticeIDs(), std::vector<std::string>{"paired"});
    EXPECT_EQ(f.notifications->delivered()[0].title, "Paired with your laptop");

    // A replaced code keeps the last close reason and name; an opened one clears both.
    model->pairingChanged(Event::replaced("654321", std::nullopt));
    EXPECT_TRUE(model->pairCodeReplaced());
    EXPECT_EQ(model->pairedName(), "your laptop");
    EXPECT_TRUE(model->pairEnded());
    model->pairingChanged(Event::opened("111111", std::nullopt));
    EXPECT_EQ(model->pairedName(), std::nullopt);
    EXPECT_EQ(model->pairEnded(), std::nullopt);
    EXPECT_FALSE(model->pairCodeReplaced());

    model->pairingChanged(Event::closed(Reason::expired()));
    EXPECT_EQ(model->pairEnded(), Reason::expired());
    // The one notice is still the one from the pairing above: a code that merely expires is
    // recorded for the views but not announced.
    EXPECT_EQ(f.noticeIDs().size(), 1u);
}

// The engine opens its code window inside the call, but the event that carries the code reaches
// the model through the main queue. The code is therefore absent straight after the call and
// present after the drain.
TEST(HostModel, NewPairingCodeOpensTheEnginesWindowAndItsEventArrivesOnTheMainQueue) {
    ModelFixture f;
    auto model = f.make();
    model->newPairingCode();  // without an engine: only clears
    EXPECT_EQ(model->pairCode(), std::nullopt);
    model->start();
    ASSERT_NE(model->host(), nullptr);
    // Empties whatever start() posted, so that a code seen later can only come from the
    // newPairingCode() call that follows.
    f.main.drain();
    model->newPairingCode();
    EXPECT_EQ(model->pairCode(), std::nullopt);
    f.main.drain();
    ASSERT_TRUE(model->pairCode());
    // Compares with the code the engine would accept, so the model can't be showing an outdated
    // one.
    EXPECT_EQ(model->host()->server().codeWindow().current(), model->pairCode());
    model->applicationWillTerminate();
}

// Each setter has two effects, storing the value and pushing it to a running engine, and the
// checks look at both sides. Before the start there is no engine to push to, so only the stored
// value can be checked.
TEST(HostModel, SettingsAreStoredAndPushedIntoTheEngine) {
    ModelFixture f;
    auto model = f.make();
    model->setMakeVirtualMain(false);  // without an engine: stored only
    EXPECT_EQ(f.defaults->boolean("makeVirtualMain"), false);
    model->start();
    ASSERT_NE(model->host(), nullptr);
    // A reference into the engine, valid while the controller lives; the test makes its last use
    // of it before applicationWillTerminate().
    StreamHost& stream = model->host()->streamHost();
    model->setHidePointer(false);
    EXPECT_FALSE(stream.hidePointer());
    model->setSwapControlAndCommand(false);
    EXPECT_FALSE(stream.swapControlAndCommand);
    model->setMakeVirtualMain(true);
    EXPECT_TRUE(stream.makeVirtualMain);
    model->setKeepAwake(false);
    // The first value was pushed by start(), the second by the switch just above.
    EXPECT_EQ(f.keepAwakePushed, (std::vector<bool>{true, false}));
    model->setLockWhenSessionEnds(true);
    model->setNotifyOnConnect(false);
    EXPECT_EQ(f.defaults->boolean("lockWhenSessionEnds"), true);
    // The stored key is "notifyWhenLaptopConnects", which differs from the setter's name.
    // Searching for the property name alone won't find it.
    EXPECT_EQ(f.defaults->boolean("notifyWhenLaptopConnects"), false);
    // Assigning the current value still stores it.
    const auto before = f.defaults->changes().size();
    model->setHidePointer(false);
    // A change made here by the person is written even when it equals the current value. Requests
    // from a laptop behave differently: they are dropped when nothing differs, as the next test
    // checks.
    EXPECT_EQ(f.defaults->changes().size(), before + 1);
    model->applicationWillTerminate();
}

// Two requests arrive through the engine's observer. The first repeats the current keep-awake
// value and must leave no trace. The second, ctrlIsCommand, is stored under the key
// "swapControlAndCommand" and has to reach the engine as well.
TEST(HostModel, LaptopRequestsChangeOnlyWhatDiffersAndArriveOnTheMainQueue) {
    ModelFixture f;
    auto model = f.make();
    model->start();
    ASSERT_NE(model->host(), nullptr);
    // Counted after start(), because the first launch itself stores a value. The expected growth
    // of one is then the second request alone.
    const auto before = f.defaults->changes().size();
    model->host()->streamHost().observer().hostSetting(HostSettings::Key::keepAwake, true);  // same value
    model->host()->streamHost().observer().hostSetting(HostSettings::Key::ctrlIsCommand, false);
    EXPECT_TRUE(model->swapControlAndCommand());  // not before the main queue runs
    f.main.drain();
    EXPECT_FALSE(model->swapControlAndCommand());
    EXPECT_FALSE(model->host()->streamHost().swapControlAndCommand);
    const auto changes = f.defaults->changes();
    ASSERT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back().key, "swapControlAndCommand");
    model->applicationWillTerminate();
}

// One row is a computer's state and the exact texts expected for it. Rows fill the fields by
// position, so a new field belongs at the end with a default, or the existing rows shift.
struct RestartCase {
    const char* name;
    std::optional<std::string> requester;
    DiskUnlock::Boot disk;
    bool loginWindow;
    std::string informative;
    std::string button;
    std::string askingReply;
    // False means that the system can't ask apps to close before the restart. The dialog must then
    // tell the person to save their work instead of promising that apps will be asked.
    bool asksAppsToQuit = true;
    // The LUKS devices the probe found, and what the one-time unlock lacks.
    std::vector<std::string> devices = {};
    // What has to be installed before the disk can unlock itself once. When set, the dialog shows
    // this text and offers no passphrase field, even though a device was found.
    std::optional<std::string> missing = std::nullopt;
    std::optional<std::string> placeholder = std::nullopt;
};

// What the dialog says and what the laptop that asked is told, by what the
// disk does after a restart: where it may stop at its passphrase and this
// computer can have it unlock itself once, the dialog asks for the disk's
// passphrase and says why; where it lacks something for that, it says what
// to install, and there is no field.
TEST(HostModel, RestartQuestionTexts) {
    using Boot = DiskUnlock::Boot;
    // The expected texts are joined from these pieces: the requester's name, this sentence, then
    // one about the disk and one about the login screen where they apply. Pieces that follow
    // another start with a space, so they can be left out without stray gaps.
    const std::string base = " asked to restart this computer. Apps are asked to quit first, so you can save your work.";
    const std::string stops =
        " The disk is encrypted and doesn't unlock by itself: after the restart, this computer stops at the disk "
        "passphrase, and the laptop can't reach it until someone types the passphrase here.";
    const std::string unknown =
        " The disk is encrypted, and Korvel couldn't read whether it unlocks by itself: after the restart, this "
        "computer may stop at the disk passphrase, and the laptop can't reach it until someone types the passphrase "
        "here.";
    const std::string lw =
        " Reach the Login Screen is off, so the laptop can reconnect only after someone logs in at this computer.";
    // From here the pieces are for the laptop's reply as well as the dialog. The same facts are
    // worded for someone elsewhere, "there" in place of "here", so a change to the dialog usually
    // needs its counterpart changed too.
    const std::string asking = "Asking the person at the computer to agree to the restart.";
    const std::string askingStops =
        asking +
        " Its disk is encrypted and doesn't unlock by itself: after the restart the computer stops at the disk "
        "passphrase, and you can't reach it until someone types the passphrase there.";
    const std::string lwThere = " Reach the Login Screen is off, so you can reconnect only after someone logs in at the computer.";
    const std::string missing = "The disk can unlock itself once only with clevis-initramfs installed (sudo apt "
                                "install clevis-initramfs).";
    // Replaces the joined text when a passphrase can be typed. It says that apps are not asked to
    // quit, because a restart after arming is the unattended kind.
    const std::string asks =
        "Ann's laptop asked to restart this computer. Apps are not asked to quit first: save your work before you "
        "agree. The disk is encrypted: type its passphrase (the one asked for when this computer starts, not your "
        "login password), so that it unlocks itself once, at this restart, and the laptop can reach this computer "
        "again. The passphrase is used once and not kept.";
    const std::string askedThere =
        " Its disk is encrypted: they're asked for its passphrase, so that it unlocks itself once after the restart.";
    // The passphrase field appears when a device is known, nothing is missing and the disk stops
    // or may stop at its passphrase. The last row has a device but a disk that unlocks itself, so
    // it has no field. The button reads "Restart Anyway" where the disk may stop and no unlock is
    // offered; a switched-off login screen alone keeps it at "Restart".
    const RestartCase cases[] = {
        {"no name, plain", std::nullopt, Boot::plain, true, "A laptop" + base, "Restart", asking},
        {"unlocks by itself", std::string("B"), Boot::unlocksItself, true,
         "B" + base + " The encrypted disk unlocks by itself after the restart.", "Restart",
         asking + " Its encrypted disk unlocks by itself after the restart."},
        {"stops at the passphrase, login window off", std::string("Ann's laptop"), Boot::stopsAtPassphrase, false,
         "Ann's laptop" + base + stops + lw, "Restart Anyway", askingStops + lwThere},
        {"bindings unreadable", std::string("C"), Boot::unknown, true, "C" + base + unknown, "Restart Anyway",
         asking + " Its disk is encrypted, and whether it unlocks by itself couldn't be read: after the restart the "
                  "computer may stop at the disk passphrase, and you can't reach it until someone types the "
                  "passphrase there."},
        {"login window off", std::string("B"), Boot::plain, false, "B" + base + lw, "Restart", asking + lwThere},
        {"restart without a session manager", std::string("C"), Boot::plain, true,
         "C asked to restart this computer. Apps are not asked to quit first: save your work before you agree.", "Restart",
         asking, false},
        {"stops at the passphrase, one-time unlock offered", std::string("Ann's laptop"), Boot::stopsAtPassphrase, true,
         asks, "Restart", asking + askedThere, true, {"/dev/sda3"}, std::nullopt, "Disk passphrase"},
        // The header can't be read without root: the passphrase is asked for all the same.
        {"bindings unreadable, one-time unlock offered", std::string("Ann's laptop"), Boot::unknown, true, asks,
         "Restart", asking + askedThere, true, {"/dev/nvme0n1p3"}, std::nullopt, "Disk passphrase"},
        {"clevis-initramfs missing", std::string("Ann's laptop"), Boot::stopsAtPassphrase, true,
         "Ann's laptop" + base + stops + " " + missing, "Restart Anyway", askingStops, true, {"/dev/sda3"}, missing},
        {"unlocks by itself, devices known", std::string("B"), Boot::unlocksItself, true,
         "B" + base + " The encrypted disk unlocks by itself after the restart.", "Restart",
         asking + " Its encrypted disk unlocks by itself after the restart.", true, {"/dev/sda3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.system->disk = c.disk;
        f.system->installed = c.loginWindow;
        f.system->asksAppsToQuit = c.asksAppsToQuit;
        f.system->devices = c.devices;
        f.system->missing = c.missing;
        // Declining lets each row go through the question and both replies without a restart being
        // carried out.
        f.prompts->answer.choice = AppPrompts::RestartAnswer::Choice::cancel;
        auto model = f.make();
        std::vector<RestartReply> replies;
        // The fakes answer the disk probe and the dialog at once here, so the whole exchange is
        // over when this call returns and nothing has to be drained.
        model->confirmRestart(c.requester, [&](const RestartReply& r) { replies.push_back(r); });
        ASSERT_EQ(f.prompts->questions.size(), 1u);
        EXPECT_EQ(f.prompts->questions[0].message, "Restart this computer?");
        EXPECT_EQ(f.prompts->questions[0].informative, c.informative);
        EXPECT_EQ(f.prompts->questions[0].restartButton, c.button);
        EXPECT_EQ(f.prompts->questions[0].passphrasePlaceholder, c.placeholder);
        EXPECT_EQ(f.prompts->lastTimeout, 60s);
        EXPECT_TRUE(f.system->calls.empty());
        // Compares the whole list, so it also fixes the order and the number: the laptop first
        // hears that the person is being asked, then the outcome, and nothing else.
        EXPECT_EQ(replies, (std::vector<RestartReply>{{RestartReply::State::asking, c.askingReply},
                                                      {RestartReply::State::declined,
                                                       "The person at the computer said no."}}));
    }
}

// Takes three answers to their end, each with a fresh fixture: nobody answers, the person agrees,
// and the person agrees but the system refuses to restart. `replies` is shared by the blocks, so
// each one empties it before the next begins.
TEST(HostModel, RestartAnswers) {
    using Choice = AppPrompts::RestartAnswer::Choice;
    using State = RestartReply::State;
    std::vector<RestartReply> replies;
    const auto reply = [&](const RestartReply& r) { replies.push_back(r); };
    // Returns the states and clears `replies`, so one use is both the check and the reset.
    const auto states = [&] {
        std::vector<State> out;
        for (const auto& r : replies) out.push_back(r.state);
        replies.clear();
        return out;
    };
    {
        ModelFixture f;
        auto model = f.make();
        Log::Capture log;
        f.prompts->answer.choice = Choice::timedOut;
        // A second request while the alert is open is dropped; that laptop is
        // told someone is being asked already.
        std::vector<RestartReply> second;
        // Runs while the fake dialog is open, just as a second request can arrive while the first
        // one's dialog is waiting for an answer.
        f.prompts->whileOpen = [&] {
            model->confirmRestart(std::string("again"), [&](const RestartReply& r) { second.push_back(r); });
        };
        model->confirmRestart(std::nullopt, reply);
        EXPECT_EQ(f.prompts->questions.size(), 1u);
        EXPECT_TRUE(log.contains("info [restart] nobody answered within a minute; not restarting"));
        EXPECT_EQ(states(), (std::vector<State>{State::asking, State::unanswered}));
        EXPECT_EQ(second, (std::vector<RestartReply>{{State::asking, "The person at the computer is already being asked."}}));
        // Both flags must be down after a timeout. An alert flag left up would turn away later
        // requests, and a restarting flag left up would give a later quit the wrong reason.
        EXPECT_FALSE(model->restarting);
        EXPECT_FALSE(model->restartAlertOpen());
    }
    {
        ModelFixture f;
        // The disk stops at its passphrase but no devices were found, so there is no passphrase
        // field and the answer leads to a plain restart.
        f.system->disk = DiskUnlock::Boot::stopsAtPassphrase;
        auto model = f.make();
        Log::Capture log;
        f.prompts->answer.choice = Choice::restart;
        model->confirmRestart(std::nullopt, reply);
        // "Restart Anyway" restarts as any restart does: nothing is armed.
        EXPECT_EQ(f.system->calls, std::vector<std::string>{"restart"});
        EXPECT_TRUE(model->restarting);
        // The reason comes from the flag checked above, so a session ended by the shutdown that
        // follows is told that the computer restarts and not that the app quit.
        EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::restarting);
        EXPECT_TRUE(log.contains("info [restart] the disk after a restart: stops at the passphrase (as the test set it)"));
        EXPECT_TRUE(log.contains("info [restart] restarting; the disk may stop at its passphrase"));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1], (RestartReply{State::restarting,
                                            "The computer is restarting. It will stop at the disk passphrase until "
                                            "someone types it there."}));
        replies.clear();
        // The flag lasts a minute. If the restart doesn't come about, for instance because
        // something held it up, a later quit must not still be reported as a restart.
        f.clock.advance(60s);
        f.main.drain();
        EXPECT_FALSE(model->restarting);
    }
    {
        ModelFixture f;
        f.system->restartError = "not allowed";
        auto model = f.make();
        Log::Capture log;
        f.prompts->answer.choice = Choice::restart;
        model->confirmRestart(std::nullopt, reply);
        EXPECT_FALSE(model->restarting);
        EXPECT_TRUE(log.contains("WARN [restart] restart failed: not allowed"));
        // The laptop is told "restarting" before the attempt, since afterwards there may be no
        // connection left to say it on. A refused attempt therefore adds a third reply that
        // corrects the second.
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[2], (RestartReply{State::failed, "The computer didn't restart: not allowed"}));
        replies.clear();
    }
}

// The dialog waits for the disk's probe, which the main thread does not:
// until it answers, nothing is asked and a second request is told someone
// is being asked already.
TEST(HostModel, TheDialogWaitsForTheDisksProbe) {
    // Makes the fake keep the probe's completion in `pendingProbe` until the test runs it, which
    // stands for a probe still working on another thread.
    ModelFixture f;
    f.system->holdProbe = true;
    f.prompts->answer.choice = AppPrompts::RestartAnswer::Choice::cancel;
    auto model = f.make();
    std::vector<RestartReply> replies, second;
    model->confirmRestart(std::nullopt, [&](const RestartReply& r) { replies.push_back(r); });
    EXPECT_TRUE(f.prompts->questions.empty());
    EXPECT_TRUE(replies.empty());
    // The flag goes up with the request, not with the dialog. If it waited for the dialog, a
    // second request during the probe would start a second round.
    EXPECT_TRUE(model->restartAlertOpen());
    model->confirmRestart(std::string("again"), [&](const RestartReply& r) { second.push_back(r); });
    EXPECT_EQ(second, (std::vector<RestartReply>{{RestartReply::State::asking,
                                                  "The person at the computer is already being asked."}}));
    ASSERT_TRUE(f.system->pendingProbe);
    // Completing the probe opens the dialog, and the fake declines at once, so the question, both
    // replies and the lowered flag can be checked straight after this line.
    f.system->pendingProbe();
    EXPECT_EQ(f.prompts->questions.size(), 1u);
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_FALSE(model->restartAlertOpen());
}

// After consent the disk's one-time unlock is set up with the passphrase
// typed (sealed to PCR 7, or the PCRs the setting names), then the
// unattended restart follows. A refusal stops there: an alert at this
// computer (the passphrase's own text), the laptop told the restart was not
// armed, no restart. A restart refused once armed takes the unlock away at
// once. The passphrase is never in the log.
TEST(HostModel, TheOneTimeUnlockIsArmedBeforeTheRestartAndNeverOutlivesARefusal) {
    using Kind = ArmResult::Kind;
    using State = RestartReply::State;
    // Spaces, quotes and a letter outside ASCII make any trimming or escaping on the way visible,
    // and make the text distinctive enough to search the log for.
    const std::string passphrase = "typed \"disk\" passphrase ü";
    const std::string notArmed = "The computer didn't restart, as its disk couldn't be set to unlock itself once: ";
    // `calls` lists what the system was asked to do, in order, with the PCR list after "arm".
    // `alerts` holds title and text joined by a slash, and is empty where the person needs no
    // alert.
    struct Case {
        const char* name;
        std::optional<std::string> pcrSetting;
        ArmResult result;
        std::optional<std::string> restartError;
        std::vector<std::string> calls;
        std::vector<std::string> alerts;
        std::vector<RestartReply> replies;  // after "asking"
        std::string logged;
        bool restarting;
    };
    // "disarm" appears only where the unlock was armed and the restart then failed, because an
    // armed unlock would otherwise wait for some later start. A dismissed administrator's prompt
    // brings no alert, as the person did that knowingly. "7;8" isn't a valid list, so `calls`
    // stays empty although the fake was ready to arm.
    const Case cases[] = {
        {"armed", std::nullopt, {Kind::armed, "the one-time unlock is armed: /dev/sda3 key slot 1"}, std::nullopt,
         {"arm 7", "unattended restart"}, {},
         {{State::restarting, "The computer is restarting. Its disk unlocks itself once, for this restart."}},
         "info [restart] one-time unlock armed; restarting", true},
        {"sealed to the PCRs the setting names", std::string("0,2,7"), {Kind::armed, ""}, std::nullopt,
         {"arm 0,2,7", "unattended restart"}, {},
         {{State::restarting, "The computer is restarting. Its disk unlocks itself once, for this restart."}},
         "info [restart] setting up the disk's one-time unlock (PCRs 0,2,7)", true},
        {"armed, then the restart refused", std::nullopt, {Kind::armed, ""}, std::string("Interactive authentication required."),
         {"arm 7", "unattended restart", "disarm"}, {},
         {{State::restarting, "The computer is restarting. Its disk unlocks itself once, for this restart."},
          {State::failed, "The computer didn't restart: Interactive authentication required."}},
         "info [restart] the one-time unlock is removed", false},
        {"a wrong passphrase", std::nullopt, {Kind::wrongPassphrase, "the passphrase doesn't open /dev/sda3"},
         std::nullopt, {"arm 7"},
         {"This computer didn't restart / This computer didn't accept that: the passphrase doesn't open /dev/sda3."},
         {{State::failed, notArmed + "the passphrase typed at the computer didn't open the disk"}},
         "WARN [restart] one-time unlock refused: This computer didn't accept that: the passphrase doesn't open "
         "/dev/sda3.",
         false},
        {"a fault on the way", std::nullopt,
         {Kind::failed, "clevis luks bind on /dev/sda3 gave no answer within 180 s; nothing was left on the disk"},
         std::nullopt, {"arm 7"},
         {"This computer didn't restart / clevis luks bind on /dev/sda3 gave no answer within 180 s; nothing was left "
          "on the disk"},
         {{State::failed, notArmed + "clevis luks bind on /dev/sda3 gave no answer within 180 s; nothing was left on "
                                     "the disk"}},
         "WARN [restart] one-time unlock refused: clevis luks bind on /dev/sda3", false},
        {"the administrator's prompt dismissed", std::nullopt, {Kind::cancelled, "User canceled. (-128)"}, std::nullopt,
         {"arm 7"}, {}, {{State::failed, notArmed + "the administrator's password wasn't given at the computer"}},
         "info [restart] the administrator's prompt was dismissed; not restarting", false},
        {"a setting that names no PCRs", std::string("7;8"), {Kind::armed, ""}, std::nullopt, {},
         {"This computer didn't restart / The setting oneTimeUnlockPCRs isn't a list of PCR numbers from 0 to 23, "
          "such as \"7\" or \"0,7\"."},
         {{State::failed, notArmed + "The setting oneTimeUnlockPCRs isn't a list of PCR numbers from 0 to 23, such as "
                                     "\"7\" or \"0,7\"."}},
         "WARN [restart] one-time unlock refused: The setting oneTimeUnlockPCRs", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        // An unreadable disk state together with a known device is one of the combinations that
        // gives the dialog its passphrase field.
        f.system->disk = DiskUnlock::Boot::unknown;
        f.system->devices = {"/dev/sda3"};
        f.system->armResult = c.result;
        f.system->restartError = c.restartError;
        // Keeps the arming's completion in `pendingArm`, so the state between the person's consent
        // and the result can be looked at before the test lets it finish.
        f.system->holdArm = true;
        if (c.pcrSetting) f.defaults->set(OneTimeUnlock::pcrsKey, *c.pcrSetting);
        f.prompts->answer.choice = AppPrompts::RestartAnswer::Choice::restart;
        f.prompts->answer.passphrase = passphrase;
        auto model = f.make();
        Log::Capture log;
        std::vector<RestartReply> replies;
        model->confirmRestart(std::nullopt, [&](const RestartReply& r) { replies.push_back(r); });
        // The arming runs off the main thread: the dialog's round is not over.
        if (f.system->pendingArm) {
            // Reached by the rows that get as far as arming; the row with an invalid PCR setting
            // has nothing pending. The alert flag is still up so that another request can't start
            // while the disk is being changed, and the restarting flag waits for success.
            EXPECT_TRUE(model->restartAlertOpen());
            EXPECT_FALSE(model->restarting);
            EXPECT_EQ(f.system->passphrases, std::vector<std::string>{passphrase});
            f.system->pendingArm();
        }
        EXPECT_EQ(f.system->calls, c.calls);
        EXPECT_EQ(f.prompts->alerts, c.alerts);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0].state, State::asking);
        // Leaves out the first reply, whose text depends on the disk and is covered by
        // RestartQuestionTexts. Stepping past begin() is valid because the list was just checked
        // not to be empty.
        EXPECT_EQ(std::vector<RestartReply>(replies.begin() + 1, replies.end()), c.replies);
        EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        EXPECT_EQ(log.count(passphrase), 0u);
        EXPECT_EQ(model->restarting, c.restarting);
        EXPECT_FALSE(model->restartAlertOpen());
    }
}

// The engine's restart request reaches the dialog on the main queue, and its
// replies go back through the reply the engine handed over.
TEST(HostModel, ALaptopsRestartRequestIsAskedOnTheMainQueueAndAnswered) {
    // Sends the request through the stream host's observer, as the engine does, so the path to the
    // main queue and the reply function handed along with it are tested and not only
    // confirmRestart().
    ModelFixture f;
    f.system->disk = DiskUnlock::Boot::unknown;
    f.prompts->answer.choice = AppPrompts::RestartAnswer::Choice::cancel;
    auto model = f.make();
    model->start();
    ASSERT_NE(model->host(), nullptr);
    std::vector<RestartReply> replies;
    model->host()->streamHost().observer().restartRequest(std::string("Ann's laptop"),
                                                          [&](const RestartReply& r) { replies.push_back(r); });
    EXPECT_TRUE(f.prompts->questions.empty());  // not before the main queue runs
    f.main.drain();
    ASSERT_EQ(f.prompts->questions.size(), 1u);
    EXPECT_EQ(f.prompts->questions[0].restartButton, "Restart Anyway");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].state, RestartReply::State::asking);
    EXPECT_NE(replies[0].message.find("may stop at the disk passphrase"), std::string::npos);
    EXPECT_EQ(replies[1].state, RestartReply::State::declined);
    model->applicationWillTerminate();
}

// When both flags are set, restarting wins over powering off, because a restart makes the system
// announce a power-off too and the more exact reason should reach the laptop. With neither set the
// reason is quitting.
TEST(HostModel, ShutdownReasonFollowsRestartThenPowerOffAndClearsAfterAMinute) {
    ModelFixture f;
    auto model = f.make();
    EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::quitting);
    model->willPowerOff();
    EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::sessionChanged);
    model->restarting = true;
    EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::restarting);
    model->restarting = false;
    // Stops one second short of the minute to show that the flag still holds, then takes the last
    // second to show that it clears at 60 s.
    f.clock.advance(59s);
    f.main.drain();
    EXPECT_TRUE(model->poweringOff);
    f.clock.advance(1s);
    f.main.drain();
    EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::quitting);
}

TEST(HostModel, ThePlatformsPowerOffAnnouncementWaitsForTheMainThread) {
    ModelFixture f;
    auto events = std::make_shared<platform::SimPowerEvents>();
    AppContext context = f.context();
    // Puts the simulated power events into this copy of the context, so the model is built from it
    // directly and not with make().
    context.platform.powerEvents = events;
    auto model = std::make_shared<HostModel>(context, f.services());
    model->watchPowerOff();
    model->watchPowerOff();  // once is enough
    ASSERT_TRUE(events->watching());
    ASSERT_TRUE(events->announcePowerOff());
    // The power-off waits until the main thread has taken note.
    EXPECT_EQ(events->delaying(), 1);
    EXPECT_FALSE(model->poweringOff);
    f.main.drain();
    EXPECT_TRUE(model->poweringOff);
    // The delay is released only after the main thread has set the flag. Released earlier, the
    // computer could go down before the session's end had its reason.
    EXPECT_EQ(events->delaying(), 0);
    EXPECT_EQ(model->shutdownReason(), HostController::ShutdownReason::sessionChanged);
    // Dropping the last reference must also end the watch, so no announcement reaches a model that
    // is gone.
    model.reset();
    EXPECT_FALSE(events->watching());
}

// Setting the switch to the value it already has logs nothing. Switching it on changes the flag
// and logs, but leaves the stored defaults untouched.
TEST(HostModel, RoamwiseSwitchWithoutEngineChangesOnlyTheFlag) {
    ModelFixture f;
    auto model = f.make();
    Log::Capture log;
    model->setRoamwise(false);
    EXPECT_EQ(log.count("Roamwise switched"), 0u);
    model->setRoamwise(true);
    EXPECT_TRUE(model->roamwiseEnabled());
    EXPECT_TRUE(log.contains("info [roamwise] Korvel Roamwise switched on"));
    EXPECT_TRUE(f.defaults->changes().empty());
}

// Follows the switch through its asynchronous changes. The fake holds each one until finish() is
// called, whose first argument is the error text, or none for success.
TEST(HostModel, LoginWindowAccessSwitch) {
    {
        // On with a current copy installed: only the flag.
        ModelFixture f;
        auto model = f.make();
        model->setLoginWindowAccess(true);
        EXPECT_TRUE(model->loginWindowAccess());
        EXPECT_TRUE(f.system->calls.empty());
    }
    {
        // On with an outdated copy: installed again.
        ModelFixture f;
        f.system->current = false;
        auto model = f.make();
        Log::Capture log;
        model->setLoginWindowAccess(true);
        ASSERT_EQ(f.system->calls.size(), 1u);
        EXPECT_TRUE(f.system->calls[0].starts_with("install "));
        EXPECT_TRUE(model->loginWindowChanging());
        // Ignored because the install is still pending; the call count on the next line stays at
        // one. Overlapping changes could leave the switch and the installed copy disagreeing.
        model->setLoginWindowAccess(false);  // one change at a time
        EXPECT_EQ(f.system->calls.size(), 1u);
        f.system->finish(std::nullopt, true, true);
        EXPECT_FALSE(model->loginWindowChanging());
        EXPECT_TRUE(model->loginWindowCopyCurrent());
        EXPECT_TRUE(log.contains("info [loginscreen] Login Screen Access is on"));
    }
    {
        // Off: a failure shows a problem, a cancel shows none.
        ModelFixture f;
        auto model = f.make();
        Log::Capture log;
        model->setLoginWindowAccess(false);
        f.system->finish("exit 1", true, true);
        ASSERT_TRUE(model->loginWindowProblem());
        EXPECT_EQ(model->loginWindowProblem()->summary, "Reach the Login Screen didn't turn off.");
        // The attempt to turn it off failed, so the switch must show on again, in line with what
        // is still installed.
        EXPECT_TRUE(model->loginWindowAccess());
        EXPECT_TRUE(log.contains("WARN [loginscreen] Login Screen Access off failed: exit 1"));
        model->setLoginWindowAccess(false);
        // This text is what a dismissed administrator's prompt gives. It counts as a choice and
        // not a failure, so it shows no problem, and the one left by the earlier attempt is gone
        // too.
        f.system->finish("User canceled. (-128)", true, true);
        EXPECT_EQ(model->loginWindowProblem(), std::nullopt);
    }
}

TEST(HostModel, LoginScreenMovesToXOnRequest) {
    // `needsXAfter` is what the system reports once the change has ended, and the other two are
    // what the model should then show. A cancelled change differs from a failed one only in
    // showing no problem.
    struct Case {
        const char* name;
        std::optional<std::string> error;
        bool needsXAfter, switched, problem;
    };
    const Case cases[] = {
        {"done", std::nullopt, false, true, false},
        {"failed", "exit 1", true, false, true},
        {"cancelled", "User canceled. (-128)", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.system->needsX = true;
        auto model = f.make();
        EXPECT_TRUE(model->loginScreenNeedsX());
        model->useXForLoginScreen();
        model->useXForLoginScreen();  // one change at a time
        EXPECT_EQ(f.system->calls, std::vector<std::string>{"use X"});
        EXPECT_TRUE(model->loginWindowChanging());
        // Set before finish(), because the model reads the login screen's state again when the
        // change completes.
        f.system->needsX = c.needsXAfter;
        f.system->finish(c.error, true, true);
        EXPECT_FALSE(model->loginWindowChanging());
        EXPECT_EQ(model->loginScreenNeedsX(), c.needsXAfter);
        EXPECT_EQ(model->loginScreenSwitched(), c.switched);
        EXPECT_EQ(model->loginWindowProblem().has_value(), c.problem);
    }
}

// Adds a paired laptop directly to the engine's state, then answers the question both ways:
// refusing must leave the entry in place, agreeing must remove it. The recorded question ends with
// the button's label in brackets.
TEST(HostModel, ForgetAllEmptiesThePairedList) {
    ModelFixture f;
    auto model = f.make();
    model->start();
    ASSERT_NE(model->host(), nullptr);
    model->host()->state().addPaired("u1", "AB", std::string("Ann"));
    f.prompts->confirmAnswer = false;
    model->confirmForget();
    EXPECT_EQ(model->host()->state().pairedCount(), 1u);
    f.prompts->confirmAnswer = true;
    model->confirmForget();
    EXPECT_EQ(model->host()->state().pairedCount(), 0u);
    EXPECT_EQ(f.prompts->confirms.back(), "Forget all paired devices? [Forget]");
    model->applicationWillTerminate();
}

TEST(HostModel, FeedbackRequestAndOutcomes) {
    ModelFixture f;
    auto model = f.make();
    std::vector<std::optional<std::string>> results;
    auto done = [&](std::optional<std::string> r) { results.push_back(r); };
    // Without an engine there is nothing to send from, so `done` is called before sendFeedback()
    // returns and no drain is needed.
    model->sendFeedback("hi", "", false, done);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "Korvel isn't running.");

    model->start();
    ASSERT_NE(model->host(), nullptr);
    auto body = nlohmann::json::parse(model->feedbackJSON("hello", "", true));
    EXPECT_EQ(body["app"], "mac");
    EXPECT_EQ(body["appVersion"], "3.2.1");
    EXPECT_EQ(body["message"], "hello");
    EXPECT_FALSE(body.contains("email"));
    // The log was asked for, but its file doesn't exist yet. The field is then left out of the
    // request, and the feedback can still be sent.
    EXPECT_FALSE(body.contains("log"));  // no host.log
    std::string id = model->host()->state().uniqueID();
    // The request carries the engine's identifier in lower case. The lambda takes an unsigned char
    // because std::tolower is undefined for negative values, which a plain char can hold.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(body["installId"], id);

    fs::create_directories(model->logURL().parent_path());
    // Writes 2,000,008 bytes, eight more than feedbackLogBytes. The request must carry the last
    // 2,000,000, so the first eight are dropped and the text still ends in "END": the newest lines
    // are the useful ones.
    ASSERT_TRUE(common::writeFile(model->logURL(), common::view(std::string(2000005, 'a') + "END")));
    body = nlohmann::json::parse(model->feedbackJSON("m", "a@b.c", true));
    EXPECT_EQ(body["email"], "a@b.c");
    const auto log = common::fromBase64(body["log"].get<std::string>());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 2000000u);
    EXPECT_EQ(common::toString(*log).substr(log->size() - 3), "END");

    model->sendFeedback("m", "", false, done);
    f.main.drain();
    ASSERT_EQ(results.size(), 2u);
    // No text means that it was sent. Here the result arrives only after the drain, unlike the
    // refusal at the top of this test.
    EXPECT_EQ(results[1], std::nullopt);
    // No "serviceAPI" is stored, so the built-in base address is used. It already ends in a slash,
    // and the path must be joined to it without a second one.
    EXPECT_EQ(f.feedback->urls.back(), "https://api.korvel.app/v1/feedback");

    // No reply at all reads as no connection, and 201 as sent. An error shows the service's own
    // message when there is one; an empty body, or a message that isn't a string such as the
    // number 7, falls back to the general sentence with the status code.
    struct Case {
        std::optional<FeedbackTransport::Reply> reply;
        std::optional<std::string> outcome;
    } cases[] = {
        {std::nullopt, "Couldn't reach the feedback inbox. Check the internet connection and try again."},
        {FeedbackTransport::Reply{201, ""}, std::nullopt},
        {FeedbackTransport::Reply{503, R"({"message":"Busy, later."})"}, "Busy, later."},
        {FeedbackTransport::Reply{500, ""}, "The feedback inbox answered with an error (500). Try again later."},
        {FeedbackTransport::Reply{400, R"({"message":7})"}, "The feedback inbox answered with an error (400). Try again later."},
    };
    for (const auto& c : cases) EXPECT_EQ(HostModel::feedbackOutcome(c.reply), c.outcome);
    model->applicationWillTerminate();
}

TEST(HostModel, NoticeClicksOpenTheLogAWindowOrThePanel) {
    ModelFixture f;
    auto model = f.make();
    int logs = 0;
    // Passes clicks on the simulated notices to the model as the app would, with a counter in
    // place of the function that opens the log.
    f.notifications->setClickHandler([&](const platform::UserNotificationCenter::Request& r, const std::string& action) {
        model->noticeClicked(r.userInfo, action, [&] { ++logs; });
    });
    model->start();  // fails or not, the notices below are posted directly
    f.notices->permissionLost(Notices::Lost::input);
    f.notices->couldNotStart(FriendlyProblem::startup("x"));
    f.notices->paired("Ann", true);
    ASSERT_TRUE(f.notifications->click("permission-input"));
    EXPECT_EQ(model->windowRequest(), "setup");
    // Cleared between clicks, so the next check can't be met by a request left over from this one.
    model->setWindowRequest(std::nullopt);
    ASSERT_TRUE(f.notifications->click("startup"));
    EXPECT_EQ(logs, 1);
    EXPECT_EQ(model->windowRequest(), std::nullopt);
    // A notice that opens nothing of its own opens the panel: the app's, and the engine's.
    ASSERT_TRUE(f.notifications->click("paired"));
    EXPECT_EQ(model->windowRequest(), HostModel::panelRequest);
    model->setWindowRequest(std::nullopt);
    // Empty details stand for a notice that names no target, as the engine's do. It must fall
    // through to the panel and leave the log count at one.
    model->noticeClicked({}, platform::UserNotificationCenter::defaultAction, [&] { ++logs; });
    EXPECT_EQ(logs, 1);
    EXPECT_EQ(model->windowRequest(), HostModel::panelRequest);
    model->applicationWillTerminate();
}

// A laptop paired by its PIN: the PIN dialog shows how it went, and Pair a
// Laptop, on screen for a code, says "Paired with ..." rather than offering
// its code on; with no pairing view on screen nothing changes.
TEST(HostModel, APairingByPinIsNewsForThePairingViews) {
    ModelFixture f;
    auto model = f.make();
    auto dialog = std::make_shared<platform::SimPinPrompt>();
    // Wraps the simulated dialog: results go on to the dialog in any case, and to the model
    // through the main queue. The model is handed over separately by tell(), because in the app it
    // is made later than the prompt.
    ModelPinPrompt prompt(dialog, f.context().mainQueue);
    prompt.tell(model);
    const platform::PinPrompt::Result paired{true, "Paired with Sam", "Sam can now stream from this computer.", "Sam"};
    prompt.report(paired);
    f.main.drain();
    EXPECT_EQ(model->pairedName(), std::nullopt);
    model->pairingViewers = 1;
    // A failed result, sent while a pairing view is open, so only the failure itself can be the
    // reason that no name appears.
    prompt.report({false, "Wrong PIN: not paired", "", ""});
    f.main.drain();
    EXPECT_EQ(model->pairedName(), std::nullopt);
    prompt.report(paired);
    f.main.drain();
    EXPECT_EQ(model->pairedName(), "Sam");
    EXPECT_EQ(pairing::phase(*model), pairing::Phase::paired);
    EXPECT_EQ(dialog->reported().size(), 3u);  // the dialog shows every result
}

// Quit while a laptop streams asks first, naming it; nothing streaming, it
// quits at once.
TEST(HostModel, QuitDuringASessionAsksFirst) {
    ModelFixture f;
    auto model = f.make();
    EXPECT_TRUE(model->confirmQuit());
    EXPECT_TRUE(f.prompts->confirms.empty());
    HostStatus streaming;
    streaming.streaming = true;
    streaming.clientName = "Sam's Surface";
    // Sets the status directly, so a streaming session can be shown without an engine or a
    // connected laptop.
    model->preview({.status = streaming});
    f.prompts->confirmAnswer = false;
    EXPECT_FALSE(model->confirmQuit());
    f.prompts->confirmAnswer = true;
    EXPECT_TRUE(model->confirmQuit());
    // The escaped bytes are the UTF-8 form of curly double quotes around the laptop's name. The
    // list holds the question twice because both answers were tried; the first confirmQuit(), with
    // nothing streaming, asked nothing.
    EXPECT_EQ(f.prompts->confirms, std::vector<std::string>(2, "\xE2\x80\x9CSam's Surface\xE2\x80\x9D is connected. "
                                                               "Quitting ends its session. [Quit]"));
    // A session whose laptop has no name must still bring the question, with "A laptop" and no
    // quotes.
    streaming.clientName.reset();
    model->preview({.status = streaming});
    EXPECT_TRUE(model->confirmQuit());
    EXPECT_EQ(f.prompts->confirms.back(), "A laptop is connected. Quitting ends its session. [Quit]");
}

// What the engine's shutdown posted for the main thread (the session's end
// notice) is sent before the app ends, not left in the queue; and the
// connect notice says where its Disconnect is, tray or window.
TEST(HostModel, TheEnginesLastNoticesGoOutAtQuitAndTheConnectNoticeFollowsTheTray) {
    ModelFixture f;
    // Joins the engine as the app does, since the bare parts of this fixture would leave out the
    // connections this test is about.
    f.wired = true;
    f.notifications->setAutoAnswer(true);
    auto model = f.make();
    model->start();
    ASSERT_TRUE(model->host());
    const auto& alerts = model->host()->sessionAlerts();
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->endHint(), "To end the session, click Disconnect here or in Korvel's panel.");
    model->setTrayShown(false);
    // The hint is pushed into the running engine as soon as the tray state changes, so it is
    // already right for the next laptop that connects.
    EXPECT_EQ(alerts->endHint(), "To end the session, click Disconnect here or in Korvel's window.");
    alerts->connected(1, "Sam");
    f.main.drain();
    ASSERT_FALSE(f.notifications->delivered().empty());
    const auto connected = f.notifications->delivered().back();
    EXPECT_EQ(connected.body, "It can see and control this computer. To end the session, click Disconnect here or in "
                              "Korvel's window.");
    EXPECT_EQ(connected.actions, (std::vector<platform::UserNotificationCenter::Action>{{"disconnect", "Disconnect"}}));
    alerts->left(1, "Sam", SessionEnd::hostQuitting);
    // No drain comes between the laptop leaving and this call. The closing notice is still on its
    // way, so its delivery shows that termination itself runs what is waiting for the main thread.
    model->applicationWillTerminate();
    EXPECT_EQ(f.notifications->delivered().back().identifier, "laptop-disconnected");
}

// Standard output and error land in the log, appended, after a rotation past
// its limit, line by line in the order they were written: standard output was
// used before (fully buffered, as a pipe is), and a line written to it with
// puts (which gcc makes of a printf of one line) is in the file before the
// standard error line after it. Run in a child process, whose output streams
// may be moved; what the parent has not written yet is written before the
// fork, so that the child does not write it a second time.
TEST(HostModel, RedirectLogRotatesPastItsLimitAndAppends) {
    // The sizes lie on either side of the 4,194,304-byte limit: 4,194,204 bytes must stay in place
    // and 4,194,305 must be moved to "host.log.1".
    struct Case {
        std::size_t size;
        bool rotated;
    } cases[] = {{HostModel::logRotateBytes - 100, false}, {HostModel::logRotateBytes + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        common::testing::TempDir dir;
        const fs::path log = dir.path() / "Logs" / "host.log";
        fs::create_directories(log.parent_path());
        ASSERT_TRUE(common::writeFile(log, common::view(std::string(c.size, 'x'))));
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Moves the output of the whole process, which is why only the child may do it. The
            // child later leaves through _exit(), so it doesn't go on to run the rest of the tests
            // or the parent's exit handlers.
            HostModel::redirectLog(log);
            std::puts("to stdout");
            std::fprintf(stderr, "to stderr\n");
            // The raw writes below bypass the stdio buffers. Anything still buffered would land
            // after them and spoil the order that is checked.
            std::fflush(nullptr);
            // Child processes inherit descriptors 1 and 2: they lead to the log too.
            (void)!::write(STDOUT_FILENO, "fd1\n", 4);
            (void)!::write(STDERR_FILENO, "fd2\n", 4);
            ::_exit(0);
        }
        int status = 0;
        // Waits for the child to end before reading, so the file is complete. The check after it
        // tells a normal exit from a crash.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const auto text = common::readTextFile(log, 32u << 20);
        ASSERT_TRUE(text);
        EXPECT_EQ(fs::exists(dir.path() / "Logs" / "host.log.1"), c.rotated);
        const std::string written = "to stdout\nto stderr\nfd1\nfd2\n";
        // The child writes 28 bytes. Without rotation they follow the old content, giving
        // 4,194,204 + 28 = 4,194,232; after rotation the new file holds those 28 alone.
        EXPECT_EQ(text->size(), (c.rotated ? 0 : c.size) + written.size());
        EXPECT_TRUE(text->ends_with(written));
    }
}

// Setup opens unless it was shown before and the permissions are there, and it stays closed in
// snapshot mode even on a first run. The permission row withdraws screen recording alone, so one
// missing permission is enough to bring setup back.
TEST(HostModel, SetupAtLaunchUnlessShownWithBothPermissionsOrInSnapshotMode) {
    struct Case {
        const char* name;
        bool shown;
        bool granted;
        bool snapshot;
        bool expected;
    } cases[] = {
        {"first run", false, true, false, true},
        {"shown and granted", true, true, false, false},
        {"shown, permission missing", true, false, false, true},
        {"snapshot mode", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        if (c.shown) f.defaults->set("setupShown", true);
        f.screen->setGranted(c.granted);
        auto context = f.context();
        context.snapshotMode = c.snapshot;
        // A temporary on the stack is enough here, as the answer is settled by the constructor.
        // Anything that posts back to the model needs one owned by a shared_ptr, as make() gives.
        EXPECT_EQ(HostModel(context, f.services()).showSetupAtLaunch(), c.expected);
    }
}

}  // namespace
}  // namespace tolvane
