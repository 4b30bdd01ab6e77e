// The menu-bar panel: header, one hero card for the model's state, the four
// quick-setting chips, problem notices, rows, the settings menu and the
// footer. It keeps no state: every change of the model rebuilds it.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "HostCore/Core/Brand.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Streaming/StreamHost.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/PanelLogic.h"
#include "TolvaneAppCore/Updater.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"

namespace tolvane::ui {

namespace {

QFrame* card(const char* name) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setLayout(new QVBoxLayout);
    return frame;
}

kit::PillKind kitPill(panel::PillKind kind) {
    switch (kind) {
        case panel::PillKind::starting: return kit::PillKind::starting;
        case panel::PillKind::error: return kit::PillKind::error;
        case panel::PillKind::setup: return kit::PillKind::setup;
        case panel::PillKind::live: return kit::PillKind::live;
        case panel::PillKind::ready: return kit::PillKind::ready;
    }
    return kit::PillKind::starting;
}

const char* pillText(panel::PillKind kind) {
    switch (kind) {
        case panel::PillKind::starting: return "Starting";
        case panel::PillKind::error: return "Error";
        case panel::PillKind::setup: return "Setup";
        case panel::PillKind::live: return "Live";
        case panel::PillKind::ready: return "Ready";
    }
    return "";
}

class MenuPanel final : public QFrame {
public:
    MenuPanel(std::shared_ptr<HostModel> model, std::shared_ptr<Updater> updater, PanelActions actions,
              std::optional<std::string> version)
        : model_(std::move(model)), updater_(std::move(updater)), actions_(std::move(actions)), version_(std::move(version)) {
        setObjectName("menuPanel");
        setMinimumWidth(344);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        // The panel is always as tall as its wrapped texts need at its width.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        QPointer<MenuPanel> self(this);
        token_ = model_->observe([self] {
            if (self) self->scheduleRebuild();
        });
        rebuild();
    }
    ~MenuPanel() override { model_->unobserve(token_); }

protected:
    void showEvent(QShowEvent* event) override {
        model_->refresh();
        QFrame::showEvent(event);
    }

private:
    // Announcements come before the value changes: rebuild on the next turn,
    // and only when what the panel shows changed (the model announces every
    // 2 seconds). An open settings menu is left alone until it closes.
    void scheduleRebuild(int delayMs = 0) {
        if (pending_) return;
        pending_ = true;
        QPointer<MenuPanel> self(this);
        QTimer::singleShot(delayMs, this, [self] {
            if (!self) return;
            self->pending_ = false;
            if (qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                self->scheduleRebuild(300);
                return;
            }
            if (self->signature() != self->shown_) self->rebuild();
        });
    }

    // Everything the panel shows, as one text.
    std::string signature() const {
        const HostModel& m = *model_;
        const HostStatus& st = m.status();
        std::string sig;
        auto add = [&sig](const std::string& part) {
            sig += part;
            sig += '\x1f';
        };
        auto flag = [&add](bool b) { add(b ? "1" : "0"); };
        add(std::to_string(static_cast<int>(panel::heroKind(m))));
        add(m.hostname());
        add(m.startupError().value_or("-"));
        flag(st.streaming);
        add(st.client.value_or("-") + st.settings.value_or("-") + st.clientName.value_or("-"));
        add(panel::fpsText(st.fps).value_or("-") + panel::mbpsText(st.mbps).value_or("-"));
        add(std::to_string(panel::pairedCount(m)));
        for (const auto& chip : panel::chips(m)) flag(chip.on);
        add(m.hostProblem() ? m.hostProblem()->summary + m.hostProblem()->nextStep : "-");
        add(m.loginWindowProblem() ? m.loginWindowProblem()->summary : "-");
        flag(m.roamwiseEnabled());
        add(m.roamwiseState().label());
        flag(m.roamwiseAccount() && m.roamwiseAccount()->signedIn);
        for (bool b : {m.makeVirtualMain(), m.loginWindowAccess(), m.loginWindowCopyCurrent(), m.launchAtLogin(),
                       m.launchAtLoginNeedsApproval(), m.lockWhenSessionEnds(), m.notifyOnConnect(),
                       m.screenRecordingOK(), m.accessibilityOK(), static_cast<bool>(m.host()), m.previewRoamwise}) {
            flag(b);
        }
        add(panel::micText(m.micState()));
        if (updater_) {
            flag(updater_->canCheck());
            add(updater_->statusLine().value_or("-"));
        }
        return sig;
    }

    void rebuild() {
        shown_ = signature();
        if (content_) {
            // Out of the layout at once, so the new size is measured without it.
            layout()->removeWidget(content_);
            content_->hide();
            content_->deleteLater();
        }
        content_ = new QWidget(this);
        content_->setFixedWidth(320);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        const panel::HeroKind hero = panel::heroKind(*model_);

        // Header.
        auto* header = new QHBoxLayout;
        auto* names = new QVBoxLayout;
        std::string upper(Brand::name);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names->addWidget(text(upper, 16, true));
        names->addWidget(text(model_->hostname(), 12, false, "hostname"));
        header->addLayout(names);
        header->addStretch();
        QLabel* pill = text(pillText(panel::pillKind(hero)), 12, true, "statusPill");
        stylePill(pill, kitPill(panel::pillKind(hero)), lookOf(this));
        header->addWidget(pill);
        column->addLayout(header);

        column->addWidget(heroCard(hero));

        // Quick settings.
        column->addWidget(text("Quick settings", 12, true));
        auto* grid = new QGridLayout;
        grid->setSpacing(8);
        const auto chips = panel::chips(*model_);
        for (std::size_t i = 0; i < chips.size(); ++i) {
            auto* chip = new QPushButton(q(chips[i].title + "\n" + chips[i].detail));
            chip->setObjectName(q("chip" + std::to_string(i)));
            chip->setCheckable(true);
            chip->setChecked(chips[i].on);
            chip->setMinimumHeight(48);
            std::weak_ptr<HostModel> weak = model_;
            connect(chip, &QPushButton::clicked, chip, [weak, i] {
                auto m = weak.lock();
                if (!m) return;
                switch (i) {
                    case 0:
                        m->setMicSwitchesInput(!m->micSwitchesInput());
                        m->refresh();
                        break;
                    case 1: m->setKeepAwake(!m->keepAwake()); break;
                    case 2: m->setSwapControlAndCommand(!m->swapControlAndCommand()); break;
                    default: m->setHidePointer(!m->hidePointer()); break;
                }
            });
            grid->addWidget(chip, static_cast<int>(i / 2), static_cast<int>(i % 2));
        }
        column->addLayout(grid);

        // Problem notices.
        if (const auto& p = model_->hostProblem()) {
            column->addWidget(notice(*p, "hostProblem", [m = model_] { m->dismissHostProblem(); }));
        }
        if (const auto& p = model_->loginWindowProblem()) {
            column->addWidget(notice(*p, "loginWindowProblem", [m = model_] { m->dismissLoginWindowProblem(); }));
        }

        // Rows.
        auto* rule = new QFrame;
        rule->setFrameShape(QFrame::HLine);
        column->addWidget(rule);
        const HostController* engine = model_->host();
        if ((engine && model_->engine().roamwise) || model_->previewRoamwise) {
            auto* roamwise = new QCheckBox(q("Korvel Roamwise \xE2\x80\x94 " + model_->roamwiseState().label()));
            roamwise->setObjectName("roamwise");
            roamwise->setChecked(model_->roamwiseEnabled());
            connect(roamwise, &QCheckBox::toggled, roamwise, [m = model_](bool on) { m->setRoamwise(on); });
            column->addWidget(roamwise);
        }
        if (hero == panel::HeroKind::streaming) column->addWidget(row("Pair a Laptop\xE2\x80\xA6", "pair"));
        column->addWidget(row("Recent Sessions", "sessions"));
        column->addWidget(settingsButton());

        // Footer.
        auto* footer = new QHBoxLayout;
        auto* footerText = text(panel::footerText(version_, model_->micState()), 12, false, "footer");
        footerText->setWordWrap(false);
        footer->addWidget(footerText);
        footer->addStretch();
        auto* quit = new QPushButton(q("Quit  " + panel::shortcutLabel({.command = true, .key = 'q'})));
        quit->setObjectName("quit");
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        quit->setAccessibleName(q("Quit " + std::string(Brand::name)));
        connect(quit, &QPushButton::clicked, quit, [quitAction = actions_.quit] {
            if (quitAction) quitAction();
        });
        footer->addWidget(quit);
        column->addLayout(footer);

        layout()->addWidget(content_);
        adjustSize();
    }

    QWidget* heroCard(panel::HeroKind hero) {
        switch (hero) {
            case panel::HeroKind::starting: {
                auto* c = card("startingCard");
                c->layout()->addWidget(text("Starting\xE2\x80\xA6", 14));
                return c;
            }
            case panel::HeroKind::error: {
                const auto e = panel::errorCard(model_->startupError());
                auto* c = card("errorCard");
                c->layout()->addWidget(text(e.title, 16, true));
                c->layout()->addWidget(text(e.message));
                if (!e.details.empty()) c->layout()->addWidget(text(e.details, 11, false, "errorDetails"));
                auto* buttons = new QHBoxLayout;
                auto* primary = new QPushButton(buttonTitle(e.primary));
                primary->setObjectName("primary");
                const bool setup = e.primaryOpensSetup;
                connect(primary, &QPushButton::clicked, primary, [a = actions_, setup] {
                    if (setup) {
                        a.openWindow("setup");
                    } else if (a.quitAndReopen) {
                        a.quitAndReopen();
                    }
                });
                auto* log = new QPushButton(buttonTitle(e.secondary));
                connect(log, &QPushButton::clicked, log, [a = actions_] {
                    if (a.openLog) a.openLog();
                });
                buttons->addWidget(primary);
                buttons->addWidget(log);
                static_cast<QVBoxLayout*>(c->layout())->addLayout(buttons);
                return c;
            }
            case panel::HeroKind::setup: {
                auto* c = card("setupCard");
                c->layout()->addWidget(text("Finish setting up", 16, true));
                c->layout()->addWidget(text(panel::setupMessage(model_->screenRecordingOK(), model_->accessibilityOK())));
                c->layout()->addWidget(openButton("Open Setup", "setup"));
                return c;
            }
            case panel::HeroKind::streaming: {
                const HostStatus& s = model_->status();
                auto* c = card("streamingCard");
                c->layout()->addWidget(text("Streaming to"));
                c->layout()->addWidget(text(panel::clientName(s), 20, true));
                c->layout()->addWidget(text(panel::detailLine(s, panel::tunnelLabel(s.client, model_->roamwiseState()))));
                const std::string since = s.since ? panel::elapsed(*s.since, std::chrono::system_clock::now()) : "\xE2\x80\x93";
                c->layout()->addWidget(text(panel::fpsText(s.fps).value_or("\xE2\x80\x93") + " fps   " +
                                            panel::mbpsText(s.mbps).value_or("\xE2\x80\x93") + " Mbps   " + since +
                                            " connected"));
                auto* disconnect = new QPushButton("Disconnect");
                std::weak_ptr<HostModel> weak = model_;
                connect(disconnect, &QPushButton::clicked, disconnect, [weak] {
                    if (auto m = weak.lock(); m && m->host()) m->host()->disconnect();
                });
                c->layout()->addWidget(disconnect);
                return c;
            }
            case panel::HeroKind::waiting: {
                const auto count = panel::pairedCount(*model_);
                auto* c = card("waitingCard");
                c->layout()->addWidget(text(panel::waitingTitle(count), 20, true));
                c->layout()->addWidget(text(panel::waitingSubtitle(count, address())));
                c->layout()->addWidget(openButton("Pair a Laptop", "pair"));
                return c;
            }
        }
        return card("none");
    }

    std::optional<std::string> address() const {
        const auto& network = model_->context().platform.networkInterfaces;
        return network ? GameStreamServer::primaryAddressLabel(*network) : std::nullopt;
    }

    QWidget* notice(const FriendlyProblem& p, const char* name, std::function<void()> dismiss) {
        auto* c = card(name);
        auto* top = new QHBoxLayout;
        top->addWidget(text(p.summary, 12, true));
        auto* close = new QToolButton;
        close->setText("\xC3\x97");
        close->setAccessibleName("Dismiss");
        connect(close, &QToolButton::clicked, close, [dismiss] { dismiss(); });
        top->addWidget(close);
        static_cast<QVBoxLayout*>(c->layout())->addLayout(top);
        c->layout()->addWidget(text(p.nextStep));
        return c;
    }

    QPushButton* openButton(const std::string& title, const std::string& id) {
        auto* button = new QPushButton(buttonTitle(title));
        connect(button, &QPushButton::clicked, button, [open = actions_.openWindow, id] { open(id); });
        return button;
    }

    QPushButton* row(const std::string& title, const std::string& id) {
        auto* button = openButton(title, id);
        button->setFlat(true);
        button->setObjectName(q("row-" + id));
        return button;
    }

    QToolButton* settingsButton() {
        auto* button = new QToolButton;
        button->setObjectName("settings");
        button->setText("Settings");
        button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(button);
        std::weak_ptr<HostModel> weak = model_;
        auto toggle = [menu](const std::string& title, bool on, std::function<void(bool)> set) {
            QAction* action = menu->addAction(buttonTitle(title));
            action->setCheckable(true);
            action->setChecked(on);
            QObject::connect(action, &QAction::toggled, menu, [set](bool value) { set(value); });
        };
        auto command = [menu](const std::string& title, std::function<void()> run) {
            QAction* action = menu->addAction(buttonTitle(title));
            QObject::connect(action, &QAction::triggered, menu, [run] { run(); });
        };
        HostModel& m = *model_;
        toggle("Streamed Screen Becomes Main Display", m.makeVirtualMain(), [weak](bool v) {
            if (auto s = weak.lock()) s->setMakeVirtualMain(v);
        });
        toggle("Reach the Login Window from a Laptop", m.loginWindowAccess(), [weak](bool v) {
            if (auto s = weak.lock()) s->setLoginWindowAccess(v);
        });
        if (m.loginWindowAccess() && !m.loginWindowCopyCurrent()) {
            command("Update the Login Window Copy\xE2\x80\xA6", [weak] {
                if (auto s = weak.lock()) s->setLoginWindowAccess(true);
            });
        }
        toggle(m.launchAtLoginNeedsApproval() ? "Open at Login (Allow in System Settings)" : "Open at Login",
               m.launchAtLogin(), [weak](bool v) {
                   if (auto s = weak.lock()) s->setLaunchAtLogin(v);
               });
        toggle("Lock This Mac When a Session Ends", m.lockWhenSessionEnds(), [weak](bool v) {
            if (auto s = weak.lock()) s->setLockWhenSessionEnds(v);
        });
        toggle("Show a Notification When a Laptop Connects", m.notifyOnConnect(), [weak](bool v) {
            if (auto s = weak.lock()) s->setNotifyOnConnect(v);
        });
        if (const auto& account = m.roamwiseAccount()) {
            if (account->signedIn) {
                command("Sign Out of Korvel Roamwise", [weak] {
                    if (auto s = weak.lock()) s->signOutRoamwise();
                });
            } else {
                command("Sign In to Korvel Roamwise\xE2\x80\xA6", [weak, button] {
                    if (auto s = weak.lock()) askRoamwiseSignIn(button->window(), s);
                });
            }
        }
        menu->addSeparator();
        QAction* check = menu->addAction("Check for Updates\xE2\x80\xA6");
        check->setEnabled(updater_ && updater_->canCheck());
        std::weak_ptr<Updater> weakUpdater = updater_;
        QObject::connect(check, &QAction::triggered, menu, [weakUpdater] {
            if (auto u = weakUpdater.lock()) u->checkFromMenu();
        });
        if (updater_) {
            if (const auto line = updater_->statusLine()) menu->addAction(q(*line))->setEnabled(false);
        }
        const auto open = actions_.openWindow;
        command("Send Feedback\xE2\x80\xA6", [open] { open("feedback"); });
        command("Set Up " + std::string(Brand::name) + "\xE2\x80\xA6", [open] { open("setup"); });
        command("Open Log", [log = actions_.openLog] {
            if (log) log();
        });
        command("Acknowledgements", [open] { open("acknowledgements"); });
        command("Forget Paired Devices\xE2\x80\xA6", [weak] {
            if (auto s = weak.lock()) s->confirmForget();
        });
        button->setMenu(menu);
        return button;
    }

    std::shared_ptr<HostModel> model_;
    std::shared_ptr<Updater> updater_;
    PanelActions actions_;
    std::optional<std::string> version_;
    std::uint64_t token_ = 0;
    QWidget* content_ = nullptr;
    bool pending_ = false;
    std::string shown_;
};

}  // namespace

QWidget* makeMenuPanel(std::shared_ptr<HostModel> model, std::shared_ptr<Updater> updater, PanelActions actions,
                       std::optional<std::string> version) {
    return new MenuPanel(std::move(model), std::move(updater), std::move(actions), std::move(version));
}

}  // namespace tolvane::ui
