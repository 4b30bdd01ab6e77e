// Smoke tests of the front end on Qt's offscreen platform: the panel and the
// pairing window show what the model says and their controls reach the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QCheckBox>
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
#include <sstream>

#include "Platform/sim/SimUserDefaults.h"
#include "HostCore/System/SessionReport.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppCore/Updater.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/Snapshots.h"
#include "TolvaneAppUI/UiParts.h"
#include "TolvaneAppUI/testing/QtApplication.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"

// Under the leak checker: allocations the toolkit and the font libraries keep
// for the life of the process are theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libfontconfig\nleak:libglib-2.0\n";
}

namespace tolvane {
namespace {

using ui::testing::application;

struct UiFixture {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<HostModel> model;
    std::vector<std::string> opened;
    int quits = 0;

    UiFixture() {
        application();
        AppContext c;
        c.platform = platform::makeSimPlatform();
        c.platform.userDefaults = defaults;
        c.clock = &clock;
        c.scheduler = &scheduler;
        c.mainQueue = [](std::function<void()> work) { work(); };
        c.stateDirectory = dir.path() / "state";
        c.logsDirectory = dir.path() / "logs";
        HostModel::Services s;
        s.makeEngine = [] { return EngineParts(); };
        s.redirectLog = false;
        model = std::make_shared<HostModel>(c, s);
    }
    ui::PanelActions actions() {
        ui::PanelActions a;
        a.openWindow = [this](const std::string& id) { opened.push_back(id); };
        a.quit = [this] { ++quits; };
        return a;
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
};

std::string labelText(QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(name);
    return label ? label->text().toStdString() : std::string("<missing ") + name + ">";
}

TEST(DesktopUi, PanelFollowsTheModelAndChipsChangeSettings) {
    UiFixture f;
    f.model->preview({.running = true, .screenRecordingOK = true, .accessibilityOK = true});
    std::unique_ptr<QWidget> panel(ui::makeMenuPanel(f.model, nullptr, f.actions(), std::nullopt));
    panel->show();
    UiFixture::settle();
    EXPECT_NE(panel->findChild<QWidget*>("waitingCard"), nullptr);
    auto pill = [&panel] { return panel->findChild<ui::StatusPill*>("statusPill"); };
    ASSERT_NE(pill(), nullptr);
    EXPECT_EQ(pill()->kind(), kit::PillKind::ready);
    EXPECT_EQ(pill()->text().toStdString(), "Ready");
    EXPECT_EQ(pill()->accessibleName().toStdString(), "Status: Ready");
    EXPECT_EQ(labelText(panel.get(), "footer"), "Version dev \xC2\xB7 Mic ready");

    auto* chip = panel->findChild<QAbstractButton*>("chip1");
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->isChecked());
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

    panel->findChild<QAbstractButton*>("row-sessions")->click();
    panel->findChild<QAbstractButton*>("quit")->click();
    EXPECT_EQ(f.opened, std::vector<std::string>{"sessions"});
    EXPECT_EQ(f.quits, 1);
}

TEST(DesktopUi, PairWindowShowsTheCodeAndCountsItsViewer) {
    UiFixture f;
    f.model->previewCanPair = true;
    std::unique_ptr<QWidget> window(ui::makePairWindow(f.model));
    window->show();
    UiFixture::settle();
    EXPECT_EQ(f.model->pairingViewers, 1);
    f.model->preview({.pairCode = std::optional<std::string>("123456"),
                      .pairExpires = std::optional<common::SteadyTime>(f.clock.now() + std::chrono::seconds(599))});
    UiFixture::settle();
    ASSERT_NE(window->findChild<QWidget*>("pairCode"), nullptr);
    EXPECT_EQ(window->findChild<QWidget*>("pairCode")->accessibleName().toStdString(), "Pairing code 123 456");
    EXPECT_EQ(labelText(window.get(), "timeLeft"), "Works for 10 more minutes");
    window->hide();
    EXPECT_EQ(f.model->pairingViewers, 0);
}

TEST(DesktopUi, SetupWindowCountsStepsAndMarksSetupShown) {
    UiFixture f;
    auto setup = std::make_shared<SetupModel>(f.model, nullptr, [](std::function<void()>) {});
    std::unique_ptr<QWidget> window(ui::makeSetupWindow(f.model, setup, f.actions()));
    window->show();
    UiFixture::settle();
    EXPECT_EQ(f.defaults->boolean("setupShown"), true);
    EXPECT_TRUE(setup->watching());
    // Both permissions granted by the sim; no engine: no microphone, no check, no laptop.
    EXPECT_EQ(labelText(window.get(), "progress"), "2 of 5 done");
    EXPECT_EQ(labelText(window.get(), "setupFooter"), "You can come back here any time from the Korvel menu.");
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
    message->setPlainText(QString(5001, 'a'));
    EXPECT_EQ(labelText(window.get(), "counter"), "5001 of 5,000 characters");
    EXPECT_FALSE(send->isEnabled());
    message->setPlainText("  It froze.\n");
    EXPECT_EQ(labelText(window.get(), "counter"), "9 of 5,000");
    ASSERT_TRUE(send->isEnabled());
    send->click();  // no engine runs here: the model answers with its text
    UiFixture::settle();
    EXPECT_EQ(labelText(window.get(), "feedbackError"), "Korvel isn't running.");
    EXPECT_EQ(message->toPlainText().toStdString(), "  It froze.\n");
    EXPECT_TRUE(send->isEnabled());
}

TEST(DesktopUi, SessionsWindowListsTheSampleNewestFirst) {
    UiFixture f;
    std::vector<SessionReport> sample(2);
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
    EXPECT_EQ(labelText(window.get(), "sessionsSubtitle"), "2 sessions, " + SessionReport::lengthText(900) + " in all.");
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
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->show();
        UiFixture::settle();
        const QImage image = view->grab().toImage();
        EXPECT_FALSE(image.isNull()) << v.name;
        EXPECT_GT(image.width(), 100) << v.name;
        EXPECT_TRUE(view->findChildren<QPushButton*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QCheckBox*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QGroupBox*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QToolButton*>().isEmpty()) << v.name;
        EXPECT_TRUE(view->findChildren<QProgressBar*>().isEmpty()) << v.name;
        // Every button and switch is the kit's (the table's own corner
        // button aside).
        for (QAbstractButton* b : view->findChildren<QAbstractButton*>()) {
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
    };
    for (const Case& c : cases) {
        UiFixture f;
        ui::SnapshotRun run;
        run.folder = f.dir.path() / "shots";
        run.filter.only = c.only;
        run.acknowledgements = "";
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
    f.defaults->set("keepAwake", false);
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
    for (std::size_t at = text.find("could not write "); at != std::string::npos; at = text.find("could not write ", at + 1))
        ++failures;
    EXPECT_EQ(failures, 6u);
    EXPECT_NE(text.find("wrote snapshots to " + run.folder.string() + "\n"), std::string::npos);
    EXPECT_EQ(f.defaults->boolean("keepAwake"), false);
}

TEST(Snapshots, EachMenuBarStateHasItsOwnIcon) {
    application();
    std::vector<QImage> icons;
    for (MenuBarState state : {MenuBarState::idle, MenuBarState::live, MenuBarState::setupNeeded, MenuBarState::error}) {
        QImage image(68, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        ui::drawMark(painter, QRectF(0, 0, 68, 64), state, Qt::black);
        painter.end();
        // Right of the mark, at the badge, ink shows only with a badge.
        int inked = 0;
        for (int y = 50; y < 58; ++y)
            for (int x = 61; x < 65; ++x) inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        EXPECT_EQ(inked > 0, state != MenuBarState::idle) << static_cast<int>(state);
        icons.push_back(image);
    }
    for (std::size_t i = 0; i < icons.size(); ++i)
        for (std::size_t j = i + 1; j < icons.size(); ++j) EXPECT_NE(icons[i], icons[j]) << i << " " << j;
}

}  // namespace
}  // namespace tolvane
