// The desktop application: makes sure it is the user's one copy (a later
// start hands over and ends), builds the app model over the engine, the
// update driver and the setup model, shows the tray icon (the menu-bar label)
// with the panel beside it (or the panel as a window where there is no tray),
// opens windows by identifier, asks the person at the computer through modal
// dialogs, and shuts the engine down with a reason on quit.

#include "TolvaneAppUI/DesktopApp.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <xcb/xcb.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "HostCore/Core/Brand.h"
#include "HostCore/System/JSONPostTransport.h"
#include "TolvaneAppCore/Acknowledgements.h"
#include "TolvaneAppCore/EngineWiring.h"
#include "TolvaneAppCore/AppRelaunch.h"
#include "TolvaneAppCore/PackageUpdateFramework.h"
#include "TolvaneAppCore/PanelPlacement.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/LinuxSetupSystem.h"
#include "TolvaneAppCore/LinuxSystemActions.h"
#include "TolvaneAppCore/Notices.h"
#include "TolvaneAppCore/ProductMark.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppCore/SingleInstance.h"
#include "TolvaneAppCore/TrayFollower.h"
#include "TolvaneAppCore/Updater.h"
#include "TolvaneAppCore/WayBack.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/PanelWindow.h"
#include "TolvaneAppUI/Snapshots.h"
#include "TolvaneAppUI/UiParts.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace ui {

namespace {

QPainterPath polyline(const mark::Shape& shape) {
    QPainterPath path(QPointF(shape.polyline[0].x, shape.polyline[0].y));
    for (std::size_t i = 1; i < shape.polyline.size(); ++i) path.lineTo(shape.polyline[i].x, shape.polyline[i].y);
    return path;
}

QRectF rectOf(const mark::Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

void applyFit(QPainter& painter, const mark::Rect& bounds, const QRectF& box) {
    const mark::Fit f = mark::fit(bounds, mark::Rect{box.x(), box.y(), box.width(), box.height()});
    painter.translate(f.offsetX, f.offsetY);
    painter.scale(f.scale, f.scale);
}

}  // namespace

void drawMark(QPainter& painter, const QRectF& box, MenuBarState state, const QColor& ink) {
    // Drawn on a layer of its own, so the badge's clearing circle never cuts
    // into what lies beneath.
    const double oversample = std::max(1.0, std::max(painter.transform().m11(), painter.transform().m22()));
    QImage layer((box.size() * oversample).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(oversample, oversample);
        applyFit(p, mark::menuBarMark().bounds, QRectF(QPointF(0, 0), box.size()));
        QColor stroke = ink;
        stroke.setAlphaF(static_cast<float>(mark::markOpacity(state) * ink.alphaF()));
        p.setPen(QPen(stroke, mark::menuBarMark().lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(polyline(mark::menuBarMark()));
        if (const auto b = mark::badge(state)) {
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(rectOf(b->clearing));
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            switch (b->kind) {
                case mark::Badge::Kind::dot:
                    p.setBrush(ink);
                    p.drawEllipse(rectOf(b->ellipse));
                    break;
                case mark::Badge::Kind::ring:
                    p.setBrush(Qt::NoBrush);
                    p.setPen(QPen(ink, b->lineWidth));
                    p.drawEllipse(rectOf(b->ellipse));
                    break;
                case mark::Badge::Kind::cross:
                    p.setPen(QPen(ink, b->lineWidth, Qt::SolidLine, Qt::RoundCap));
                    p.drawLine(QPointF(b->cross[0].x, b->cross[0].y), QPointF(b->cross[1].x, b->cross[1].y));
                    p.drawLine(QPointF(b->cross[2].x, b->cross[2].y), QPointF(b->cross[3].x, b->cross[3].y));
                    break;
            }
        }
    }
    painter.drawImage(box, layer);
}

void drawTileMark(QPainter& painter, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    applyFit(painter, mark::tileMark().bounds, box);
    painter.setPen(QPen(colour, mark::tileMark().lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(polyline(mark::tileMark()));
    painter.restore();
}

QImage trayImage(MenuBarState state) {
    // The menu-bar image at four times its size. A tray's panel may be of
    // any colour and the app can't know it: the mark stands in light ink on
    // a dark tile edged in light, so the mark shows on the tile and the tile
    // shows on a light panel by its fill, on a dark one by its edge. The
    // badge tells the state.
    QImage image(mark::menuBarWidth * 4, mark::menuBarHeight * 4, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile = QRectF(image.rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(QColor(QRgb(trayEdge)), 3));
    painter.setBrush(QColor(QRgb(trayTile)));
    painter.drawRoundedRect(tile, 12, 12);
    drawMark(painter, tile.adjusted(9, 9, -9, -9), state, QColor(QRgb(trayInk)));
    return image;
}

QIcon markIcon(MenuBarState state) { return QIcon(QPixmap::fromImage(trayImage(state))); }

std::optional<QRect> trayIconOnScreen() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return std::nullopt;
    for (QWidget* icon : QApplication::topLevelWidgets()) {
        // The toolkit's window of an icon embedded in an X tray.
        if (std::strcmp(icon->metaObject()->className(), "QSystemTrayIconSys") != 0 || !icon->isVisible()) continue;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* place = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, static_cast<xcb_window_t>(icon->winId()), root, 0, 0),
            nullptr);
        if (!place) return std::nullopt;
        const qreal ratio = icon->devicePixelRatioF();
        const QPoint at(qRound(place->dst_x / ratio), qRound(place->dst_y / ratio));
        std::free(place);
        return QRect(at, icon->size());
    }
    return std::nullopt;
}

void fitToScreen(QWidget* window, const QRect& available) {
    const QSize wanted = window->testAttribute(Qt::WA_Resized) ? window->size() : window->sizeHint();
    const QSize least = window->minimumSize();
    const panel::Rect area{double(available.x()), double(available.y()), double(available.width()),
                           double(available.height())};
    const panel::Rect r = panel::windowRect(
        {double(wanted.width()), double(wanted.height()), double(least.width()), double(least.height())}, area);
    const int width = static_cast<int>(r.width), height = static_cast<int>(r.height);
    const int roomHeight = std::max(0, available.height() - static_cast<int>(panel::titleBarRoom));
    window->setMinimumSize(std::min(least.width(), width), std::min(least.height(), height));
    window->setMaximumSize(std::min(window->maximumWidth(), std::max(0, available.width() - int(panel::frameRoom))),
                           std::min(window->maximumHeight(), roomHeight));
    window->setGeometry(static_cast<int>(r.x), static_cast<int>(r.y), width, height);
}

QRect availableArea() {
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

Confirmation makeConfirmation(const std::string& message, const std::string& informative, const std::string& button) {
    Confirmation c;
    c.box = std::make_unique<QMessageBox>();
    c.box->setWindowTitle(q(std::string(Brand::name)));
    c.box->setText(q(message));
    c.box->setInformativeText(q(informative));
    c.act = c.box->addButton(q(button), QMessageBox::DestructiveRole);
    c.safe = c.box->addButton("Cancel", QMessageBox::RejectRole);
    c.box->setDefaultButton(c.safe);
    c.box->setEscapeButton(c.safe);
    return c;
}

bool askKeepRunningWithoutTray(QWidget* parent, const WayBack& way) {
    const std::string name(Brand::name);
    QMessageBox box(parent);
    box.setWindowTitle(q(name));
    box.setText(q("Keep " + name + " running without its window?"));
    // The way back may be a long command path: it may break anywhere.
    box.setInformativeText(breakable(q("This desktop has no tray for " + name + "'s icon. Running, " + name +
                                       " lets your laptop connect; start " + name + " again " + way.phrase() +
                                       " to get its window back. You can change this answer later in Settings.")));
    QPushButton* keep = box.addButton("Keep Running", QMessageBox::AcceptRole);
    box.addButton(q("Quit " + name), QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == keep;
}

}  // namespace ui

namespace {

using ui::q;

// The toolkit's message handler before the one below.
QtMessageHandler toolkitMessages = nullptr;

// While the application object is made: the toolkit ends the process when it
// can open no display (DISPLAY's server is gone or refuses this user, or a
// Wayland session has no X display and no Wayland plugin). Its own words then
// blame the installation and it aborts; this says what happened and how to run
// the host without windows, and ends with status 1.
void noDisplayForTheApp(QtMsgType type, const QMessageLogContext& where, const QString& text) {
    if (type != QtFatalMsg) {
        if (toolkitMessages) toolkitMessages(type, where, text);
        return;
    }
    const auto x = common::environment("DISPLAY");
    const auto wayland = common::environment("WAYLAND_DISPLAY");
    std::string display = x && !x->empty() ? "the X display " + *x : "";
    if (wayland && !wayland->empty()) display += (display.empty() ? "" : " or ") + ("the Wayland display " + *wayland);
    if (display.empty()) display = "any display";
    std::cerr << Brand::name << ": the app's windows could not open on " << display
              << "; run it with --headless to start the host without them"
              << " (for another session's display, set XAUTHORITY to its cookie file)." << std::endl;
    std::fflush(stdout);
    std::_Exit(1);
}

// Modal dialogs for the app model.
class QtPrompts final : public AppPrompts {
public:
    void activate() override {
        if (QWidget* w = QApplication::activeWindow()) w->raise();
    }

    RestartAnswer askRestart(const RestartQuestion& question, std::chrono::seconds timeout) override {
        QDialog dialog;
        dialog.setWindowTitle(q(std::string(Brand::name)));
        auto* layout = new QVBoxLayout(&dialog);
        auto* message = new QLabel(q(question.message));
        QFont bold = message->font();
        bold.setBold(true);
        message->setFont(bold);
        layout->addWidget(message);
        auto* info = new QLabel(q(question.informative));
        info->setWordWrap(true);
        layout->addWidget(info);
        // The disk's passphrase, masked; the restart waits for it.
        QLineEdit* passphrase = nullptr;
        if (question.passphrasePlaceholder) {
            passphrase = new QLineEdit;
            passphrase->setEchoMode(QLineEdit::Password);
            passphrase->setPlaceholderText(q(*question.passphrasePlaceholder));
            passphrase->setMinimumWidth(240);
            layout->addWidget(passphrase);
        }
        auto* buttons = new QDialogButtonBox;
        QPushButton* restart = buttons->addButton(ui::buttonTitle(question.restartButton), QDialogButtonBox::AcceptRole);
        QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
        // A restart can't be taken back: Enter cancels.
        restart->setAutoDefault(false);
        cancel->setDefault(true);
        if (passphrase) {
            // Enter after the passphrase neither restarts nor cancels.
            cancel->setDefault(false);
            cancel->setAutoDefault(false);
            restart->setEnabled(false);
            QObject::connect(passphrase, &QLineEdit::textChanged, restart,
                             [restart](const QString& text) { restart->setEnabled(!text.isEmpty()); });
            passphrase->setFocus();
        }
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
        bool timedOut = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
            timedOut = true;
            dialog.done(2);
        });
        timer.start(std::chrono::milliseconds(timeout));
        const int result = dialog.exec();
        timer.stop();
        RestartAnswer answer;
        answer.choice = timedOut ? RestartAnswer::Choice::timedOut
                        : result == QDialog::Accepted ? RestartAnswer::Choice::restart
                                                      : RestartAnswer::Choice::cancel;
        if (passphrase) {
            if (answer.choice == RestartAnswer::Choice::restart) answer.passphrase = passphrase->text().toStdString();
            // Not kept in the field longer than the dialog.
            passphrase->clear();
        }
        return answer;
    }

    void showAlert(const std::string& message, const std::string& informative) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        box.exec();
    }

    bool confirm(const std::string& message, const std::string& informative, const std::string& button) override {
        ui::Confirmation c = ui::makeConfirmation(message, informative, button);
        c.box->exec();
        return c.box->clickedButton() == c.act;
    }
};

// Single windows by identifier.
class WindowHub {
public:
    using Factory = std::function<QWidget*()>;
    void add(const std::string& id, Factory factory) { factories_[id] = std::move(factory); }
    void open(const std::string& id) {
        auto it = windows_.find(id);
        if (it == windows_.end() || !it->second) {
            const auto f = factories_.find(id);
            if (f == factories_.end()) {
                Log::info("app", "the " + id + " window is not part of this program");
                return;
            }
            windows_[id] = f->second();
            it = windows_.find(id);
            if (const QRect area = ui::availableArea(); !area.isEmpty()) ui::fitToScreen(it->second, area);
        }
        it->second->show();
        it->second->raise();
        it->second->activateWindow();
    }

private:
    std::map<std::string, Factory> factories_;
    std::map<std::string, QPointer<QWidget>> windows_;
};

}  // namespace

int runDesktopApp(int argc, char** argv, std::function<platform::Platform()> makePlatform, std::string version) {
    SingleInstance* instance = nullptr;
    if (!common::environment("TOLVANE_SNAPSHOT_DIR").has_value()) {
        // One copy per user: a later start hands its request to the running
        // copy (which brings its panel forward) and ends, before it makes
        // anything of its own (the platform's lines would come before its
        // one line). The claim is held until the process ends, after the
        // engine's listeners: a copy reopening itself takes over only once
        // this one is gone.
        if (const auto folder = SingleInstance::userFolder()) {
            SingleInstance::Options options;
            options.folder = *folder;
            options.name = AppContext::identifierOfThisProgram().value_or(KeepRunning::fallbackIdentifier);
            SingleInstance::Claim claim = SingleInstance::claim(options);
            switch (claim.outcome) {
                case SingleInstance::Outcome::handedOver:
                    std::cout << Brand::name << " is already running; its window comes forward." << std::endl;
                    return 0;
                case SingleInstance::Outcome::runningHeadless:
                    std::cerr << Brand::name << " is already running without its windows (the headless host, process "
                              << claim.runningProcess << "); stop it (Ctrl-C in its terminal) to start the app."
                              << std::endl;
                    return 1;
                case SingleInstance::Outcome::failed:
                    std::cerr << Brand::name << ": " << claim.problem << std::endl;
                    return 1;
                case SingleInstance::Outcome::first: instance = claim.instance.release(); break;
            }
        } else {
            Log::warn("app", "no private runtime folder: a second start of the app isn't sent to this one");
        }
    }

    // The program's main loop and the engine's context live as long as the app.
    common::MainLoop mainLoop;
    AppContext context = AppContext::forProcess(makePlatform(), mainLoop, std::move(version));
    EngineContext engineContext(mainLoop, context.platform, *context.clock, *context.scheduler);

    // Snapshot mode: the model gets no engine and nothing starts; the
    // catalogue is drawn offscreen and the process ends with status 0.
    if (context.snapshotMode) {
        if (!common::environment("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(argc, argv);
        HostModel::Services services;
        services.makeEngine = [] { return EngineParts(); };
        services.redirectLog = false;
        auto model = std::make_shared<HostModel>(context, services);
        ui::SnapshotRun run;
        run.folder = std::filesystem::absolute(common::environment("TOLVANE_SNAPSHOT_DIR").value_or(""));
        run.filter.only = common::environment("TOLVANE_SNAPSHOT_ONLY");
        run.defaults = context.platform.userDefaults;
        ui::renderSnapshots(run, model, std::cout);
        return 0;
    }

    toolkitMessages = qInstallMessageHandler(noDisplayForTheApp);
    QApplication app(argc, argv);
    qInstallMessageHandler(toolkitMessages);
    app.setApplicationName(q(std::string(Brand::name)));
    // The desktop's light or dark choice, in the theme's own window and text
    // colours (their contrast is what the theme checks).
    QApplication::setPalette(ui::lookPalette(ui::lookOf()));
    // Reduced motion: the desktop's setting, else the app's own.
    ui::setReduceMotion(ui::desktopReduceMotion().value_or(
        context.platform.userDefaults && context.platform.userDefaults->boolean("reduceMotion").value_or(false)));
    app.setQuitOnLastWindowClosed(false);

    // The engine's main-run-loop work (PIN prompts, session notices) runs
    // between the toolkit's events: work posted to the loop queues one call
    // into the toolkit's loop that runs what is pending. The asking stops
    // before the application object goes.
    struct Pump {
        common::MainLoop& loop;
        ~Pump() { loop.setPumpRequest(nullptr); }
    } pump{mainLoop};
    mainLoop.setPumpRequest([&app, &mainLoop] {
        QMetaObject::invokeMethod(&app, [&mainLoop] { mainLoop.runPending(); }, Qt::QueuedConnection);
    });

    // Wherever the program runs from (its package's folder, the build's
    // program folder, or where the build put the program itself).
    auto notices = std::make_shared<Notices>(context.platform.userNotifications,
                                             [&context] { return !context.snapshotMode; });

    // The person at the computer types the laptop's PIN into the app's own
    // dialog (the terminal prompt is the headless host's).
    // Its successful pairings are the model's news too (Pair a Laptop says so).
    auto pinPrompt = std::make_shared<ModelPinPrompt>(ui::makePinPrompt(mainLoop), context.mainQueue);
    context.platform.pinPrompt = pinPrompt;

    HostModel::Services services;
    platform::Platform enginePlatform = context.platform;
    // The account service and feedback are reached over HTTPS, paced by the
    // engine context's one retry-after gate.
    auto web = std::make_shared<PacedTransport>(std::make_shared<CurlJSONPostTransport>(20),
                                                engineContext.retryAfter);
    services.makeEngine = [enginePlatform, web, &engineContext] {
        HostController::Options options;
        options.webTransport = web;
        return engineParts(std::make_unique<HostController>(std::nullopt, HostController::Mode::user, enginePlatform,
                                                            engineContext, options));
    };
    services.feedback = feedbackTransport(web);
    services.prompts = std::make_shared<QtPrompts>();
    // GDM's login screen runs the GNOME Shell installed here: when this
    // session's Mutter serves remote desktops, so does the login screen's,
    // where GDM runs the host's extension (LinuxSystemActions).
    services.system = std::make_shared<LinuxSystemActions>(
        context.mainQueue, engineContext.admin, context.platform.restartActions, "/", LinuxSystemActions::Background{},
        std::function<DiskUnlock::Report()>{},
        [sharing = context.platform.desktopSharing] { return sharing != nullptr; });
    services.notices = notices;
    // The terminal the app was started from keeps its start lines; the log
    // takes standard output when the model starts.
    const int terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    struct Terminal {
        int fd;
        ~Terminal() {
            if (fd >= 0) ::close(fd);
        }
    } terminalGuard{terminal};
    if (terminal >= 0) {
        services.say = [terminal](const std::string& line) {
            // A terminal that went away drops the line.
            (void)common::writeAll(terminal, common::view(line + "\n"));
        };
    }
    auto model = std::make_shared<HostModel>(context, services);
    pinPrompt->tell(model);
    // How the person gets the window back where the desktop has no tray.
    model->setWayBack(WayBack::forProcess(context.executablePath));
    LinuxSetupSystem::Options setupOptions;
    setupOptions.probes.settings = context.platform.systemSettings;
    auto setup = std::make_shared<SetupModel>(
        model, std::make_shared<LinuxSetupSystem>(context.mainQueue, engineContext.admin, std::move(setupOptions)));
    auto updater = std::make_shared<Updater>(
        *context.clock, *context.mainLoop, notices, model->keepRunning(),
        [model] { return model->status().streaming; }, [] {});

    WindowHub hub;
    // The toolkit closes every window before it quits: those closes are the
    // app's, not the person's, and ask nothing.
    static std::atomic<bool> quitting{false};
    const auto quitApp = [] {
        quitting = true;
        QApplication::quit();
    };
    AppRelaunch relaunch(model->keepRunning(), context.executablePath,
                         [quitApp] { QMetaObject::invokeMethod(qApp, quitApp, Qt::QueuedConnection); });
    ui::PanelActions actions;
    actions.openWindow = [&hub](const std::string& id) { hub.open(id); };
    actions.openLog = [model] { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(model->logURL().string()))); };
    actions.quitAndReopen = [&relaunch] { relaunch.quitAndReopen(); };
    // The person's Quit: asked first while a laptop streams.
    const auto quitChosen = [model, quitApp] {
        model->keepRunning().clearMarker();
        quitApp();
    };
    actions.quit = [model, quitChosen] {
        if (model->confirmQuit()) quitChosen();
    };
    hub.add("setup", [model, setup, actions] { return ui::makeSetupWindow(model, setup, actions); });
    hub.add("pair", [model] { return ui::makePairWindow(model); });
    hub.add("feedback", [model] { return ui::makeFeedbackWindow(model); });
    hub.add("sessions", [] { return ui::makeSessionsWindow(); });
    hub.add("acknowledgements", [&context] {
        return ui::makeAcknowledgementsWindow(Acknowledgements::forApp(context.programFolder));
    });

    // The tray icon stands for the menu-bar label: a click opens the panel
    // beside it. Where the desktop has no tray, the panel is a window of its
    // own, which a later start of the app brings back. The tray is followed
    // while the app runs (TrayFollower).
    TrayFollower follower(QSystemTrayIcon::isSystemTrayAvailable(), context.platform.userDefaults);
    // Settings shows what closing the window without a tray does, and changes it.
    actions.closeChoice = [&follower] {
        const auto kept = follower.kept();
        if (!kept) return ui::CloseChoice::ask;
        return *kept == TrayFollower::Answer::quit ? ui::CloseChoice::quit : ui::CloseChoice::keepRunning;
    };
    actions.setCloseChoice = [&follower](ui::CloseChoice choice) {
        switch (choice) {
            case ui::CloseChoice::ask: follower.keep(std::nullopt); break;
            case ui::CloseChoice::keepRunning: follower.keep(TrayFollower::Answer::keepRunning); break;
            case ui::CloseChoice::quit: follower.keep(TrayFollower::Answer::quit); break;
        }
    };
    QWidget* panel = ui::makeMenuPanel(model, updater, actions, context.appVersion);
    QSystemTrayIcon tray(ui::markIcon(model->menuBarState()));
    tray.setToolTip(q(mark::description(model->menuBarState())));
    ui::PanelWindow panelWindow(panel, follower.tray());
    // The icon's rectangle when the tray gives one (else the pointer places
    // it): where the X server has the icon's window now, else where the
    // toolkit last heard it is.
    auto trayRect = [&tray]() -> std::optional<QRect> {
        if (const auto onScreen = ui::trayIconOnScreen(); onScreen && !onScreen->isEmpty()) return onScreen;
        const QRect r = tray.geometry();
        return r.isEmpty() ? std::nullopt : std::optional<QRect>(r);
    };
    model->setTrayShown(follower.tray());
    // Where the icon was when the panel was last placed next to it.
    std::optional<QRect> placedAt;
    QObject::connect(&tray, &QSystemTrayIcon::activated, &panelWindow,
                     [&panelWindow, &follower, &placedAt, trayRect](QSystemTrayIcon::ActivationReason) {
                         // The click is on the icon: where the tray's word on it is stale, the click tells.
                         placedAt = trayRect();
                         panelWindow.toggle(placedAt, QCursor::pos());
                         follower.panelShown(panelWindow.isVisible());
                     });
    if (follower.tray()) tray.show();
    auto showPanel = [&panelWindow, &follower, &placedAt, trayRect] {
        placedAt = follower.tray() ? trayRect() : std::nullopt;
        panelWindow.present(placedAt);
        follower.panelShown(true);
    };
    // A panel shown beside the tray stays next to the icon: a tray that
    // came places the icon a moment later, and a desktop's panel may move
    // itself after it took the icon in. Looked at every 100 ms for 5 s after
    // a tray appears, then with the tray every two seconds.
    const auto followIcon = [&] {
        if (!follower.tray() || !panelWindow.isVisible() || !panelWindow.besideTray()) return;
        const auto icon = trayRect();  // asks the X server: only for a panel shown beside the tray
        if (!icon || icon == placedAt) return;
        placedAt = icon;
        panelWindow.present(icon);
    };
    QTimer iconPlaced;
    iconPlaced.setInterval(100);
    int iconLooks = 0;
    QObject::connect(&iconPlaced, &QTimer::timeout, &app, [&] {
        followIcon();
        if (++iconLooks >= 50) iconPlaced.stop();
    });
    // The tray is looked for again every two seconds: one that comes later
    // (a panel that starts after the app) gets the icon; one that goes
    // leaves the panel on screen as a window.
    QTimer trayWatch;
    trayWatch.setInterval(2000);
    QObject::connect(&trayWatch, &QTimer::timeout, &app, [&] {
        const bool present = QSystemTrayIcon::isSystemTrayAvailable();
        if (!follower.trayChanged(present)) return followIcon();
        Log::info("app", present ? "a tray appeared: the icon is in it" : "the tray went away: the panel is a window");
        // Shown again, the icon docks in the new tray.
        tray.hide();
        if (follower.screen().icon) tray.show();
        model->setTrayShown(present);
        panelWindow.setBesideTray(follower.screen().panelBesideTray);
        if (follower.screen().panelShown && !panelWindow.isVisible()) showPanel();
        if (present) {
            placedAt.reset();
            iconLooks = 0;
            iconPlaced.start();
        }
    });
    trayWatch.start();
    // Closing the window without a tray: hidden, or the app quits, as the
    // person said the first time they were asked.
    // A quit that a laptop's session makes the person cancel leaves the window open.
    panelWindow.setClosing([&follower, &panelWindow, model, quitChosen] {
        if (quitting) return true;
        switch (follower.closing()) {
            case TrayFollower::OnClose::hide: return true;
            case TrayFollower::OnClose::quit:
                if (!model->confirmQuit()) return false;
                QTimer::singleShot(0, qApp, quitChosen);
                return true;
            case TrayFollower::OnClose::ask: break;
        }
        const bool keep = ui::askKeepRunningWithoutTray(&panelWindow, model->wayBack());
        follower.answered(keep ? TrayFollower::Answer::keepRunning : TrayFollower::Answer::quit);
        if (keep) return true;
        if (!model->confirmQuit()) return false;
        QTimer::singleShot(0, qApp, quitChosen);
        return true;
    });
    // Later starts are served off the panel's thread; the panel is shown on
    // it, and said there: a start served before the engine started (and the
    // log went to host.log) is said once the panel's loop runs.
    if (instance) {
        instance->serve([&app, showPanel](const std::string& request) {
            QMetaObject::invokeMethod(
                &app,
                [showPanel, request] {
                    Log::info("app", "another start of the app asked for it (" + request + "): showing the panel");
                    showPanel();
                },
                Qt::QueuedConnection);
        });
    }

    // The label: redraws for the state and turns window requests into windows.
    std::optional<std::string> lastRequest;
    MenuBarState lastState = model->menuBarState();
    model->observe([&] {
        QTimer::singleShot(0, &app, [&] {
            if (model->menuBarState() != lastState) {
                lastState = model->menuBarState();
                tray.setIcon(ui::markIcon(lastState));
                tray.setToolTip(q(mark::description(lastState)));
            }
            if (const auto request = model->windowRequest()) {
                model->setWindowRequest(std::nullopt);
                if (*request == HostModel::panelRequest) {
                    showPanel();
                } else {
                    hub.open(*request);
                }
            }
        });
    });

    // SIGINT and SIGTERM end the application the normal way.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    std::thread waiter([stopSignals, quitApp] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        QMetaObject::invokeMethod(qApp, quitApp, Qt::QueuedConnection);
    });
    waiter.detach();

    QObject::connect(&app, &QApplication::aboutToQuit, &app, [model, instance] {
        // A start from here on waits for this copy to be gone.
        if (instance) instance->stopListening();
        model->applicationWillTerminate();
    });

    // A click on a notice opens the log, a window or the panel, and its
    // Disconnect ends the session, on the main thread.
    if (notices->available() && context.platform.userNotifications) {
        std::weak_ptr<HostModel> weak = model;
        const auto queue = context.mainQueue;
        const auto openLog = actions.openLog;
        context.platform.userNotifications->setClickHandler(
            [weak, queue, openLog](const platform::UserNotificationCenter::Request& r, const std::string& action) {
                queue(common::bindWeak(weak, [openLog, info = r.userInfo, action](HostModel* m) {
                    m->noticeClicked(info, action, openLog);
                }));
            });
    }

    model->start();
    updater->start(context.inProgramFolder(),
                   PackageUpdateFramework::maker(context.platform.packageUpdates, *context.mainLoop,
                                                 [&relaunch] { relaunch.quitAndReopen(); }));
    model->watchPowerOff();
    Log::info("app", follower.tray() ? "the icon is in the desktop's tray" : "the desktop has no tray: the panel is a window");
    if (!follower.tray()) showPanel();
    if (model->showSetupAtLaunch()) hub.open("setup");
    return app.exec();
}

}  // namespace tolvane
