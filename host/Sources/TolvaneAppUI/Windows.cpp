// The setup, pairing, feedback, recent-sessions and acknowledgements
// windows, built from the component kit.

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStyledItemDelegate>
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
#include "TolvaneAppCore/ThisComputer.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"
#include "common/TaskRunner.h"

namespace tolvane::ui {

namespace {

// Kept as a std::string so that the texts below can join it with +, as in "Set up " + product.
const std::string product(Brand::name);

// Empties a layout so that a rebuild can fill it again. Deleting a layout item leaves its widget
// alive under the parent widget, so widgets are disposed of by hand: hidden at once, because
// deleteLater() waits for the event loop and the old widget would show among the new ones
// meanwhile, and deleted late, because a rebuild may start from a signal of one of them. A nested
// layout is emptied before it is deleted, since it is the same object as its item. Spacers are
// neither widget nor layout and are just deleted.
void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        if (QLayout* l = item->layout()) clear(l);
        delete item;
    }
}

// Every window draws the theme's window colour behind itself.
namespace {

// Keeps a window as large as its content, within the window's maximum.
class FollowContent final : public QObject {
public:
    // The window is the parent and so deletes this filter; that is why the caller can create it
    // with a bare new and keep no pointer.
    FollowContent(QWidget* window, QWidget* content) : QObject(window), window_(window), content_(content) {
        content->installEventFilter(this);
    }
    // Returns false so that the content still handles its own resize: the filter listens and
    // consumes nothing.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_ && event->type() == QEvent::Resize) follow();
        return false;
    }
    // The maximum caps the size. Content of 620 by 1200 in a window whose maximum is 620 by 700
    // gives a window of 620 by 700, and the scroll area around the content covers the rest.
    void follow() { window_->resize(content_->size().boundedTo(window_->maximumSize())); }

private:
    QWidget* window_;
    QWidget* content_;
};

// A scroll area that asks for its content's whole size.
class ContentSizedScroll final : public QScrollArea {
public:
    // QScrollArea's own hint is capped at a small size derived from the font, which would open the
    // window with scroll bars although the screen has room. Before a widget is set, the plain hint
    // is the fallback.
    QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QScrollArea::sizeHint(); }
};

// The layout of a window's content whose size its layout fixes: the window
// follows it, and scrolls where the window is kept smaller (fitToScreen).
QVBoxLayout* scrollingFixedColumn(QWidget* window) {
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new ContentSizedScroll;
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area must leave the content's size alone: the column's SetFixedSize constraint
    // decides it. With a resizable widget the two would both set the size.
    scroll->setWidgetResizable(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    // Makes the content exactly as large as the column's size hint, and again whenever the hint
    // changes. That resize is the event FollowContent waits for, so a widget added, shown or
    // hidden in the column ends in a new window size with no call from the window itself.
    column->setSizeConstraint(QLayout::SetFixedSize);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    new FollowContent(window, content);
    return column;
}

}  // namespace

// The two calls belong together: the role chooses the palette colour, and the auto fill makes Qt
// paint it. A plain widget placed inside another one paints no background by default, and some of
// these windows can also be drawn as parts.
void windowSurface(QWidget* window) {
    window->setAutoFillBackground(true);
    window->setBackgroundRole(QPalette::Window);
}

// The button is both sender and context of the connection, so the callback dies with the button
// when a rebuild clears it. The small lambda drops the "checked" argument of the signal, which
// lets callers pass a function without parameters. The name is handed on to Button; nullptr means
// none.
Button* primary(const std::string& title, std::function<void()> run, const char* name = nullptr,
                double height = kit::windowButtonHeight) {
    auto* b = new Button(Button::Style::primary, title, height, 18, name);
    QObject::connect(b, &QAbstractButton::clicked, b, [run = std::move(run)] { run(); });
    return b;
}

// The counterpart of primary() for the less prominent actions, with the same ownership of the
// callback; here the padding can be chosen too.
Button* quiet(const std::string& title, std::function<void()> run, const char* name = nullptr,
              double height = kit::windowButtonHeight, double padding = 16) {
    auto* b = new Button(Button::Style::quiet, title, height, padding, name);
    QObject::connect(b, &QAbstractButton::clicked, b, [run = std::move(run)] { run(); });
    return b;
}

// A row of controls, leading, 10 apart (the ring margins included).
QHBoxLayout* controlRow(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    // Buttons keep a ring margin inside their own bounds on both sides, so two neighbours already
    // stand 2 * ringMargin apart to the eye. Taking that off the spacing leaves a visible gap of
    // 10.
    row->setSpacing(10 - 2 * ringMargin);
    for (QWidget* w : widgets) row->addWidget(w, 0, Qt::AlignVCenter);
    // The stretch keeps the controls at the left. It is also the last item of the row, which
    // adminRow and consentRow rely on when they insert a hint at index 1, between the button and
    // the stretch.
    row->addStretch();
    return row;
}

// A 56-point disc in a wash with a symbol in the middle.
class Badge final : public QWidget {
public:
    Badge(ThemeColour wash, std::string symbol, ThemeColour ink) : wash_(wash), symbol_(std::move(symbol)), ink_(ink) {
        setFixedSize(56, 56);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Look look = lookOf(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolour(wash_, look));
        painter.drawEllipse(QRectF(rect()));
        // A 24-point symbol in the 56-point disc leaves (56 - 24) / 2 = 16 on each side, hence the
        // offset. The colours are looked up at paint time, so the disc follows a change between
        // light and dark at its next repaint.
        drawSymbol(painter, symbol_, QRectF(16, 16, 24, 24), qcolour(ink_, look));
    }

private:
    ThemeColour wash_;
    std::string symbol_;
    ThemeColour ink_;
};

// --- setup

// A step's mark: a check on the ready colour when done, else the step's
// number (or a globe) in an accent ring.
class StepMark final : public QWidget {
public:
    StepMark(std::optional<int> number, bool done) : number_(number), done_(done) {
        setFixedSize(24, 24);
        // The mark is painted, so a screen reader has nothing to read but this name. Done wins
        // over the number: step 3 reads "Step 3, not done yet" until it is done and then just
        // "Done"; a step without a number is called optional.
        setAccessibleName(q(done ? std::string("Done")
                            : number ? "Step " + std::to_string(*number) + ", not done yet"
                                     : std::string("Optional step, not done yet")));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Look look = lookOf(this);
        const QRectF circle(1, 1, 22, 22);
        if (done_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(qcolour(theme::readyDot, look));
            painter.drawEllipse(circle);
            drawSymbol(painter, "checkmark", QRectF(6, 6, 12, 12), qcolour(theme::onAccent, look));
            return;
        }
        const QColor accent = qcolour(theme::accentText, look);
        painter.setPen(QPen(accent, 1.5));
        painter.setBrush(Qt::NoBrush);
        // Half of the 1.5 pen falls outside the path it strokes. Pulling the path in by 0.75 on
        // each side makes it 20.5 across, and the pen brings the outer edge back to 22, the same
        // size as the filled disc of a finished step.
        painter.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));
        if (number_) {
            painter.setFont(kitFont(12, 600));
            painter.drawText(circle, Qt::AlignCenter, QString::number(*number_));
        } else {
            drawSymbol(painter, "globe", QRectF(6, 6, 12, 12), accent);
        }
    }

private:
    std::optional<int> number_;
    bool done_;
};

// The "Optional" badge: small medium text on a quiet capsule.
class OptionalBadge final : public QLabel {
public:
    OptionalBadge() : QLabel("Optional") {
        setFont(kitFont(12, 500));
        setTone(this, Ink::ink2);
        setContentsMargins(7, 1, 7, 1);
        // Has to come after the font and the margins, because the size hint is computed from both;
        // taken earlier, the capsule would be too small for its text.
        setFixedSize(sizeHint());
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolour(theme::quiet, lookOf(this)));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        // QLabel::paintEvent opens a painter of its own on this widget, and a widget can have one
        // active painter at a time. The capsule's painter therefore ends first, and the text then
        // lands on top of it.
        painter.end();
        QLabel::paintEvent(event);
    }
};

// A step card: the mark beside the title (and the optional badge) and the
// step's content; returns the content's column.
QVBoxLayout* stepCard(QVBoxLayout* into, const setupwindow::Step& step) {
    auto* card = Surface::card(16);
    // The object name lets a card be found by its step: number 2 gives "step2", and the two kinds
    // without a number get names of their own.
    card->setObjectName(step.number                                           ? QString("step%1").arg(*step.number)
                        : step.kind == setupwindow::Step::Kind::shellExtension ? QString("stepShellExtension")
                                                                                : QString("stepOptional"));
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new StepMark(step.number, step.status == StepStatus::done), 0, Qt::AlignTop);
    auto* body = new QVBoxLayout;
    body->setSpacing(10);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    auto* titleText = styledText(step.title, {16, 600}, Ink::ink, "stepTitle", true);
    titleText->setWordWrap(false);
    // A numbered title takes the whole width. An optional one gets no stretch, so that the badge
    // stands right beside its text; the stretch added after the badge takes up the rest of the
    // line.
    title->addWidget(titleText, step.number ? 1 : 0);
    if (!step.number) {
        title->addWidget(new OptionalBadge, 0, Qt::AlignVCenter);
        title->addStretch();
    }
    body->addLayout(title);
    row->addLayout(body, 1);
    card->column()->addLayout(row);
    into->addWidget(card);
    return body;
}

// The optional remote-access step's content: what it does, its switch with
// the state line, and a failure as a notice.
void roamwiseStepBody(const std::shared_ptr<HostModel>& model, QVBoxLayout* body) {
    body->addWidget(stepNote("Korvel Roamwise lets your paired laptop connect from outside your home network, "
                             "encrypted end to end."));
    const RoamwiseState state = model->roamwiseState();
    // A failure is told once: the state line under the switch is left out and the notice below the
    // switch carries the message instead.
    const bool failed = panel::roamwiseLine(*model).mark == panel::RoamwiseLine::Mark::error;
    auto* label = twoLineLabel("Turn on Roamwise", failed ? nullptr : roamwiseStatusLine(*model));
    // The controls' callbacks hold the model weakly, so a window that is still open doesn't keep
    // the model alive through its buttons.
    std::weak_ptr<HostModel> weak = model;
    body->addWidget(
        new Switch(label, model->roamwiseEnabled(), common::bindWeak(weak, &HostModel::setRoamwise), "roamwiseSwitch"));
    if (failed) {
        body->addWidget(new ProblemNotice(FriendlyProblem::roamwise(state.message()), theme::errorWash, theme::errorText,
                                          nullptr, "roamwiseProblem"));
    }
    // The sign-in to the account service.
    if (const auto& account = model->roamwiseAccount()) {
        if (account->signedIn) {
            auto* out = quiet("Sign Out", common::bindWeak(weak, &HostModel::signOutRoamwise), "roamwiseSignOut");
            auto* row = controlRow({stepNote("Signed in at " + account->service), out});
            body->addLayout(row);
        } else {
            if (account->refused) {
                body->addWidget(new CheckRow(kit::CheckKind::attention, *account->refused, {}, "roamwiseRefused"));
            }
            body->addWidget(stepNote("Sign in with the credential from your Korvel account."));
            // Built directly instead of through primary(), because the callback needs the pointer
            // to its own button.
            auto* in = new Button(Button::Style::primary, "Sign In\xE2\x80\xA6", kit::windowButtonHeight, 18,
                                  "roamwiseSignIn");
            QObject::connect(in, &QAbstractButton::clicked, in,
                             common::bindWeak(weak, [in](HostModel* m, bool /*checked*/) {
                                 // The window is looked up at the click and not while the step is
                                 // built: at that point the button has not been placed in its
                                 // window yet, and window() would give the wrong parent for the
                                 // dialog.
                                 askRoamwiseSignIn(in->window(), *m);
                             }));
            body->addLayout(controlRow({in}));
        }
    }
}

}  // namespace

void askRoamwiseSignIn(QWidget* parent, HostModel& model) {
    // The dialog lives on the stack and exec() runs a nested event loop, so the function returns
    // once the dialog is closed. That is what allows the button callbacks below to capture locals
    // by reference.
    QDialog dialog(parent);
    dialog.setObjectName("roamwiseSignInDialog");
    dialog.setWindowTitle("Sign In to Korvel Roamwise");
    windowSurface(&dialog);
    auto* column = new QVBoxLayout(&dialog);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(windowHeader("Sign in to Korvel Roamwise",
                                   "The account service's address, and the credential it issued for this computer."));
    auto* address = new QLineEdit;
    address->setObjectName("roamwiseAddress");
    address->setPlaceholderText("Account service");
    address->setAccessibleName("Account service");
    // The service the account already uses is filled in, so that a person who signs in again has
    // just the credential to type.
    if (const auto& account = model.roamwiseAccount()) address->setText(q(account->service));
    auto* credential = new QLineEdit;
    credential->setObjectName("roamwiseCredential");
    credential->setPlaceholderText("Credential");
    credential->setAccessibleName("Credential");
    credential->setEchoMode(QLineEdit::Password);
    column->addWidget(new Field(address, 32));
    auto* credentialField = new Field(credential, 32);
    column->addWidget(credentialField);
    auto* problem = new CheckRow(kit::CheckKind::attention, "", {}, "roamwiseSignInProblem");
    problem->hide();
    column->addWidget(problem);
    auto* cancel = quiet("Cancel", [&dialog] { dialog.reject(); }, "roamwiseSignInCancel");
    auto* signIn = primary("Sign In", [&] {
        // An empty result means the sign-in worked and closes the dialog. Otherwise it holds the
        // reason, and the dialog stays open with both fields as typed, so the person can correct
        // one and press the button again.
        const auto failed = model.signInRoamwise(address->text().toStdString(), credential->text().toStdString());
        if (!failed) {
            dialog.accept();
            return;
        }
        credentialField->setInvalid(true);
        problem->label()->setText(q(*failed));
        problem->show();
    }, "roamwiseSignInButton");
    signIn->setShortcut(QKeySequence(Qt::Key_Return));
    auto* row = new QHBoxLayout;
    row->setSpacing(10 - 2 * ringMargin);
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(signIn);
    column->addLayout(row);
    dialog.exec();
    // Runs after Cancel and after a successful sign-in alike, since both end exec(); the field is
    // emptied before the dialog and its widgets go out of scope.
    credential->clear();
}

namespace {

// The setup window's footer: a hairline along its top edge.
class FooterBlock final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width(), 1), qcolour(theme::hairline, lookOf(this)));
    }
};

// Draws the setup steps from two models, the setup model for the checks and the host model for
// settings and pairing. Neither updates a widget directly: a change from either one schedules a
// rebuild, the rebuild is skipped if the compared values are the same, and otherwise the column
// and the footer are emptied and filled anew. State that has to survive a rebuild therefore lives
// in members, not in widgets.
class SetupWindow final : public QWidget {
public:
    SetupWindow(std::shared_ptr<HostModel> model, std::shared_ptr<SetupModel> setup, PanelActions actions)
        : model_(std::move(model)), setup_(std::move(setup)), actions_(std::move(actions)) {
        setObjectName("setupWindow");
        setWindowTitle(q("Set Up " + product));
        windowSurface(this);
        setFixedWidth(600);
        setMinimumHeight(460);
        setMaximumHeight(1000);
        resize(600, 780);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        // Unlike the fixed-size windows, this one lets the scroll area stretch the content to the
        // viewport's width, so the cards wrap their texts at 600 points and scrolling is vertical.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget;
        inner->setAutoFillBackground(false);
        scroll->viewport()->setAutoFillBackground(false);
        column_ = new QVBoxLayout(inner);
        column_->setContentsMargins(28, 24, 28, 20);
        column_->setSpacing(14);
        scroll->setWidget(inner);
        outer->addWidget(scroll, 1);
        auto* footerBlock = new FooterBlock;
        footer_ = new QHBoxLayout(footerBlock);
        // The Done button draws its ring margin inside its bounds, so the margins next to it are
        // reduced by that much and its visible edge still sits 28 from the right and 14 from the
        // top and bottom. The text on the left has no ring and keeps the full 28.
        footer_->setContentsMargins(28, 14 - ringMargin, 28 - ringMargin, 14 - ringMargin);
        outer->addWidget(footerBlock);
        QPointer<SetupWindow> self(this);
        // The setup model has a single callback, which is assigned here and not added to a list,
        // so it serves one setup window at a time. The QPointer turns a late call into nothing
        // once the window is gone.
        setup_->onChange = [self] {
            if (self) self->scheduleRebuild();
        };
        token_ = model_->observe([self] {
            if (self) self->scheduleRebuild();
        });
        // Must come last: it fills column_ and footer_, which are created above. Drawing here
        // gives the window its content before it is first shown.
        rebuild();
    }
    ~SetupWindow() override {
        // Both models are shared and may outlive the window, so both links are cut here: the
        // callback by clearing it, the observer by the token that observe() returned.
        setup_->onChange = nullptr;
        model_->unobserve(token_);
    }

protected:
    void showEvent(QShowEvent* event) override {
        // Records that the person has seen the setup window. The settings store is optional, and
        // without one nothing is recorded.
        if (auto& defaults = model_->context().platform.userDefaults) defaults->set("setupShown", true);
        // The checks are watched while the window is on screen; hideEvent stops them again. The
        // two calls have to stay a pair.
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
        // Several changes in one turn of the event loop end in one rebuild: the first call sets
        // the flag and starts a zero timer, later ones return here. Waiting for the timer also
        // means that a button whose click caused the change has finished its handler before its
        // card is cleared.
        if (pending_) return;
        pending_ = true;
        QPointer<SetupWindow> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            // Cleared before the comparison, so that a run that finds nothing new still lets the
            // next change schedule another one.
            self->pending_ = false;
            if (self->shown_ && *self->shown_ == self->snapshot()) return;
            self->rebuild();
        });
    }

    // The values that decide whether a rebuild is worth it. scheduleRebuild compares the snapshot
    // of the last drawing with a fresh one, member by member, so a change that touches none of
    // these fields causes no redraw. A step that starts to show a new value needs a field here and
    // an entry in snapshot().
    struct Shown {
        SetupState state;
        std::optional<AdminAction> working;
        std::optional<SetupModel::AdminProblem> problem;
        std::optional<Consent> asking;
        std::optional<ConsentProblem> consentProblem;
        bool enablingShellExtension = false;
        std::optional<std::string> shellExtensionProblem;
        bool keepAwake = false;
        bool roamwiseEnabled = false;
        RoamwiseState roamwise;
        std::optional<std::string> pairedName;
        bool pairAnother = false;
        bool startsAtLogin = false;
        bool operator==(const Shown&) const = default;
    };
    Shown snapshot() const {
        // Filled by position, so the order has to match the fields of Shown. Neighbours of the
        // same type, such as keepAwake and roamwiseEnabled, could be swapped without a compile
        // error.
        return {setup_->state(),        setup_->working(),          setup_->adminProblem(),
                setup_->asking(),       setup_->consentProblem(),   setup_->enablingShellExtension(),
                setup_->shellExtensionProblem(),                    model_->keepAwake(),
                model_->roamwiseEnabled(), model_->roamwiseState(), model_->pairedName(),
                pairAnother_,           model_->launchAtLogin()};
    }

    // One administrator action runs at a time. While one does, the buttons made here are all
    // disabled, and the one whose action it is shows the waiting text. An empty `working` equals
    // no action, so with nothing running the button has its own title and is enabled.
    Button* adminButton(AdminAction action, const std::string& title, std::function<void()> run) {
        const auto& working = setup_->working();
        auto* b = quiet(working == action ? "Waiting for the administrator\xE2\x80\xA6" : title, std::move(run), "adminButton");
        b->setWorking(working == action);
        b->setEnabled(!working);
        return b;
    }

    // The administrator button beside its hint.
    void adminRow(QVBoxLayout* into, AdminAction action, const std::string& title, const std::string& hintText,
                  std::function<void()> run) {
        auto* row = controlRow({adminButton(action, title, std::move(run))});
        // Index 1 lies between the button and the trailing stretch. The stretch factor of 1
        // against the spacer's 0 gives the hint the rest of the width, so its text wraps there.
        row->insertWidget(1, hint(hintText), 1);
        into->addLayout(row);
    }

    // The button that shows the portal's dialog, and why the last one gave nothing.
    void consentRow(QVBoxLayout* into, Consent what, const std::string& title) {
        // Tells this request apart from the other one: with the picture dialog open, the picture
        // button shows the waiting text, while a button for input is merely disabled until the
        // answer is in.
        const bool asking = setup_->asking() == what;
        // The callback holds the setup model itself instead of `this`, so it doesn't depend on the
        // window. The same copy is made for the other buttons of the steps.
        auto setup = setup_;
        auto* b = quiet(asking ? "Waiting for your answer in the dialog\xE2\x80\xA6" : title,
                        [setup, what] { setup->askForConsent(what); }, "consentButton");
        b->setWorking(asking);
        b->setEnabled(!setup_->asking());
        auto* row = controlRow({b});
        row->insertWidget(1, hint("The desktop's own dialog opens on this computer's screen."), 1);
        into->addLayout(row);
        const auto& problem = setup_->consentProblem();
        // The model keeps one consent problem together with the request it belongs to. The
        // comparison keeps a refusal of remote control from showing up under the screen-sharing
        // step.
        if (problem && problem->first == what) into->addWidget(stepNote("Not allowed: " + problem->second.text()));
    }

    void adminProblem(QVBoxLayout* into, AdminAction action) {
        const auto& p = setup_->adminProblem();
        // Steps call this for the actions they offer. The notice appears under the action that
        // failed and nowhere else, and goes away through the setup model, which owns the problem.
        if (!p || p->action != action) return;
        auto s = setup_;
        into->addWidget(new ProblemNotice(p->problem, theme::warnWash, theme::warnText,
                                          [s] { s->dismissAdminProblem(); }, "adminProblem"));
    }

    // The optional step of GNOME on Wayland: what the host's GNOME Shell
    // extension allows, whether it runs, and turning it on.
    void shellExtensionContent(QVBoxLayout* into) {
        using State = platform::ShellExtension::State;
        const SetupState& s = setup_->state();
        into->addWidget(stepNote("GNOME stops sharing this computer's screen when it locks, and at its login screen. " +
                                 product + "'s GNOME Shell extension keeps it shared while a paired laptop streams, so "
                                 "you see the lock screen and the login screen on your laptop and type the password "
                                 "there. While no laptop streams, it changes nothing."));
        // No value means the state hasn't been read yet. The rest of the function reads it without
        // a check, so this return has to stay ahead of it.
        if (!s.shellExtension) {
            into->addWidget(stepNote("Checking GNOME Shell\xE2\x80\xA6"));
            return;
        }
        const std::string relogin = "log out of GNOME and back in";
        switch (s.shellExtension->state) {
            case State::on:
                into->addWidget(new CheckRow(kit::CheckKind::good, "The extension is on.", {}, "shellExtensionRow"));
                break;
            case State::afterLogin:
                into->addWidget(new CheckRow(kit::CheckKind::info,
                                             "The extension is turned on. GNOME starts it when you next log in: " +
                                                 relogin + ".",
                                             {}, "shellExtensionRow"));
                break;
            case State::off: {
                auto setup = setup_;
                // Covers the time between the press and the result: the button shows that it is
                // working and can't be pressed a second time. A failure comes back through
                // shellExtensionProblem() and is printed below the row.
                const bool working = setup_->enablingShellExtension();
                auto* b = quiet(working ? "Turning On\xE2\x80\xA6" : "Turn On", [setup] { setup->enableShellExtension(); },
                                "shellExtensionButton");
                b->setWorking(working);
                b->setEnabled(!working);
                into->addWidget(new CheckRow(kit::CheckKind::attention,
                                             "The extension is off. Turn it on here; if GNOME doesn't start it at "
                                             "once, " + relogin + ".",
                                             {b}, "shellExtensionRow"));
                break;
            }
            case State::missing:
                into->addWidget(new CheckRow(kit::CheckKind::attention,
                                             "The extension isn't installed: it comes with " + product + "'s package "
                                             "(in /usr/share/gnome-shell/extensions). Install " + product + " from its "
                                             "package, then " + relogin + ".",
                                             {}, "shellExtensionRow"));
                break;
            case State::failed:
                into->addWidget(new CheckRow(kit::CheckKind::problem,
                                             "GNOME Shell couldn't start the extension (" + s.shellExtension->problem +
                                                 "). Install " + product + "'s latest package, then " + relogin + ".",
                                             {}, "shellExtensionRow"));
                break;
            case State::unsupported:
                // Nothing the person can install changes this: say so.
                into->addWidget(new CheckRow(kit::CheckKind::problem,
                                             "This version of GNOME can't load the extension: " +
                                                 s.shellExtension->problem + ". Updating " + product +
                                                 " doesn't change that. Here GNOME stops sharing the screen when it "
                                                 "locks and at its login screen: keep the screen from locking while "
                                                 "you stream.",
                                             {}, "shellExtensionRow"));
                break;
        }
        if (!s.shellExtension->heldBy.empty()) {
            // Someone took the host's name on the session bus: say who.
            into->addWidget(new CheckRow(kit::CheckKind::problem,
                                         "Another program holds " + product + "'s name on the session bus: " +
                                             s.shellExtension->heldBy + ". The extension answers only " + product +
                                             " all the same; if you don't know that program, find out what it is.",
                                         {}, "shellExtensionNameRow"));
        }
        if (const auto& problem = setup_->shellExtensionProblem())
            into->addWidget(stepNote("Couldn't turn the extension on: " + *problem));
        // Left out where it would mislead: a missing extension has no package to turn it on, and
        // one this GNOME can't load won't run at the login screen either.
        if (s.shellExtension->state != State::missing && s.shellExtension->state != State::unsupported) {
            into->addWidget(stepNote("At the login screen, " + product + "'s package turns the extension on for GNOME's "
                                     "login screen (GDM) itself."));
        }
    }

    // Fills the card of one numbered step, 1 to 5, from the current state: picture, input,
    // microphone, staying awake and reachable, pairing. It only adds widgets to an empty column,
    // so it is called from rebuild() on fresh cards; a number outside the range adds nothing.
    void stepContent(int number, QVBoxLayout* into) {
        const SetupState& s = setup_->state();
        auto setup = setup_;
        auto model = model_;
        // Copies the actions, so the button doesn't reach back into the window. Without a
        // quitAndReopen function the button does nothing.
        const auto quitAndReopen = [a = actions_] {
            if (a.quitAndReopen) a.quitAndReopen();
        };
        // Both the picture and the input step say when the desktop refuses
        // this copy what it gives an installed one.
        if ((number == 1 || number == 2) && !s.desktopRefusal.empty()) into->addWidget(stepNote(s.desktopRefusal));
        switch (number) {
            case 1:
                if (s.picture == PictureSource::x11) {
                    into->addWidget(stepNote(s.display ? "Your laptop sees the X display " + *s.display + "."
                                                       : std::string("Your laptop sees the X display.")));
                } else if (s.picture == PictureSource::wayland) {
                    into->addWidget(stepNote("Your laptop sees the Wayland desktop" +
                                             (s.wayland ? " " + *s.wayland : std::string()) + " through " +
                                             s.waylandDesktop + "."));
                } else if (s.picture == PictureSource::needsConsent) {
                    into->addWidget(stepNote("This desktop shares its screen only once you allow it in its "
                                             "screen-sharing dialog (the ScreenCast portal). Allow it once: choose the "
                                             "screen and let the desktop remember the choice, and " + product +
                                             " keeps the permission."));
                    consentRow(into, Consent::picture, "Allow Screen Sharing\xE2\x80\xA6");
                } else {
                    // The most specific cause comes first: a Wayland desktop that was found but
                    // can't be captured, then an X display that can't be reached, and last neither
                    // one. With both names set, the text speaks of Wayland.
                    into->addWidget(stepNote(
                        s.wayland ? product + " can't capture the Wayland desktop " + *s.wayland +
                                        ". Log in to the desktop on this computer, then quit and reopen " + product + "."
                        : s.display ? product + " can't reach the X display " + *s.display +
                                          ". Log in to the desktop on this computer, then quit and reopen " + product + "."
                                    : product + " found no desktop to show (neither WAYLAND_DISPLAY nor DISPLAY is "
                                                "set). Open " + product + " from the desktop session on this computer."));
                    into->addLayout(controlRow({quiet("Quit & Reopen", quitAndReopen, "pictureFix")}));
                }
                break;
            case 2: {
                const std::string uinputRule = "a udev rule lets whoever is logged in at this computer use /dev/uinput";
                if (s.input == InputPath::xtest) {
                    into->addWidget(stepNote("Your typing and clicks reach the X display (XTEST)."));
                } else if (s.input == InputPath::uinput) {
                    into->addWidget(stepNote("Your typing and clicks reach this computer through a virtual keyboard "
                                             "and mouse (/dev/uinput)."));
                } else if (s.input == InputPath::compositor) {
                    into->addWidget(stepNote("Your typing and clicks reach the Wayland compositor directly."));
                } else if (s.input == InputPath::portal) {
                    into->addWidget(stepNote("Your typing and clicks reach this desktop through its remote-control "
                                             "portal (RemoteDesktop), which you allowed."));
                } else if (s.input == InputPath::portalConsent) {
                    into->addWidget(stepNote("This desktop takes typing and clicks from " + product +
                                             " only once you allow it in its remote-control dialog (the RemoteDesktop "
                                             "portal). Allow it once and " + product + " keeps the permission."));
                    consentRow(into, Consent::input, "Allow Remote Control\xE2\x80\xA6");
                    // On this path there are two ways to the same end, the portal's permission
                    // above and the udev rule below, so the person may use either. The final
                    // branch has the rule alone.
                    into->addWidget(stepNote("Or use a virtual keyboard and mouse, which works on every desktop: " +
                                             uinputRule + "."));
                    adminRow(into, AdminAction::input, "Allow Keyboard and Mouse\xE2\x80\xA6",
                             "Asks for an administrator's password. Then quit and reopen " + product + ".",
                             [setup] { setup->allowInput(); });
                    adminProblem(into, AdminAction::input);
                } else {
                    into->addWidget(stepNote("So your typing and clicks on the laptop reach this computer, " + product +
                                             " needs a virtual keyboard and mouse. Allow it once: " + uinputRule + "."));
                    adminRow(into, AdminAction::input, "Allow Keyboard and Mouse\xE2\x80\xA6",
                             "Asks for an administrator's password. Then quit and reopen " + product + ".",
                             [setup] { setup->allowInput(); });
                    adminProblem(into, AdminAction::input);
                }
                break;
            }
            case 3: {
                const std::string mic(Brand::microphoneName);
                const std::string package(soundToolsPackage);
                if (s.mic == MicState::waiting || s.mic == MicState::receiving) {
                    // The desktop may list the microphone under another name than the brand's. The
                    // text mentions the listed name when the two differ and otherwise stays short.
                    const std::string shown = s.micName.value_or(mic);
                    into->addWidget(stepNote(shown == mic ? "The " + mic + " is ready."
                                                          : "The " + mic + " is ready. Apps on this computer list it as " +
                                                                shown + "."));
                } else if (s.mic == MicState::unavailable) {
                    into->addWidget(stepNote("Another app is holding the mic connection. Quit any other remote mic app, "
                                             "then quit and reopen " +
                                             product + "."));
                    into->addLayout(controlRow({quiet("Quit & Reopen", quitAndReopen)}));
                } else {
                    const std::string why = "Dictation, meetings and voice tools on this computer can hear your "
                                            "laptop's mic. Everything else works without it. ";
                    // Empty in two cases, before the checks have run and when they ran without an
                    // answer about sound. Both end in the "Checking" text at the bottom of the
                    // chain.
                    const auto sound = s.checks ? s.checks->sound : std::nullopt;
                    if (sound == SoundTools::missing) {
                        into->addWidget(stepNote(why + "The " + mic + " needs the sound server's tools (pactl, in the "
                                                 "Debian package " + package + "; it works with PipeWire too)."));
                        adminRow(into, AdminAction::microphone, "Install " + package + "\xE2\x80\xA6",
                                 "Asks for an administrator's password.", [setup] { setup->installSoundTools(); });
                    } else if (sound == SoundTools::serverDown) {
                        into->addWidget(stepNote(why + "No sound server answers (PipeWire or PulseAudio), so the " +
                                                 mic + " can't be made."));
                        auto* start = quiet("Start Sound Server", [setup] { setup->startSoundServer(); }, "soundStart");
                        // Starting the sound server needs no administrator, but the button still
                        // waits while an administrator action is running.
                        start->setEnabled(!setup_->working());
                        into->addLayout(controlRow({start}));
                    } else if (sound == SoundTools::ready) {
                        into->addWidget(stepNote(why + "The sound server didn't add the " + mic +
                                                 ". Quit and reopen " + product + " to try again."));
                        into->addLayout(controlRow({quiet("Quit & Reopen", quitAndReopen)}));
                    } else {
                        into->addWidget(stepNote(why + "Checking the sound server\xE2\x80\xA6"));
                    }
                }
                // Stands after the whole chain, so a failed installation stays readable even if
                // the state has meanwhile moved to another branch.
                adminProblem(into, AdminAction::microphone);
                break;
            }
            case 4: {
                auto* label = twoLineLabel("Keep this computer awake while " + product + " runs",
                                           hint("The screen can still turn off. Your laptop can connect any time."));
                into->addWidget(new Switch(label, model_->keepAwake(), [model](bool on) { model->setKeepAwake(on); },
                                           "keepAwake"));
                // The switch above needs no check and is usable at once. For the rest, grey bars
                // hold the place until the first result is in, and the break leaves the step
                // before anything reads the checks.
                if (!s.checks) {
                    auto* placeholder = new QWidget;
                    placeholder->setAccessibleName("Checking this computer's settings");
                    auto* bars = new QVBoxLayout(placeholder);
                    bars->setContentsMargins(0, 4, 0, 0);
                    bars->setSpacing(10);
                    for (int w : {380, 300, 340}) bars->addWidget(new Shimmer(w, 12));
                    into->addWidget(placeholder);
                    break;
                }
                const SetupSnapshot& c = *s.checks;
                // Has no parent yet. Its widgets get theirs when the layout is added to the card
                // at the end of the case, so a new path through this code must still reach that
                // addLayout.
                auto* rows = new QVBoxLayout;
                rows->setContentsMargins(0, 2, 0, 0);
                rows->setSpacing(12);
                // Three answers in one optional: empty means the network doesn't offer
                // Wake-on-LAN, false means it is off and can be turned on, true means it is on.
                // The emptiness test has to come first, since the next branch dereferences the
                // value.
                if (!c.wakeForNetwork) {
                    rows->addWidget(new CheckRow(kit::CheckKind::info, "This computer's wired network doesn't offer "
                                                                       "Wake-on-LAN right now. Keeping it awake still "
                                                                       "works."));
                } else if (!*c.wakeForNetwork) {
                    auto* button = adminButton(AdminAction::wakeForNetwork, "Turn On\xE2\x80\xA6",
                                               [setup] { setup->turnOnWakeForNetwork(); });
                    rows->addWidget(new CheckRow(kit::CheckKind::attention,
                                                 "Turn on Wake-on-LAN so your laptop can wake this computer when it's "
                                                 "asleep.",
                                                 {button, hint("Asks for an administrator's password.")}, "wakeRow"));
                    adminProblem(rows, AdminAction::wakeForNetwork);
                } else {
                    rows->addWidget(new CheckRow(kit::CheckKind::good,
                                                 "Wake-on-LAN is on, so your laptop can wake this computer."));
                }
                if (c.firewall) {
                    const auto& fw = *c.firewall;
                    // From the widest answer to the narrowest: off, blocking everything, rules
                    // unreadable, this app blocked, app let in. The order matters. With everything
                    // blocked, letting the app in would not be the advice to give, and appBlocked
                    // is empty when the rules can't be read, so it is tested for a value before it
                    // is dereferenced.
                    if (!fw.enabled) {
                        rows->addWidget(new CheckRow(kit::CheckKind::good, "The firewall isn't blocking anything."));
                    } else if (fw.blocksAll) {
                        rows->addWidget(new CheckRow(kit::CheckKind::problem,
                                                     "The firewall blocks all incoming connections, so your laptop "
                                                     "can't connect. Change the firewall so it no longer blocks every "
                                                     "incoming connection."));
                    } else if (!fw.appBlocked) {
                        rows->addWidget(new CheckRow(kit::CheckKind::info,
                                                     "The firewall is on, and only an administrator can read its rules. "
                                                     "If laptops can't connect, let " +
                                                         product + "'s ports in."));
                    } else if (*fw.appBlocked) {
                        auto* button = adminButton(AdminAction::firewall, "Allow " + product + "\xE2\x80\xA6",
                                                   [setup] { setup->allowThroughFirewall(); });
                        rows->addWidget(new CheckRow(kit::CheckKind::problem,
                                                     "The firewall doesn't let in every one of " + product +
                                                         "'s ports, so your laptop can't connect.",
                                                     {button, hint("Asks for an administrator's password.")},
                                                     "firewallRow"));
                        adminProblem(rows, AdminAction::firewall);
                    } else {
                        rows->addWidget(new CheckRow(kit::CheckKind::good, "The firewall is on and lets " + product + " in."));
                    }
                }
                if (c.administratorCanTell) {
                    adminRow(rows, AdminAction::readSettings, "Check as Administrator\xE2\x80\xA6",
                             "Only an administrator can read some of these settings. Asks for an administrator's "
                             "password; changes nothing.",
                             [setup] { setup->checkAsAdministrator(); });
                }
                // Outside the condition above, so that a failed administrator check is still
                // reported when the button for it is not offered.
                adminProblem(rows, AdminAction::readSettings);
                // Empty means that the state is unknown, and then no row is shown. True and false
                // both give one, and the wording comes from restartNote().
                if (c.fileVaultOn) {
                    // Whether the app comes back after a restart: the
                    // autostart entry as it is, not as it should be.
                    rows->addWidget(new CheckRow(
                        model_->launchAtLogin() ? kit::CheckKind::info : kit::CheckKind::attention,
                        setupwindow::restartNote(*c.fileVaultOn, model_->launchAtLogin(),
                                                 model_->launchAtLoginUnavailable()),
                        {}, "restartRow"));
                }
                into->addLayout(rows);
                break;
            }
            case 5:
                // With a laptop paired the step is a summary, until the person asks for another
                // one. The name is preferred; without it the count is shown, with the singular for
                // one.
                if (s.pairedCount >= 1 && !pairAnother_) {
                    into->addWidget(stepNote(model_->pairedName() ? "Paired with " + *model_->pairedName() + "."
                                             : s.pairedCount == 1 ? std::string("1 laptop is paired.")
                                                                  : std::to_string(s.pairedCount) + " laptops are paired."));
                    QPointer<SetupWindow> self(this);
                    into->addLayout(controlRow({quiet("Pair Another Laptop", [self] {
                        if (!self) return;
                        self->pairAnother_ = true;
                        // pairAnother_ is part of the snapshot, so the comparison in
                        // scheduleRebuild sees the change and the step is drawn again with the
                        // pairing button.
                        self->scheduleRebuild();
                    })}));
                } else {
                    into->addWidget(stepNote(pairing::pinPairingAdvice() +
                                             " A client that asks for a code takes the one in Pair a Laptop."));
                    // Calls openWindow without testing it, so the caller must have set it; calling
                    // an empty std::function throws.
                    into->addLayout(
                        controlRow({primary("Pair a Laptop\xE2\x80\xA6", [a = actions_] { a.openWindow("pair"); })}));
                }
                break;
            default: break;
        }
    }

    void rebuild() {
        // Taken before anything is drawn, so it describes the state this drawing starts from. A
        // later change is compared with it and not with a state the window never showed.
        shown_ = snapshot();
        clear(column_);
        clear(footer_);
        const SetupState& s = setup_->state();
        const int done = s.doneCount(model_->keepAwake());

        // Header: the tile beside the title, the promise and the progress.
        auto* header = new QHBoxLayout;
        header->setSpacing(16);
        header->addWidget(makeMarkTile(60), 0, Qt::AlignVCenter);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(4);
        titles->addWidget(styledText("Set up " + product, {24, 600}, Ink::ink, "setupTitle", true));
        titles->addWidget(styledText("Use this computer from your laptop, with its sound and your laptop's mic.",
                                     kit::body, Ink::ink2, nullptr, true));
        auto* progressRow = new QHBoxLayout;
        progressRow->setContentsMargins(0, 6, 0, 0);
        progressRow->setSpacing(10);
        // The track is a new widget on each rebuild. It starts at the count of the previous
        // drawing and is then set to the new one: after going from 2 to 3 steps it begins at 2 of
        // 5 and moves to 3. On the first drawing both values are the same, so nothing moves.
        auto* track = new ProgressTrack(shownDone_.value_or(done), 5, 140);
        progressRow->addWidget(track, 0, Qt::AlignVCenter);
        track->setValue(done, 5);
        shownDone_ = done;
        auto* count = styledText(setupwindow::progressText(done), {12, 500}, Ink::ink2, "progress");
        count->setWordWrap(false);
        progressRow->addWidget(count);
        progressRow->addStretch();
        titles->addLayout(progressRow);
        header->addLayout(titles, 1);
        column_->addLayout(header);
        column_->addSpacing(6);

        // host() is tested before engine() is asked. previewRoamwise brings the step in without
        // either, for a model that has no running host.
        const bool withRoamwise = (model_->host() && model_->engine().roamwise) || model_->previewRoamwise;
        for (const auto& step : setupwindow::steps(s, model_->keepAwake(), withRoamwise, model_->roamwiseState())) {
            // steps() decides which cards exist and in what order; this loop just picks the
            // function that fills each. A further kind without a number would fall into the last
            // branch and be drawn as the Roamwise step.
            QVBoxLayout* body = stepCard(column_, step);
            if (step.number) {
                stepContent(*step.number, body);
            } else if (step.kind == setupwindow::Step::Kind::shellExtension) {
                shellExtensionContent(body);
            } else {
                roamwiseStepBody(model_, body);
            }
        }
        column_->addStretch();

        auto* footerText = styledText({}, kit::small, Ink::ink2, "setupFooter");
        // Without a tray it names the way back, which may be a long command path.
        footerText->setText(breakable(q(setupwindow::footerText(done, model_->trayShown(), model_->wayBack()))));
        footer_->addWidget(footerText, 1);
        auto* doneButton = primary("Done", [this] { close(); }, "done");
        // Enter closes the window. The button is a child of the window, so its callback may hold
        // `this`.
        doneButton->setShortcut(QKeySequence(Qt::Key_Return));
        footer_->addWidget(doneButton);
    }

    std::shared_ptr<HostModel> model_;
    std::shared_ptr<SetupModel> setup_;
    PanelActions actions_;
    QVBoxLayout* column_ = nullptr;
    QHBoxLayout* footer_ = nullptr;
    std::uint64_t token_ = 0;
    bool pending_ = false;
    // Set by Pair Another Laptop and kept for the life of the window, so the step goes on offering
    // to pair.
    bool pairAnother_ = false;
    // The count the progress track showed last; empty until the first drawing.
    std::optional<int> shownDone_;
    std::optional<Shown> shown_;
};

// --- pairing

// The code as a row of tiles, three and three; no code: shimmering tiles.
class CodeTiles final : public QWidget {
public:
    explicit CodeTiles(std::optional<std::string> code) : code_(std::move(code)) {
        setObjectName("pairCode");
        const std::size_t n = code_ ? code_->size() : 6;
        // Tiles of 44 with gaps of 8, and 8 more in the middle once there is a fourth tile. Six
        // characters give 6 * 44 + 5 * 8 + 8 = 312; an empty code gives 0. It has to agree with
        // tileLeft(): the sixth tile starts at 5 * 52 + 8 = 268 and ends at 312.
        const int width = static_cast<int>(n) * 44 + static_cast<int>(n ? n - 1 : 0) * 8 + (n > 3 ? 8 : 0);
        setFixedSize(width, 56);
        setAccessibleName(code_ ? q("Pairing code " + PairingCodeWindow::spaced(*code_)) : QString("Getting a code"));
        if (!code_) {
            for (std::size_t i = 0; i < n; ++i) {
                // The bar is 12 smaller than the tile on every side, 20 by 32 in a tile of 44 by
                // 56. It is placed by hand, since this widget has no layout.
                auto* bar = new Shimmer(44 - 24, 56 - 24);
                bar->setParent(this);
                bar->move(static_cast<int>(tileLeft(i)) + 12, 12);
            }
        }
    }
    std::string code() const { return code_.value_or(""); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Look look = lookOf(this);
        const std::size_t n = code_ ? code_->size() : 6;
        painter.setFont(kitFont(24, 600, true));
        for (std::size_t i = 0; i < n; ++i) {
            // The half-point offset centres the 1-point outline on whole pixels. With the pen, 43
            // by 55 fills the tile's 44 by 56 exactly, so neither the left nor the bottom edge is
            // cut off.
            const QRectF tile(tileLeft(i) + 0.5, 0.5, 43, 55);
            painter.setPen(QPen(qcolour(theme::hairline, look), 1));
            painter.setBrush(qcolour(theme::field, look));
            painter.drawRoundedRect(tile, 9.5, 9.5);
            if (code_) {
                painter.setPen(inkColour(Ink::ink, this));
                painter.drawText(tile, Qt::AlignCenter, QString(QChar::fromLatin1((*code_)[i])));
            }
        }
    }

private:
    // The step of 52 is a tile plus its gap. From the fourth tile on there are 8 more, which
    // splits a six-character code into two groups: 0, 52, 104, then 164, 216, 268.
    static double tileLeft(std::size_t i) { return static_cast<double>(i) * 52 + (i >= 3 ? 8 : 0); }
    std::optional<std::string> code_;
};

// Shows one pairing phase at a time. A change of the model rebuilds the window through a zero
// timer, while the one-second timer moves nothing but the countdown, so the code's tiles are not
// replaced every second. The count of viewers follows showing and hiding, not construction.
class PairWindow final : public QWidget {
public:
    PairWindow(std::shared_ptr<HostModel> model, bool live) : model_(std::move(model)), live_(live) {
        setObjectName("pairWindow");
        setWindowTitle("Pair a Laptop");
        windowSurface(this);
        // A fixed-width column in a window as tall as its wrapped texts need
        // (where the screen has room; else it scrolls).
        auto* outer = scrollingFixedColumn(this);
        outer->setContentsMargins(24, 24, 24, 24);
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
        connect(tick_, &QTimer::timeout, this, [this] { tickCountdown(); });
        // Runs in every phase. Outside a countdown tickCountdown() returns at once, so there is no
        // need to start and stop it with the phases.
        tick_->start(1000);
        rebuild();
    }
    ~PairWindow() override { model_->unobserve(token_); }

protected:
    // Only a live window asks for codes and counts itself as a viewer; a
    // sample only shows what the model holds.
    void showEvent(QShowEvent* event) override {
        // Paired with viewDisappeared in hideEvent. Both look at the same flag, which is fixed at
        // construction, so a window can't report one without the other being due.
        if (live_) pairing::viewAppeared(*model_);
        QWidget::showEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        if (live_) pairing::viewDisappeared(*model_);
        QWidget::hideEvent(event);
    }

private:
    // Folds several changes into one rebuild, as the setup window does, but without a comparison:
    // the pairing window is redrawn for each batch of changes.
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

    // A pairing stays on screen until the person closes the window: it tells
    // how the pairing went.
    void rebuild() {
        clear(column_);
        // clear() has just sent these widgets off to be deleted. The one-second timer would
        // otherwise write to them, and phases other than the code don't create new ones.
        countdown_ = nullptr;
        timeLeft_ = nullptr;
        const auto phase = pairing::phase(*model_);
        column_->addWidget(windowHeader("Pair a laptop", pairing::subtitle(phase), nullptr, "pairSubtitle"));

        // The phase's content, centred on a card.
        auto* card = Surface::card(0, 14);
        card->column()->setContentsMargins(16, 20, 16, 20);
        QVBoxLayout* content = card->column();
        // Fixed-size pieces sit in the middle; texts take the card's width
        // and centre their lines, so they wrap at the card's edges.
        const auto centred = [content](QWidget* w) {
            content->addWidget(w, 0, Qt::AlignHCenter);
            return w;
        };
        const auto centredText = [content](QLabel* label) {
            label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            content->addWidget(label);
            return label;
        };
        switch (phase) {
            case pairing::Phase::paired: {
                content->setSpacing(10);
                centred(new Badge(theme::readyWash, "checkmark", theme::readyText));
                // Reads pairedName() without a test, so the phase must be `paired` only while the
                // model holds a name.
                auto* with = styledText("Paired with " + *model_->pairedName(), kit::windowTitle, Ink::ink, "pairedWith");
                // A long name without spaces breaks where it must.
                with->setText(breakable(with->text()));
                // breakable() changes the text on screen so that it can wrap. The accessible name
                // is set to the unchanged one, so that a screen reader reads the name as it is.
                with->setAccessibleName(q("Paired with " + *model_->pairedName()));
                centredText(with);
                centredText(styledText("It can connect whenever this computer is on.", kit::body, Ink::ink2));
                break;
            }
            case pairing::Phase::code: {
                if (model_->pairCodeReplaced()) {
                    centredText(styledText("That code didn't work, so here is a new one.", {14, 500}, theme::warnText,
                                           "codeReplaced"));
                }
                centred(new CodeTiles(model_->pairCode()));
                // A code without an expiry is shown without the bar, and the two pointers stay
                // null.
                if (model_->pairExpires()) {
                    auto* countdown = new QWidget;
                    auto* col = new QVBoxLayout(countdown);
                    col->setContentsMargins(0, 0, 0, 0);
                    col->setSpacing(6);
                    countdown_ = new ProgressTrack(0, 600, 160);
                    col->addWidget(countdown_, 0, Qt::AlignHCenter);
                    timeLeft_ = styledText("", kit::small, Ink::ink2, "timeLeft");
                    timeLeft_->setAlignment(Qt::AlignCenter);
                    col->addWidget(timeLeft_);
                    content->addWidget(countdown);
                    // Fills the bar and the text right away; otherwise both would stay at their
                    // starting values for up to a second, until the next tick. Both pointers have
                    // to be set by now.
                    tickCountdown();
                }
                break;
            }
            case pairing::Phase::waiting: {
                auto* waiting = new QWidget;
                waiting->setAccessibleName("Getting a code");
                auto* col = new QVBoxLayout(waiting);
                col->setContentsMargins(0, 0, 0, 0);
                col->setSpacing(14);
                col->addWidget(new CodeTiles(std::nullopt), 0, Qt::AlignHCenter);
                col->addWidget(new Shimmer(160, 12), 0, Qt::AlignHCenter);
                centred(waiting);
                break;
            }
            case pairing::Phase::ended: {
                centredText(styledText(pairing::endedMessage(*model_), kit::body, Ink::ink, "endedMessage"));
                if (pairing::canPair(*model_)) centred(primary("New Code", [m = model_] { m->newPairingCode(); }, "newCode"));
                break;
            }
        }
        column_->addWidget(card);
        // The card fades in when the phase differs from the last one drawn, for example from the
        // code to the paired card. The first drawing and a rebuild within a phase, such as a new
        // code in place of the old, appear without a fade.
        if (shownPhase_ && *shownPhase_ != phase) fadeIn(card, motion::smooth.approximateMilliseconds());
        shownPhase_ = phase;
        // Where the laptop's client doesn't find this computer by itself.
        if (phase != pairing::Phase::paired) column_->addWidget(thisComputerBlock(thiscomputer::facts(*model_), true));
        column_->addStretch();
    }

    // The countdown moves once a second without rebuilding the window.
    void tickCountdown() {
        const auto& expires = model_->pairExpires();
        // Either pointer can be null between a rebuild and the code phase, and the model may have
        // dropped its expiry before the window is rebuilt.
        if (!countdown_ || !timeLeft_ || !expires) return;
        // Held at zero: a code that ran out 5 seconds ago gives 0 and not -5, until the model
        // moves on to another phase. The model's own clock is used, the one its expiry is compared
        // with here, so a sample with a fixed clock draws the same time each run.
        const auto remaining = std::max(common::Duration::zero(), *expires - model_->context().clock->now());
        countdown_->setValue(std::chrono::duration<double>(remaining).count(),
                             std::chrono::duration<double>(PairingCodeWindow::lifetime).count());
        timeLeft_->setText(q(pairing::timeLeft(remaining)));
    }

    std::shared_ptr<HostModel> model_;
    bool live_;
    QVBoxLayout* column_ = nullptr;
    QTimer* tick_ = nullptr;
    ProgressTrack* countdown_ = nullptr;
    QLabel* timeLeft_ = nullptr;
    std::optional<pairing::Phase> shownPhase_;
    std::uint64_t token_ = 0;
    bool pending_ = false;
};

// --- feedback

class FeedbackWindow final : public QWidget {
public:
    // Builds two pages of equal width, the form and the thanks, and shows one of them at a time by
    // the sent_ flag. Because both sit in the scrolling fixed column, hiding one makes the window
    // shrink to the other.
    explicit FeedbackWindow(std::shared_ptr<HostModel> model) : model_(std::move(model)) {
        setObjectName("feedbackWindow");
        setWindowTitle("Send Feedback");
        windowSurface(this);
        auto* outer = scrollingFixedColumn(this);
        outer->setContentsMargins(24, 24, 24, 24);

        input_ = new QWidget;
        input_->setFixedWidth(500);
        auto* column = new QVBoxLayout(input_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(windowHeader("Send feedback",
                                       "What happened, and what did you expect? Bugs, rough edges and wishes all help."));
        message_ = new QPlainTextEdit;
        message_->setObjectName("message");
        message_->setPlaceholderText(QString::fromUtf8("The laptop froze when I\xE2\x80\xA6"));
        message_->setAccessibleName("Feedback");
        messageField_ = new Field(message_, 150);
        messageField_->setObjectName("messageField");
        column->addWidget(messageField_);
        email_ = new QLineEdit;
        email_->setObjectName("email");
        email_->setPlaceholderText("Email, if you'd like a reply (optional)");
        auto* emailField = new Field(email_, 32);
        emailField->setObjectName("emailField");
        column->addWidget(emailField);
        auto* logLabel = twoLineLabel("Include the " + product + " log", hint("It has no screen content or keystrokes."));
        // On by default and without a callback: the switch is read once, when the form is sent.
        includeLog_ = new Switch(logLabel, true, nullptr, "includeLog");
        column->addWidget(includeLog_);
        error_ = new CheckRow(kit::CheckKind::attention, "", {}, "feedbackErrorRow");
        error_->label()->setObjectName("feedbackError");
        error_->hide();
        column->addWidget(error_);
        auto* row = new QHBoxLayout;
        // Subtracts the ring margins of the two buttons, as in controlRow; the counter on the left
        // is pushed away by the stretch.
        row->setSpacing(10 - 2 * ringMargin);
        counter_ = styledText("", kit::small, Ink::ink2, "counter");
        counter_->setWordWrap(false);
        row->addWidget(counter_);
        row->addStretch();
        auto* cancel = quiet("Cancel", [this] { close(); }, "cancel");
        cancel->setShortcut(QKeySequence(Qt::Key_Escape));
        row->addWidget(cancel);
        send_ = primary("Send", [this] { send(); }, "send");
        send_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
        row->addWidget(send_);
        column->addLayout(row);
        outer->addWidget(input_);

        thanks_ = new QWidget;
        thanks_->setFixedWidth(500);
        auto* thanks = new QVBoxLayout(thanks_);
        thanks->setContentsMargins(0, 0, 0, 0);
        thanks->setSpacing(16);
        thanks->addWidget(windowHeader("Thanks. It's on its way.",
                                       "Every report is read by the people who make " + product + ".", nullptr, "thanks"));
        auto* doneRow = new QHBoxLayout;
        doneRow->addStretch();
        doneRow->addWidget(primary("Done", [this] { close(); }, "done"));
        thanks->addLayout(doneRow);
        outer->addWidget(thanks_);
        thanks_->hide();

        connect(message_, &QPlainTextEdit::textChanged, this, [this] { update(); });
    }

protected:
    void showEvent(QShowEvent* event) override {
        // The window starts afresh each time it appears: texts, error and both flags are reset
        // first, and a sample, if there is one, is then laid over the empty form.
        message_->clear();
        email_->clear();
        error_->hide();
        busy_ = false;
        sent_ = false;
        if (sample_) {
            message_->setPlainText(q(sample_->message));
            email_->setText(q(sample_->email));
            if (sample_->error) {
                error_->label()->setText(q(*sample_->error));
                error_->show();
            }
            busy_ = sample_->busy;
            sent_ = sample_->sent;
        }
        // Changing the text above already runs update() through textChanged, at a time when busy_
        // and sent_ may not have their final values. This last call brings the button and the
        // choice of page in line with them.
        update();
        message_->setFocus();
        QWidget::showEvent(event);
    }

private:
    // Has the name of QWidget::update() and hides it in this class, so calling it here doesn't
    // request a repaint. It derives the controls from the message, busy_ and sent_; whoever
    // changes one of the flags has to call it afterwards.
    void update() {
        const std::string message = message_->toPlainText().toStdString();
        counter_->setText(q(feedback::counter(message)));
        const bool over = feedback::overLimit(message);
        setTone(counter_, over ? Tone(theme::errorText) : Tone(Ink::ink2));
        // Over the limit, the counter and the frame of the field both turn to the error look,
        // while the text stays as typed so that the person can shorten it.
        messageField_->setInvalid(over);
        send_->setTitle(busy_ ? "Sending\xE2\x80\xA6" : "Send");
        send_->setWorking(busy_);
        send_->setEnabled(feedback::canSend(message, busy_));
        input_->setVisible(!sent_);
        thanks_->setVisible(sent_);
    }

    void send() {
        // Set before the request goes out, so that the update() below disables the button and a
        // second press can't send the report twice. An error from an earlier attempt is taken away
        // at the same time.
        busy_ = true;
        reveal(error_, false);
        update();
        QPointer<FeedbackWindow> self(this);
        // Message and email go through the form's trimming functions first. The answer may come
        // after the window has been deleted, which is why the callback holds a QPointer and gives
        // up when it is null.
        model_->sendFeedback(feedback::trimmedMessage(message_->toPlainText().toStdString()),
                             feedback::trimmedEmail(email_->text().toStdString()), includeLog_->isChecked(),
                             [self](std::optional<std::string> error) {
                                 if (!self) return;
                                 self->busy_ = false;
                                 if (error) {
                                     self->error_->label()->setText(q(*error));
                                     reveal(self->error_, true);
                                 } else {
                                     // Success switches to the thanks page. A failure leaves sent_
                                     // as it was, so the form stays with its text and can be sent
                                     // again.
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
    Field* messageField_ = nullptr;
    Switch* includeLog_ = nullptr;
    CheckRow* error_ = nullptr;
    QLabel* counter_ = nullptr;
    Button* send_ = nullptr;
    bool busy_ = false;
    bool sent_ = false;
};

// --- recent sessions

// A cell that sorts by the value it stands for, not by its text.
class SortItem final : public QTableWidgetItem {
public:
    // The text is what the cell shows; the key is kept beside it in the user role and is used for
    // nothing but sorting.
    SortItem(const std::string& text, QVariant key) : QTableWidgetItem(q(text)) { setData(Qt::UserRole, key); }
    bool operator<(const QTableWidgetItem& other) const override {
        // Compares numbers as numbers, so 9 hiccups sort before 10, which the texts would not do.
        // The keys in a column must be of comparable types; an unordered pair counts as "not
        // less".
        return QVariant::compare(data(Qt::UserRole), other.data(Qt::UserRole)) == QPartialOrdering::Less;
    }
};

// Lists session reports in a sortable table, or shows a card in its place when there are none. The
// reports are read again on every show and on Refresh, and the person's choice of sorting is
// carried over from one reading to the next.
class SessionsWindow final : public QWidget {
public:
    explicit SessionsWindow(std::optional<std::vector<SessionReport>> sample) : sample_(std::move(sample)) {
        setObjectName("sessionsWindow");
        setWindowTitle("Recent Sessions");
        windowSurface(this);
        setMinimumSize(860, 420);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
        auto* refresh = quiet("Refresh", [this] { load(); }, "refresh");
        refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
        auto* header = windowHeader("Recent sessions", sessions::subtitle(false, {}), refresh, "sessionsSubtitle");
        // Finds the label by the name passed to windowHeader one line above. The two strings must
        // stay the same, because load() uses the pointer without a test.
        subtitle_ = header->findChild<QLabel*>("sessionsSubtitle");
        column->addWidget(header);

        // No sessions: a card with the clock badge and two lines.
        auto* empty = Surface::card(16, 10);
        empty->column()->setContentsMargins(16, 40, 16, 40);
        empty->column()->addWidget(new Badge(theme::accentWash, "clock.arrow.circlepath", theme::accentText), 0,
                                   Qt::AlignHCenter);
        auto* emptyTitle = styledText("No sessions yet", {16, 600}, Ink::ink, "sessionsEmpty");
        emptyTitle->setAlignment(Qt::AlignCenter);
        empty->column()->addWidget(emptyTitle);
        auto* emptyText = styledText("Each time a laptop connects, the session shows up here with how the stream went.",
                                     kit::body, Ink::ink2);
        emptyText->setAlignment(Qt::AlignCenter);
        empty->column()->addWidget(emptyText);
        empty_ = empty;
        column->addWidget(empty_);

        // The table on a card.
        auto* tableCard = Surface::card(0, 0);
        tableCard->column()->setContentsMargins(1, 1, 1, 1);
        table_ = new QTableWidget(0, 7);
        table_->setObjectName("sessionsTable");
        table_->setHorizontalHeaderLabels(
            {"When", "Laptop", "Length", "Picture", "Average fps", "Hiccups", "Data sent"});
        table_->setMinimumHeight(240);
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table_->setFrameShape(QFrame::NoFrame);
        table_->setShowGrid(false);
        table_->setFont(kitFont(14));
        table_->horizontalHeader()->setFont(kitFont(12, 600));
        table_->viewport()->setAutoFillBackground(false);
        table_->setAutoFillBackground(false);
        table_->verticalHeader()->hide();
        // Each column as wide as its widest value; the picture takes what is
        // left (and cuts its text short with an ellipsis only when nothing is).
        QHeaderView* columns = table_->horizontalHeader();
        columns->setStretchLastSection(false);
        for (int c = 0; c < 7; ++c) columns->setSectionResizeMode(c, QHeaderView::ResizeToContents);
        // Comes after the loop, since it replaces the mode the loop gave to this one column.
        columns->setSectionResizeMode(pictureColumn, QHeaderView::Stretch);
        // Numbers line up on the right, words on the left, each title over
        // its column; a gap keeps a number off the words beside it.
        for (int c = 0; c < 7; ++c) table_->horizontalHeaderItem(c)->setTextAlignment(alignment(c));
        table_->setItemDelegate(new ColumnGap(table_));
        tableCard->column()->addWidget(table_);
        tableCard_ = tableCard;
        column->addWidget(tableCard_, 1);
        note_ = styledText("Hiccups count the times the laptop asked for a fresh picture after the first 5 seconds. Fewer "
                           "is smoother.",
                           kit::small, Ink::ink2);
        column->addWidget(note_);
        column->addStretch(0);
        // There are no rows yet. The call sets the header's sort indicator, which load() reads, so
        // the first listing has the newest session on top.
        table_->sortItems(0, Qt::DescendingOrder);
    }

protected:
    void showEvent(QShowEvent* event) override {
        load();
        QWidget::showEvent(event);
    }

private:
    void load() {
        // A sample stands in for the log on every load, so Refresh then draws the same rows again.
        const auto reports = sample_ ? *sample_ : SessionReport::recent(sessions::shown);
        // Read before the rows change and applied again at the end, so a refresh keeps the column
        // and direction the person has clicked.
        const int sortColumn = table_->horizontalHeader()->sortIndicatorSection();
        const Qt::SortOrder order = table_->horizontalHeader()->sortIndicatorOrder();
        // With sorting on, the table may move a row as soon as a cell of the sorted column is set.
        // The cells that follow would then land in the row of another session.
        table_->setSortingEnabled(false);
        table_->setRowCount(static_cast<int>(reports.size()));
        const auto now = std::chrono::system_clock::now();
        for (int row = 0; row < static_cast<int>(reports.size()); ++row) {
            const SessionReport& r = reports[static_cast<std::size_t>(row)];
            // Seconds since the epoch, so the column sorts by the moment itself. The text shown is
            // worded relative to now and would not sort by time.
            const auto seconds = std::chrono::duration<double>(r.start.time_since_epoch()).count();
            table_->setItem(row, 0, new SortItem(sessions::whenText(r.start, now), seconds));
            // The laptop by its name (its address beside it on hover); a
            // report from before names were kept, by its address.
            auto* laptop = new SortItem(sessions::laptopText(r), q(sessions::laptopText(r)));
            laptop->setToolTip(q(r.client));
            table_->setItem(row, 1, laptop);
            table_->setItem(row, 2, new SortItem(r.lengthText(), r.length()));
            table_->setItem(row, 3, new SortItem(r.pictureText(), q(r.pictureText())));
            table_->setItem(row, 4, new SortItem(r.averageFpsText(), r.avgFps));
            // Converted to one fixed integer type, which QVariant can hold and compare whatever
            // integer type the report uses.
            auto* hiccups = new SortItem(std::to_string(r.keyframeRequests), QVariant::fromValue<qlonglong>(r.keyframeRequests));
            if (sessions::hiccupsWarn(r)) hiccups->setForeground(qcolour(theme::warnText, lookOf(table_)));
            table_->setItem(row, 5, hiccups);
            table_->setItem(row, 6, new SortItem(r.dataSentText(), r.bytesSent()));
            // Has to follow the setItem calls of the row, because item() returns null for an empty
            // cell. All seven columns are filled above, so none is.
            for (int c = 0; c < 7; ++c) table_->item(row, c)->setTextAlignment(alignment(c));
        }
        table_->setSortingEnabled(true);
        table_->sortItems(sortColumn, order);
        subtitle_->setText(q(sessions::subtitle(true, reports)));
        // The card and the table take turns: exactly one is visible, and the note on hiccups goes
        // with the table.
        empty_->setVisible(reports.empty());
        tableCard_->setVisible(!reports.empty());
        note_->setVisible(!reports.empty());
    }

    static constexpr int pictureColumn = 3;
    // Length, average fps, hiccups and data sent are numbers.
    static Qt::Alignment alignment(int column) {
        // Columns count from 0: 2 is the length and 4 to 6 are fps, hiccups and data sent. Header
        // and cells both use this, so a title stands over its values. A moved or added column
        // means changing the test, and pictureColumn with it.
        const bool number = column == 2 || column >= 4;
        return (number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    }
    // A number followed by words (the length, then the picture) asks for a
    // gap between them.
    class ColumnGap final : public QStyledItemDelegate {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;
        QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
            // True for a right-aligned column followed by a left-aligned one, which with the
            // present order is column 2 alone: the length gets 16 more before the picture. Column
            // 3 differs from column 4 too but is left-aligned, and column 6 has no neighbour. It
            // works through the size hint because the length column is sized to its contents.
            const bool gap = index.column() + 1 < 7 && alignment(index.column()) != alignment(index.column() + 1) &&
                             (alignment(index.column()) & Qt::AlignRight);
            return QStyledItemDelegate::sizeHint(option, index) + QSize(gap ? 16 : 0, 0);
        }
    };

    std::optional<std::vector<SessionReport>> sample_;
    QLabel* subtitle_ = nullptr;
    QWidget* empty_ = nullptr;
    QTableWidget* table_ = nullptr;
    QWidget* tableCard_ = nullptr;
    QLabel* note_ = nullptr;
};

}  // namespace

QWidget* makeSessionsWindow(std::optional<std::vector<SessionReport>> sample) {
    return new SessionsWindow(std::move(sample));
}

QWidget* makeFeedbackWindow(std::shared_ptr<HostModel> model, std::optional<FeedbackSample> sample) {
    auto* window = new FeedbackWindow(std::move(model));
    // Setting the sample after construction is early enough, as it is read in showEvent.
    window->sample_ = std::move(sample);
    return window;
}

QWidget* makeSetupWindow(std::shared_ptr<HostModel> model, std::shared_ptr<SetupModel> setup, PanelActions actions) {
    return new SetupWindow(std::move(model), std::move(setup), std::move(actions));
}

QWidget* makeRoamwiseStep(std::shared_ptr<HostModel> model) {
    auto* step = new QWidget;
    step->setObjectName("roamwiseStep");
    windowSurface(step);
    auto* body = new QVBoxLayout(step);
    body->setContentsMargins(28, 20, 28, 20);
    // An empty state is enough: the loop picks out the Roamwise step, whose content comes from the
    // host model, and passes over the others. Passing true asks for that step whether or not an
    // engine is running. Nothing here observes the model, so the widget shows the state at the
    // time of the call.
    const SetupState none;
    for (const auto& s : setupwindow::steps(none, model->keepAwake(), true, model->roamwiseState()))
        if (s.kind == setupwindow::Step::Kind::roamwise) roamwiseStepBody(model, stepCard(body, s));
    return step;
}

QWidget* thisComputerBlock(const thiscomputer::Facts& facts, bool withPorts) {
    auto* block = new QWidget;
    block->setObjectName("thisComputer");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(sectionLabel("Add by hand"));
    if (withPorts) {
        // With ports the note is there in both cases and changes its wording. Without them a note
        // appears just for the empty list, since the addresses speak for themselves.
        column->addWidget(hint(facts.addresses.empty()
                                   ? "This computer has no network address right now."
                                   : "If your laptop doesn't list " + facts.name +
                                         ", add it in the laptop's client with one of these addresses:",
                               "byHandNote"));
    } else if (facts.addresses.empty()) {
        column->addWidget(hint("No network address right now.", "byHandNote"));
    }
    auto* rows = new QGridLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setHorizontalSpacing(12);
    rows->setVerticalSpacing(2);
    int row = 0;
    for (const thiscomputer::Address& a : facts.addresses) {
        auto* address = styledText(a.text, {13, 500}, Ink::ink, "address", true);
        address->setFont(kitFont(13, 500, true));
        address->setWordWrap(false);
        rows->addWidget(address, row, 0, Qt::AlignLeft | Qt::AlignTop);
        rows->addWidget(hint(a.via, "addressVia"), row, 1, Qt::AlignTop);
        ++row;
    }
    // The column that says where an address is takes the spare width, so the addresses stay
    // together at the left, as wide as the longest of them.
    rows->setColumnStretch(1, 1);
    column->addLayout(rows);
    if (withPorts) column->addWidget(hint("Ports: " + facts.ports, "ports"));
    return block;
}

QWidget* makePairWindow(std::shared_ptr<HostModel> model, bool live) { return new PairWindow(std::move(model), live); }

QWidget* makeAcknowledgementsWindow(std::optional<std::string> source) {
    auto* window = new QWidget;
    window->setObjectName("acknowledgementsWindow");
    window->setWindowTitle("Acknowledgements");
    windowSurface(window);
    auto* outer = scrollingFixedColumn(window);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* body = new QWidget;
    body->setFixedWidth(572);
    outer->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // A missing text is treated like an empty one. What decides about the error row below is
    // whether the parser found any parts.
    const auto sections = Acknowledgements::parse(source.value_or(""));
    column->addWidget(windowHeader("Acknowledgements",
                                   sections.intro.empty() ? std::nullopt : std::optional<std::string>(sections.intro)));
    // Returns a complete window with one row that says the notices are missing, instead of an
    // empty list.
    if (sections.parts.empty()) {
        auto* missing = new CheckRow(kit::CheckKind::problem, Acknowledgements::missingText(), {}, "missingRow");
        missing->label()->setObjectName("missingNotices");
        column->addWidget(missing);
        return window;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The outer column makes the window as tall as its content, and the notices can be very long.
    // A fixed height here keeps the window moderate and lets the list scroll under the header.
    scroll->setFixedHeight(460);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    auto* cards = new QVBoxLayout(inner);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);
    for (const auto& part : sections.parts) {
        auto* card = Surface::card(16, 8);
        auto* title = styledText(part.title, {16, 600}, Ink::ink, "noticeTitle", true);
        title->setAccessibleDescription("heading");
        card->column()->addWidget(title);
        for (const auto& line : part.prose) {
            auto* prose = styledText(line, kit::body, Ink::ink2, nullptr, true);
            // The prose is Markdown, so its links become clickable; the two calls after it let
            // them be reached by mouse and keyboard and opened in the browser.
            prose->setTextFormat(Qt::MarkdownText);
            prose->setOpenExternalLinks(true);
            prose->setTextInteractionFlags(Qt::TextBrowserInteraction);
            // A label takes the link colour from its palette and not from its text tone, so it is
            // set separately, for the look in use when the window is built.
            QPalette p = prose->palette();
            p.setColor(QPalette::Link, qcolour(theme::accentText, lookOf(prose)));
            prose->setPalette(p);
            card->column()->addWidget(prose);
        }
        if (!part.license.empty()) {
            // The licence text goes into a box of its own, in a fixed-width font and after
            // reflow(), which prepares its lines for a box that wraps. A part without a licence
            // gets no box.
            auto* box = new Surface(theme::well, std::nullopt, kit::noticeCorner, 12);
            auto* license = styledText(Acknowledgements::reflow(part.license), kit::small, Ink::ink2, "license", true);
            license->setFont(kitFont(12, 400, true));
            box->column()->addWidget(license);
            card->column()->addWidget(box);
        }
        cards->addWidget(card);
    }
    cards->addStretch();
    scroll->setWidget(inner);
    column->addWidget(scroll);
    return window;
}

}  // namespace tolvane::ui
