/*
 * Pins the panel's, pairing view's and setup window's decisions and wording to literal strings and
 * enum values. Tests that need a model build a SampleFixture, put sample values into it through
 * preview() or its setters, and then ask the free functions in panel and pairing what they would
 * show. The others pass plain values straight to the functions. Expected texts are mostly spelled
 * out in full, so a change of wording has to be made here as well as in the function.
 */
#include "TolvaneAppCore/PanelLogic.h"

#include <gtest/gtest.h>

#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using panel::HeroKind;
using Preview = HostModel::Preview;

// Gives each test its own HostModel. It is created as a plain local instead of through TEST_F, so
// one test can make several. The base is constructed before the constructor body runs, so
// context() is ready when the model is made.
struct SampleFixture : testing::AppFixture {
    std::shared_ptr<HostModel> model;
    SampleFixture() {
        HostModel::Services s;
        // The engine factory hands back default-constructed EngineParts, so what the tests see
        // comes from the sample values they set.
        s.makeEngine = [] { return EngineParts(); };
        s.redirectLog = false;
        model = std::make_shared<HostModel>(context(), s);
    }
};

// The rows fix the order in which heroKind tries its rules: error, starting, setup, streaming,
// waiting. Several rows satisfy two rules at once, so changing the order makes one of them fail.
TEST(MenuPanel, HeroKindFirstRuleWinsAndPillsFollow) {
    HostStatus streaming;
    streaming.streaming = true;
    struct Case {
        const char* name;
        // Rows name just the fields they care about and the rest keep Preview's defaults.
        // Designated initializers must follow the order in which Preview declares its fields.
        Preview preview;
        HeroKind hero;
        // The icon is checked apart from the card because the two rank things differently. A
        // stream with a missing permission keeps the icon live while the card asks for setup, and
        // a host that isn't running has a starting card but an idle icon.
        MenuBarState icon;
    } cases[] = {
        {"error beats a stream", {.status = streaming, .startupError = std::optional<std::string>(""), .running = true},
         HeroKind::error, MenuBarState::error},
        {"not running beats missing permissions",
         {.running = false, .screenRecordingOK = false, .accessibilityOK = false}, HeroKind::starting,
         MenuBarState::idle},
        {"setup", {.running = true, .screenRecordingOK = true, .accessibilityOK = false}, HeroKind::setup,
         MenuBarState::setupNeeded},
        {"streaming", {.status = streaming, .running = true, .screenRecordingOK = true, .accessibilityOK = true},
         HeroKind::streaming, MenuBarState::live},
        {"streaming with a missing permission: icon live, card setup",
         {.status = streaming, .running = true, .screenRecordingOK = false, .accessibilityOK = true}, HeroKind::setup,
         MenuBarState::live},
        {"waiting", {.running = true, .screenRecordingOK = true, .accessibilityOK = true}, HeroKind::waiting,
         MenuBarState::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each row, so nothing set by one row carries over into the next.
        SampleFixture f;
        f.model->preview(c.preview);
        EXPECT_EQ(panel::heroKind(*f.model), c.hero);
        EXPECT_EQ(f.model->menuBarState(), c.icon);
    }
    // These are the two kinds whose pill has another name than the hero; starting, error and setup
    // are called the same in both enums.
    EXPECT_EQ(panel::pillKind(HeroKind::streaming), panel::PillKind::live);
    EXPECT_EQ(panel::pillKind(HeroKind::waiting), panel::PillKind::ready);
}

TEST(MenuPanel, TunnelLabelSetupMessageFooterAndShortcut) {
    // Builds a status with just the two fields these cases vary: the client's address and whether
    // the agent reported the session.
    const auto from = [](std::optional<std::string> client, bool viaRoamwise) {
        HostStatus s;
        s.client = std::move(client);
        s.viaRoamwise = viaRoamwise;
        return s;
    };
    // Through Roamwise: what the agent reported.
    EXPECT_EQ(panel::tunnelLabel(from("127.0.0.1", true), RoamwiseState::connectedRelay()), "via Korvel Roamwise (relay)");
    // The flag on the session decides here, not the loopback address, which is the same in the
    // tunnel cases below. The Roamwise state merely adds the suffix, and a state that is neither
    // direct nor relay adds none.
    EXPECT_EQ(panel::tunnelLabel(from("127.0.0.1", true), RoamwiseState::connectedDirect()), "via Korvel Roamwise (direct)");
    EXPECT_EQ(panel::tunnelLabel(from("127.0.0.1", true), RoamwiseState::ready()), "via Korvel Roamwise");
    // On this computer without the agent, whatever Roamwise's state: a tunnel of one's own.
    for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        // Loopback comes in three spellings: IPv4, IPv6, and IPv4 mapped into IPv6, as a
        // dual-stack socket reports it. Each has to count as this computer.
        EXPECT_EQ(panel::tunnelLabel(from(local, false), RoamwiseState::off()), "through a tunnel on this computer");
        // A connected agent doesn't claim a session it didn't report: with the flag false, the
        // relay state has no say.
        EXPECT_EQ(panel::tunnelLabel(from(local, false), RoamwiseState::connectedRelay()),
                  "through a tunnel on this computer");
    }
    EXPECT_EQ(panel::tunnelLabel(from("192.168.1.30", false), RoamwiseState::connectedRelay()), std::nullopt);
    // Without a client address there is no label; a missing address must not pass for a local one.
    EXPECT_EQ(panel::tunnelLabel(from(std::nullopt, false), RoamwiseState::connectedRelay()), std::nullopt);

    // What is missing, in words of this desktop.
    EXPECT_EQ(panel::setupMessage(true, false),
              "Allow a virtual keyboard and mouse so a laptop's typing and clicks reach this computer.");
    // The screen's flag comes first and the input's second. Both are bool, so swapped arguments
    // would compile and show the other message.
    EXPECT_EQ(panel::setupMessage(false, true), "Log in to the desktop on this computer so a laptop can see it.");
    EXPECT_EQ(panel::setupMessage(false, false),
              "Log in to the desktop and allow a virtual keyboard and mouse so a laptop can see and control this "
              "computer.");

    // \xC2\xB7 is the middle dot in UTF-8. A hex escape takes in every hex digit that follows it,
    // so the space after it matters: a letter from a to f directly behind would become part of the
    // escape.
    EXPECT_EQ(panel::footerText(std::nullopt, MicState::driverMissing), "Version dev \xC2\xB7 Mic driver missing");
    EXPECT_EQ(panel::footerText(std::string("1.4"), MicState::receiving), "Version 1.4 \xC2\xB7 Mic receiving");
    // The footer follows the microphone's switch; a problem shows either way.
    EXPECT_EQ(panel::footerText(std::string("1.4"), MicState::waiting, false), "Version 1.4 \xC2\xB7 Mic off");
    EXPECT_EQ(panel::footerText(std::string("1.4"), MicState::waiting, true), "Version 1.4 \xC2\xB7 Mic ready");
    EXPECT_EQ(panel::footerText(std::string("1.4"), MicState::driverMissing, false),
              "Version 1.4 \xC2\xB7 Mic driver missing");
    // The key is stored in lower case and shown in upper case; a digit, as in the next line, stays
    // as it is.
    EXPECT_EQ(panel::shortcutLabel({.control = true, .key = 'q'}), "Ctrl+Q");
    EXPECT_EQ(panel::shortcutLabel({.shift = true, .key = '1'}), "Shift+1");
    // Positional values follow the struct's order: control, option, shift, command. The label
    // writes the modifiers in that same order.
    EXPECT_EQ(panel::shortcutLabel({true, true, true, true, 'q'}), "Ctrl+Alt+Shift+Super+Q");
}

// errorCard receives nothing but the error's text, so the choice between the two cards rests on
// that text. No text at all still gives a complete card, with Quit & Reopen as its main button.
TEST(MenuPanel, ErrorCardLeadsToSetupOnlyForScreenRecording) {
    const auto screen = panel::errorCard(std::string("The user declined TCCs"));
    EXPECT_EQ(screen.primary, "Open Setup");
    EXPECT_TRUE(screen.primaryOpensSetup);
    const auto other = panel::errorCard(std::nullopt);
    EXPECT_EQ(other.primary, "Quit & Reopen");
    EXPECT_EQ(other.title, "Korvel couldn't start");
    EXPECT_EQ(other.details, "");
    EXPECT_EQ(other.message, "Something stopped Korvel from starting. Quit and reopen Korvel. If it happens again, open "
                             "the log or send feedback with it attached.");
}

TEST(StreamingCard, Texts) {
    // A fixed start time keeps the results independent of the real clock.
    const auto t0 = std::chrono::system_clock::time_point(1000s);
    struct Case {
        std::chrono::seconds after;
        const char* text;
    } cases[] = {{3599s, "59:59"}, {3600s, "1:00:00"}, {3661s, "1:01:01"}, {-5s, "0:00"}, {65s, "1:05"}};
    // Hours appear from 3600 s on, and the minutes then take two digits: 3661 s is 1 h, 1 min and
    // 1 s, so "1:01:01", while 65 s is "1:05". A negative span, possible when the system clock is
    // set back, shows as "0:00".
    for (const auto& c : cases) EXPECT_EQ(panel::elapsed(t0, t0 + c.after), c.text);
    EXPECT_EQ(panel::fpsText(29.5), "30");
    EXPECT_EQ(panel::fpsText(std::nullopt), std::nullopt);
    EXPECT_EQ(panel::mbpsText(12.345), "12.3");

    HostStatus s;
    // With neither client nor settings the line is empty, without a lone separator.
    EXPECT_EQ(panel::detailLine(s, std::nullopt), "");
    EXPECT_EQ(panel::clientName(s), "your laptop");
    s.client = "10.0.0.5";
    s.settings = "1920x1080 60 fps HEVC";
    EXPECT_EQ(panel::detailLine(s, std::nullopt), "10.0.0.5 \xC2\xB7 1920x1080 60 fps HEVC");
    EXPECT_EQ(panel::detailLine(s, std::string("via Korvel Roamwise")),
              "via Korvel Roamwise \xC2\xB7 1920x1080 60 fps HEVC");
}

TEST(MenuPanel, TheCtrlChipNamesTheLaptopKeyThatActsAsCtrl) {
    SampleFixture f;
    // Asks for the chips anew at each call, since chips() returns a fresh vector that wouldn't
    // follow a later change to the model. The Ctrl chip is the third of four, so reordering the
    // chips means changing this index.
    auto ctrl = [&] { return panel::chips(*f.model).at(2); };
    EXPECT_EQ(ctrl().title, "Ctrl key");
    EXPECT_TRUE(ctrl().on);
    EXPECT_EQ(ctrl().detail, "Laptop's Ctrl");
    // The setting reads the other way round from what one may expect: with the swap on, as in this
    // new model, the laptop's Ctrl acts as Ctrl; with it off, the Super key does.
    f.model->setSwapControlAndCommand(false);
    EXPECT_FALSE(ctrl().on);
    // The key with the logo, by the name this desktop gives it.
    EXPECT_EQ(ctrl().detail, "Laptop's Super");
}

TEST(WaitingCard, TitleAndSubtitleByPairedCount) {
    EXPECT_EQ(panel::waitingTitle(0), "Pair your first laptop");
    EXPECT_EQ(panel::waitingTitle(1), "Waiting for your laptop");
    // Where the first laptop's PIN goes.
    EXPECT_EQ(panel::waitingSubtitle(0, std::nullopt),
              "Add this computer in your laptop's client, then type the PIN it shows into the dialog that opens on this "
              "computer");
    // One laptop takes the singular, and without an address the separator is left out too.
    EXPECT_EQ(panel::waitingSubtitle(1, std::nullopt), "1 laptop paired");
    EXPECT_EQ(panel::waitingSubtitle(2, std::string("Wi-Fi 10.0.0.2")), "2 laptops paired \xC2\xB7 Wi-Fi 10.0.0.2");
}

TEST(PairingView, PhasesMessagesAndCountdown) {
    SampleFixture f;
    auto& m = *f.model;
    // With no code, no result and no way to pair, the view counts as ended, not as waiting for a
    // code that can't come.
    EXPECT_EQ(pairing::phase(m), pairing::Phase::ended);
    EXPECT_EQ(pairing::endedMessage(m), "Korvel couldn't start, so it can't pair right now.");
    EXPECT_FALSE(pairing::canPair(m));
    // Once pairing is possible, the same model without a code is waiting for one.
    m.previewCanPair = true;
    EXPECT_EQ(pairing::phase(m), pairing::Phase::waiting);
    m.preview({.pairEnded = std::optional(PairingCodeWindow::CloseReason::expired())});
    EXPECT_EQ(pairing::phase(m), pairing::Phase::ended);
    EXPECT_EQ(pairing::endedMessage(m), "This code ran out. Get a new one when your laptop is ready.");
    m.preview({.pairEnded = std::optional(PairingCodeWindow::CloseReason::tooManyAttempts())});
    EXPECT_EQ(pairing::endedMessage(m), "Too many wrong codes. Get a new code to try again.");
    m.preview({.pairEnded = std::optional(PairingCodeWindow::CloseReason::cancelled())});
    EXPECT_EQ(pairing::endedMessage(m), "This code closed. Get a new one to pair a laptop.");
    m.preview({.pairCode = std::optional<std::string>("123456")});
    EXPECT_EQ(pairing::phase(m), pairing::Phase::code);
    m.preview({.pairedName = std::optional<std::string>("Ann")});
    EXPECT_EQ(pairing::phase(m), pairing::Phase::paired);
    EXPECT_EQ(pairing::subtitle(pairing::Phase::paired), "You can close this window.");
    EXPECT_EQ(pairing::subtitle(pairing::Phase::code),
              "In your laptop's GameStream client, add this computer by its name or address, then type the PIN the "
              "client shows into the dialog that opens on this computer. A client that asks for a code takes the one "
              "below.");

    // Minutes are rounded up: 599 s is 9 min 59 s and gives 10, 61 s gives 2, and exactly 60 s
    // gives 1. A code that still works therefore never reads as 0 minutes.
    EXPECT_EQ(pairing::timeLeft(599s), "Works for 10 more minutes");
    EXPECT_EQ(pairing::timeLeft(61s), "Works for 2 more minutes");
    EXPECT_EQ(pairing::timeLeft(60s), "Works for 1 more minute");
    // Half a second still counts as a minute left. Cutting the duration to whole seconds first
    // would make it 0 and show the code as run out too early.
    EXPECT_EQ(pairing::timeLeft(500ms), "Works for 1 more minute");
    EXPECT_EQ(pairing::timeLeft(0s), "This code ran out.");
}

TEST(PairingView, ViewerCountingKeepsOneCodeWhileAViewIsShown) {
    SampleFixture f;
    auto& m = *f.model;
    // Starts with leftovers of an earlier pairing, so that the clearing by the first viewer can be
    // seen.
    m.preview({.pairEnded = std::optional(PairingCodeWindow::CloseReason::expired()),
               .pairedName = std::optional<std::string>("old")});
    pairing::viewAppeared(m);  // first viewer asks: the last result is cleared
    EXPECT_EQ(m.pairingViewers, 1);
    EXPECT_EQ(m.pairEnded(), std::nullopt);
    EXPECT_EQ(m.pairedName(), std::nullopt);
    // The close reason serves as a marker beside the open code: if the second viewer asked for a
    // new code as the first did, it would be cleared.
    m.preview({.pairCode = std::optional<std::string>("111222"),
               .pairEnded = std::optional(PairingCodeWindow::CloseReason::expired())});
    pairing::viewAppeared(m);  // a second viewer shares the open code
    EXPECT_EQ(m.pairEnded(), PairingCodeWindow::CloseReason::expired());
    pairing::viewDisappeared(m);
    pairing::viewDisappeared(m);
    // One call more than there were views: the count must stop at 0, since below it the next view
    // to appear would no longer count as the first.
    pairing::viewDisappeared(m);
    EXPECT_EQ(m.pairingViewers, 0);
}

// Remote access switched on without a signed-in account asks for the sign-in
// instead of showing "Starting" for as long as it stays on.
TEST(MenuPanel, RemoteAccessWithoutAnAccountSaysSignInFirst) {
    using Mark = panel::RoamwiseLine::Mark;
    const RoamwiseAccount::Status signedOut{false, "https://accounts.example", std::nullopt};
    // A refused credential carries a reason, yet the line is the same as for a plain sign-out,
    // because the signed-in flag decides.
    const RoamwiseAccount::Status refused{false, "https://accounts.example", "credential revoked"};
    const RoamwiseAccount::Status signedIn{true, "https://accounts.example", std::nullopt};
    struct Case {
        const char* name;
        bool enabled;
        RoamwiseState state;
        // None differs from signed out: without an account status to go by, the line shows the
        // state itself, as the last row does.
        std::optional<RoamwiseAccount::Status> account;
        panel::RoamwiseLine line;
    } cases[] = {
        {"on, signed out", true, RoamwiseState::starting(), signedOut, {"Sign in first", Mark::signIn}},
        {"on, credential refused", true, RoamwiseState::starting(), refused, {"Sign in first", Mark::signIn}},
        {"on, signed in, starting", true, RoamwiseState::starting(), signedIn, {"Starting", Mark::none}},
        {"on, signed in, direct", true, RoamwiseState::connectedDirect(), signedIn, {"Connected direct", Mark::direct}},
        {"on, signed in, relay", true, RoamwiseState::connectedRelay(), signedIn, {"Connected via relay", Mark::relay}},
        {"on, error", true, RoamwiseState::error("down"), signedIn, {"down", Mark::error}},
        {"off, signed out", false, RoamwiseState::off(), signedOut, {"Off", Mark::none}},
        {"on, no sign-in in this engine", true, RoamwiseState::ready(), std::nullopt, {"Ready", Mark::none}},
    };
    for (const Case& c : cases) {
        // Compares text and mark together through the struct's own ==. The row's name is added to
        // the message to tell which case failed.
        EXPECT_EQ(panel::roamwiseLine(c.enabled, c.state, c.account), c.line) << c.name;
    }
}

TEST(SetupWindow, FooterProgressAndStepsAgreeWithTheCount) {
    // The two kinds of way back: with a menu name the text points to the applications menu,
    // without one it gives the command to run.
    const WayBack menu{"Korvel", "/usr/bin/korvel"}, command{std::nullopt, "/home/a/korvel/build/release/lib/korvel/Tolvane"};
    EXPECT_EQ(setupwindow::footerText(5, true, menu), "All set. Korvel keeps running in the system tray.");
    EXPECT_EQ(setupwindow::footerText(4, true, menu),
              "You can come back here any time from Korvel's icon in the system tray.");
    // Without a tray: the way back this copy has.
    EXPECT_EQ(setupwindow::footerText(5, false, menu),
              "All set. Korvel keeps running in its window. To come back, start Korvel again "
              "from the applications menu.");
    EXPECT_EQ(setupwindow::footerText(4, false, command),
              "You can come back here any time from Korvel's window, or start Korvel again by running "
              "/home/a/korvel/build/release/lib/korvel/Tolvane.");
    EXPECT_EQ(setupwindow::progressText(3), "3 of 5 done");

    SetupState s;
    s.picture = PictureSource::x11;
    s.remoteDesktop = RemoteDesktop::unconfirmed;
    s.input = InputPath::uinput;
    s.pairedCount = 2;
    // Six steps: the five numbered ones and remote access. The shell extension's is absent because
    // its flag isn't set.
    const auto steps = setupwindow::steps(s, true, true, RoamwiseState::ready());
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].title, "Let Korvel see the screen");
    EXPECT_EQ(steps[0].status, StepStatus::todo);
    EXPECT_EQ(steps[4].number, std::nullopt);
    EXPECT_EQ(steps[4].status, StepStatus::done);
    // Optional steps use up no number, so index and number drift apart: index 4 is remote access
    // without a number, and index 5 is step 5.
    EXPECT_EQ(steps[5].number, 5);
    int done = 0;
    for (const auto& step : steps) {
        if (step.number && step.status == StepStatus::done) ++done;
    }
    // The window's steps and the model's count must agree, or the progress text would contradict
    // the ticks shown. Both get the same keepAwake value, and optional steps are left out even
    // when done.
    EXPECT_EQ(done, s.doneCount(true));
    EXPECT_EQ(setupwindow::steps(s, true, false, {}).size(), 5u);
}

// On GNOME on Wayland an optional step after the picture's turns the shell
// extension on; it is done only while the extension runs, and the count of
// five stays the numbered steps'.
TEST(SetupWindow, TheShellExtensionStepFollowsThePictureOnlyWhereItApplies) {
    using platform::ShellExtension;
    using State = ShellExtension::State;
    SetupState s;
    s.picture = PictureSource::wayland;
    // A Wayland picture alone doesn't bring the extra step; the separate flag set next does.
    EXPECT_EQ(setupwindow::steps(s, true, false, {}).size(), 5u);
    s.shellExtensionApplies = true;
    struct Case {
        std::optional<State> state;
        StepStatus status;
    } cases[] = {
        {std::nullopt, StepStatus::todo}, {State::missing, StepStatus::todo}, {State::off, StepStatus::todo},
        {State::afterLogin, StepStatus::todo}, {State::failed, StepStatus::todo}, {State::unsupported, StepStatus::todo},
        {State::on, StepStatus::done},
    };
    for (const Case& c : cases) {
        // Names the failing row by its state's number, with -1 for the row that has no status.
        SCOPED_TRACE(c.state ? static_cast<int>(*c.state) : -1);
        // The setup state is shared by all rows, so the status of the row before has to go;
        // otherwise the row without one would test a stale value.
        s.shellExtension.reset();
        if (c.state) s.shellExtension = ShellExtension::Status{*c.state, {}, {}};
        const auto steps = setupwindow::steps(s, true, true, RoamwiseState::ready());
        // Seven is five numbered steps plus both optional ones: the extension's at index 1 and
        // remote access's at index 5.
        ASSERT_EQ(steps.size(), 7u);
        EXPECT_EQ(steps[0].number, 1);
        EXPECT_EQ(steps[1].number, std::nullopt);
        EXPECT_EQ(steps[1].kind, setupwindow::Step::Kind::shellExtension);
        EXPECT_EQ(steps[1].title, "Stream the lock screen and the login screen");
        EXPECT_EQ(steps[1].status, c.status);
        EXPECT_EQ(steps[2].number, 2);
        EXPECT_EQ(steps[5].kind, setupwindow::Step::Kind::roamwise);
        int done = 0;
        for (const auto& step : steps) {
            if (step.number && step.status == StepStatus::done) ++done;
        }
        EXPECT_EQ(done, s.doneCount(true));
        // The total stays five although seven steps are listed, and a running extension doesn't
        // raise the count.
        EXPECT_EQ(setupwindow::progressText(s.doneCount(true)), std::to_string(done) + " of 5 done");
    }
}

// The setup's word on restarts follows the autostart entry: it promises a
// start at login only while the entry is there.
TEST(SetupWindow, TheRestartNoteSaysWhetherTheAppStartsAtLogin) {
    const std::string buildTree = "This copy of Korvel runs from a build folder.";
    struct Case {
        bool encrypted;
        bool startsAtLogin;
        // When set, this reason stands in the note where the advice to turn on Start at Login
        // would be, as that switch can't help such a copy.
        std::optional<std::string> unavailable;
        const char* says;
        // A phrase from the opposite case. Checking that it is absent catches a note that says
        // both that the app starts at login and that it doesn't.
        const char* never;
    } cases[] = {
        {false, true, std::nullopt, "Korvel starts when someone logs in. Turn on automatic login", "doesn't start"},
        {false, false, std::nullopt, "Korvel doesn't start by itself: turn on Start at Login in its Settings.",
         "starts when someone logs in"},
        {false, false, buildTree, "Korvel doesn't start by itself. This copy of Korvel runs from a build folder.",
         "starts when someone logs in"},
        {true, true, std::nullopt, "someone has to type the disk's passphrase", "doesn't start"},
        {true, false, std::nullopt, "passphrase at the computer once before Korvel can show the screen. After a restart, "
                                    "Korvel doesn't start by itself",
         "starts when someone logs in"},
    };
    for (const Case& c : cases) {
        // The passphrase sentence and the one about starting are chosen independently, so the rows
        // combine them; with an encrypted disk the passphrase comes first.
        const std::string note = setupwindow::restartNote(c.encrypted, c.startsAtLogin, c.unavailable);
        EXPECT_NE(note.find(c.says), std::string::npos) << note;
        EXPECT_EQ(note.find(c.never), std::string::npos) << note;
    }
}

}  // namespace
}  // namespace tolvane
