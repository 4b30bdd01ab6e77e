// The menu-bar panel: header, one hero card for the model's state, the four
// quick-setting chips, problem notices, rows, the settings menu and the
// footer. It keeps no state: every change of the model rebuilds it.

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "HostCore/Core/Brand.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/GdmLoginScreen.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/PanelLogic.h"
#include "TolvaneAppCore/ThisComputer.h"
#include "TolvaneAppCore/Updater.h"
#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/UiParts.h"
#include "common/TaskRunner.h"

namespace tolvane::ui {

namespace {

// Maps the panel's own pill kinds to the kit's one by one. There is no default case, so the
// compiler can warn when a kind is added to the panel's enum and not here.
kit::PillKind kitPill(panel::PillKind kind) {
    switch (kind) {
        case panel::PillKind::starting: return kit::PillKind::starting;
        case panel::PillKind::error: return kit::PillKind::error;
        case panel::PillKind::setup: return kit::PillKind::setup;
        case panel::PillKind::live: return kit::PillKind::live;
        case panel::PillKind::ready: return kit::PillKind::ready;
    }
    // Reached only by a value outside the enum; the function still has to return something.
    return kit::PillKind::starting;
}

// A dot of a theme colour.
class Dot final : public QWidget {
public:
    explicit Dot(ThemeColour colour) : colour_(colour) { setFixedSize(7, 7); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is looked up at each paint instead of being stored, so a repaint after a
        // change between light and dark uses the right one.
        painter.setBrush(qcolour(colour_, lookOf(this)));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    ThemeColour colour_;
};

// A block with a hairline along its top edge.
class RuledBlock final : public QWidget {
public:
    RuledBlock(int above, int leading) {
        column_ = new QVBoxLayout(this);
        // `above` keeps the contents clear of the line, which is painted at y = 0. With 8 the
        // first item starts 8 down, 7 below the line's lower edge.
        column_->setContentsMargins(leading, above, 0, 0);
        column_->setSpacing(2);
    }
    QVBoxLayout* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A filled rectangle one unit high covers its row exactly, where a pen stroke could
        // straddle two rows and blur.
        painter.fillRect(QRectF(0, 0, width(), 1), qcolour(theme::hairline, lookOf(this)));
    }

private:
    QVBoxLayout* column_;
};

// A navigation row: symbol, title and an optional trailing symbol, 30 high.
Button* rowButton(const std::string& symbol, const std::string& title, const std::optional<std::string>& trailing,
                  const char* name) {
    std::vector<Piece> pieces{symbolPiece(symbol, 14, Ink::ink2, 18), textPiece(title, 14, 400, Tone(Ink::ink))};
    // The stretch belongs after the title, pushing a trailing symbol to the far end. It has to be
    // set before that symbol is added, because back() would then be the symbol.
    pieces.back().stretchAfter = true;
    if (trailing) pieces.push_back(symbolPiece(*trailing, 12, Ink::ink3));
    auto* button = new Button(Button::Style::row, pieces, 30, 10, 10, name);
    button->setFullWidth(true);
    return button;
}

// A primary or quiet button with a leading symbol.
Button* symbolButton(Button::Style style, const std::string& symbol, const std::string& title, double height,
                     double padding, const char* name) {
    // The symbol takes its tone from the style, since on a primary button it lies on the accent
    // fill and ordinary ink would be the wrong contrast colour.
    const Tone tone = style == Button::Style::primary ? Tone(theme::onAccent) : Tone(Ink::ink);
    std::vector<Piece> pieces{symbolPiece(symbol, 14, tone),
                              textPiece(title, 14, style == Button::Style::primary ? 600 : 500)};
    return new Button(style, pieces, height, padding, 6, name);
}

// A figure of the streaming card: its value (or a placeholder) over its unit.
QWidget* stat(const std::optional<std::string>& value, const std::string& unit, QLabel** valueLabel = nullptr) {
    auto* cell = new QWidget;
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (value) {
        auto* label = styledText(*value, {24, 600}, Ink::ink);
        label->setWordWrap(false);
        column->addWidget(label);
        // Written only when there is a value. The caller's pointer keeps its null otherwise, and
        // streamingCard() uses that to tell whether there is a label to update.
        if (valueLabel) *valueLabel = label;
    } else {
        // Stands in for the line of large text: 3 + 22 + 3 makes 28 in height, so the unit below
        // keeps roughly its place when the figure arrives.
        column->addSpacing(3);
        column->addWidget(new Shimmer(44, 22));
        column->addSpacing(3);
    }
    column->addWidget(styledText(unit, kit::small, Ink::ink2));
    // Takes up spare height, so value and unit stay together at the top if the cell is made taller
    // than they need.
    column->addStretch();
    return cell;
}

}  // namespace

QWidget* roamwiseStatusLine(const HostModel& model) {
    using Mark = panel::RoamwiseLine::Mark;
    // All decisions about wording and mark come from panel::roamwiseLine(); this function only
    // turns the mark into colours. The widget is returned without a parent, and the layout it is
    // added to takes it over.
    const panel::RoamwiseLine shown = panel::roamwiseLine(model);
    auto* line = new QWidget;
    line->setObjectName("roamwiseStatus");
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    std::optional<ThemeColour> dot;
    // Without a mark the text stays in the second ink and there is no dot. Direct and relay colour
    // only the dot; an error or a missing sign-in colours the text as well.
    Tone tone = Ink::ink2;
    switch (shown.mark) {
        case Mark::direct: dot = theme::accentFill; break;
        case Mark::relay: dot = theme::warnDot; break;
        case Mark::error:
            dot = theme::errorText;
            tone = theme::errorText;
            break;
        case Mark::signIn:
            dot = theme::warnDot;
            tone = theme::warnText;
            break;
        case Mark::none: break;
    }
    if (dot) row->addWidget(new Dot(*dot), 0, Qt::AlignVCenter);
    // The stretch of 1 hands the text all width left beside the dot, so long text has room before
    // it wraps.
    row->addWidget(styledText(shown.text, kit::small, tone, "roamwiseLabel"), 1);
    return line;
}

namespace {

// A model change goes to scheduleRebuild(), which waits a turn, compares signature() with shown_
// and, if they differ, has rebuild() replace content_ as a whole. Whatever the panel newly
// displays must therefore be added to signature() too, or a change in it alone will not be drawn.
// The little that is remembered between builds serves to skip needless rebuilds and to decide what
// fades in.
class MenuPanel final : public QFrame {
public:
    MenuPanel(std::shared_ptr<HostModel> model, std::shared_ptr<Updater> updater, PanelActions actions,
              std::optional<std::string> version)
        : model_(std::move(model)), updater_(std::move(updater)), actions_(std::move(actions)), version_(std::move(version)) {
        setObjectName("menuPanel");
        // The content is 320 wide and the margins are 12 on each side: 12 + 320 + 12 = 344. Change
        // the three together.
        setMinimumWidth(344);
        // The panel lies on the window colour, as a window does.
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Window);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        // The panel is always as tall as its wrapped texts need at its width.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        // The model is shared and can outlive the panel, so its callback holds a pointer that
        // turns null when the panel is deleted.
        QPointer<MenuPanel> self(this);
        token_ = model_->observe([self] {
            if (self) self->scheduleRebuild();
        });
        // Building once here gives the panel its content and size before it is first shown.
        rebuild();
    }
    // The body of a destructor runs before the members are destroyed, so model_ is still held here
    // and can drop the observer.
    ~MenuPanel() override { model_->unobserve(token_); }

protected:
    void showEvent(QShowEvent* event) override {
        // Asks for current values as the panel appears. Changes that the model announces as a
        // result are drawn on a later turn by the observer.
        model_->refresh();
        QFrame::showEvent(event);
    }

private:
    // Announcements come before the value changes: rebuild on the next turn,
    // and only when what the panel shows changed (the model announces every
    // 2 seconds). An open settings menu is left alone until it closes.
    void scheduleRebuild(int delayMs = 0) {
        // One timer at a time: if five announcements come in the same turn, the first starts the
        // timer and the other four return here, so there is one comparison and at most one
        // rebuild.
        if (pending_) return;
        pending_ = true;
        QPointer<MenuPanel> self(this);
        // With `this` as context Qt drops the timer when the panel is destroyed.
        QTimer::singleShot(delayMs, this, [self] {
            if (!self) return;
            // Cleared before the checks below, because the retry calls scheduleRebuild() again and
            // would return at once while this was still set.
            self->pending_ = false;
            // The settings menu is a child of a button inside content_, so rebuilding now would
            // delete it under the pointer. Any open menu of the application counts, and the check
            // repeats every 300 ms until none is left.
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
        // The separator after each part keeps neighbours apart: "ab" then "c" would otherwise give
        // the same text as "a" then "bc", and the change would go unnoticed.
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
        // Uses the texts as displayed and not the raw numbers, so a change too small to alter the
        // figures causes no rebuild. The connected time is left out on purpose: a timer in
        // streamingCard() updates it without one.
        add(panel::fpsText(st.fps).value_or("-") + panel::mbpsText(st.mbps).value_or("-"));
        add(std::to_string(panel::pairedCount(m)));
        for (const auto& a : thiscomputer::facts(m).addresses) add(a.text + a.via);
        for (const auto& chip : panel::chips(m)) flag(chip.on);
        add(m.hostProblem() ? m.hostProblem()->summary + m.hostProblem()->nextStep : "-");
        add(m.loginWindowProblem() ? m.loginWindowProblem()->summary : "-");
        flag(m.roamwiseEnabled());
        add(m.roamwiseState().label());
        flag(m.roamwiseAccount() && m.roamwiseAccount()->signedIn);
        // These flags decide which rows and menu entries exist, what they are called and which are
        // ticked. Whether there is a host counts because the Roamwise row depends on it.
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
        // Recorded first, so the next comparison is made against the state this build starts from.
        shown_ = signature();
        if (content_) {
            // Out of the layout at once, so the new size is measured without it.
            layout()->removeWidget(content_);
            // deleteLater() waits for the event loop, so the old content would stay visible beside
            // the new until then if it were not hidden.
            content_->hide();
            content_->deleteLater();
        }
        content_ = new QWidget(this);
        content_->setFixedWidth(320);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        // Worked out once and used for the pill, the card, the fade and the pairing row, so that
        // they agree within one build.
        const panel::HeroKind hero = panel::heroKind(*model_);

        // Header: tile, product and host names, status pill.
        auto* header = new QHBoxLayout;
        header->setSpacing(10);
        header->addWidget(makeMarkTile(36), 0, Qt::AlignVCenter);
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        auto* product = styledText(kit::sectionLabelText(std::string(Brand::name)), {16, 600}, Ink::ink, "productName");
        // font() gives read-only access, so the font is copied, changed and set again.
        QFont condensed = product->font();
        condensed.setStretch(QFont::Condensed);
        condensed.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        product->setFont(condensed);
        product->setWordWrap(false);
        names->addWidget(product);
        names->addWidget(elidedText(model_->hostname(), kit::small, Ink::ink2, "hostname"));
        // The stretch gives the names all spare width, which pushes the pill to the right edge and
        // lets a long host name use the room before it is cut short.
        header->addLayout(names, 1);
        header->addSpacing(8);
        header->addWidget(new StatusPill(kitPill(panel::pillKind(hero))), 0, Qt::AlignVCenter);
        column->addLayout(header);

        // The hero card comes with a fade when the kind changes.
        QWidget* card = heroCard(hero);
        column->addWidget(card);
        // Nothing fades on the first build, when shownHero_ is still empty, nor when only a figure
        // changed: a new frame rate while streaming must not make the card flicker.
        if (shownHero_ && *shownHero_ != hero) fadeIn(card, 280);
        shownHero_ = hero;

        // Quick settings.
        auto* quick = new QVBoxLayout;
        // Controls carry a clear ringMargin around their visible shape. It is taken off once here,
        // where only the chips below have it, and twice between two chips, so that the visible gap
        // comes to 8. If the margin were 3, the grid's spacing would be 8 - 6 = 2. It must not
        // exceed 4, because Qt treats a negative spacing as unset and uses the style's.
        quick->setSpacing(8 - ringMargin);
        quick->addWidget(sectionLabel("Quick settings"));
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(8 - 2 * ringMargin);
        grid->setVerticalSpacing(8 - 2 * ringMargin);
        const auto chips = panel::chips(*model_);
        // Indexed by position, in the order that panel::chips() returns and that the switch below
        // acts on. Moving one chip means changing all three places.
        static const char* const symbols[4][2] = {{"mic", "mic.fill"},
                                                  {"cup.and.saucer", "cup.and.saucer.fill"},
                                                  {"keyboard", "keyboard.fill"},
                                                  {"cursorarrow", "cursorarrow.slash"}};
        // The second limit guards the table of four symbol pairs, should there be more chips than
        // that.
        for (std::size_t i = 0; i < chips.size() && i < 4; ++i) {
            // Bound to a weak pointer, so a chip does not keep the model alive. Each case reads
            // the value at the time of the click and flips that, not the one the chip was drawn
            // with.
            auto toggle = common::bindWeak(std::weak_ptr<HostModel>(model_), [i](HostModel* m) {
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
            const std::string name = "chip" + std::to_string(i);
            auto* chip = new Chip(symbols[i][0], symbols[i][1], chips[i].title, chips[i].on, chips[i].detail, toggle);
            chip->setObjectName(QString::fromStdString(name));
            // Fills two columns row by row: chip 0 goes to (0, 0), chip 1 to (0, 1), chip 2 to (1,
            // 0) and chip 3 to (1, 1).
            grid->addWidget(chip, static_cast<int>(i / 2), static_cast<int>(i % 2));
        }
        quick->addLayout(grid);
        column->addLayout(quick);

        // Problem notices, each dismissable; a new one fades in.
        const bool hadHost = noticeShown_[0], hadLogin = noticeShown_[1];
        noticeShown_[0] = noticeShown_[1] = false;
        if (const auto& p = model_->hostProblem()) {
            auto* notice = new ProblemNotice(*p, theme::errorWash, theme::errorText,
                                             [m = model_] { m->dismissHostProblem(); }, "hostProblem");
            column->addWidget(notice);
            if (!hadHost) fadeIn(notice, motion::smooth.approximateMilliseconds());
            noticeShown_[0] = true;
        }
        if (const auto& p = model_->loginWindowProblem()) {
            auto* notice = new ProblemNotice(*p, theme::warnWash, theme::warnText,
                                             [m = model_] { m->dismissLoginWindowProblem(); }, "loginWindowProblem");
            column->addWidget(notice);
            if (!hadLogin) fadeIn(notice, motion::smooth.approximateMilliseconds());
            noticeShown_[1] = true;
        }

        // Rows, under a hairline.
        auto* rows = new RuledBlock(8, 0);
        rows->setObjectName("rows");
        const HostController* engine = model_->host();
        // The order matters: engine() is looked at only once host() has proved not to be null. The
        // preview flag shows the row without either.
        if ((engine && model_->engine().roamwise) || model_->previewRoamwise) rows->column()->addWidget(roamwiseRow());
        // The waiting card has its own pairing button; the streaming card has none, so the way to
        // pair another laptop is offered as a row.
        if (hero == panel::HeroKind::streaming)
            rows->column()->addWidget(openRow("laptopcomputer", "Pair a Laptop\xE2\x80\xA6", "pair"));
        rows->column()->addWidget(openRow("clock.arrow.circlepath", "Recent Sessions", "sessions"));
        rows->column()->addWidget(settingsButton());
        column->addWidget(rows);

        // Footer: version and microphone, Quit.
        auto* footer = new RuledBlock(8, 10);
        footer->setObjectName("footerBlock");
        auto* footerRow = new QHBoxLayout;
        auto* footerText = styledText(panel::footerText(version_, model_->micState(), model_->micSwitchesInput()), kit::small, Ink::ink3, "footer");
        footerText->setWordWrap(false);
        footerRow->addWidget(footerText);
        footerRow->addStretch();
        std::vector<Piece> quitPieces{textPiece("Quit", 12, 500, Tone(Ink::ink2)),
                                      textPiece(panel::shortcutLabel({.control = true, .key = 'q'}), 12, 400, Tone(Ink::ink3))};
        auto* quit = new Button(Button::Style::row, quitPieces, 24, 10, 6, "quit");
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        quit->setAccessibleName(q("Quit " + std::string(Brand::name)));
        // Copies just the quit action into the handler, which then does not refer to the panel. It
        // may be empty, in which case the button does nothing.
        connect(quit, &QAbstractButton::clicked, quit, [quitAction = actions_.quit] {
            if (quitAction) quitAction();
        });
        footerRow->addWidget(quit);
        footer->column()->addLayout(footerRow);
        column->addWidget(footer);

        layout()->addWidget(content_);
        // Applies the new content's size at once instead of waiting for the next layout pass.
        adjustSize();
    }

    // The hero cards sit on an inset well; the notice card on its wash.
    QWidget* heroCard(panel::HeroKind hero) {
        // Each case returns a new card without a parent, and rebuild() adds it to the column,
        // which takes it over.
        switch (hero) {
            case panel::HeroKind::starting: {
                auto* c = Surface::well(theme::well, 10);
                c->setObjectName("startingCard");
                // The placeholders have no text, so the card itself carries a name for screen
                // readers.
                c->setAccessibleName("Starting");
                c->column()->addWidget(new Shimmer(180, 20));
                c->column()->addWidget(new Shimmer(240, 12));
                c->column()->addWidget(new Shimmer(120, 32));
                return c;
            }
            case panel::HeroKind::error: {
                const auto e = panel::errorCard(model_->startupError());
                // Copied into a plain bool because the handler outlives `e`, which is local to
                // this case. It decides whether the main button opens Setup or restarts the app.
                // openWindow is called unchecked here and elsewhere in the panel, so it must be
                // set, whereas quitAndReopen and openLog may be empty.
                const bool setup = e.primaryOpensSetup;
                return noticeCard("errorCard", theme::errorWash, theme::errorText, e.title, e.message, e.details,
                                  e.primary, [a = actions_, setup] {
                                      if (setup) {
                                          a.openWindow("setup");
                                      } else if (a.quitAndReopen) {
                                          a.quitAndReopen();
                                      }
                                  },
                                  e.secondary, [a = actions_] {
                                      if (a.openLog) a.openLog();
                                  });
            }
            case panel::HeroKind::setup:
                // The empty details and the empty second title make noticeCard() leave out the
                // disclosure row and the second button.
                return noticeCard("setupCard", theme::warnWash, theme::warnText, "Finish setting up",
                                  panel::setupMessage(model_->screenRecordingOK(), model_->accessibilityOK()), "",
                                  "Open Setup", [open = actions_.openWindow] { open("setup"); }, "", nullptr);
            case panel::HeroKind::streaming: return streamingCard();
            case panel::HeroKind::waiting: {
                const auto count = panel::pairedCount(*model_);
                auto* c = Surface::well(theme::well, 12);
                c->setObjectName("waitingCard");
                auto* titles = new QVBoxLayout;
                titles->setSpacing(2);
                titles->addWidget(styledText(panel::waitingTitle(count), kit::windowTitle, Ink::ink, "waitingTitle"));
                // The addresses are listed in full under "Add by hand" below.
                titles->addWidget(styledText(panel::waitingSubtitle(count, std::nullopt), kit::small, Ink::ink2,
                                             "waitingSubtitle"));
                c->column()->addLayout(titles);
                auto* pair = symbolButton(Button::Style::primary, "laptopcomputer", "Pair a Laptop",
                                          kit::panelButtonHeight, 18, "pairButton");
                connect(pair, &QAbstractButton::clicked, pair, [open = actions_.openWindow] { open("pair"); });
                c->column()->addWidget(pair, 0, Qt::AlignLeft);
                // Where the laptop's client doesn't list this computer.
                c->column()->addWidget(thisComputerBlock(thiscomputer::facts(*model_), false));
                return c;
            }
        }
        // Only for a value outside the enum: an empty well, so the caller has a widget to add to
        // its layout.
        return Surface::well();
    }

    QWidget* noticeCard(const char* name, ThemeColour tint, ThemeColour ink, const std::string& title,
                        const std::string& message, const std::string& details, const std::string& action,
                        std::function<void()> perform, const std::string& secondary,
                        std::function<void()> performSecondary) {
        auto* c = Surface::well(tint, 10);
        c->setObjectName(name);
        c->column()->addWidget(styledText(title, {16, 600}, ink, "cardTitle"));
        c->column()->addWidget(styledText(message, kit::small, Ink::ink, "cardMessage"));
        if (!details.empty()) {
            auto* text = styledText(details, kit::small, Ink::ink2, "errorDetails", true);
            text->setFont(kitFont(12, 400, true));
            // Hidden before it is added, to match the disclosure row below, which starts closed.
            // The row's callback then shows or hides it.
            text->hide();
            QPointer<QLabel> shown(text);
            c->column()->addWidget(new DisclosureRow("Details", false, [shown](bool on) {
                if (shown) reveal(shown, on);
            }, "detailsRow"), 0, Qt::AlignLeft);
            c->column()->addWidget(text);
        }
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8 - 2 * ringMargin);
        auto* primary = new Button(Button::Style::primary, action, kit::panelButtonHeight, 18, "primary");
        // `perform` is called unchecked and must not be empty. The second button is different: it
        // appears only if it has both a title and something to do.
        connect(primary, &QAbstractButton::clicked, primary, [perform] { perform(); });
        buttons->addWidget(primary);
        if (!secondary.empty() && performSecondary) {
            auto* other = new Button(Button::Style::quiet, secondary, kit::panelButtonHeight, 16, "secondary");
            connect(other, &QAbstractButton::clicked, other, [performSecondary] { performSecondary(); });
            buttons->addWidget(other);
        }
        buttons->addStretch();
        c->column()->addLayout(buttons);
        return c;
    }

    QWidget* streamingCard() {
        // A reference into the model, used only while the card is being built. Handlers that run
        // later copy what they need, as `started` does below.
        const HostStatus& s = model_->status();
        auto* c = Surface::well(theme::well, 12);
        c->setObjectName("streamingCard");
        auto* titles = new QVBoxLayout;
        titles->setSpacing(2);
        titles->addWidget(styledText("Streaming to", kit::small, Ink::ink2));
        titles->addWidget(elidedText(panel::clientName(s), kit::windowTitle, Ink::ink, "clientName"));
        // The address, the tunnel and the picture's settings: wraps at a " · ".
        titles->addWidget(styledText(panel::detailLine(s, panel::tunnelLabel(s, model_->roamwiseState())),
                                     kit::small, Ink::ink2, "detailLine"));
        c->column()->addLayout(titles);

        auto* stats = new QHBoxLayout;
        stats->setSpacing(8);
        stats->addWidget(stat(panel::fpsText(s.fps), "fps"), 1, Qt::AlignTop);
        stats->addWidget(stat(panel::mbpsText(s.mbps), "Mbps"), 1, Qt::AlignTop);
        QLabel* since = nullptr;
        const auto started = s.since;
        // Gives no value when the start time is unknown, which makes stat() draw a placeholder and
        // leave `since` null, so no timer is set up.
        auto elapsedNow = [started] {
            return started ? std::optional<std::string>(panel::elapsed(*started, std::chrono::system_clock::now()))
                           : std::nullopt;
        };
        stats->addWidget(stat(elapsedNow(), "connected", &since), 1, Qt::AlignTop);
        c->column()->addLayout(stats);
        if (since) {
            // The connected time ticks once a second while the card is shown.
            auto* tick = new QTimer(c);
            QPointer<QLabel> label(since);
            connect(tick, &QTimer::timeout, c, [label, elapsedNow] {
                if (label) label->setText(q(elapsedNow().value_or("")));
            });
            tick->start(1000);
        }

        auto* disconnect = symbolButton(Button::Style::quiet, "power", "Disconnect", kit::panelButtonHeight, 0, "disconnect");
        disconnect->setFullWidth(true);
        std::weak_ptr<HostModel> weak = model_;
        connect(disconnect, &QAbstractButton::clicked, disconnect,
                [disconnectHost = common::bindWeak(weak, [](HostModel* m) {
                     if (m->host()) m->host()->disconnect();
                 })]() mutable { disconnectHost(); });
        c->column()->addWidget(disconnect);
        return c;
    }

    QWidget* roamwiseRow() {
        auto* label = new QWidget;
        auto* row = new QHBoxLayout(label);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        auto* globe = new Symbol("globe", Ink::ink2, 14, 18);
        // Aligned to the top, so the globe stays beside the title when the status below wraps to
        // more lines.
        row->addWidget(globe, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(styledText("Korvel Roamwise", kit::body, Ink::ink));
        texts->addWidget(roamwiseStatusLine(*model_));
        row->addLayout(texts, 1);
        std::weak_ptr<HostModel> weak = model_;
        auto* toggle =
            new Switch(label, model_->roamwiseEnabled(), common::bindWeak(weak, &HostModel::setRoamwise), "roamwise");
        // The visible label is a widget made of several parts and not a plain text, so the name is
        // given separately.
        toggle->setAccessibleName(q("Korvel Roamwise"));
        toggle->setToolTip(q(panel::roamwiseLine(*model_).text));
        auto* inset = new QWidget;
        auto* box = new QVBoxLayout(inset);
        // The right margin is smaller by ringMargin, because the switch already leaves that much
        // clear around itself. Its visible edge then ends 10 from the side.
        box->setContentsMargins(10, 6, 10 - ringMargin, 6);
        box->addWidget(toggle);
        return inset;
    }

    Button* openRow(const std::string& symbol, const std::string& title, const std::string& id) {
        // `id` serves twice: as the window to open and, with a prefix, as the object name. For
        // "pair" that gives "row-pair".
        const std::string name = "row-" + id;
        auto* button = rowButton(symbol, title, std::nullopt, nullptr);
        button->setObjectName(QString::fromStdString(name));
        connect(button, &QAbstractButton::clicked, button, [open = actions_.openWindow, id] { open(id); });
        return button;
    }

    Button* settingsButton() {
        auto* button = rowButton("slider.horizontal.3", "Settings", std::string("chevron.up.chevron.down"), "settings");
        // Being a child of the button, the menu goes with it at each rebuild. This is why
        // scheduleRebuild() holds back while a menu is open.
        auto* menu = new QMenu(button);
        std::weak_ptr<HostModel> weak = model_;
        auto toggle = [menu](const std::string& title, bool on, std::function<void(bool)> set) {
            QAction* action = menu->addAction(buttonTitle(title));
            action->setCheckable(true);
            // Set before the signal is connected. The other way round, building the menu would
            // call the setter for every option that is on.
            action->setChecked(on);
            QObject::connect(action, &QAction::toggled, menu, [set](bool value) { set(value); });
        };
        auto command = [menu](const std::string& title, std::function<void()> run) {
            QAction* action = menu->addAction(buttonTitle(title));
            QObject::connect(action, &QAction::triggered, menu, [run] { run(); });
        };
        // Read only while the menu is being built. The entries' handlers hold the weak pointer
        // instead, since they run later.
        HostModel& m = *model_;
        toggle("Streamed Screen Becomes the Primary Display", m.makeVirtualMain(),
               common::bindWeak(weak, &HostModel::setMakeVirtualMain));
        toggle("Reach the Login Screen from a Laptop", m.loginWindowAccess(),
               common::bindWeak(weak, &HostModel::setLoginWindowAccess));
        if (m.loginWindowAccess() && !m.loginWindowCopyCurrent()) {
            // Calls the same setter with true although access is on already; the entry repeats the
            // request and does not toggle it.
            command("Update the Login Screen Copy\xE2\x80\xA6",
                    common::bindWeak(weak, [](HostModel* s) { s->setLoginWindowAccess(true); }));
        }
        // The offer to move to X needs login-screen access to be on. The note about a switch
        // already made does not ask for it, so it can appear with access off.
        if (m.loginWindowAccess() && m.loginScreenNeedsX()) {
            // GDM's login screen on Wayland can't be streamed; the action moves it to X.
            command("Run the Login Screen on X So Laptops Can See It\xE2\x80\xA6",
                    common::bindWeak(weak, &HostModel::useXForLoginScreen));
            // back() is the entry that command() has just added, so nothing may be added between
            // the two. QMenu does not show its entries' tooltips by default, hence the next line.
            menu->actions().back()->setToolTip(QString::fromUtf8(GdmLoginScreen::explanation));
            menu->setToolTipsVisible(true);
        } else if (m.loginScreenSwitched()) {
            menu->addAction(buttonTitle("The Login Screen Runs on X After the Next Reboot or Log-Out"))->setEnabled(false);
        }
        if (const auto& why = m.launchAtLoginUnavailable()) {
            // Off, and why: only the installed package starts at login.
            QAction* action = menu->addAction(buttonTitle("Start at Login (Needs the Installed Package)"));
            action->setCheckable(true);
            action->setChecked(false);
            action->setEnabled(false);
            action->setToolTip(q(*why));
            menu->setToolTipsVisible(true);
        } else {
            // Permission still to be given changes only the title; the entry keeps working as an
            // ordinary toggle.
            toggle(m.launchAtLoginNeedsApproval() ? "Start at Login (Allow in the Desktop's Settings)" : "Start at Login",
                   m.launchAtLogin(), common::bindWeak(weak, &HostModel::setLaunchAtLogin));
        }
        toggle("Lock This Computer When a Session Ends", m.lockWhenSessionEnds(),
               common::bindWeak(weak, &HostModel::setLockWhenSessionEnds));
        toggle("Show a Notification When a Laptop Connects", m.notifyOnConnect(),
               common::bindWeak(weak, &HostModel::setNotifyOnConnect));
        // The submenu needs both the reader and the setter, since it calls them without checking.
        // If either is empty it is left out.
        if (actions_.closeChoice && actions_.setCloseChoice) closeChoiceMenu(menu);
        if (const auto& account = m.roamwiseAccount()) {
            if (account->signedIn) {
                command("Sign Out of Korvel Roamwise", common::bindWeak(weak, &HostModel::signOutRoamwise));
            } else {
                // The sign-in window is opened for the window that holds the button. Capturing the
                // plain button pointer works because the menu is its child and cannot outlive it.
                command("Sign In to Korvel Roamwise\xE2\x80\xA6", common::bindWeak(weak, [button](HostModel* m) {
                            askRoamwiseSignIn(button->window(), *m);
                        }));
            }
        }
        menu->addSeparator();
        // Updates come from the package manager: without it there is nothing to check.
        if (updater_ && updater_->running()) {
            QAction* check = menu->addAction("Check for Updates\xE2\x80\xA6");
            // The entry stays visible but greyed out while no check is possible. The updater's
            // status, if there is one, follows as a disabled line that serves only as text.
            check->setEnabled(updater_->canCheck());
            std::weak_ptr<Updater> weakUpdater = updater_;
            QObject::connect(check, &QAction::triggered, menu,
                             [checkNow = common::bindWeak(weakUpdater, &Updater::checkFromMenu)]() mutable { checkNow(); });
            if (const auto line = updater_->statusLine()) menu->addAction(q(*line))->setEnabled(false);
        }
        // Copied, so the entries below hold the action itself and do not refer to the panel.
        const auto open = actions_.openWindow;
        command("Send Feedback\xE2\x80\xA6", [open] { open("feedback"); });
        command("Set Up " + std::string(Brand::name) + "\xE2\x80\xA6", [open] { open("setup"); });
        command("Open Log", [log = actions_.openLog] {
            if (log) log();
        });
        command("Acknowledgements", [open] { open("acknowledgements"); });
        command("Forget Paired Devices\xE2\x80\xA6", common::bindWeak(weak, &HostModel::confirmForget));
        // A pull-down: the menu opens under the row.
        QPointer<QMenu> pulldown(menu);
        // popup() returns at once, unlike exec(), so no second event loop runs inside the click.
        // The point (0, height) is the button's lower left corner, turned into screen coordinates.
        connect(button, &QAbstractButton::clicked, button, [button, pulldown] {
            if (pulldown) pulldown->popup(button->mapToGlobal(QPoint(0, button->height())));
        });
        settingsMenu_ = menu;
        return button;
    }

    // What closing the window does where the desktop has no tray: the
    // choice kept (read each time the menu opens) and its change.
    void closeChoiceMenu(QMenu* menu) {
        QMenu* choices = menu->addMenu(buttonTitle("When the Window Closes Without a Tray"));
        choices->setObjectName("closeChoices");
        auto* group = new QActionGroup(choices);
        // Only one choice can be ticked; ticking one clears the others.
        group->setExclusive(true);
        const std::pair<CloseChoice, const char*> entries[] = {
            {CloseChoice::ask, "Ask Each Time"},
            {CloseChoice::keepRunning, "Keep Running in the Background"},
            {CloseChoice::quit, "Quit"},
        };
        for (const auto& [choice, title] : entries) {
            QAction* action = choices->addAction(buttonTitle(title));
            action->setCheckable(true);
            // Keeps the choice as a number on the entry, so that `mark` can find the one in force
            // without relying on their order.
            action->setData(static_cast<int>(choice));
            group->addAction(action);
            // Listens to triggered(), which only a user's choice sends. With toggled(), the ticks
            // set by `mark` would call the setter as well.
            connect(action, &QAction::triggered, choices, [set = actions_.setCloseChoice, choice = choice] { set(choice); });
        }
        const auto mark = [group, get = actions_.closeChoice] {
            const int kept = static_cast<int>(get());
            for (QAction* action : group->actions()) action->setChecked(action->data().toInt() == kept);
        };
        // Run once now, so the ticks are right from the start, and again before each opening in
        // case the choice was changed elsewhere.
        mark();
        connect(choices, &QMenu::aboutToShow, choices, mark);
    }

    // Held strongly, so the model is still there when the destructor removes the observer.
    std::shared_ptr<HostModel> model_;
    std::shared_ptr<Updater> updater_;
    PanelActions actions_;
    std::optional<std::string> version_;
    // What observe() returned; the destructor hands it back to unobserve().
    std::uint64_t token_ = 0;
    // Null until the first build. Qt's parent link owns the widget, so it is not deleted here.
    QWidget* content_ = nullptr;
    // True from the start of a timer until it fires; further announcements are dropped in between.
    bool pending_ = false;
    // The signature() of the last build.
    std::string shown_;
    std::optional<panel::HeroKind> shownHero_;
    // Whether the last build showed the host's notice (0) and the login window's (1).
    bool noticeShown_[2] = {false, false};

public:
    // The settings menu of the last build, for tests.
    QPointer<QMenu> settingsMenu_;
};

}  // namespace

// The class stays private to the code here, so callers see a plain QWidget. It comes without a
// parent: the caller has to give it one or delete it.
QWidget* makeMenuPanel(std::shared_ptr<HostModel> model, std::shared_ptr<Updater> updater, PanelActions actions,
                       std::optional<std::string> version) {
    return new MenuPanel(std::move(model), std::move(updater), std::move(actions), std::move(version));
}

}  // namespace tolvane::ui
