#pragma once
// The component kit in Qt: every window and the panel are built from these
// widgets, drawn from the theme's colours and the kit's rules. Only the
// front end's own source files include this header.
//
// Surfaces: `Surface` (card, inset well, notice box), the product tile and
// `windowHeader`. Text: `styledText` with the window title, body and small
// styles, `sectionLabel`, `stepNote`, `hint`. Status: `StatusPill`,
// `CheckRow`, `ProblemNotice`, `Shimmer`, `ProgressTrack`. Controls:
// `DisclosureRow`, `Switch`, `Field` (text-field chrome), `Button` in the
// row, primary, quiet and link styles (with the moving sheen while working)
// and the panel's `Chip`.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneAppCore/FriendlyProblem.h"
#include "TolvaneAppCore/Theme.h"
#include "TolvaneAppCore/UiKit.h"

class QLabel;
class QLineEdit;
class QPainter;
class QPlainTextEdit;
class QRectF;
class QVBoxLayout;

namespace tolvane::ui {

// --- colours, motion, text

QColor qcolour(const ThemeColour& colour, Look look);
// Dark when the widget's (or the application's) window colour is dark.
Look lookOf(const QWidget* widget = nullptr);
// The toolkit's palette for a look: the theme's window and text colours, the
// rest the style's standard (light) palette or a dark one.
QPalette lookPalette(Look look);

// The theme's text colours for the widget's look: primary, secondary and
// tertiary ink.
enum class Ink { ink, ink2, ink3 };
QColor inkColour(Ink ink, const QWidget* widget);

// A colour given either as ink or as a theme colour.
struct Tone {
    std::optional<Ink> ink;
    ThemeColour colour{};
    Tone(Ink i) : ink(i) {}  // NOLINT: a tone is written as its ink
    Tone(const ThemeColour& c) : colour(c) {}  // NOLINT: or as its colour
    QColor resolve(const QWidget* widget) const;
};

// Reduced motion: the desktop's setting where it has one, else the app's
// "reduceMotion" setting; read once at start. Looping animations are then
// not created, springs and the toggle jump, quick and press fades still run.
bool reduceMotion();
void setReduceMotion(bool on);
// GNOME's enable-animations (false asks for reduced motion); none when the
// desktop has no such setting.
std::optional<bool> desktopReduceMotion();

// Still frames (snapshots, tests): transitions land at once and loops hold
// at a phase that shows them (the sheen mid-sweep).
bool animationsFrozen();
void setAnimationsFrozen(bool frozen);

// A value in [0, 1] that moves to its target with one of the presets; the
// owner is repainted on every step.
class Tween final : public QVariantAnimation {
public:
    Tween(QWidget* owner, double start);
    double value() const { return value_; }
    double target() const { return target_; }
    // `instant`: no animation (reduced motion, or a first state).
    void to(double target, const Animation& preset, bool instant = false);

private:
    QWidget* owner_;
    double value_;
    double target_;
};

// An endless cycle for the pulse, shimmer and sheen: `phase()` runs from 0
// to 1 once per period (`pingPong`: eased there and back, a period each way).
class Loop final : public QVariantAnimation {
public:
    Loop(QWidget* owner, int periodMs, bool pingPong, double frozenPhase);
    double phase() const;
    // Runs while `on` (and motion is allowed), else stops at phase 0.
    void run(bool on);

private:
    QWidget* owner_;
    bool pingPong_;
    double frozenPhase_;
};

QFont kitFont(double pixels, int weight = 400, bool monospace = false);
// A wrapping label in a text style and tone; `selectable` lets the mouse select it.
QLabel* styledText(const std::string& text, kit::TextStyle style, Tone tone = Ink::ink, const char* name = nullptr,
                   bool selectable = false);
QLabel* sectionLabel(const std::string& text);
QLabel* stepNote(const std::string& text, const char* name = nullptr);
QLabel* hint(const std::string& text, const char* name = nullptr);
// Sets a label's text colour.
void setTone(QLabel* label, Tone tone);

// A text the person reads.
QString q(const std::string& s);
// A button's text: '&' would mark a mnemonic, so it is doubled.
QString buttonTitle(const std::string& s);
// The text with a zero-width break opportunity between the characters of
// every run of more than 12 without a space, so a long name (a laptop's, a
// host's) wraps inside a wrapping label instead of running past its edge.
QString breakable(const QString& text);
// A one-line label that cuts its text short with an ellipsis where it has
// no room, and shows the whole text as its tooltip.
QLabel* elidedText(const std::string& text, kit::TextStyle style, Tone tone = Ink::ink, const char* name = nullptr);

// --- painter helpers

// The interface's symbols, drawn as lines and shapes in `box`: checkmark,
// checkmark.circle.fill, exclamationmark.triangle.fill, xmark.octagon.fill,
// info.circle, xmark, chevron.right, chevron.up.chevron.down, power,
// laptopcomputer, laptopcomputer.and.arrow.down, clock.arrow.circlepath,
// slider.horizontal.3, globe, mic, mic.fill, cup.and.saucer(.fill),
// keyboard(.fill), cursorarrow, cursorarrow.slash.
void drawSymbol(QPainter& painter, const std::string& name, const QRectF& box, const QColor& colour);
// The focus ring around a shape (a rounded rectangle of `radius`; a capsule
// passes half its height): 2 wide, 2 to 4 outside it. `strength` fades it.
void drawFocusRing(QPainter& painter, const QRectF& shape, double radius, Look look, double strength = 1);
// The busy sheen over `shape` (clipped to its capsule) at `phase` of its
// sweep; under reduced motion a still wash.
void drawSheen(QPainter& painter, const QRectF& shape, double phase, bool still, Look look);
// Adds `offset` to each channel (brightness as the design tools mean it).
QColor brightened(QColor colour, double offset);

// A symbol as a widget of fixed size.
class Symbol final : public QWidget {
public:
    Symbol(std::string name, Tone tone, double size, double width = 0);
    void setName(std::string name);
    void setTone(Tone tone);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string name_;
    Tone tone_;
    double size_;
};

// --- surfaces

// A rounded surface holding a column: the card (card fill, hairline edge,
// corner 14), the inset well (a fill, no edge, corner 14, 14 of padding) and
// the notice box (a wash, corner 10).
class Surface final : public QWidget {
public:
    Surface(ThemeColour fill, std::optional<ThemeColour> edge, double corner, int padding, int spacing = 10);
    static Surface* card(int padding = static_cast<int>(kit::cardPadding), int spacing = 10);
    static Surface* well(ThemeColour fill = theme::well, int spacing = 12);
    QVBoxLayout* column() const { return column_; }
    void setFill(ThemeColour fill);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeColour fill_;
    std::optional<ThemeColour> edge_;
    double corner_;
    QVBoxLayout* column_;
};

// The product tile: the mark on the accent gradient, `size` square.
QWidget* makeMarkTile(int size);
// Tile 44, the title (20 semibold) over the subtitle (14, secondary) and the
// trailing widget (may be null).
QWidget* windowHeader(const std::string& title, const std::optional<std::string>& subtitle, QWidget* trailing = nullptr,
                      const char* subtitleName = nullptr);

// --- status

class StatusPill final : public QWidget {
public:
    explicit StatusPill(kit::PillKind kind);
    kit::PillKind kind() const { return kind_; }
    // Crossfades to the new kind (not under reduced motion).
    void setKind(kit::PillKind kind);
    QString text() const;
    QSize sizeHint() const override;
    // Where the dot's centre lies, for inspection.
    QPointF dotCentre() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    kit::PillKind kind_;
    kit::PillKind previous_;
    Tween* change_;
    Loop* pulse_;
};

// A symbol in the kind's colour beside the text (14) and, when given, a row
// of actions under it.
class CheckRow final : public QWidget {
public:
    CheckRow(kit::CheckKind kind, const std::string& text, std::vector<QWidget*> actions = {},
             const char* name = nullptr);
    kit::CheckKind kind() const { return kind_; }
    QLabel* label() const { return label_; }
    // The symbol's centre, for inspection.
    QPoint symbolCentre() const;

private:
    kit::CheckKind kind_;
    QLabel* label_;
    QWidget* symbol_;
};

// A loading placeholder: a rounded bar that pulses (still under reduced motion).
class Shimmer final : public QWidget {
public:
    Shimmer(int width, int height);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    Loop* pulse_;
};

class ProgressTrack final : public QWidget {
public:
    ProgressTrack(double value, double total, int width = 0);
    void setValue(double value, double total);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double value_;
    double total_;
    double shownFraction_ = 0;
    Tween* move_;
};

// --- controls

// Shared state of the kit's buttons: hover, the press scale and the focus
// ring's fade.
class KitButtonBase : public QAbstractButton {
public:
    explicit KitButtonBase(QWidget* parent = nullptr);
    bool hovered() const { return hover_; }
    // The pointer over the control (also set by tests).
    void setHovered(bool hover);
    kit::ButtonState state() const;

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void changeEvent(QEvent*) override;
    double pressAmount() const { return press_->value(); }
    double focusAmount() const { return focus_->value(); }
    // 0 to 1 as the pointer comes in (the quick preset).
    double hoverAmount() const { return hoverTween_->value(); }
    // The ring shows for focus that came from the keyboard, not for the
    // focus a window hands its first control when it opens.
    static bool ringReason(Qt::FocusReason reason);

private:
    bool hover_ = false;
    Tween* press_;
    Tween* focus_;
    Tween* hoverTween_;
};

// One piece of a button's label.
struct Piece {
    std::string text;  // or a symbol name
    bool symbol = false;
    double points = 14;
    int weight = 400;
    std::optional<Tone> tone;  // none: the style's label colour
    double width = 0;          // a symbol's frame; 0: its size
    bool stretchAfter = false;
};

Piece symbolPiece(const std::string& name, double points, Tone tone, double width = 0);
Piece textPiece(const std::string& text, double points, int weight, std::optional<Tone> tone = std::nullopt);

class Button final : public KitButtonBase {
public:
    enum class Style { row, primary, quiet, link };
    // Primary and quiet buttons: the title in the style's font.
    Button(Style style, const std::string& title, double height = kit::windowButtonHeight, double padding = 16,
           const char* name = nullptr);
    // Any style with its own label pieces.
    Button(Style style, std::vector<Piece> pieces, double height, double padding, double spacing,
           const char* name = nullptr);
    Style style() const { return style_; }
    void setWorking(bool working);
    bool working() const { return working_; }
    void setTitle(const std::string& title);
    void setLinkColour(ThemeColour colour) { linkColour_ = colour; }
    void setFullWidth(bool full);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The capsule (or the link's rectangle) inside the widget's ring margin.
    QRectF shape() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor labelColour() const;
    void updateSheen();

    Style style_;
    std::vector<Piece> pieces_;
    double height_;
    double padding_;
    double spacing_;
    bool working_ = false;
    bool fullWidth_ = false;
    std::optional<ThemeColour> linkColour_;
    Loop* sheen_;
};

// The ring margin around every control: the focus ring lies there.
inline constexpr int ringMargin = 4;

// A chevron that turns and a title (12 medium, secondary), as a link; a
// click flips it. The caller reacts through `onToggled`.
class DisclosureRow final : public KitButtonBase {
public:
    DisclosureRow(const std::string& title, bool expanded, std::function<void(bool)> onToggled,
                  const char* name = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string title_;
    Tween* turn_;
    std::function<void(bool)> onToggled_;
};

// A toggle drawn as a full-width row: the caller's label, then the track
// with its knob. Checkable; clicking anywhere on the row flips it.
class Switch final : public KitButtonBase {
public:
    Switch(QWidget* label, bool on, std::function<void(bool)> onChange, const char* name = nullptr);
    // A one-line label in body text.
    Switch(const std::string& title, bool on, std::function<void(bool)> onChange, const char* name = nullptr);
    // The track's rectangle, for inspection.
    QRectF track() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent*) override;

private:
    QWidget* label_;
    Tween* knob_;
};

// The chrome of a text field: a rounded field fill, a hairline (or the error
// colour while invalid) and the focus ring while the field has focus.
class Field final : public QWidget {
public:
    explicit Field(QLineEdit* editor, double minHeight = 32);
    explicit Field(QPlainTextEdit* editor, double height);
    void setInvalid(bool invalid);
    bool invalid() const { return invalid_; }
    QWidget* editor() const { return editor_; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUp(double minHeight);
    QWidget* editor_;
    bool invalid_ = false;
    Tween* focus_;
};

// A problem in a box: summary, next step, "Details" disclosure and an
// optional dismiss control.
class ProblemNotice final : public QWidget {
public:
    ProblemNotice(const FriendlyProblem& problem, ThemeColour tint, ThemeColour ink,
                  std::function<void()> dismiss = nullptr, const char* name = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeColour tint_;
};

// A switch's label of two lines: the title in body text over `second`.
QWidget* twoLineLabel(const std::string& title, QWidget* second);

// Shows or hides a widget with a fade and a drop from the top edge (the
// smooth preset), at once under reduced motion.
void reveal(QWidget* widget, bool shown);
// Fades a widget in (none under reduced motion).
void fadeIn(QWidget* widget, int milliseconds);

// The panel's quick-setting chip: a capsule with a symbol disc, title and detail.
class Chip final : public KitButtonBase {
public:
    Chip(std::string symbol, std::string onSymbol, std::string title, bool on, std::string detail,
         std::function<void()> toggle, const char* name = nullptr);
    QSize sizeHint() const override;
    QRectF shape() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_, onSymbol_, title_, detail_;
};

}  // namespace tolvane::ui
