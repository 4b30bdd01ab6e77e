// The setup, pairing and acknowledgements windows.

#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QHeaderView>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "HostCore/Core/Brand.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "TolvaneAppCore/Acknowledgements.h"
#include "TolvaneAppCore/FeedbackForm.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/PanelLogic.h"
#include "TolvaneAppCore/SessionsList.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"

namespace tolvane::ui {

namespace {

const std::string product(Brand::name);

// Window texts can be selected and copied.
QLabel* windowText(const std::string& s, int points = 12, bool bold = false, const char* name = nullptr) {
    return ui::text(s, points, bold, name, true);
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        if (QLayout* l = item->layout()) clear(l);
        delete item;
    }
}

// --- setup

// The optional remote-access step's content: what it does, its switch and
// its state.
void roamwiseStepBody(const std::shared_ptr<HostModel>& model, QVBoxLayout* body) {
    body->addWidget(windowText("Korvel Roamwise lets your paired laptop connect from outside your home network, "
                         "encrypted end to end."));
    auto* on = new QCheckBox("Turn on Roamwise");
    on->setChecked(model->roamwiseEnabled());
    QObject::connect(on, &QCheckBox::toggled, on, [m = model](bool v) { m->setRoamwise(v); });
    body->addWidget(on);
    if (model->roamwiseState().kind() == RoamwiseState::Kind::error) {
        const auto p = FriendlyProblem::roamwise(model->roamwiseState().message());
        body->addWidget(windowText(p.summary + " " + p.nextStep));
    } else {
        body->addWidget(windowText(model->roamwiseState().label()));
    }
    // The sign-in to the account service.
    if (const auto& account = model->roamwiseAccount()) {
        auto* row = new QHBoxLayout;
        if (account->signedIn) {
            row->addWidget(windowText("Signed in at " + account->service));
            auto* out = new QPushButton("Sign Out");
            out->setObjectName("roamwiseSignOut");
            QObject::connect(out, &QPushButton::clicked, out, [m = model] { m->signOutRoamwise(); });
            row->addWidget(out);
        } else {
            if (account->refused) body->addWidget(windowText(*account->refused));
            row->addWidget(windowText("Sign in with the credential from your Korvel account."));
            auto* in = new QPushButton("Sign In\xE2\x80\xA6");
            in->setObjectName("roamwiseSignIn");
            QObject::connect(in, &QPushButton::clicked, in, [in, m = model] { askRoamwiseSignIn(in->window(), m); });
            row->addWidget(in);
        }
        body->addLayout(row);
    }
}

}  // namespace

void askRoamwiseSignIn(QWidget* parent, std::shared_ptr<HostModel> model) {
    QDialog dialog(parent);
    dialog.setObjectName("roamwiseSignInDialog");
    dialog.setWindowTitle("Sign In to Korvel Roamwise");
    auto* form = new QFormLayout(&dialog);
    auto* address = new QLineEdit(&dialog);
    address->setObjectName("roamwiseAddress");
    if (const auto& account = model->roamwiseAccount()) address->setText(q(account->service));
    auto* credential = new QLineEdit(&dialog);
    credential->setObjectName("roamwiseCredential");
    credential->setEchoMode(QLineEdit::Password);
    auto* problem = new QLabel(&dialog);
    problem->setWordWrap(true);
    problem->setVisible(false);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton("Cancel", &dialog);
    auto* signIn = new QPushButton("Sign In", &dialog);
    signIn->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(signIn);
    form->addRow("Account service", address);
    form->addRow("Credential", credential);
    form->addRow(problem);
    form->addRow(buttons);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(signIn, &QPushButton::clicked, &dialog, [&] {
        const auto failed = model->signInRoamwise(address->text().toStdString(), credential->text().toStdString());
        if (!failed) {
            dialog.accept();
            return;
        }
        problem->setText(q(*failed));
        problem->setVisible(true);
    });
    dialog.exec();
    credential->clear();
}

namespace {

class SetupWindow final : public QWidget {
public:
    SetupWindow(std::shared_ptr<HostModel> model, std::shared_ptr<SetupModel> setup, PanelActions actions)
        : model_(std::move(model)), setup_(std::move(setup)), actions_(std::move(actions)) {
        setObjectName("setupWindow");
        setWindowTitle(q("Set Up " + product));
        setFixedWidth(600);
        setMinimumHeight(460);
        resize(600, 780);
        auto* outer = new QVBoxLayout(this);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        auto* inner = new QWidget;
        column_ = new QVBoxLayout(inner);
        column_->setSpacing(14);
        scroll->setWidget(inner);
        outer->addWidget(scroll);
        footer_ = new QHBoxLayout;
        outer->addLayout(footer_);
        QPointer<SetupWindow> self(this);
        setup_->onChange = [self] {
            if (self) self->scheduleRebuild();
        };
        token_ = model_->observe([self] {
            if (self) self->scheduleRebuild();
        });
        rebuild();
    }
    ~SetupWindow() override {
        setup_->onChange = nullptr;
        model_->unobserve(token_);
    }

protected:
    void showEvent(QShowEvent* event) override {
        if (auto& defaults = model_->context().platform.userDefaults) defaults->set("setupShown", true);
        setup_->startWatching();
        QWidget::showEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        setup_->stopWatching();
        QWidget::hideEvent(event);
    }

private:
    // The setup model refreshes every second: rebuild only when what the
    // window shows changed, so the scroll position and focus stay put.
    void scheduleRebuild() {
        if (pending_) return;
        pending_ = true;
        QPointer<SetupWindow> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            self->pending_ = false;
            if (self->shown_ && *self->shown_ == self->snapshot()) return;
            self->rebuild();
        });
    }

    struct Shown {
        SetupState state;
        std::optional<AdminAction> working;
        std::optional<SetupModel::AdminProblem> problem;
        bool keepAwake = false;
        bool roamwiseEnabled = false;
        RoamwiseState roamwise;
        std::optional<std::string> pairedName;
        bool pairAnother = false;
        bool operator==(const Shown&) const = default;
    };
    Shown snapshot() const {
        return {setup_->state(),        setup_->working(),          setup_->adminProblem(),
                model_->keepAwake(),    model_->roamwiseEnabled(),  model_->roamwiseState(),
                model_->pairedName(),   pairAnother_};
    }

    QPushButton* button(const std::string& title, std::function<void()> run) {
        auto* b = new QPushButton(buttonTitle(title));
        connect(b, &QPushButton::clicked, b, [run] { run(); });
        return b;
    }

    QPushButton* adminButton(AdminAction action, const std::string& title, std::function<void()> run) {
        const auto& working = setup_->working();
        auto* b = button(working == action ? "Waiting for macOS\xE2\x80\xA6" : title, std::move(run));
        b->setEnabled(!working);
        return b;
    }

    void adminProblem(QVBoxLayout* into, AdminAction action) {
        const auto& p = setup_->adminProblem();
        if (!p || p->action != action) return;
        into->addWidget(windowText(p->problem.summary + " " + p->problem.nextStep, 12, false, "adminProblem"));
        auto s = setup_;
        into->addWidget(button("Dismiss", [s] { s->dismissAdminProblem(); }));
    }

    void stepContent(int number, QVBoxLayout* into) {
        const SetupState& s = setup_->state();
        auto setup = setup_;
        auto model = model_;
        switch (number) {
            case 1:
                if (s.screenRecording) {
                    into->addWidget(windowText("Screen Recording is on."));
                } else {
                    into->addWidget(windowText("So your laptop can show what's on this Mac. Turn on " + product +
                                         " under Screen Recording. macOS may then ask you to quit and reopen " +
                                         product + "; that's normal."));
                    into->addWidget(button("Quit & Reopen", [a = actions_] {
                        if (a.quitAndReopen) a.quitAndReopen();
                    }));
                }
                break;
            case 2:
                if (s.accessibility) {
                    into->addWidget(windowText("Keyboard and mouse control is on."));
                } else {
                    into->addWidget(windowText("So your typing and clicks on the laptop reach this Mac. Turn on " + product +
                                         " under Accessibility."));
                    into->addWidget(button("Open Accessibility Settings", [setup] { setup->askForAccessibility(); }));
                }
                break;
            case 3: {
                const std::string mic(Brand::microphoneName);
                if (s.mic == MicState::waiting || s.mic == MicState::receiving) {
                    const std::string shown = s.micName.value_or(mic);
                    into->addWidget(windowText(shown == mic ? "The " + mic + " is ready."
                                                      : "The " + mic + " is ready. Mac apps list it as " + shown +
                                                            " until it's updated."));
                    if (s.micDriverInstallable) {
                        into->addWidget(adminButton(AdminAction::microphone, "Update Microphone\xE2\x80\xA6",
                                                    [setup] { setup->installMicrophone(); }));
                    }
                } else if (s.mic == MicState::unavailable) {
                    into->addWidget(windowText("Another app is holding the mic connection. Quit any other remote mic app, "
                                         "then quit and reopen " +
                                         product + "."));
                    into->addWidget(button("Quit & Reopen", [a = actions_] {
                        if (a.quitAndReopen) a.quitAndReopen();
                    }));
                } else if (s.micDriverInstallable) {
                    into->addWidget(windowText("Dictation, meetings and AI voice tools on this Mac can hear your laptop's "
                                         "mic. Everything else works without it."));
                    into->addWidget(adminButton(AdminAction::microphone, "Install Microphone\xE2\x80\xA6",
                                                [setup] { setup->installMicrophone(); }));
                } else if (s.micDriverOnDisk) {
                    into->addWidget(windowText("The " + mic +
                                         " is installed, but macOS hasn't loaded it yet. Restarting this Mac loads it."));
                } else {
                    into->addWidget(windowText("Dictation, meetings and AI voice tools on this Mac can hear your laptop's "
                                         "mic. This copy of " +
                                         product +
                                         " is missing the microphone it normally comes with. Everything else works "
                                         "without it."));
                }
                adminProblem(into, AdminAction::microphone);
                break;
            }
            case 4: {
                auto* keep = new QCheckBox(q("Keep this Mac awake while " + product + " runs"));
                keep->setChecked(model_->keepAwake());
                connect(keep, &QCheckBox::toggled, keep, [model](bool on) { model->setKeepAwake(on); });
                into->addWidget(keep);
                into->addWidget(windowText("The screen can still turn off. Your laptop can connect any time."));
                if (!s.checks) {
                    into->addWidget(windowText("Checking this Mac's settings\xE2\x80\xA6"));
                    break;
                }
                const SetupSnapshot& c = *s.checks;
                if (!c.wakeForNetwork) {
                    into->addWidget(windowText("This Mac doesn't offer Wake for network access right now. Keeping it awake "
                                         "still works."));
                } else if (!*c.wakeForNetwork) {
                    into->addWidget(windowText("Turn on Wake for network access so your laptop can wake this Mac when it's "
                                         "asleep."));
                    into->addWidget(adminButton(AdminAction::wakeForNetwork, "Turn On\xE2\x80\xA6",
                                                [setup] { setup->turnOnWakeForNetwork(); }));
                    adminProblem(into, AdminAction::wakeForNetwork);
                } else {
                    into->addWidget(windowText("Wake for network access is on, so your laptop can wake this Mac."));
                }
                if (c.firewall) {
                    const auto& fw = *c.firewall;
                    if (!fw.enabled) {
                        into->addWidget(windowText("The firewall isn't blocking anything."));
                    } else if (fw.blocksAll) {
                        into->addWidget(windowText("The firewall blocks all incoming connections, so your laptop can't "
                                             "connect. In System Settings, open Network, then Firewall, then Options, "
                                             "and turn off \"Block all incoming connections\"."));
                    } else if (!fw.appBlocked) {
                        into->addWidget(windowText("The firewall is on. If macOS asks whether " + product +
                                             " may accept incoming connections, click Allow."));
                    } else if (*fw.appBlocked) {
                        into->addWidget(windowText("The firewall is blocking " + product + ", so your laptop can't connect."));
                        into->addWidget(adminButton(AdminAction::firewall, "Allow " + product + "\xE2\x80\xA6",
                                                    [setup] { setup->allowThroughFirewall(); }));
                        adminProblem(into, AdminAction::firewall);
                    } else {
                        into->addWidget(windowText("The firewall is on and lets " + product + " in."));
                    }
                }
                if (c.fileVaultOn) {
                    into->addWidget(windowText(*c.fileVaultOn
                                             ? "FileVault is on. After this Mac restarts, someone has to log in at the "
                                               "Mac once before " +
                                                   product + " can show the screen. Mac minis mostly restart for updates."
                                             : "After a restart, " + product +
                                                   " starts when someone logs in. Turn on automatic login in Users & "
                                                   "Groups settings to skip that step."));
                }
                break;
            }
            case 5:
                if (s.pairedCount >= 1 && !pairAnother_) {
                    into->addWidget(windowText(model_->pairedName() ? "Paired with " + *model_->pairedName() + "."
                                         : s.pairedCount == 1 ? std::string("1 laptop is paired.")
                                                              : std::to_string(s.pairedCount) + " laptops are paired."));
                    QPointer<SetupWindow> self(this);
                    into->addWidget(button("Pair Another Laptop", [self] {
                        if (!self) return;
                        self->pairAnother_ = true;
                        self->scheduleRebuild();
                    }));
                } else {
                    into->addWidget(windowText("First get " + product + " for Windows on your laptop, then open " + product +
                                         " there and type the code from the Pair a Laptop window."));
                    into->addWidget(button("Pair a Laptop\xE2\x80\xA6", [a = actions_] { a.openWindow("pair"); }));
                }
                break;
            default: break;
        }
    }

    void rebuild() {
        shown_ = snapshot();
        clear(column_);
        clear(footer_);
        const SetupState& s = setup_->state();
        const int done = s.doneCount(model_->keepAwake());

        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(14);
        titleRow->addWidget(makeMarkTile(44));
        titleRow->addWidget(windowText("Set up " + product, 24, true), 1);
        column_->addLayout(titleRow);
        column_->addWidget(windowText("Use this Mac from your Windows laptop, with its sound and your laptop's mic.", 14));
        auto* progress = new QProgressBar;
        progress->setRange(0, 5);
        progress->setValue(done);
        progress->setTextVisible(false);
        progress->setFixedWidth(140);
        auto* progressRow = new QHBoxLayout;
        progressRow->addWidget(progress);
        progressRow->addWidget(windowText(setupwindow::progressText(done), 12, false, "progress"));
        progressRow->addStretch();
        column_->addLayout(progressRow);

        const bool withRoamwise = (model_->host() && model_->engine().roamwise) || model_->previewRoamwise;
        for (const auto& step : setupwindow::steps(s, model_->keepAwake(), withRoamwise, model_->roamwiseState())) {
            auto* frame = new QFrame;
            frame->setFrameShape(QFrame::StyledPanel);
            auto* row = new QHBoxLayout(frame);
            const std::string mark = step.status == StepStatus::done ? "\xE2\x9C\x93"
                                     : step.number                  ? std::to_string(*step.number)
                                                                    : "\xE2\x97\x8B";
            auto* markLabel = windowText(mark, 12, true);
            markLabel->setAccessibleName(q(step.status == StepStatus::done ? std::string("Done")
                                           : step.number ? "Step " + std::to_string(*step.number) + ", not done yet"
                                                         : std::string("Optional step, not done yet")));
            row->addWidget(markLabel, 0, Qt::AlignTop);
            auto* body = new QVBoxLayout;
            body->addWidget(windowText(step.title + (step.number ? "" : "   Optional"), 16, true));
            if (step.number) {
                stepContent(*step.number, body);
            } else {
                roamwiseStepBody(model_, body);
            }
            row->addLayout(body, 1);
            column_->addWidget(frame);
        }
        column_->addStretch();

        footer_->addWidget(windowText(setupwindow::footerText(done), 12, false, "setupFooter"), 1);
        auto* doneButton = new QPushButton("Done");
        doneButton->setDefault(true);
        connect(doneButton, &QPushButton::clicked, this, [this] { close(); });
        footer_->addWidget(doneButton);
    }

    std::shared_ptr<HostModel> model_;
    std::shared_ptr<SetupModel> setup_;
    PanelActions actions_;
    QVBoxLayout* column_ = nullptr;
    QHBoxLayout* footer_ = nullptr;
    std::uint64_t token_ = 0;
    bool pending_ = false;
    bool pairAnother_ = false;
    std::optional<Shown> shown_;
};

// --- pairing

class PairWindow final : public QWidget {
public:
    explicit PairWindow(std::shared_ptr<HostModel> model) : model_(std::move(model)) {
        setObjectName("pairWindow");
        setWindowTitle("Pair a Laptop");
        // A fixed-width column in a window as tall as its wrapped texts need.
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(24, 24, 24, 24);
        outer->setSizeConstraint(QLayout::SetFixedSize);
        auto* inner = new QWidget;
        inner->setFixedWidth(412);
        outer->addWidget(inner);
        column_ = new QVBoxLayout(inner);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(20);
        QPointer<PairWindow> self(this);
        token_ = model_->observe([self] {
            if (self) self->scheduleRebuild();
        });
        tick_ = new QTimer(this);
        connect(tick_, &QTimer::timeout, this, [this] { rebuild(); });
        tick_->start(1000);
        rebuild();
    }
    ~PairWindow() override { model_->unobserve(token_); }

protected:
    void showEvent(QShowEvent* event) override {
        pairing::viewAppeared(*model_);
        lastPaired_ = model_->pairedName();
        QWidget::showEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        pairing::viewDisappeared(*model_);
        QWidget::hideEvent(event);
    }

private:
    void scheduleRebuild() {
        if (pending_) return;
        pending_ = true;
        QPointer<PairWindow> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            self->pending_ = false;
            self->rebuild();
        });
    }

    void rebuild() {
        // A pairing closes the window three seconds later, if it still stands then.
        if (model_->pairedName() && model_->pairedName() != lastPaired_ && isVisible()) {
            QPointer<PairWindow> self(this);
            QTimer::singleShot(3000, this, [self] {
                if (self && self->model_->pairedName()) self->close();
            });
        }
        lastPaired_ = model_->pairedName();

        clear(column_);
        const auto phase = pairing::phase(*model_);
        column_->addWidget(windowText("Pair a laptop", 20, true));
        column_->addWidget(windowText(pairing::subtitle(phase), 14));
        switch (phase) {
            case pairing::Phase::paired:
                column_->addWidget(windowText("Paired with " + *model_->pairedName(), 20, true, "pairedWith"));
                column_->addWidget(windowText("It can connect whenever this Mac is on.", 14));
                break;
            case pairing::Phase::code: {
                if (model_->pairCodeReplaced()) {
                    column_->addWidget(windowText("That code didn't work, so here is a new one.", 14));
                }
                auto* code = windowText(PairingCodeWindow::spaced(*model_->pairCode()), 32, true, "pairCode");
                code->setAccessibleName(q("Pairing code " + PairingCodeWindow::spaced(*model_->pairCode())));
                code->setAlignment(Qt::AlignCenter);
                column_->addWidget(code);
                if (const auto& expires = model_->pairExpires()) {
                    const auto remaining = std::max(common::Duration::zero(), *expires - model_->context().clock->now());
                    auto* track = new QProgressBar;
                    track->setRange(0, 600);
                    track->setValue(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(remaining).count()));
                    track->setTextVisible(false);
                    column_->addWidget(track);
                    column_->addWidget(windowText(pairing::timeLeft(remaining), 12, false, "timeLeft"));
                }
                break;
            }
            case pairing::Phase::waiting: column_->addWidget(windowText("Getting a code\xE2\x80\xA6", 14)); break;
            case pairing::Phase::ended: {
                column_->addWidget(windowText(pairing::endedMessage(*model_), 14, false, "endedMessage"));
                if (pairing::canPair(*model_)) {
                    auto* again = new QPushButton("New Code");
                    connect(again, &QPushButton::clicked, this, [m = model_] { m->newPairingCode(); });
                    column_->addWidget(again);
                }
                break;
            }
        }
        column_->addStretch();
    }

    std::shared_ptr<HostModel> model_;
    QVBoxLayout* column_ = nullptr;
    QTimer* tick_ = nullptr;
    std::uint64_t token_ = 0;
    bool pending_ = false;
    std::optional<std::string> lastPaired_;
};

// --- feedback

class FeedbackWindow final : public QWidget {
public:
    explicit FeedbackWindow(std::shared_ptr<HostModel> model) : model_(std::move(model)) {
        setObjectName("feedbackWindow");
        setWindowTitle("Send Feedback");
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(24, 24, 24, 24);
        outer->setSizeConstraint(QLayout::SetFixedSize);

        input_ = new QWidget;
        input_->setFixedWidth(500);
        auto* column = new QVBoxLayout(input_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(windowText("Send feedback", 20, true));
        column->addWidget(
            windowText("What happened, and what did you expect? Bugs, rough edges and wishes all help.", 14));
        message_ = new QPlainTextEdit;
        message_->setObjectName("message");
        message_->setPlaceholderText(QString::fromUtf8("The laptop froze when I\xE2\x80\xA6"));
        message_->setAccessibleName("Feedback");
        message_->setFixedHeight(150);
        column->addWidget(message_);
        email_ = new QLineEdit;
        email_->setObjectName("email");
        email_->setPlaceholderText("Email, if you'd like a reply (optional)");
        column->addWidget(email_);
        includeLog_ = new QCheckBox(q("Include the " + product + " log"));
        includeLog_->setChecked(true);
        column->addWidget(includeLog_);
        column->addWidget(windowText("It has no screen content or keystrokes."));
        error_ = windowText("", 12, false, "feedbackError");
        error_->hide();
        column->addWidget(error_);
        auto* row = new QHBoxLayout;
        counter_ = windowText("", 12, false, "counter");
        counter_->setWordWrap(false);
        row->addWidget(counter_);
        row->addStretch();
        auto* cancel = new QPushButton("Cancel");
        cancel->setShortcut(QKeySequence(Qt::Key_Escape));
        connect(cancel, &QPushButton::clicked, this, [this] { close(); });
        row->addWidget(cancel);
        send_ = new QPushButton("Send");
        send_->setObjectName("send");
        send_->setDefault(true);
        connect(send_, &QPushButton::clicked, this, [this] { send(); });
        row->addWidget(send_);
        column->addLayout(row);
        outer->addWidget(input_);

        thanks_ = new QWidget;
        thanks_->setFixedWidth(500);
        auto* thanks = new QVBoxLayout(thanks_);
        thanks->addWidget(windowText("Thanks. It's on its way.", 20, true, "thanks"));
        thanks->addWidget(windowText("Every report is read by the people who make " + product + ".", 14));
        auto* done = new QPushButton("Done");
        connect(done, &QPushButton::clicked, this, [this] { close(); });
        thanks->addWidget(done, 0, Qt::AlignRight);
        outer->addWidget(thanks_);
        thanks_->hide();

        connect(message_, &QPlainTextEdit::textChanged, this, [this] { update(); });
    }

protected:
    void showEvent(QShowEvent* event) override {
        message_->clear();
        email_->clear();
        error_->hide();
        busy_ = false;
        sent_ = false;
        if (sample_) {
            message_->setPlainText(q(sample_->message));
            email_->setText(q(sample_->email));
            if (sample_->error) {
                error_->setText(q(*sample_->error));
                error_->show();
            }
            busy_ = sample_->busy;
            sent_ = sample_->sent;
        }
        update();
        message_->setFocus();
        QWidget::showEvent(event);
    }

private:
    void update() {
        const std::string message = message_->toPlainText().toStdString();
        counter_->setText(q(feedback::counter(message)));
        counter_->setStyleSheet(feedback::overLimit(message)
                                    ? QString::fromStdString("color: " + theme::errorText.css(lookOf(this)) + ";")
                                    : QString());
        send_->setText(busy_ ? QString::fromUtf8("Sending\xE2\x80\xA6") : QString("Send"));
        send_->setEnabled(feedback::canSend(message, busy_));
        input_->setVisible(!sent_);
        thanks_->setVisible(sent_);
    }

    void send() {
        busy_ = true;
        error_->hide();
        update();
        QPointer<FeedbackWindow> self(this);
        model_->sendFeedback(feedback::trimmedMessage(message_->toPlainText().toStdString()),
                             feedback::trimmedEmail(email_->text().toStdString()), includeLog_->isChecked(),
                             [self](std::optional<std::string> error) {
                                 if (!self) return;
                                 self->busy_ = false;
                                 if (error) {
                                     self->error_->setText(q(*error));
                                     self->error_->show();
                                 } else {
                                     self->sent_ = true;
                                 }
                                 self->update();
                             });
    }

public:
    // Shown in place of an empty form each time the window appears.
    std::optional<FeedbackSample> sample_;

private:
    std::shared_ptr<HostModel> model_;
    QWidget* input_ = nullptr;
    QWidget* thanks_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QLineEdit* email_ = nullptr;
    QCheckBox* includeLog_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* counter_ = nullptr;
    QPushButton* send_ = nullptr;
    bool busy_ = false;
    bool sent_ = false;
};

// --- recent sessions

// A cell that sorts by the value it stands for, not by its text.
class SortItem final : public QTableWidgetItem {
public:
    SortItem(const std::string& text, QVariant key) : QTableWidgetItem(q(text)) { setData(Qt::UserRole, key); }
    bool operator<(const QTableWidgetItem& other) const override {
        return QVariant::compare(data(Qt::UserRole), other.data(Qt::UserRole)) == QPartialOrdering::Less;
    }
};

class SessionsWindow final : public QWidget {
public:
    explicit SessionsWindow(std::optional<std::vector<SessionReport>> sample) : sample_(std::move(sample)) {
        setObjectName("sessionsWindow");
        setWindowTitle("Recent Sessions");
        setMinimumSize(860, 420);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
        auto* header = new QHBoxLayout;
        header->setSpacing(14);
        header->addWidget(makeMarkTile(44), 0, Qt::AlignTop);
        auto* titles = new QVBoxLayout;
        titles->addWidget(windowText("Recent sessions", 20, true));
        subtitle_ = windowText(sessions::subtitle(false, {}), 14, false, "sessionsSubtitle");
        titles->addWidget(subtitle_);
        header->addLayout(titles, 1);
        auto* refresh = new QPushButton("Refresh");
        refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
        connect(refresh, &QPushButton::clicked, this, [this] { load(); });
        header->addWidget(refresh, 0, Qt::AlignTop);
        column->addLayout(header);

        empty_ = new QWidget;
        auto* emptyColumn = new QVBoxLayout(empty_);
        emptyColumn->addWidget(windowText("No sessions yet", 16, true, "sessionsEmpty"), 0, Qt::AlignHCenter);
        emptyColumn->addWidget(
            windowText("Each time a laptop connects, the session shows up here with how the stream went.", 14), 0,
            Qt::AlignHCenter);
        column->addWidget(empty_);

        table_ = new QTableWidget(0, 7);
        table_->setObjectName("sessionsTable");
        table_->setHorizontalHeaderLabels(
            {"When", "Laptop", "Length", "Picture", "Average fps", "Hiccups", "Data sent"});
        table_->setMinimumHeight(240);
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table_->verticalHeader()->hide();
        table_->horizontalHeader()->setStretchLastSection(true);
        column->addWidget(table_);
        note_ = windowText("Hiccups count the times the laptop asked for a fresh picture after the first 5 seconds. Fewer is "
                     "smoother.");
        column->addWidget(note_);
        table_->sortItems(0, Qt::DescendingOrder);
    }

protected:
    void showEvent(QShowEvent* event) override {
        load();
        QWidget::showEvent(event);
    }

private:
    void load() {
        const auto reports = sample_ ? *sample_ : SessionReport::recent(sessions::shown);
        const int sortColumn = table_->horizontalHeader()->sortIndicatorSection();
        const Qt::SortOrder order = table_->horizontalHeader()->sortIndicatorOrder();
        table_->setSortingEnabled(false);
        table_->setRowCount(static_cast<int>(reports.size()));
        const auto now = std::chrono::system_clock::now();
        for (int row = 0; row < static_cast<int>(reports.size()); ++row) {
            const SessionReport& r = reports[static_cast<std::size_t>(row)];
            const auto seconds = std::chrono::duration<double>(r.start.time_since_epoch()).count();
            table_->setItem(row, 0, new SortItem(sessions::whenText(r.start, now), seconds));
            table_->setItem(row, 1, new SortItem(r.client, q(r.client)));
            table_->setItem(row, 2, new SortItem(r.lengthText(), r.length()));
            table_->setItem(row, 3, new SortItem(r.pictureText(), q(r.pictureText())));
            table_->setItem(row, 4, new SortItem(r.averageFpsText(), r.avgFps));
            auto* hiccups = new SortItem(std::to_string(r.keyframeRequests), QVariant::fromValue<qlonglong>(r.keyframeRequests));
            if (sessions::hiccupsWarn(r)) hiccups->setForeground(qcolour(theme::warnText, lookOf(table_)));
            table_->setItem(row, 5, hiccups);
            table_->setItem(row, 6, new SortItem(r.dataSentText(), r.bytesSent()));
        }
        table_->setSortingEnabled(true);
        table_->sortItems(sortColumn, order);
        subtitle_->setText(q(sessions::subtitle(true, reports)));
        empty_->setVisible(reports.empty());
        table_->setVisible(!reports.empty());
        note_->setVisible(!reports.empty());
    }

    std::optional<std::vector<SessionReport>> sample_;
    QLabel* subtitle_ = nullptr;
    QWidget* empty_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* note_ = nullptr;
};

}  // namespace

QWidget* makeSessionsWindow(std::optional<std::vector<SessionReport>> sample) {
    return new SessionsWindow(std::move(sample));
}

QWidget* makeFeedbackWindow(std::shared_ptr<HostModel> model, std::optional<FeedbackSample> sample) {
    auto* window = new FeedbackWindow(std::move(model));
    window->sample_ = std::move(sample);
    return window;
}

QWidget* makeSetupWindow(std::shared_ptr<HostModel> model, std::shared_ptr<SetupModel> setup, PanelActions actions) {
    return new SetupWindow(std::move(model), std::move(setup), std::move(actions));
}

QWidget* makeRoamwiseStep(std::shared_ptr<HostModel> model) {
    auto* step = new QWidget;
    step->setObjectName("roamwiseStep");
    auto* body = new QVBoxLayout(step);
    body->setContentsMargins(28, 20, 28, 20);
    const SetupState none;
    for (const auto& s : setupwindow::steps(none, model->keepAwake(), true, model->roamwiseState()))
        if (!s.number) body->addWidget(windowText(s.title + "   Optional", 16, true));
    roamwiseStepBody(model, body);
    return step;
}

QWidget* makePairWindow(std::shared_ptr<HostModel> model) { return new PairWindow(std::move(model)); }

QWidget* makeAcknowledgementsWindow(std::optional<std::string> source) {
    auto* window = new QWidget;
    window->setObjectName("acknowledgementsWindow");
    window->setWindowTitle("Acknowledgements");
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* body = new QWidget;
    body->setFixedWidth(572);
    outer->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    const auto sections = Acknowledgements::parse(source.value_or(""));
    column->addWidget(windowText("Acknowledgements", 20, true));
    if (!sections.intro.empty()) column->addWidget(windowText(sections.intro, 14));
    if (sections.parts.empty()) {
        column->addWidget(windowText(Acknowledgements::missingText(), 12, false, "missingNotices"));
        return window;
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(460);
    auto* inner = new QWidget;
    auto* cards = new QVBoxLayout(inner);
    cards->setSpacing(12);
    for (const auto& part : sections.parts) {
        auto* frame = new QFrame;
        frame->setFrameShape(QFrame::StyledPanel);
        auto* body = new QVBoxLayout(frame);
        body->addWidget(windowText(part.title, 16, true));
        for (const auto& line : part.prose) {
            auto* prose = windowText(line, 14);
            prose->setTextFormat(Qt::MarkdownText);
            prose->setOpenExternalLinks(true);
            body->addWidget(prose);
        }
        if (!part.license.empty()) {
            auto* license = windowText(Acknowledgements::reflow(part.license), 11);
            license->setTextFormat(Qt::PlainText);
            license->setFont(QFont("monospace", 11));
            body->addWidget(license);
        }
        cards->addWidget(frame);
    }
    cards->addStretch();
    scroll->setWidget(inner);
    column->addWidget(scroll);
    return window;
}

}  // namespace tolvane::ui
