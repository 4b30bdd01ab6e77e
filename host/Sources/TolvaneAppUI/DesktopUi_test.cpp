// Smoke tests of the front end on Qt's offscreen platform: the panel and the
// pairing window show what the model says and their controls reach the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QTableWidget>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "Platform/sim/SimAccessibilityTrust.h"
#include "Platform/sim/SimScreenCaptureAccess.h"
#include "Platform/sim/SimShellExtension.h"
#include "Platform/sim/SimUserDefaults.h"
#include "HostCore/System/SessionReport.h"
#include "TolvaneAppCore/Acknowledgements.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppCore/Theme.h"
#include "TolvaneAppCore/ThisComputer.h"
#include "TolvaneAppCore/TrayFollower.h"
#include "TolvaneAppCore/Updater.h"
#include "TolvaneAppCore/WayBack.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/PanelWindow.h"
#include "TolvaneAppUI/Snapshots.h"
#include "TolvaneAppUI/UiParts.h"
#include "TolvaneAppUI/testing/TextFit.h"
#include "common/MainLoop.h"
#include "TolvaneAppUI/testing/QtApplication.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"

// Under the leak checker: allocations the toolkit and the font libraries keep
// for the life of the process are theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    // Each line holds one pattern, which the leak checker looks for in the function, source file
    // and module names on a leak's stack. A new library needs its own "leak:" entry ending in a
    // newline, or it runs together with the entry after it.
    return "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libfontconfig\nleak:libglib-2.0\n";
}

namespace tolvane {
namespace {

using ui::testing::application;

// The order of the members matters: the scheduler is built on the clock and the loop on the
// scheduler, and the model's context holds plain pointers to all three. Members are destroyed in
// reverse, so the fixture lets go of its model before what the model points to. For the same
// reason a test declares its windows after the fixture, so that they go first.
struct UiFixture {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop loop{scheduler};
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<HostModel> model;
    std::vector<std::string> opened;
    int quits = 0;

    explicit UiFixture(std::shared_ptr<platform::ShellExtension> shellExtension = nullptr) {
        // Qt wants its application object in place before the first widget is made, so the fixture
        // asks for it before anything else.
        application();
        AppContext c;
        c.platform = platform::makeSimPlatform();
        c.platform.userDefaults = defaults;
        // This replaces whatever the simulated platform brought along. The default is null, and
        // with it the setup window has no step for the GNOME Shell extension; a test that wants
        // the step passes an extension in.
        c.platform.shellExtension = std::move(shellExtension);
        c.clock = &clock;
        c.scheduler = &scheduler;
        // Work meant for the main thread runs at once, inside the call that posts it. The model's
        // state is therefore up to date when a call returns, and settle() is needed just for what
        // Qt itself has queued.
        c.mainQueue = [](std::function<void()> work) { work(); };
        c.mainLoop = &loop;
        c.stateDirectory = dir.path() / "state";
        c.logsDirectory = dir.path() / "logs";
        HostModel::Services s;
        // The engine parts are default-built, so no real host runs behind the model. Tests put it
        // into a state with preview(), and an action that needs an engine gets the model's own
        // error text back.
        s.makeEngine = [] { return EngineParts(); };
        s.redirectLog = false;
        model = std::make_shared<HostModel>(c, s);
    }
    // The callbacks capture this fixture by pointer. A widget holding them must not call them
    // after the fixture is gone.
    ui::PanelActions actions() {
        ui::PanelActions a;
        a.openWindow = [this](const std::string& id) { opened.push_back(id); };
        a.quit = [this] { ++quits; };
        return a;
    }
    // Handling one event can post another, such as a relayout after a rebuilt card, so the queue
    // is worked through three times. It doesn't wait for timers that are still to fire, which
    // keeps the tests quick but means that delayed work needs another way to be run.
    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
};

// Finds the first label with this object name anywhere below `root`. If there is none, the result
// names the missing label, so a comparison fails with a readable message and no null pointer is
// followed.
std::string labelText(QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(name);
    return label ? label->text().toStdString() : std::string("<missing ") + name + ">";
}

TEST(DesktopUi, PanelFollowsTheModelAndChipsChangeSettings) {
    UiFixture f;
    f.model->preview({.running = true, .screenRecordingOK = true, .accessibilityOK = true});
    // The panel is made without a parent, so the test owns it. Declared after the fixture, it is
    // destroyed before the model and the callbacks it uses.
    std::unique_ptr<QWidget> panel(ui::makeMenuPanel(f.model, nullptr, f.actions(), std::nullopt));
    panel->show();
    UiFixture::settle();
    EXPECT_NE(panel->findChild<QWidget*>("waitingCard"), nullptr);
    // Looked up anew at every use, because a change of state replaces the pill: a pointer kept
    // across preview() and settle() could point to a deleted widget.
    auto pill = [&panel] { return panel->findChild<ui::StatusPill*>("statusPill"); };
    ASSERT_NE(pill(), nullptr);
    EXPECT_EQ(pill()->kind(), kit::PillKind::ready);
    EXPECT_EQ(pill()->text().toStdString(), "Ready");
    EXPECT_EQ(pill()->accessibleName().toStdString(), "Status: Ready");
    EXPECT_EQ(labelText(panel.get(), "footer"), "Version dev \xC2\xB7 Mic ready");

    auto* chip = panel->findChild<QAbstractButton*>("chip1");
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->isChecked());
    // click() goes the way of a real click: the chip changes the model, the model stores the
    // setting in the shared defaults, and the panel redraws. The checks below read all three
    // places, so a break between any two of them shows.
    chip->click();
    UiFixture::settle();
    EXPECT_FALSE(f.model->keepAwake());
    EXPECT_EQ(f.defaults->boolean("keepAwake"), false);
    EXPECT_FALSE(panel->findChild<QAbstractButton*>("chip1")->isChecked());

    // A failed start replaces the card and the pill on the next turn.
    f.model->preview({.startupError = std::optional<std::string>("bind: Address already in use")});
    UiFixture::settle();
    EXPECT_EQ(panel->findChild<QWidget*>("waitingCard"), nullptr);
    ASSERT_NE(panel->findChild<QWidget*>("errorCard"), nullptr);
    EXPECT_EQ(pill()->text().toStdString(), "Stopped");
    auto* primary = panel->findChild<ui::Button*>("primary");
    ASSERT_NE(primary, nullptr);
    // The ampersand is shown, not taken as a mnemonic.
    EXPECT_EQ(primary->text().toStdString(), "Quit && Reopen");

    // Both clicks run their callbacks directly, so the fixture's records can be read without
    // settle(). The row passes the id of the window to open, here "sessions", and leaves the
    // opening to the callback.
    panel->findChild<QAbstractButton*>("row-sessions")->click();
    panel->findChild<QAbstractButton*>("quit")->click();
    EXPECT_EQ(f.opened, std::vector<std::string>{"sessions"});
    EXPECT_EQ(f.quits, 1);
}

// Settings shows what closing the window without a tray does, as the app
// keeps it, and changes it: checked as kept when the menu opens, and a
// choice made there is what the next close does.
TEST(DesktopUi, SettingsShowsAndChangesWhatClosingWithoutATrayDoes) {
    UiFixture f;
    TrayFollower follower(false, f.defaults);
    // An answer is kept before the panel exists, so the first look at the menu proves that the
    // panel reads the stored choice and doesn't start from one of its own.
    follower.answered(TrayFollower::Answer::keepRunning);
    ui::PanelActions actions = f.actions();
    // The panel and the follower have their own enums, and this pair of callbacks translates
    // between them. No kept answer means "ask", so the follower's optional with two answers
    // becomes three menu entries.
    actions.closeChoice = [&follower] {
        const auto kept = follower.kept();
        if (!kept) return ui::CloseChoice::ask;
        return *kept == TrayFollower::Answer::quit ? ui::CloseChoice::quit : ui::CloseChoice::keepRunning;
    };
    // The reverse of closeChoice: "ask" is stored by clearing the kept answer, the other two by
    // keeping one. The two mappings must stay each other's inverse, or the menu would check a
    // different entry from the one just chosen.
    actions.setCloseChoice = [&follower](ui::CloseChoice choice) {
        follower.keep(choice == ui::CloseChoice::ask   ? std::nullopt
                      : choice == ui::CloseChoice::quit ? std::optional(TrayFollower::Answer::quit)
                                                        : std::optional(TrayFollower::Answer::keepRunning));
    };
    std::unique_ptr<QWidget> panel(ui::makeMenuPanel(f.model, nullptr, actions, std::nullopt));
    panel->show();
    UiFixture::settle();
    auto* choices = panel->findChild<QMenu*>("closeChoices");
    ASSERT_NE(choices, nullptr);
    // Gives the title of the first checked entry, or "none", so that a menu with no check mark
    // fails with a clear text.
    auto checked = [choices] {
        for (QAction* a : choices->actions())
            if (a->isChecked()) return a->text().toStdString();
        return std::string("none");
    };
    // trigger() acts like a click on the entry without opening the menu, which would need a
    // pointer and a grab. A title that matches no entry does nothing, and the expectation after
    // the call then fails.
    auto choose = [choices](const std::string& title) {
        for (QAction* a : choices->actions())
            if (a->text().toStdString() == title) a->trigger();
    };
    EXPECT_EQ(checked(), "Keep Running in the Background");
    choose("Quit");
    EXPECT_EQ(follower.closing(), TrayFollower::OnClose::quit);
    EXPECT_EQ(f.defaults->string(TrayFollower::closeKey), "quit");
    choose("Ask Each Time");
    EXPECT_EQ(follower.closing(), TrayFollower::OnClose::ask);
    // A choice the app took elsewhere (the close's own question) shows the next time the menu opens.
    follower.answered(TrayFollower::Answer::keepRunning);
    // The answer above went straight to the follower, so the panel heard nothing of it. Sending
    // the menu's own signal by name does what opening it would do, and the check marks are read
    // again from closeChoice.
    QMetaObject::invokeMethod(choices, "aboutToShow");
    EXPECT_EQ(checked(), "Keep Running in the Background");
}

// Beside a tray the panel opens inside the screen next to the icon (or the
// pointer), and goes on Escape and when another window takes the focus, but
// not for a dialog it opened itself.
TEST(DesktopUi, PanelBesideTheTrayStaysOnScreenAndGoesOnEscapeOrFocusLoss) {
    UiFixture f;
    f.model->preview({.running = true, .screenRecordingOK = true, .accessibilityOK = true});
    ui::PanelWindow window(ui::makeMenuPanel(f.model, nullptr, f.actions(), std::nullopt), true);
    // The tray rectangles below are worked out from the real screen, so the test doesn't depend on
    // its size. QRect's right() is the last column inside: on an area 800 wide starting at 0 it is
    // 799, and the icon then covers columns 775 to 798, inside the edge.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        std::optional<QRect> tray;
    } cases[] = {
        {"tray at the bottom right", QRect(area.right() - 24, area.bottom() - 24, 24, 24)},
        {"tray at the top right", QRect(area.right() - 24, area.top(), 24, 24)},
        {"no tray rectangle: the pointer", std::nullopt},
        {"an empty tray rectangle", QRect()},
    };
    for (const Case& c : cases) {
        window.present(c.tray);
        UiFixture::settle();
        EXPECT_TRUE(window.isVisible()) << c.name;
        EXPECT_TRUE(area.contains(window.geometry())) << c.name;
        // Just a real rectangle can be overlapped. The two cases without one still have to leave
        // the window wholly on the screen, whether the tray gave no answer or an empty rectangle.
        if (c.tray && !c.tray->isEmpty()) EXPECT_FALSE(window.geometry().intersects(*c.tray)) << c.name;
        window.hide();
    }

    // Escape.
    window.present(std::nullopt);
    UiFixture::settle();
    // sendEvent() delivers before it returns and doesn't take ownership, so the event can live on
    // the stack and the window's state can be checked on the next line without settle().
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &escape);
    EXPECT_FALSE(window.isVisible());

    // Another window takes the focus; the click on the tray that took it
    // does not bring the panel straight back. (The offscreen platform does
    // not hand the focus again to a window it had before: given by hand.)
    window.present(std::nullopt);
    UiFixture::settle();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isActiveWindow());
    // This window has no parent and so no tie to the panel, unlike the dialog further down. That
    // difference is what the two halves of this test compare.
    QWidget other;
    other.show();
    other.activateWindow();
    UiFixture::settle();
    EXPECT_FALSE(window.isVisible());
    // On a hidden window toggle() would normally show it. Here the call comes right after the
    // focus loss that hid the panel, as it does when a person clicks the tray icon to close it, so
    // it must stay hidden.
    window.toggle(std::nullopt);
    EXPECT_FALSE(window.isVisible());

    // A dialog the panel opened keeps it.
    window.present(std::nullopt);
    UiFixture::settle();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isActiveWindow());
    // The panel is the dialog's parent, and Qt deletes children with their parent. Being declared
    // after `window`, the dialog is destroyed first and takes itself off the parent's list, so it
    // isn't deleted a second time.
    QDialog dialog(&window);
    dialog.setModal(true);
    dialog.show();
    dialog.activateWindow();
    UiFixture::settle();
    EXPECT_TRUE(window.isVisible());
    dialog.hide();
    window.hide();
}

TEST(DesktopUi, PairWindowShowsTheCodeAndCountsItsViewer) {
    UiFixture f;
    // Set before the window is made, so that it finds pairing possible when it first shows.
    f.model->previewCanPair = true;
    std::unique_ptr<QWidget> window(ui::makePairWindow(f.model));
    window->show();
    UiFixture::settle();
    // Showing the window counts one viewer and hiding it, further down, takes it off again. The
    // count follows visibility and not the life of the widget, which still exists when the count
    // is back at 0.
    EXPECT_EQ(f.model->pairingViewers, 1);
    // The expiry is taken from the fixture's clock, which moves just when a test moves it, so the
    // time left can't shift while the test runs. 599 seconds are 9 minutes and 59 seconds, and the
    // label is expected to say 10: the started minute isn't cut off.
    f.model->preview({.pairCode = std::optional<std::string>("123456"),
                      .pairExpires = std::optional<common::SteadyTime>(f.clock.now() + std::chrono::seconds(599))});
    UiFixture::settle();
    ASSERT_NE(window->findChild<QWidget*>("pairCode"), nullptr);
    // The accessible name splits the six digits into two groups of three, so "123456" is read out
    // as "123 456".
    EXPECT_EQ(window->findChild<QWidget*>("pairCode")->accessibleName().toStdString(), "Pairing code 123 456");
    EXPECT_EQ(labelText(window.get(), "timeLeft"), "Works for 10 more minutes");
    // How to add this computer by hand: its name, its addresses, the ports.
    f.model->previewAddresses = std::vector<thiscomputer::Address>{{"192.168.1.20", "Ethernet (enp3s0)"}};
    f.model->preview({.hostname = std::string("Office Workstation")});
    UiFixture::settle();
    EXPECT_NE(labelText(window.get(), "byHandNote").find("Office Workstation"), std::string::npos);
    EXPECT_EQ(labelText(window.get(), "address"), "192.168.1.20");
    // The expected text is built from this process's own port layout and not written out, so the
    // test holds for whichever ports the process uses.
    EXPECT_EQ(labelText(window.get(), "ports"), "Ports: " + thiscomputer::portsLine(PortLayout::process()));

    // The laptop paired: the window says so and stays until it is closed.
    f.model->preview({.pairCode = std::optional<std::string>(), .pairedName = std::optional<std::string>("Sam's Laptop")});
    UiFixture::settle();
    EXPECT_EQ(labelText(window.get(), "pairedWith"), "Paired with Sam's Laptop");
    EXPECT_TRUE(window->isVisible());
    window->hide();
    EXPECT_EQ(f.model->pairingViewers, 0);

    // A sample only shows: it neither asks for a code nor counts itself.
    std::unique_ptr<QWidget> sample(ui::makePairWindow(f.model, false));
    sample->show();
    UiFixture::settle();
    EXPECT_EQ(f.model->pairingViewers, 0);
    EXPECT_EQ(f.model->pairedName(), "Sam's Laptop");
}

// The setup window's texts and buttons, as shown.
struct Shown {
    std::vector<std::string> notes;
    std::vector<std::string> buttons;
    // A phrase may stand anywhere within a label, but it has to be inside one label: a sentence
    // spread over two of them isn't found.
    bool says(const std::string& phrase) const {
        return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(phrase) != std::string::npos; });
    }
    // Unlike says(), this compares the whole title, so a trailing ellipsis counts.
    bool offers(const std::string& title) const {
        return std::find(buttons.begin(), buttons.end(), title) != buttons.end();
    }
};
Shown shownIn(QWidget* window) {
    Shown out;
    // isVisibleTo() asks whether the label would be seen if the window were. Texts of hidden parts
    // of the window are left out, and they would otherwise make says() true for states that aren't
    // shown.
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window)) out.notes.push_back(l->text().toStdString());
    // Buttons are known by their accessible name because the text carries Qt's escapes: a title
    // read as "Quit & Reopen" is held in the text as "Quit && Reopen".
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(window)) out.buttons.push_back(b->accessibleName().toStdString());
    return out;
}

TEST(DesktopUi, EachSetupStepStateSaysWhatIsTrueAndOffersItsFix) {
    // Each row names one state of the setup and what follows from it: a phrase that must be shown,
    // a button that must be there and one that must not. The last guards against offering a fix
    // that can't help in that state.
    struct Case {
        const char* name;
        std::function<void(SetupState&)> set;
        const char* says;
        const char* fix;  // a button title; empty: no fix is offered for this state
        const char* notOffered;
    };
    // The titles are compared byte by byte with UTF-8 text, so the ellipsis is spelled as its
    // three bytes and not as three dots.
    const char* allowInput = "Allow Keyboard and Mouse\xE2\x80\xA6";
    const char* allowSharing = "Allow Screen Sharing\xE2\x80\xA6";
    const char* allowControl = "Allow Remote Control\xE2\x80\xA6";
    const char* turnOn = "Turn On";
    using State = platform::ShellExtension::State;
    // Makes the setter for a row about the extension. The returned function outlives this call, so
    // it keeps its own copies of the state and the problem text.
    const auto gnome = [](State state, std::string problem = {}) {
        return [state, problem](SetupState& s) {
            s.shellExtensionApplies = true;
            s.shellExtension = platform::ShellExtension::Status{state, problem, {}};
        };
    };
    const Case cases[] = {
        {"X display reachable", [](SetupState& s) { s.display = ":0"; }, "Your laptop sees the X display :0.", "",
         "Quit & Reopen"},
        {"X display unreachable",
         [](SetupState& s) {
             // All rows without a display use the same picture value. What the person reads
             // depends on the names beside it: the X display if just that one is known, the
             // Wayland desktop if there is one, and a text naming both variables if there is
             // neither.
             s.picture = PictureSource::noDisplay;
             s.display = ":1";
         },
         "can't reach the X display :1. Log in to the desktop", "Quit & Reopen", ""},
        {"no display at all", [](SetupState& s) { s.picture = PictureSource::noDisplay; },
         "found no desktop to show (neither WAYLAND_DISPLAY nor DISPLAY is set)", "Quit & Reopen", allowSharing},
        {"Wayland desktop unreachable",
         [](SetupState& s) {
             // Both names are set here, as on a Wayland session that also runs an X server. The
             // Wayland desktop is the one the text has to name.
             s.picture = PictureSource::noDisplay;
             s.wayland = "wayland-0";
             s.display = ":0";
         },
         "can't capture the Wayland desktop wayland-0. Log in", "Quit & Reopen", allowSharing},
        {"Wayland desktop captured",
         [](SetupState& s) {
             s.picture = PictureSource::wayland;
             s.wayland = "wayland-0";
             s.waylandDesktop = "GNOME (Mutter)";
         },
         "Your laptop sees the Wayland desktop wayland-0 through GNOME (Mutter).", "", "Quit & Reopen"},
        {"the portal needs the person's consent", [](SetupState& s) { s.picture = PictureSource::needsConsent; },
         "only once you allow it in its screen-sharing dialog (the ScreenCast portal)", allowSharing, "Quit & Reopen"},
        {"input through XTEST", [](SetupState&) {}, "reach the X display (XTEST)", "", allowInput},
        {"input through uinput", [](SetupState& s) { s.input = InputPath::uinput; }, "(/dev/uinput).", "", allowInput},
        {"input through the compositor", [](SetupState& s) { s.input = InputPath::compositor; },
         "reach the Wayland compositor directly", "", allowInput},
        {"input through the portal", [](SetupState& s) { s.input = InputPath::portal; },
         "through its remote-control portal (RemoteDesktop), which you allowed", "", allowControl},
        {"the input portal needs the person's consent", [](SetupState& s) { s.input = InputPath::portalConsent; },
         "only once you allow it in its remote-control dialog (the RemoteDesktop portal)", allowControl, ""},
        {"or uinput instead of the portal", [](SetupState& s) { s.input = InputPath::portalConsent; },
         "Or use a virtual keyboard and mouse, which works on every desktop: a udev rule", allowInput, ""},
        {"no way for input", [](SetupState& s) { s.input = InputPath::blocked; }, "a udev rule lets whoever is logged in",
         allowInput, allowControl},
        {"sound tools missing",
         [](SetupState& s) {
             // The microphone is in the same state in this row and the next two. What the sound
             // check found picks the text and the fix: install the tools, start the server, or
             // reopen the app. `checks` can be written through because the loop below fills it
             // before a row's setter runs.
             s.mic = MicState::driverMissing;
             s.checks->sound = SoundTools::missing;
         },
         "the Debian package pulseaudio-utils", "Install pulseaudio-utils\xE2\x80\xA6", "Start Sound Server"},
        {"sound server down",
         [](SetupState& s) {
             s.mic = MicState::driverMissing;
             s.checks->sound = SoundTools::serverDown;
         },
         "No sound server answers (PipeWire or PulseAudio)", "Start Sound Server", "Install pulseaudio-utils\xE2\x80\xA6"},
        {"server refused the microphone",
         [](SetupState& s) {
             s.mic = MicState::driverMissing;
             s.checks->sound = SoundTools::ready;
         },
         "The sound server didn't add the Korvel Microphone", "Quit & Reopen", "Start Sound Server"},
        {"microphone ready under another name", [](SetupState& s) { s.micName = "Pipe Source"; },
         "Apps on this computer list it as Pipe Source.", "", "Start Sound Server"},
        {"GNOME: the extension not read yet", [](SetupState& s) { s.shellExtensionApplies = true; },
         "Checking GNOME Shell", "", turnOn},
        {"GNOME: what the extension allows", [](SetupState& s) { s.shellExtensionApplies = true; },
         "so you see the lock screen and the login screen on your laptop and type the password there", "", ""},
        {"GNOME: the extension runs", gnome(State::on), "The extension is on.", "", turnOn},
        {"GNOME: another program holds the host's name",
         [](SetupState& s) {
             // The extension counts as on here, yet the name of the other holder takes precedence
             // over "The extension is on.": without its name on the bus the host isn't the one the
             // extension talks to.
             s.shellExtensionApplies = true;
             s.shellExtension = platform::ShellExtension::Status{State::on, {}, "/home/sam/squat (pid 104)"};
         },
         "Another program holds Korvel's name on the session bus: /home/sam/squat (pid 104).", "", turnOn},
        {"GNOME: the extension is off", gnome(State::off), "The extension is off. Turn it on here", turnOn, ""},
        {"GNOME: turned on for the next login", gnome(State::afterLogin),
         "GNOME starts it when you next log in: log out of GNOME and back in.", "", turnOn},
        {"GNOME: the login screen's", gnome(State::afterLogin),
         "Korvel's package turns the extension on for GNOME's login screen (GDM) itself.", "", turnOn},
        {"GNOME: the extension is not installed", gnome(State::missing),
         "The extension isn't installed: it comes with Korvel's package (in /usr/share/gnome-shell/extensions).", "",
         turnOn},
        {"GNOME: the shell could not run it", gnome(State::failed, "TypeError: x is undefined"),
         "GNOME Shell couldn't start the extension (TypeError: x is undefined). Install Korvel's latest package", "",
         turnOn},
        // Another version of GNOME: no update helps, and nothing is promised
        // of the login screen.
        {"GNOME: this version cannot load it", gnome(State::unsupported, "it works on GNOME 43 and 44 only"),
         "This version of GNOME can't load the extension: it works on GNOME 43 and 44 only. Updating Korvel doesn't "
         "change that.",
         "", turnOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps the rows apart: showing the setup window writes to
        // the defaults, and the next row must not find that.
        UiFixture f;
        SetupState s;
        s.picture = PictureSource::x11;
        s.input = InputPath::xtest;
        s.mic = MicState::waiting;
        s.checks = SetupSnapshot{true, false, std::nullopt, SoundTools::ready};
        // The setter runs last, over a common state in which picture and input go through X and
        // the sound tools are ready. A row therefore states just what differs, and changing the
        // values above can change the outcome of many rows.
        c.set(s);
        // The window gets a setup model made directly from `s`, so a row can describe a desktop,
        // portal or GNOME version that the machine running the test doesn't have.
        std::unique_ptr<QWidget> window(ui::makeSetupWindow(f.model, SetupModel::fixed(s, std::nullopt, std::nullopt),
                                                            f.actions()));
        window->show();
        UiFixture::settle();
        const Shown shown = shownIn(window.get());
        EXPECT_TRUE(shown.says(c.says)) << ::testing::PrintToString(shown.notes);
        // Many states have no button that helps, and their rows skip this check. For those,
        // `notOffered` is what shows that no unsuitable button appears.
        if (*c.fix) { EXPECT_TRUE(shown.offers(c.fix)) << ::testing::PrintToString(shown.buttons); }
        if (*c.notOffered) { EXPECT_FALSE(shown.offers(c.notOffered)) << ::testing::PrintToString(shown.buttons); }
    }
}

// Records what the setup window's buttons ask of the system.
struct RecordingSetupSystem final : SetupSystem {
    // Gives back what the test put into `snapshot`, so no check looks at the real machine.
    SetupSnapshot runChecks(const std::string&) override { return snapshot; }
    bool hasPersistentContentCapture() override { return false; }
    // The tasks are single words that would run nothing. They exist so that `commands` tells which
    // button asked.
    Task wakeForNetworkTask() override { return {"wake"}; }
    Task allowInFirewallTask(const std::string&) override { return {"firewall"}; }
    Task allowInputTask() override { return {"input rule"}; }
    Task installSoundToolsTask() override { return {"sound tools"}; }
    std::string adminPrompt(AdminAction) override { return "prompt"; }
    // Notes the first word of the task and never calls Done. The fix thus stays under way for as
    // long as the test likes, which is how the "Waiting for the administrator" state can be looked
    // at. Calling Done here would end that state at once.
    void runAdmin(const Task& task, const std::string&, Done) override { commands.push_back(task.at(0)); }
    void openURL(const std::string&) override {}
    void startSoundServer(Done) override { commands.push_back("start sound server"); }
    SetupSnapshot snapshot;
    std::vector<std::string> commands;
};

// The button of `window` a person sees under `title`, or none.
QAbstractButton* visibleButton(QWidget& window, const std::string& title) {
    // Titles go by accessible name, as in shownIn(). A hidden button with the right title is
    // passed over, so null means that a person wouldn't see it, not that it doesn't exist.
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (b->accessibleName().toStdString() == title && b->isVisibleTo(&window)) return b;
    return nullptr;
}

// The setup window over `system`, its background work held until the test
// runs it (runQueued), as a slow check or fix would leave it.
struct QueuedSetupWindow {
    // Declared first because the runner given to `setup` appends to it, and work may arrive as
    // soon as the window shows. The runner holds a pointer to this object, so the object must stay
    // where it was built: a copy or a move would leave the runner writing to the old one.
    std::vector<std::function<void()>> background;
    std::shared_ptr<SetupModel> setup;
    std::unique_ptr<QWidget> window;
    QueuedSetupWindow(UiFixture& f, std::shared_ptr<SetupSystem> system)
        : setup(std::make_shared<SetupModel>(f.model, std::move(system),
                                             [this](std::function<void()> work) { background.push_back(std::move(work)); })),
          window(ui::makeSetupWindow(f.model, setup, f.actions())) {
        window->show();
        // Runs the work queued so far, such as the first checks, so a test starts from a window
        // that already shows their results.
        runQueued();
    }
    void runQueued() {
        // The list is taken out before its entries run. Work that they queue in turn lands in the
        // new, empty list and waits for the next call, and the loop isn't upset by an append to
        // the vector it walks over.
        for (auto& work : std::exchange(background, {})) work();
        UiFixture::settle();
    }
    QAbstractButton* button(const std::string& title) { return visibleButton(*window, title); }
};

TEST(DesktopUi, SetupFixButtonsReachTheSystem) {
    UiFixture f;
    auto trust = std::dynamic_pointer_cast<platform::SimAccessibilityTrust>(f.model->context().platform.accessibilityTrust);
    ASSERT_TRUE(trust);
    // Has to come before the window is made: its constructor runs the first checks, and the step
    // for input is offered just when they find the way blocked.
    trust->setTrusted(false);
    auto system = std::make_shared<RecordingSetupSystem>();
    QueuedSetupWindow w(f, system);
    auto& setup = w.setup;
    auto& window = w.window;
    ASSERT_EQ(setup->state().input, InputPath::blocked);

    // The title is looked up again at each use because it changes with the state of the fix, and
    // after settle() the widget behind it may be a new one.
    auto button = [&](const std::string& title) { return w.button(title); };
    ASSERT_NE(button("Allow Keyboard and Mouse\xE2\x80\xA6"), nullptr);
    button("Allow Keyboard and Mouse\xE2\x80\xA6")->click();
    UiFixture::settle();
    // The request is there without runQueued(): administrator tasks go straight from the click to
    // the system, which reports back later through Done. Work that blocks goes through the
    // background runner instead, as the next test shows.
    EXPECT_EQ(system->commands, (std::vector<std::string>{"input rule"}));
    // While the rule is being installed, its button says so and every administrator button waits.
    EXPECT_NE(button("Waiting for the administrator\xE2\x80\xA6"), nullptr);
    window->hide();
}

TEST(DesktopUi, SetupConsentButtonsAskThePortalOffTheMainThread) {
    UiFixture f;
    const auto& p = f.model->context().platform;
    auto screen = std::dynamic_pointer_cast<platform::SimScreenCaptureAccess>(p.screenCaptureAccess);
    auto trust = std::dynamic_pointer_cast<platform::SimAccessibilityTrust>(p.accessibilityTrust);
    ASSERT_TRUE(screen && trust);
    screen->setState(platform::ScreenCaptureState::needsConsent);
    // The simulated person will refuse. The request is still made, which `requests()` counts, and
    // the window has to report the refusal.
    screen->setRequestGrants(false);
    QueuedSetupWindow w(f, std::make_shared<RecordingSetupSystem>());
    auto& window = w.window;
    auto button = [&](const std::string& title) { return w.button(title); };
    ASSERT_NE(button("Allow Screen Sharing\xE2\x80\xA6"), nullptr);
    button("Allow Screen Sharing\xE2\x80\xA6")->click();
    UiFixture::settle();
    // The dialog waits for the person: the button says so until the answer comes.
    EXPECT_EQ(screen->requests(), 0);
    EXPECT_NE(button("Waiting for your answer in the dialog\xE2\x80\xA6"), nullptr);
    // Up to here the portal hasn't been asked, although the button was clicked: the request waits
    // in the background queue. Made on the main thread it would freeze the window until the person
    // answers the dialog.
    w.runQueued();
    EXPECT_EQ(screen->requests(), 1);
    EXPECT_TRUE(shownIn(window.get()).says("Not allowed: refused in the dialog"));
    window->hide();
}

// On GNOME on Wayland the extension's step turns it on off the main thread
// and then shows what came of it; elsewhere there is no such step.
TEST(DesktopUi, SetupShellExtensionStepTurnsItOnOffTheMainThread) {
    using platform::ShellExtension;
    {
        UiFixture elsewhere;
        // The runner given here drops its work, so no check ever reports. The step must be absent
        // because the platform has no extension, not because a result is still awaited.
        std::unique_ptr<QWidget> window(ui::makeSetupWindow(
            elsewhere.model, std::make_shared<SetupModel>(elsewhere.model, nullptr, [](std::function<void()>) {}),
            elsewhere.actions()));
        window->show();
        UiFixture::settle();
        EXPECT_EQ(window->findChild<QWidget*>("stepShellExtension"), nullptr);
        EXPECT_FALSE(shownIn(window.get()).says("GNOME Shell extension"));
        window->hide();
    }
    // The test keeps its own pointer to the extension to count the calls and to change the status
    // behind the model's back.
    auto extension = std::make_shared<platform::SimShellExtension>(ShellExtension::Status{ShellExtension::State::off, {}, {}});
    UiFixture f(extension);
    QueuedSetupWindow w(f, std::make_shared<RecordingSetupSystem>());
    auto& setup = w.setup;
    auto& window = w.window;
    EXPECT_NE(window->findChild<QWidget*>("stepShellExtension"), nullptr);
    auto button = [&](const std::string& title) { return w.button(title); };
    ASSERT_NE(button("Turn On"), nullptr);
    button("Turn On")->click();
    UiFixture::settle();
    // The click alone must not have called the extension, just as with the portal: the button
    // already says "Turning On" while the call still sits in the queue.
    EXPECT_EQ(extension->enableCalls, 0);
    EXPECT_NE(button("Turning On\xE2\x80\xA6"), nullptr);
    // One run has to do for both halves: the queued work turns the extension on, and its outcome
    // reaches the window, which drops the button.
    w.runQueued();
    EXPECT_EQ(extension->enableCalls, 1);
    EXPECT_EQ(button("Turn On"), nullptr);
    EXPECT_TRUE(shownIn(window.get()).says("The extension is on."));

    // A failure is said, and the button is there again.
    extension->setStatus({ShellExtension::State::off, {}, {}});
    extension->setRefusal(common::Status::unavailable("gsettings set org.gnome.shell: read-only"));
    // The new status was set on the simulated extension directly, and the model still believes it
    // is on. refreshChecks() queues another look and runQueued() carries it out; without the two,
    // "Turn On" would not come back.
    setup->refreshChecks();
    w.runQueued();
    ASSERT_NE(button("Turn On"), nullptr);
    button("Turn On")->click();
    w.runQueued();
    EXPECT_TRUE(shownIn(window.get()).says("Couldn't turn the extension on: gsettings set org.gnome.shell: read-only"));
    EXPECT_NE(button("Turn On"), nullptr);
    window->hide();
}

TEST(DesktopUi, SetupWindowCountsStepsAndMarksSetupShown) {
    UiFixture f;
    auto setup = std::make_shared<SetupModel>(f.model, nullptr, [](std::function<void()>) {});
    std::unique_ptr<QWidget> window(ui::makeSetupWindow(f.model, setup, f.actions()));
    window->show();
    UiFixture::settle();
    // Showing the window is enough to store this; no button has to be pressed.
    EXPECT_EQ(f.defaults->boolean("setupShown"), true);
    // The model watches for changes while the window is visible and stops when it is hidden, so a
    // closed setup window costs no repeated checks.
    EXPECT_TRUE(setup->watching());
    // Both permissions granted by the sim; no engine: no microphone, no check, no laptop.
    EXPECT_EQ(labelText(window.get(), "progress"), "2 of 5 done");
    EXPECT_EQ(labelText(window.get(), "setupFooter"), "You can come back here any time from Korvel's icon in the system tray.");
    window->hide();
    EXPECT_FALSE(setup->watching());
}

TEST(DesktopUi, FeedbackWindowChecksTheMessageAndShowsTheModelsAnswer) {
    UiFixture f;
    std::unique_ptr<QWidget> window(ui::makeFeedbackWindow(f.model));
    window->show();
    UiFixture::settle();
    auto* message = window->findChild<QPlainTextEdit*>("message");
    auto* send = window->findChild<QAbstractButton*>("send");
    ASSERT_TRUE(message && send);
    EXPECT_FALSE(send->isEnabled());
    // One character over the limit of 5,000: the counter changes its wording and sending stays
    // off.
    message->setPlainText(QString(5001, 'a'));
    EXPECT_EQ(labelText(window.get(), "counter"), "5001 of 5,000 characters");
    EXPECT_FALSE(send->isEnabled());
    // Twelve characters are typed, but the counter says 9: the two spaces in front and the newline
    // at the end aren't counted. The limit therefore applies to the message without its outer
    // blanks.
    message->setPlainText("  It froze.\n");
    EXPECT_EQ(labelText(window.get(), "counter"), "9 of 5,000");
    ASSERT_TRUE(send->isEnabled());
    send->click();  // no engine runs here: the model answers with its text
    UiFixture::settle();
    EXPECT_EQ(labelText(window.get(), "feedbackError"), "Korvel isn't running.");
    // After a failure the text is still there as it was typed, blanks included, and the button
    // works, so the person can try again without writing it anew.
    EXPECT_EQ(message->toPlainText().toStdString(), "  It froze.\n");
    EXPECT_TRUE(send->isEnabled());
}

TEST(DesktopUi, SessionsWindowListsTheSampleNewestFirst) {
    UiFixture f;
    std::vector<SessionReport> sample(2);
    // A fixed moment instead of the current time keeps the sample the same on every run. The
    // reports are given oldest first, so finding the second one in the top row shows that the
    // window turns them round.
    sample[0].start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    sample[0].end = sample[0].start + std::chrono::minutes(10);
    sample[0].client = "10.0.0.1";
    sample[1].start = sample[0].start + std::chrono::hours(2);
    sample[1].end = sample[1].start + std::chrono::minutes(5);
    sample[1].client = "10.0.0.2";
    std::unique_ptr<QWidget> window(ui::makeSessionsWindow(sample));
    window->show();
    UiFixture::settle();
    auto* table = window->findChild<QTableWidget*>("sessionsTable");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 1)->text().toStdString(), "10.0.0.2");
    // The total adds the lengths of both sessions: 10 minutes and 5 minutes are 600 + 300 = 900
    // seconds. The two hours between their starts don't count.
    EXPECT_EQ(labelText(window.get(), "sessionsSubtitle"), "2 sessions, " + SessionReport::lengthText(900) + " in all.");
    // The shorter session is also the newer one, so this row looks the same as before the sort.
    // The descending sort below is what proves that the column is really ordered.
    table->sortItems(2, Qt::AscendingOrder);  // by length
    EXPECT_EQ(table->item(0, 1)->text().toStdString(), "10.0.0.2");
    table->sortItems(2, Qt::DescendingOrder);
    EXPECT_EQ(table->item(0, 1)->text().toStdString(), "10.0.0.1");
}

// Every window and the panel, in states that show most of their controls,
// draw only kit controls where the kit has one.
TEST(DesktopUi, PanelAndWindowsUseNoStockControls) {
    UiFixture f;
    f.model->previewRoamwise = true;
    f.model->previewCanPair = true;
    f.model->preview({.running = true,
                      .screenRecordingOK = true,
                      .accessibilityOK = true,
                      .pairCode = std::optional<std::string>("123456"),
                      .pairExpires = std::optional<common::SteadyTime>(f.clock.now() + std::chrono::seconds(300)),
                      .hostProblem = std::optional<FriendlyProblem>(
                          FriendlyProblem{FriendlyProblem::Kind::other, "A problem", "Try again.", "details"})});
    SetupState state;
    state.checks = SetupSnapshot{};
    state.checks->wakeForNetwork = false;
    auto setup = SetupModel::fixed(state, std::nullopt, std::nullopt);
    // The views are kept as functions so that each is built, looked at and destroyed on its own.
    // They capture the locals of this test by reference and must not be called after it.
    struct View {
        const char* name;
        std::function<QWidget*()> make;
    };
    const View views[] = {
        {"panel", [&] { return ui::makeMenuPanel(f.model, nullptr, f.actions(), std::nullopt); }},
        {"setup", [&] { return ui::makeSetupWindow(f.model, setup, f.actions()); }},
        {"roamwise step", [&] { return ui::makeRoamwiseStep(f.model); }},
        {"pair", [&] { return ui::makePairWindow(f.model); }},
        {"feedback", [&] { return ui::makeFeedbackWindow(f.model); }},
        {"sessions", [&] { return ui::makeSessionsWindow(std::vector<SessionReport>(1)); }},
        {"acknowledgements", [&] { return ui::makeAcknowledgementsWindow("# Notices\n## OpenSSL\nCryptography.\n"); }},
    };
    for (const View& v : views) {
        std::unique_ptr<QWidget> view(v.make());
        // With this attribute show() lays the widgets out and marks them visible without putting a
        // window on the screen. The layout is needed for the picture taken below.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->show();
        UiFixture::settle();
        const QImage image = view->grab().toImage();
        EXPECT_FALSE(image.isNull()) << v.name;
        EXPECT_GT(image.width(), 100) << v.name;
        // findChildren() also matches classes derived from the one asked for, so a kit control
        // built on top of one of these stock classes would be caught here too.
        EXPECT_TRUE(view->findChildren<QPushButton*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QCheckBox*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QGroupBox*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QToolButton*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QProgressBar*>().isEmpty()) << v.name;
        // Every button and switch is the kit's (the table's own corner
        // button aside).
        for (QAbstractButton* b : view->findChildren<QAbstractButton*>()) {
            // The kit's classes have no meta-object of their own, so they are recognised by a
            // dynamic_cast. The corner button is the reverse case: its class is private to Qt and
            // can be named just through its meta-object.
            EXPECT_TRUE(dynamic_cast<ui::KitButtonBase*>(b) || b->inherits("QTableCornerButton"))
                << v.name << ": " << b->metaObject()->className() << " " << b->objectName().toStdString();
        }
        view->hide();
    }
}

std::string pngSignature(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char bytes[8] = {};
    in.read(bytes, 8);
    // The length is what was really read. A missing or shorter file gives a shorter string, which
    // can't equal the eight bytes of a PNG signature.
    return std::string(bytes, static_cast<std::size_t>(in.gcount()));
}

TEST(Snapshots, RendersTheFilteredViewsAndAlwaysTheMenuBarAsPngFiles) {
    struct Case {
        const char* only;
        const char* file;
        int width;
        int height;  // 0: the view's own
    };
    const Case cases[] = {
        {"sessions-empty-light", "sessions-empty-light.png", 900, 420},
        {"window-first-run-dark", "window-first-run-dark.png", 600, 780},
        {"setup-mixed-light", "setup-mixed-light.png", 600, 0},
        {"menu-streaming-dark", "menu-streaming-dark.png", 0, 0},
        {"pair-code-light", "pair-code-light.png", 0, 0},
        {"feedback-error-dark", "feedback-error-dark.png", 0, 0},
        {"setup-roamwise-error-light", "setup-roamwise-error-light.png", 600, 0},
        {"pin-typed-dark", "pin-typed-dark.png", 420, 0},
    };
    for (const Case& c : cases) {
        // Each filter gets its own fixture and folder, so a file found below was written by this
        // run and not by the one before.
        UiFixture f;
        ui::SnapshotRun run;
        run.folder = f.dir.path() / "shots";
        run.filter.only = c.only;
        run.acknowledgements = "";
        // The same defaults that the model uses, so the check at the end of the loop sees any
        // setting the run leaves behind.
        run.defaults = f.defaults;
        std::ostringstream out;
        // The view at scale 1 and 2, and the six menu-bar images.
        EXPECT_EQ(ui::renderSnapshots(run, f.model, out), 8) << c.only;
        EXPECT_EQ(out.str(), "wrote snapshots to " + run.folder.string() + "\n");

        const auto path = run.folder / c.file;
        EXPECT_EQ(pngSignature(path), std::string("\x89PNG\r\n\x1a\n", 8)) << c.file;
        const QImage image(QString::fromStdString(path.string()), "PNG");
        ASSERT_FALSE(image.isNull()) << c.file;
        if (c.width) EXPECT_EQ(image.width(), c.width) << c.file;
        else EXPECT_GT(image.width(), 100) << c.file;
        if (c.height) EXPECT_EQ(image.height(), c.height) << c.file;
        else EXPECT_GT(image.height(), 100) << c.file;
        std::string doubled = c.file;
        doubled.replace(doubled.size() - 4, 4, "@2x.png");
        const QImage sharp(QString::fromStdString((run.folder / doubled).string()), "PNG");
        EXPECT_EQ(sharp.size(), image.size() * 2) << doubled;

        // The menu-bar images are drawn at scale 4, so the strip of states measures 140 by 24 and
        // a single icon 17 by 16 in logical pixels.
        EXPECT_EQ(QImage(QString::fromStdString((run.folder / "menubar-states-dark@4x.png").string())).size(),
                  QSize(560, 96));
        EXPECT_EQ(QImage(QString::fromStdString((run.folder / "menubar-setupNeeded@4x.png").string())).size(),
                  QSize(68, 64));
        // Views outside the filter are not drawn.
        EXPECT_FALSE(std::filesystem::exists(run.folder / "sessions-sample-light.png"));
        // The keep-awake setting was absent before the run and is again.
        EXPECT_FALSE(f.defaults->value("keepAwake").has_value());
    }
}

TEST(Snapshots, KeepsASettingAndReportsFilesItCannotWrite) {
    UiFixture f;
    // The opposite of the test above, where the setting was absent: a value the person chose has
    // to survive the run as it was.
    f.defaults->set("keepAwake", false);
    // A plain file stands where the folder's parent should be, so the folder can't be made below
    // it. This fails for any user, while a directory without write permission would not stop an
    // administrator.
    const auto blocker = f.dir.path() / "file";
    std::ofstream(blocker) << "x";
    ui::SnapshotRun run;
    run.folder = blocker / "shots";
    run.filter.only = "";  // no view images, only the menu bar's
    run.defaults = f.defaults;
    std::ostringstream out;
    EXPECT_EQ(ui::renderSnapshots(run, f.model, out), 0);
    const std::string text = out.str();
    std::size_t failures = 0;
    // Counts the messages by searching on from just behind the start of the last hit. Six are
    // expected, one for each menu-bar image, and the return value counts just files that were
    // written, hence 0.
    for (std::size_t at = text.find("could not write "); at != std::string::npos; at = text.find("could not write ", at + 1))
        ++failures;
    EXPECT_EQ(failures, 6u);
    // The closing line appears even though nothing was written, so it doesn't tell success: the
    // return value and the messages do.
    EXPECT_NE(text.find("wrote snapshots to " + run.folder.string() + "\n"), std::string::npos);
    EXPECT_EQ(f.defaults->boolean("keepAwake"), false);
}

// Every text a view shows or names: labels, button titles, field
// placeholders, table cells, accessible names and tooltips.
std::vector<std::string> textsOf(const QWidget& view) {
    std::vector<std::string> out;
    auto add = [&out](const QString& text) {
        if (!text.isEmpty()) out.push_back(text.toStdString());
    };
    // findChildren() returns what is below a widget but not the widget itself, so the view is put
    // in first or its window title would be missed.
    std::vector<const QWidget*> all{&view};
    for (const QWidget* w : view.findChildren<QWidget*>()) all.push_back(w);
    // Nothing here asks whether a widget is visible, in contrast to shownIn(): a text that is
    // hidden in this state can show in another and is collected as well.
    for (const QWidget* w : all) {
        add(w->windowTitle());
        add(w->accessibleName());
        add(w->toolTip());
        if (auto* label = qobject_cast<const QLabel*>(w)) add(label->text());
        if (auto* button = qobject_cast<const QAbstractButton*>(w)) add(button->text());
        if (auto* field = qobject_cast<const QLineEdit*>(w)) add(field->placeholderText());
        if (auto* edit = qobject_cast<const QPlainTextEdit*>(w)) add(edit->placeholderText());
        if (auto* menu = qobject_cast<const QMenu*>(w)) {
            // Menu entries and table cells aren't widgets, so the search for children doesn't
            // reach them and they are read from their owners.
            for (const QAction* action : menu->actions()) {
                add(action->text());
                add(action->toolTip());
            }
        }
        if (auto* table = qobject_cast<const QTableWidget*>(w)) {
            for (int c = 0; c < table->columnCount(); ++c)
                if (auto* h = table->horizontalHeaderItem(c)) add(h->text());
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    if (auto* item = table->item(r, c)) add(item->text());
        }
    }
    return out;
}

// What every view of the catalogue shows, in both looks: drawn once for the
// tests below.
struct CatalogueSweep {
    std::set<std::string> views;
    std::map<std::string, std::vector<std::string>> texts;  // by file
    std::map<std::string, std::vector<std::string>> unfit;  // by file
    // Selected text, a caret, and visible loading placeholders, by file.
    std::map<std::string, std::vector<std::string>> unsteady;
    std::map<std::string, int> placeholders;
};

// What a still frame must not show: text left selected, or a caret.
std::vector<std::string> unsteadyParts(const QWidget& view) {
    std::vector<std::string> out;
    for (const QLineEdit* field : view.findChildren<QLineEdit*>()) {
        // Fields on hidden parts can't appear in the picture, so what they have selected doesn't
        // matter.
        if (!field->isVisibleTo(&view)) continue;
        if (field->hasSelectedText()) out.push_back("selected: " + field->selectedText().toStdString());
        // A read-only field may hold the focus without counting as a fault, since no typing caret
        // is expected in it.
        if (field->hasFocus() && !field->isReadOnly()) out.push_back("caret in " + field->objectName().toStdString());
    }
    for (const QPlainTextEdit* edit : view.findChildren<QPlainTextEdit*>()) {
        if (!edit->isVisibleTo(&view)) continue;
        if (edit->textCursor().hasSelection()) out.push_back("selected: " + edit->textCursor().selectedText().toStdString());
        if (edit->hasFocus() && !edit->isReadOnly()) out.push_back("caret in " + edit->objectName().toStdString());
    }
    for (const QLabel* label : view.findChildren<QLabel*>())
        if (label->isVisibleTo(&view) && label->hasSelectedText()) out.push_back("selected: " + label->selectedText().toStdString());
    return out;
}

const CatalogueSweep& catalogueSweep() {
    // The drawing happens on the first call and its result is kept until the program ends, because
    // going through the whole catalogue once for each test would be slow. The fixture and the
    // views are gone when the lambda returns, so the result may hold strings and counts but no
    // pointer to a widget.
    static const CatalogueSweep sweep = [] {
        CatalogueSweep s;
        UiFixture f;
        ui::SnapshotRun run;
        run.folder = f.dir.path() / "shots";
        run.acknowledgements = "";
        run.defaults = f.defaults;
        // Called with each view while it still exists, so everything of interest is copied out
        // here. The entries are assigned and not appended: if the same file name comes by again,
        // the last look counts.
        run.inspect = [&s](const std::string& file, const QWidget& view) {
            s.views.insert(file);
            s.texts[file] = textsOf(view);
            s.unfit[file] = ui::testing::unfitTexts(view);
            s.unsteady[file] = unsteadyParts(view);
            int shimmers = 0;
            // (The kit's widgets have no meta-object of their own: by their type.)
            for (const QWidget* w : view.findChildren<QWidget*>())
                shimmers += dynamic_cast<const ui::Shimmer*>(w) && w->isVisibleTo(&view);
            s.placeholders[file] = shimmers;
        };
        std::ostringstream out;
        // No filter is set, which is what makes the run cover the catalogue. The number of files
        // written isn't of interest here, since the tests read what inspect() gathered.
        ui::renderSnapshots(run, f.model, out);
        return s;
    }();
    return sweep;
}

TEST(Snapshots, EveryViewSpeaksOfThisSystem) {
    // Words of another system's keys, settings and tools.
    const std::regex foreign(
        "\\bMacs?\\b|macOS|Mac mini|\xE2\x8C\x98|\xE2\x8C\xA5|System Settings|System Preferences|Screen "
        "Recording|Accessibility|FileVault|Finder|Users & Groups|Privacy & Security|Keychain|Gatekeeper|\\bDock\\b|"
        "Command key|Option key|Cmd\\b|Login Window|Open at Login|Main Display|"
        // Another system's product (its keyboard's key is the PC's own).
        "\\bWindows\\b(?! key)");
    // Advice to type a code, which a GameStream client pairs by only when it
    // asks for one: the view also tells the PIN path.
    const std::regex codeAdvice("type (the|this) code|takes the (one|code)|code from", std::regex::icase);
    const CatalogueSweep& sweep = catalogueSweep();
    // Every catalogue view, in both looks, was looked at.
    for (const char* file : {"setup-first-run-light.png", "setup-all-done-dark.png", "menu-setup-light.png",
                             "menu-error-screen-dark.png", "pair-code-light.png", "pin-empty-dark.png",
                             "feedback-typed-light.png", "sessions-sample-dark.png"}) {
        // Without this a renamed or missing view would go unnoticed: the search below finds
        // nothing wrong in a view that was never drawn.
        EXPECT_TRUE(sweep.views.count(file)) << file;
    }
    std::vector<std::string> found;
    for (const auto& [file, texts] : sweep.texts) {
        bool tellsThePin = false;
        // All texts of the view are read before any is judged, because the sentence about the PIN
        // may come after the one about the code.
        for (const std::string& text : texts) tellsThePin |= text.find("PIN") != std::string::npos;
        for (const std::string& text : texts) {
            // The pattern works on UTF-8 bytes, so a symbol of several bytes has to be an
            // alternative of its own and can't stand in a bracket set. The look-ahead lets
            // "Windows key" through while "Windows" in any other use is reported.
            if (std::regex_search(text, foreign)) found.push_back(file + ": " + text);
            if (!tellsThePin && std::regex_search(text, codeAdvice)) found.push_back(file + ": code without PIN: " + text);
        }
    }
    // One wording often turns up several times in a view, for example as a button's title and as
    // its accessible name. unique() removes just equal neighbours, so the list has to be sorted
    // first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// No text of any view of the catalogue, in either look, needs more room
// than it has: each wraps, or is cut short with an ellipsis on purpose.
TEST(Snapshots, EveryTextFitsItsBox) {
    const CatalogueSweep& sweep = catalogueSweep();
    // Guards the loop below against passing on an empty or badly shortened catalogue.
    EXPECT_GT(sweep.unfit.size(), 80u);
    std::vector<std::string> found;
    for (const auto& [file, unfit] : sweep.unfit)
        for (const std::string& line : unfit) found.push_back(file + ": " + line);
    EXPECT_TRUE(found.empty()) << found.size() << " texts don't fit:\n" << ::testing::PrintToString(found);
}

// Each view shows its state as a person sees it: the paired, expired and
// too-many pairing states themselves (not the loading placeholder of a view
// that asked for a new code), and no selection or caret in a still frame.
TEST(Snapshots, EveryViewShowsItsOwnStateAsAStillFrame) {
    const CatalogueSweep& sweep = catalogueSweep();
    for (const char* state : {"paired", "paired-long-name", "expired", "too-many", "code", "code-replaced"}) {
        for (const char* look : {"light", "dark"}) {
            const std::string file = std::string("pair-") + state + "-" + look + ".png";
            // The key must be known to exist before at() below, which throws for a missing one and
            // would end the test without naming the file.
            ASSERT_TRUE(sweep.placeholders.count(file)) << file;
            EXPECT_EQ(sweep.placeholders.at(file), 0) << file;
        }
    }
    // The starting panel is the one that shows placeholders.
    EXPECT_GT(sweep.placeholders.at("menu-starting-light.png"), 0);
    std::vector<std::string> found;
    for (const auto& [file, parts] : sweep.unsteady)
        for (const std::string& part : parts) found.push_back(file + ": " + part);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(Snapshots, EachMenuBarStateHasItsOwnIcon) {
    application();
    std::vector<QImage> icons;
    for (MenuBarState state : {MenuBarState::idle, MenuBarState::live, MenuBarState::setupNeeded, MenuBarState::error}) {
        QImage image(68, 64, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so without this the count of inked pixels below
        // could include leftovers.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        ui::drawMark(painter, QRectF(0, 0, 68, 64), state, Qt::black);
        // The painter is finished before pixels are read and the image is copied, since a painter
        // still at work may hold the image.
        painter.end();
        // Right of the mark, at the badge, ink shows only with a badge.
        int inked = 0;
        // Looks at a box of 4 by 8 pixels, columns 61 to 64 and rows 50 to 57, and counts a pixel
        // as soon as it isn't fully transparent. Moving the mark or the badge in drawMark() means
        // moving this box too.
        for (int y = 50; y < 58; ++y)
            for (int x = 61; x < 65; ++x) inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        EXPECT_EQ(inked > 0, state != MenuBarState::idle) << static_cast<int>(state);
        icons.push_back(image);
    }
    // Starting `j` behind `i` compares each pair once: four icons make six comparisons, and no
    // icon is compared with itself.
    for (std::size_t i = 0; i < icons.size(); ++i)
        for (std::size_t j = i + 1; j < icons.size(); ++j) EXPECT_NE(icons[i], icons[j]) << i << " " << j;
}


// The tray's panel may be any colour: on each, the mark stands out from its
// tile, and the tile (by its fill or its edge) from the panel; the live
// state's dot is as visible as the mark.
TEST(TrayMark, ShowsOnLightAndDarkPanels) {
    application();
    // pixel() returns the alpha in the top byte. It is masked off because rgbaOf() gets the colour
    // and the opacity separately.
    const auto rgba = [](QRgb c) { return rgbaOf(c & 0xFFFFFFu, 1); };
    const QImage idle = ui::trayImage(MenuBarState::idle);
    const QImage live = ui::trayImage(MenuBarState::live);
    for (const std::uint32_t panel : {0xFFFFFFu, 0xF0F0F0u, 0xDADADAu, 0x808080u, 0x2D333Fu, 0x1A1A1Au, 0x000000u}) {
        SCOPED_TRACE(panel);
        // The image has no alpha of its own, so wherever the icon is see-through the panel's
        // colour comes out and the pixels read below are what a person would see.
        QImage on(idle.size(), QImage::Format_RGB32);
        on.fill(QColor(QRgb(panel)));
        // The painter is a temporary that ends with this statement, so the image is complete when
        // it is read below.
        QPainter(&on).drawImage(0, 0, live);
        const Rgba back = rgbaOf(panel, 1);
        // The edge is sampled two rows below the top in the middle, the fill six columns in from
        // the left at half height. Both spots depend on the tile's shape and must be kept in step
        // with it.
        const Rgba edge = rgba(on.pixel(on.width() / 2, 2));
        const Rgba fill = rgba(on.pixel(6, on.height() / 2));
        // The mark's ink: the lightest pixel inside the tile.
        Rgba ink = fill;
        for (int y = 8; y < on.height() - 8; ++y)
            for (int x = 8; x < on.width() - 8; ++x)
                if (luminance(rgba(on.pixel(x, y))) > luminance(ink)) ink = rgba(on.pixel(x, y));
        EXPECT_GE(contrastRatio(ink, fill), 4.5);
        // One of the two is enough: on a panel close to the fill's colour the edge has to do the
        // work, and the other way round.
        EXPECT_GE(std::max(contrastRatio(edge, back), contrastRatio(fill, back)), 3.0);
    }
    // The dot: light ink in the badge's corner that the idle mark leaves empty.
    auto lightInCorner = [](const QImage& image) {
        // Counts light pixels in the lower right quarter, again without the outer 8 pixels. It
        // runs on the icons themselves, not on the copies painted over a panel.
        int n = 0;
        for (int y = image.height() / 2; y < image.height() - 8; ++y)
            for (int x = image.width() / 2; x < image.width() - 8; ++x) n += qGray(image.pixel(x, y)) > 200;
        return n;
    };
    // The margin of 20 pixels asks for a real dot, so that a few blended pixels at a contour can't
    // pass for one.
    EXPECT_GT(lightInCorner(live), lightInCorner(idle) + 20);
}

// Every destructive question has the safe button as its default: Enter
// cancels, Escape too.
TEST(Confirmation, EnterTakesTheSafeButton) {
    application();
    // Return and the keypad's Enter are different keys to Qt, so both are tried.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        ui::Confirmation c = ui::makeConfirmation("Forget every laptop?", "They pair again to connect.", "Forget All");
        EXPECT_EQ(c.box->defaultButton(), c.safe);
        c.box->show();
        // The box is shown but not run as a modal loop, so the key can be sent straight to it and
        // the result read on the line after.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(c.box.get(), &press);
        EXPECT_EQ(c.box->clickedButton(), c.safe);
    }
}

// Every window fits the available area of its screen, from a large screen
// at scale 1 to a 1366x768 laptop at scale 2 and a screen smaller than any
// window's minimum; the setup window's Done stays reachable.
TEST(WindowFit, EveryWindowInsideTheAvailableAreaWithItsActions) {
    struct Screen {
        const char* name;
        QSize pixels;
        int scale;
        int panels;  // height of the desktop's panels, in logical pixels
    };
    const std::vector<Screen> screens = {
        {"1920x1080 at 1", {1920, 1080}, 1, 32}, {"2560x1440 at 2", {2560, 1440}, 2, 32},
        {"1366x768 at 1", {1366, 768}, 1, 48},   {"1366x768 at 2", {1366, 768}, 2, 32},
        {"1600x900 at 2", {1600, 900}, 2, 0},    {"320x240 at 1", {320, 240}, 1, 24},
    };
    UiFixture f;
    auto setup = std::make_shared<SetupModel>(f.model, nullptr, [](std::function<void()>) {});
    // The windows are built afresh for every screen, because a size fitted to one screen would
    // otherwise carry over to the next.
    const std::vector<std::pair<const char*, std::function<QWidget*()>>> windows = {
        {"setup", [&] { return ui::makeSetupWindow(f.model, setup, f.actions()); }},
        {"pair", [&] { return ui::makePairWindow(f.model); }},
        {"feedback", [&] { return ui::makeFeedbackWindow(f.model); }},
        {"sessions", [] { return ui::makeSessionsWindow(); }},
        {"acknowledgements", [] { return ui::makeAcknowledgementsWindow(std::string(Acknowledgements::builtIn())); }},
    };
    for (const Screen& screen : screens) {
        // Works in logical pixels: 1366x768 at scale 2 is 683x384, and with a panel 32 high the
        // window has the 683x352 area starting at row 32.
        const QSize logical = screen.pixels / screen.scale;
        const QRect available(0, screen.panels, logical.width(), logical.height() - screen.panels);
        for (const auto& [name, make] : windows) {
            SCOPED_TRACE(std::string(screen.name) + ", " + name);
            std::unique_ptr<QWidget> window(make());
            // Done before show(), so the window already appears at its fitted size and place.
            ui::fitToScreen(window.get(), available);
            window->show();
            UiFixture::settle();
            EXPECT_TRUE(available.contains(window->geometry()))
                << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x"
                << window->height() << " min " << window->minimumWidth() << "x" << window->minimumHeight() << " in "
                << available.width() << "x" << available.height();
            // geometry() leaves out the frame, so a window can lie inside the area while its title
            // bar is above it. On the 320x240 screen with a panel of 24 the contents may thus
            // start at row 56 at the earliest.
            EXPECT_GE(window->geometry().top(), available.top() + 32) << "no room for the title bar";
            // A window without this button, or one that hides it at the moment, is passed over.
            // Where it is visible its rectangle is converted to the window's coordinates, so a
            // button pushed below the lower edge is caught.
            if (auto* done = window->findChild<QAbstractButton*>("done"); done && done->isVisibleTo(window.get())) {
                const QRect at(done->mapTo(window.get(), QPoint(0, 0)), done->size());
                EXPECT_TRUE(window->rect().contains(at)) << at.y() << "+" << at.height() << " in " << window->height();
            }
        }
    }
}

// Closing the panel's window without a tray says how this copy comes back
// (its menu entry, else its command) and asks; Enter keeps the app running,
// the other button quits.
TEST(Confirmation, ClosingWithoutATraySaysHowToComeBack) {
    application();
    struct Case {
        bool quit;
        WayBack way;
        const char* said;
    };
    const Case cases[] = {
        {false, {"Korvel", "/usr/bin/korvel"}, "start Korvel again from the applications menu to get its window back"},
        {true, {std::nullopt, "/src/build/release/lib/korvel/Tolvane"},
         "start Korvel again by running /src/build/release/lib/korvel/Tolvane to get its window back"},
    };
    for (const Case& c : cases) {
        const bool quit = c.quit;
        SCOPED_TRACE(quit ? "quit" : "Enter");
        std::string said;
        // The question below blocks in its own event loop until it is answered, so the answer has
        // to be arranged beforehand: the timer fires inside that loop and finds the box as the
        // active modal widget. The locals it captures are still alive then, because the call can't
        // return before the box is closed.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // As a person reads it: without the marks where a long path may break.
            said = QString(box->text() + " " + box->informativeText()).remove(QChar(0x200B)).toStdString();
            if (quit) {
                for (QAbstractButton* b : box->buttons())
                    if (b->text().startsWith("Quit")) b->click();
                return;
            }
            // Enter goes to the box and not to a particular button, so the test also covers which
            // button is the default.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(box, &press);
        });
        // True means that the app keeps running. `said` is filled while this call waits, so it can
        // be compared just after it.
        EXPECT_EQ(ui::askKeepRunningWithoutTray(nullptr, c.way), !quit);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}
}  // namespace
}  // namespace tolvane
