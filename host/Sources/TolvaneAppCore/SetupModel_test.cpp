/*
 * Drives the setup model through a fake system, a manual clock and a hand-run background queue, so
 * each stage of an asynchronous action can be checked on its own. A test starts an action, looks
 * at the marker and the queued work, then runs the background or calls the stored completion and
 * looks at the resulting state. Both queues stand still until the test moves them, so the order of
 * these calls is part of what is tested. The tests of plain state and version comparison need none
 * of this and call the functions directly.
 */
#include "TolvaneAppCore/SetupModel.h"

#include <gtest/gtest.h>

#include <map>

#include "Platform/sim/SimShellExtension.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/PanelLogic.h"
#include "common/Files.h"
#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the model asks for and answers nothing by itself. Completions are stored, so an
// administrator step stays "running" until the test calls pending with an error text or nullopt.
class FakeSetupSystem final : public SetupSystem {
public:
    SetupSnapshot runChecks(const std::string& appPath) override {
        // Counted when the check really runs, not when it is requested, so dropped requests leave
        // the count alone.
        ++checks;
        lastAppPath = appPath;
        return snapshot;
    }
    bool hasPersistentContentCapture() override { return entitled; }
    Task wakeForNetworkTask() override { return wake; }
    // The path becomes part of the task, which lets a test see in the recorded command which path
    // the model passed.
    Task allowInFirewallTask(const std::string& appPath) override { return {"allow", appPath}; }
    Task allowInputTask() override { return {"input-access"}; }
    Task installSoundToolsTask() override { return {"sound-tools"}; }
    // Built from adminChange(), so a recorded command also shows which action the prompt was made
    // for.
    std::string adminPrompt(AdminAction action) override { return "prompt " + adminChange(action); }
    void runAdmin(const Task& task, const std::string& prompt, Done done) override {
        std::string words;
        for (const auto& word : task) words += (words.empty() ? "" : " ") + word;
        // One line per request, task words first: "wake-on-lan eth0 | prompt turn on Wake-on-LAN".
        commands.push_back(words + " | " + prompt);
        // Holds one completion at a time. That is enough because the model starts no second
        // administrator step while one is open.
        pending = std::move(done);
    }
    void openURL(const std::string& url) override { opened.push_back(url); }
    void startSoundServer(Done done) override { soundStarts.push_back(std::move(done)); }
    void checkAsAdministrator(Done done) override {
        ++administratorReads;
        pending = std::move(done);
    }

    SetupSnapshot snapshot;
    // Not empty by default, so the wake fix reaches runAdmin(); a test clears it to get the
    // "nothing to change" path.
    Task wake{"wake-on-lan", "eth0"};
    bool entitled = false;
    int checks = 0;
    std::string lastAppPath;
    std::vector<std::string> commands;
    Done pending;
    std::vector<std::string> opened;
    // A list, unlike pending, because each start is kept and a test completes them by index.
    std::vector<Done> soundStarts;
    int administratorReads = 0;
};

// Builds a live model whose background work is collected in a vector instead of running on a
// thread. That makes "queued but not yet run" a state a test can look at.
struct SetupFixture : testing::AppFixture {
    std::shared_ptr<FakeSetupSystem> system = std::make_shared<FakeSetupSystem>();
    std::vector<std::function<void()>> background;
    std::shared_ptr<HostModel> host;
    std::shared_ptr<SetupModel> setup;

    explicit SetupFixture(std::shared_ptr<platform::ShellExtension> extension = nullptr) {
        // Set before context() is called below, since the model reads the extension through the
        // host's context.
        platform.shellExtension = std::move(extension);
        HostModel::Services s;
        // Empty engine parts: these tests see the model as it is without a running engine, with
        // the microphone unavailable and the preview count in use.
        s.makeEngine = [] { return EngineParts(); };
        s.redirectLog = false;
        host = std::make_shared<HostModel>(context(), s);
        setup = std::make_shared<SetupModel>(host, system,
                                             [this](std::function<void()> work) { background.push_back(std::move(work)); });
    }
    void runBackground() {
        // The batch is taken out first, so work queued while it runs waits for the next call.
        // Clearing is needed because a moved-from vector has no guaranteed content.
        auto work = std::move(background);
        background.clear();
        for (auto& w : work) w();
        // The work only posts its result; draining the main queue is what lets it reach the model.
        main.drain();
    }
};

TEST(SetupState, ReachableAndDoneCount) {
    using Firewall = SetupSnapshot::Firewall;
    // Each row changes one reason for being unreachable. "All unknown" must pass, as must a
    // disabled firewall with its blocking flags set, while a missing snapshot must not.
    struct Case {
        const char* name;
        bool keepAwake;
        std::optional<SetupSnapshot> checks;
        bool reachable;
    } cases[] = {
        {"no check yet", true, std::nullopt, false},
        {"keep-awake off", false, SetupSnapshot{}, false},
        {"all unknown", true, SetupSnapshot{}, true},
        {"wake off", true, SetupSnapshot{false, std::nullopt, std::nullopt, std::nullopt}, false},
        {"firewall blocks all", true, SetupSnapshot{true, true, Firewall{true, true, std::nullopt}, std::nullopt}, false},
        {"firewall blocks the app", true, SetupSnapshot{true, true, Firewall{true, false, true}, std::nullopt}, false},
        {"firewall off but blocking flags", true, SetupSnapshot{true, true, Firewall{false, true, true}, std::nullopt}, true},
        {"firewall allows", true, SetupSnapshot{std::nullopt, false, Firewall{true, false, std::nullopt}, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupState s;
        s.checks = c.checks;
        EXPECT_EQ(s.reachable(c.keepAwake), c.reachable);
    }

    SetupState s;
    s.picture = PictureSource::x11;
    s.remoteDesktop = RemoteDesktop::unconfirmed;
    s.input = InputPath::xtest;
    s.mic = MicState::driverMissing;
    s.pairedCount = 1;
    // Two steps count: input and pairing. The picture is ready but its Remote Desktop switch is
    // unconfirmed, the microphone has no driver, and without a check nothing is reachable.
    EXPECT_EQ(s.doneCount(true), 2);
    s.remoteDesktop = RemoteDesktop::confirmed;
    s.mic = MicState::receiving;
    s.checks = SetupSnapshot{};
    // Confirming the switch, receiving sound and an empty snapshot add one step each, from 2 to 5.
    EXPECT_EQ(s.doneCount(true), 5);
    // Turning keep-awake off takes away only the network step.
    EXPECT_EQ(s.doneCount(false), 4);
}

TEST(SetupState, NumericVersionComparison) {
    // By plain text order "1.10" would come before "1.9"; as numbers, 10 is above 9.
    EXPECT_GT(numericCompare("1.10", "1.9"), 0);
    EXPECT_LT(numericCompare("2.0", "10.0"), 0);
    EXPECT_EQ(numericCompare("1.2", "1.2"), 0);
    // The leading zero is ignored, so these are equal although the texts differ.
    EXPECT_EQ(numericCompare("1.02", "1.2"), 0);
    // Equal up to the end of the shorter text; the ".1" left over decides.
    EXPECT_GT(numericCompare("1.2.1", "1.2"), 0);
    EXPECT_EQ(adminChange(AdminAction::firewall), "let Korvel through the firewall");
    EXPECT_EQ(adminChange(AdminAction::microphone), "install the sound server's tools (pulseaudio-utils)");
}

TEST(SetupModel, QuickRefreshWithoutEngine) {
    SetupFixture f;
    // Shown as the paired count because there is no engine to ask.
    f.host->previewPairedCount = 3;
    // Without trust the input is blocked even though the picture comes from an X display.
    f.trust->setTrusted(false);
    // Makes the Remote Desktop switch matter. With the default, false, the state would be
    // notNeeded and there would be nothing to confirm.
    f.system->entitled = true;
    f.setup->refreshQuick();
    const auto& s = f.setup->state();
    EXPECT_EQ(s.picture, PictureSource::x11);
    EXPECT_EQ(s.input, InputPath::blocked);
    EXPECT_EQ(s.remoteDesktop, RemoteDesktop::unconfirmed);
    EXPECT_EQ(s.mic, MicState::unavailable);
    EXPECT_EQ(s.micName, std::nullopt);
    EXPECT_EQ(s.pairedCount, 3);
    // No further refresh is needed: confirming stores the answer and runs the quick pass itself.
    f.setup->confirmRemoteDesktop();
    EXPECT_EQ(f.setup->state().remoteDesktop, RemoteDesktop::confirmed);
}

TEST(SetupModel, PictureAndInputFollowTheDisplayAndTheInputBackend) {
    using platform::InputRoute;
    using platform::ScreenCaptureState;
    // Picture and input are varied separately because either can be ready without the other:
    // uinput works with no display, and an X display can be granted while input is blocked.
    struct Case {
        const char* name;
        ScreenCaptureState captured;
        const char* waylandDesktop;
        bool inputReady;
        InputRoute route;
        PictureSource picture;
        InputPath input;
        int done;  // steps 1 and 2
    } cases[] = {
        {"X display with XTEST", ScreenCaptureState::granted, "", true, InputRoute::xtest, PictureSource::x11,
         InputPath::xtest, 2},
        {"no display, uinput", ScreenCaptureState::noDisplay, "", true, InputRoute::uinput, PictureSource::noDisplay,
         InputPath::uinput, 1},
        {"X display, no way in", ScreenCaptureState::granted, "", false, InputRoute::uinput, PictureSource::x11,
         InputPath::blocked, 1},
        {"nothing", ScreenCaptureState::noDisplay, "", false, InputRoute::unknown, PictureSource::noDisplay,
         InputPath::blocked, 0},
        {"a backend that does not say, X display", ScreenCaptureState::granted, "", true, InputRoute::unknown,
         PictureSource::x11, InputPath::xtest, 2},
        {"a backend that does not say, no display", ScreenCaptureState::noDisplay, "", true, InputRoute::unknown,
         PictureSource::noDisplay, InputPath::uinput, 1},
        {"GNOME serves both", ScreenCaptureState::granted, "GNOME (Mutter)", true, InputRoute::compositor,
         PictureSource::wayland, InputPath::compositor, 2},
        {"a portal desktop before consent", ScreenCaptureState::needsConsent, "the ScreenCast portal", false,
         InputRoute::portal, PictureSource::needsConsent, InputPath::portalConsent, 0},
        {"a portal desktop, uinput before consent", ScreenCaptureState::needsConsent, "the ScreenCast portal", true,
         InputRoute::uinput, PictureSource::needsConsent, InputPath::uinput, 1},
        {"a portal desktop, both allowed", ScreenCaptureState::granted, "the ScreenCast portal", true,
         InputRoute::portal, PictureSource::wayland, InputPath::portal, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per row, so no state carries over from the row before.
        SetupFixture f;
        f.screen->setState(c.captured);
        f.screen->setWaylandDesktop(c.waylandDesktop);
        // inputReady feeds the trust flag and not the expected result; a trusted but unknown route
        // still has to be resolved from the picture.
        f.trust->setTrusted(c.inputReady);
        f.trust->setRoute(c.route);
        f.setup->refreshQuick();
        const SetupState& s = f.setup->state();
        EXPECT_EQ(s.picture, c.picture);
        EXPECT_EQ(s.input, c.input);
        EXPECT_EQ(s.waylandDesktop, c.waylandDesktop);
        // Compared with the real environment, so the test passes on machines with and without a
        // display.
        EXPECT_EQ(s.display, common::environment("DISPLAY"));
        EXPECT_EQ(s.wayland, common::environment("WAYLAND_DISPLAY"));
        const auto steps = setupwindow::steps(s, false, false, {});
        // Each comparison adds 0 or 1. A portal desktop where uinput already works gives 0 + 1 =
        // 1, because the picture still waits for consent.
        EXPECT_EQ((steps[0].status == StepStatus::done) + (steps[1].status == StepStatus::done), c.done);
    }
}

// KDE Plasma refusing this copy its own screen casts and input: the picture
// and input steps say so while the portal's dialogs are what is left.
TEST(SetupModel, TheStepsSayWhenTheDesktopRefusesThisCopy) {
    SetupFixture f;
    f.screen->setState(platform::ScreenCaptureState::needsConsent);
    f.screen->setWaylandDesktop("the ScreenCast portal");
    f.setup->refreshQuick();
    EXPECT_EQ(f.setup->state().desktopRefusal, "");
    // A refusal is extra information: it fills desktopRefusal and leaves the picture at
    // needsConsent, so the person can still be asked.
    f.screen->setRefusal("KDE Plasma shares its screen only with installed programs.");
    f.setup->refreshQuick();
    EXPECT_EQ(f.setup->state().desktopRefusal, "KDE Plasma shares its screen only with installed programs.");
    EXPECT_EQ(f.setup->state().picture, PictureSource::needsConsent);
}

TEST(SetupModel, AskingForThePortalsConsentRunsOffTheMainThreadAndSaysWhyNot) {
    using platform::InputRoute;
    using platform::ScreenCaptureState;
    // Both dialogs are tried with both answers, since they share one marker and one problem field
    // but ask different backends.
    struct Case {
        const char* name;
        Consent what;
        bool grants;
    } cases[] = {
        {"the picture, allowed", Consent::picture, true},
        {"the picture, refused", Consent::picture, false},
        {"the input, allowed", Consent::input, true},
        {"the input, refused", Consent::input, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture f;
        f.screen->setState(ScreenCaptureState::needsConsent);
        f.screen->setWaylandDesktop("the ScreenCast portal");
        f.screen->setRequestGrants(c.grants);
        // Untrusted on the portal route is the one combination that gives portalConsent, the state
        // from which asking makes sense.
        f.trust->setTrusted(false);
        f.trust->setRoute(InputRoute::portal);
        f.trust->setRequestGrants(c.grants);
        f.setup->refreshQuick();
        f.setup->askForConsent(c.what);
        EXPECT_EQ(f.setup->asking(), c.what);
        f.setup->askForConsent(c.what);  // one dialog at a time
        // Nothing is asked on the main thread: the dialog waits for the person.
        EXPECT_EQ(f.screen->requests() + f.trust->requests(), 0);
        // Still one piece of work after two calls: the second was dropped because asking() was
        // set.
        ASSERT_EQ(f.background.size(), 1u);
        f.runBackground();
        // The sum shows that exactly one dialog was opened, and the state checks below show that
        // it was the right one.
        EXPECT_EQ(f.screen->requests() + f.trust->requests(), 1);
        EXPECT_FALSE(f.setup->asking());
        const SetupState& s = f.setup->state();
        if (c.grants) {
            EXPECT_FALSE(f.setup->consentProblem());
            // No refresh is called here; the completion runs the quick pass, which finds the
            // access just granted.
            if (c.what == Consent::picture) { EXPECT_EQ(s.picture, PictureSource::wayland); }
            if (c.what == Consent::input) { EXPECT_EQ(s.input, InputPath::portal); }
        } else {
            ASSERT_TRUE(f.setup->consentProblem());
            EXPECT_EQ(f.setup->consentProblem()->first, c.what);
            EXPECT_EQ(f.setup->consentProblem()->second, common::Status::permissionDenied("refused in the dialog"));
            // After a refusal both steps must stay where they were, so that the person can try
            // again.
            EXPECT_EQ(s.picture, PictureSource::needsConsent);
            EXPECT_EQ(s.input, InputPath::portalConsent);
        }
    }
}

// On GNOME on Wayland the shell extension's status is read with the full
// check, off the main thread; turning it on runs there too, one at a time,
// and what comes of it is read again.
TEST(SetupModel, TheShellExtensionIsReadAndTurnedOnOffTheMainThread) {
    using platform::ShellExtension;
    using platform::SimShellExtension;
    using State = ShellExtension::State;
    {
        // A desktop without an extension: the full check runs, yet no status appears, and turning
        // the extension on queues nothing.
        SetupFixture elsewhere;
        elsewhere.setup->refreshQuick();
        elsewhere.setup->refreshChecks();
        elsewhere.runBackground();
        EXPECT_FALSE(elsewhere.setup->state().shellExtensionApplies);
        EXPECT_FALSE(elsewhere.setup->state().shellExtension);
        elsewhere.setup->enableShellExtension();
        EXPECT_TRUE(elsewhere.background.empty());
    }
    // refusal is what the simulated enable() answers, after is the status read next, and problem
    // is the text the model should show.
    struct Case {
        const char* name;
        State enabledState;
        common::Status refusal;
        ShellExtension::Status after;
        std::optional<std::string> problem;
    } cases[] = {
        {"the shell knows it", State::on, {}, {State::on, {}, {}}, std::nullopt},
        {"installed during the session", State::afterLogin, {}, {State::afterLogin, {}, {}}, std::nullopt},
        {"the settings cannot be written", State::on, common::Status::unavailable("gsettings set org.gnome.shell: no"),
         {State::off, {}, {}}, "gsettings set org.gnome.shell: no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto extension = std::make_shared<SimShellExtension>(ShellExtension::Status{State::off, {}, {}});
        // The state that a successful enable() leads to. It can be afterLogin, which is not a
        // failure and so must leave no problem text.
        extension->setEnabledState(c.enabledState);
        extension->setRefusal(c.refusal);
        SetupFixture f(extension);
        f.setup->refreshQuick();
        EXPECT_TRUE(f.setup->state().shellExtensionApplies);
        // Whether an extension applies is known from the quick pass, but its status only from the
        // full check.
        EXPECT_FALSE(f.setup->state().shellExtension);
        f.setup->refreshChecks();
        // Requesting the check must not query the shell on the main thread; the status is read
        // when the background work runs.
        EXPECT_EQ(extension->statusCalls, 0);
        f.runBackground();
        EXPECT_EQ(f.setup->state().shellExtension, (ShellExtension::Status{State::off, {}, {}}));

        f.setup->enableShellExtension();
        EXPECT_TRUE(f.setup->enablingShellExtension());
        f.setup->enableShellExtension();  // one at a time
        // Two requests so far and no call yet: the first is queued and the second was dropped.
        EXPECT_EQ(extension->enableCalls, 0);
        ASSERT_EQ(f.background.size(), 1u);
        f.runBackground();
        EXPECT_EQ(extension->enableCalls, 1);
        EXPECT_FALSE(f.setup->enablingShellExtension());
        // When the settings cannot be written the status is still read again and stays off, with
        // the refusal as the problem.
        EXPECT_EQ(f.setup->state().shellExtension, c.after);
        EXPECT_EQ(f.setup->shellExtensionProblem(), c.problem);
    }
}

TEST(SetupModel, WatchingTicksEverySecondAndChecksEveryTenthDroppingOverlaps) {
    SetupFixture f;
    f.setup->startWatching();
    f.setup->startWatching();  // a second appearance starts nothing new
    // One timer for two calls; a second timer would double the tick rate and bring the full checks
    // in half the time.
    EXPECT_EQ(f.scheduler.pending(), 1u);
    ASSERT_EQ(f.background.size(), 1u);
    // A request while the check runs is dropped.
    f.setup->refreshChecks();
    // Passes the watching guard but meets the running check, so the quick pass runs and no second
    // full check is queued.
    f.setup->applicationDidBecomeActive();
    EXPECT_EQ(f.background.size(), 1u);
    // Ends the first check. Were it still open, the check due at the tenth tick would be dropped
    // too.
    f.runBackground();
    EXPECT_EQ(f.system->checks, 1);
    EXPECT_TRUE(f.setup->state().checks);
    EXPECT_FALSE(f.setup->checking());
    EXPECT_EQ(f.system->lastAppPath, f.programFolder().string());

    // Ticks 1 to 9 refresh only the quick state. Each second is drained before the next, so that
    // every tick runs on its own.
    for (int i = 0; i < 9; ++i) {
        f.clock.advance(1s);
        f.main.drain();
    }
    EXPECT_TRUE(f.background.empty());
    // The tenth tick is the first whose count divides by ten, so it queues the periodic check.
    f.clock.advance(1s);
    f.main.drain();
    EXPECT_EQ(f.setup->ticks(), 10);
    EXPECT_EQ(f.background.size(), 1u);
    f.runBackground();

    f.setup->stopWatching();
    EXPECT_EQ(f.scheduler.pending(), 0u);
    // Activation is ignored once watching has stopped, so a closed window causes no checks.
    f.setup->applicationDidBecomeActive();
    EXPECT_TRUE(f.background.empty());
    // Ticks are never reset: the count goes on at the next opening.
    f.setup->startWatching();
    // Runs the check that reopening starts; the single tick after it brings the count from 10 to
    // 11, not to 1.
    f.runBackground();
    f.clock.advance(1s);
    f.main.drain();
    EXPECT_EQ(f.setup->ticks(), 11);
}

TEST(SetupModel, AdminActionsRunOneAtATimeAndReportFailures) {
    SetupFixture f;
    f.setup->turnOnWakeForNetwork();
    EXPECT_EQ(f.setup->working(), AdminAction::wakeForNetwork);
    // The firewall step is dropped, not queued: only the wake command is on record.
    f.setup->allowThroughFirewall();  // ignored while one runs
    ASSERT_EQ(f.system->commands.size(), 1u);
    EXPECT_EQ(f.system->commands[0], "wake-on-lan eth0 | prompt turn on Wake-on-LAN");
    // Plays the system's failed answer. The completion clears working(), turns the text into a
    // notice and asks for a full check.
    f.system->pending("exit status 1");
    EXPECT_EQ(f.setup->working(), std::nullopt);
    ASSERT_TRUE(f.setup->adminProblem());
    EXPECT_EQ(f.setup->adminProblem()->action, AdminAction::wakeForNetwork);
    EXPECT_EQ(f.setup->adminProblem()->problem.summary, "The system didn't turn on Wake-on-LAN.");
    EXPECT_EQ(f.background.size(), 1u);  // a full check follows every outcome
    f.runBackground();

    // The next action clears the notice; a cancelled prompt leaves none.
    f.setup->allowThroughFirewall();
    EXPECT_EQ(f.setup->adminProblem(), std::nullopt);
    EXPECT_EQ(f.system->commands.back(), "allow " + f.programFolder().string() +
                                             " | prompt let Korvel through the firewall");
    // The text of a cancelled prompt. The step ends as usual but leaves no notice, because the
    // person chose to stop.
    f.system->pending("User canceled. (-128)");
    EXPECT_EQ(f.setup->adminProblem(), std::nullopt);

    f.setup->installSoundTools();
    EXPECT_EQ(f.system->commands.back(),
              "sound-tools | prompt install the sound server's tools (pulseaudio-utils)");
    // Success must release working() too; otherwise the allowInput() on the next line would be
    // ignored.
    f.system->pending(std::nullopt);
    f.setup->allowInput();
    EXPECT_EQ(f.setup->working(), AdminAction::input);
    EXPECT_EQ(f.system->commands.back(), "input-access | prompt allow the virtual keyboard and mouse");
    // An ordinary failure, unlike the cancelled prompt above, so this one does leave a notice.
    f.system->pending("pkexec: exit status 127");
    ASSERT_TRUE(f.setup->adminProblem());
    EXPECT_EQ(f.setup->adminProblem()->action, AdminAction::input);

    // A fix with nothing to change asks nothing and says why.
    f.system->wake.clear();
    // Remembered so that the test can show no password prompt was requested.
    const auto asked = f.system->commands.size();
    f.setup->turnOnWakeForNetwork();
    EXPECT_EQ(f.system->commands.size(), asked);
    // Already released, because the completion ran inside the call itself and no answer from the
    // system was needed.
    EXPECT_EQ(f.setup->working(), std::nullopt);
    ASSERT_TRUE(f.setup->adminProblem());
    EXPECT_EQ(f.setup->adminProblem()->action, AdminAction::wakeForNetwork);
}

TEST(SetupModel, CheckingAsAdministratorIsOneAdminStepThatChecksAgain) {
    SetupFixture f;
    // Goes through the same gate as the fixes but through its own system call, so it is counted in
    // administratorReads and leaves commands empty.
    f.setup->checkAsAdministrator();
    EXPECT_EQ(f.setup->working(), AdminAction::readSettings);
    f.setup->turnOnWakeForNetwork();  // ignored while the read runs
    EXPECT_TRUE(f.system->commands.empty());
    EXPECT_EQ(f.system->administratorReads, 1);
    f.system->pending("Error executing command as another user: Not authorized (127)");
    EXPECT_EQ(f.setup->working(), std::nullopt);
    ASSERT_TRUE(f.setup->adminProblem());
    EXPECT_EQ(f.setup->adminProblem()->action, AdminAction::readSettings);
    // The action's phrase completes the sentence, which is why it has to start with a verb.
    EXPECT_EQ(f.setup->adminProblem()->problem.summary, "The system didn't read the firewall and Wake-on-LAN settings.");
    EXPECT_EQ(f.background.size(), 1u);
    // Empties the queue and ends the first check, so the single piece of work found at the end
    // belongs to the second read.
    f.runBackground();

    f.setup->checkAsAdministrator();
    // Gone as soon as the new step starts, before any answer has come.
    EXPECT_EQ(f.setup->adminProblem(), std::nullopt);
    f.system->pending(std::nullopt);
    EXPECT_EQ(f.setup->adminProblem(), std::nullopt);
    EXPECT_EQ(f.background.size(), 1u);  // the full check that shows what was read
}

TEST(SetupModel, StartingTheSoundServerChecksAgainAndExplainsAFailure) {
    SetupFixture f;
    f.setup->startSoundServer();
    ASSERT_EQ(f.system->soundStarts.size(), 1u);
    f.system->soundStarts[0]("Failed to start pipewire-pulse.service: Unit not found.");
    ASSERT_TRUE(f.setup->adminProblem());
    EXPECT_EQ(f.setup->adminProblem()->action, AdminAction::microphone);
    EXPECT_EQ(f.setup->adminProblem()->problem.summary, "The sound server didn't start.");
    // The system's own words are kept as details, while the summary stays the same for any error.
    EXPECT_EQ(f.setup->adminProblem()->problem.details, "Failed to start pipewire-pulse.service: Unit not found.");
    EXPECT_EQ(f.background.size(), 1u);  // and a full check follows
    f.runBackground();

    // A start that works clears the notice; none starts while an administrator action runs.
    f.setup->startSoundServer();
    EXPECT_FALSE(f.setup->adminProblem());
    // Completes the second start; the first one's callback stays at index 0.
    f.system->soundStarts[1](std::nullopt);
    EXPECT_FALSE(f.setup->adminProblem());
    // Leaves an administrator action open, so the start that follows is refused and the list stays
    // at two.
    f.setup->allowInput();
    f.setup->startSoundServer();
    EXPECT_EQ(f.system->soundStarts.size(), 2u);

    // The first has no colon and the second nothing before it, so only the third reaches the
    // system.
    f.setup->openSettings("not a url");
    f.setup->openSettings(":x");
    f.setup->openSettings("https://example.com/help");
    EXPECT_EQ(f.system->opened, std::vector<std::string>{"https://example.com/help"});
}

// A fixed model has neither a host nor a system, so each call here must return before it uses
// them. The final comparison shows that the given values were not touched.
TEST(SetupModel, AFixedModelIgnoresEverything) {
    SetupState s;
    s.pairedCount = 2;
    auto fixed = SetupModel::fixed(s, AdminAction::firewall, std::nullopt);
    fixed->startWatching();
    fixed->refreshQuick();
    fixed->refreshChecks();
    fixed->turnOnWakeForNetwork();
    fixed->allowInput();
    fixed->installSoundTools();
    fixed->startSoundServer();
    // A fixed model keeps its given notice as well, so even dismissing does nothing.
    fixed->dismissAdminProblem();
    EXPECT_FALSE(fixed->live());
    EXPECT_FALSE(fixed->watching());
    EXPECT_EQ(fixed->state(), s);
    EXPECT_EQ(fixed->working(), AdminAction::firewall);
}

}  // namespace
}  // namespace tolvane
