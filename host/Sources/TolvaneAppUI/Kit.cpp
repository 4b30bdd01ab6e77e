/*
 * Builds the widgets, painter helpers and animations of a Qt Widgets interface on top of
 * toolkit-independent theme colours and kit measurements. A colour travels from a ThemeColour, Ink
 * or Tone through lookOf, which reads light or dark off a widget's palette, and becomes a QColor
 * when a widget paints or when a label's palette is set. Movement comes from Tween and Loop, which
 * belong to the widget they repaint: setters and events start them, and paintEvent reads their
 * current value. Two process-wide flags, for reduced motion and for frozen animations, are
 * consulted when movement is requested. Interactive controls share a button base for press, hover
 * and focus, and draw inside ringMargin so that the focus ring fits within the widget.
 */
#include "TolvaneAppUI/Kit.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "TolvaneAppUI/UiParts.h"
#include "common/Process.h"

namespace tolvane::ui {

// --- colours, motion, text

QColor qcolour(const ThemeColour& colour, Look look) {
    const Rgba c = colour.resolve(look);
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.alpha));
}

// Judges the look by the lightness of the window colour, on a scale of 0 to 255: 127 counts as
// dark and 128 as light. A null widget falls back to the application palette, so colours can be
// resolved before a widget exists.
Look lookOf(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128 ? Look::dark : Look::light;
}

// Starts from the style's standard palette and overrides roles step by step. The order matters:
// setColor without a group writes the active, inactive and disabled states alike, so the disabled
// colours have to come after the general ones.
QPalette lookPalette(Look look) {
    // The window and text colours are the theme's, whose contrast is checked
    // (theme::textPairs); the rest of the light look is the style's own.
    QPalette p = QApplication::style()->standardPalette();
    const QColor window = qcolour(theme::window, look), text = qcolour(theme::ink, look);
    const QColor placeholder = qcolour(theme::ink3, look);
    p.setColor(QPalette::Link, qcolour(theme::accentText, look));
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    // The colours above are set for every state: disabled text (a menu's
    // disabled items, a disabled button) gets its own, or it looks enabled.
    const QColor disabled = look == Look::light ? placeholder : QColor(0x7A, 0x7A, 0x82);
    // These three roles were just set for the disabled group too, so this loop must stay below
    // them or disabled text would get the normal ink again.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    if (look == Look::light) return p;
    // From here on the look is dark. The backgrounds of entry fields, buttons and tool tips are
    // replaced as well, because a light default there would sit behind the light text set above.
    const QColor base(0x26, 0x26, 0x2B), button(0x34, 0x34, 0x3A);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, qcolour(theme::accentFill, Look::dark));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Mid, QColor(0x6A, 0x6A, 0x72));
    return p;
}

QColor inkColour(Ink ink, const QWidget* widget) {
    const Look look = lookOf(widget);
    switch (ink) {
        case Ink::ink: return qcolour(theme::ink, look);
        case Ink::ink2: return qcolour(theme::ink2, look);
        case Ink::ink3: return qcolour(theme::ink3, look);
    }
    // Reached only by a value outside the enumerators; the strongest ink is the fallback, so the
    // function returns a valid theme colour in that case too.
    return qcolour(theme::ink, look);
}

// An ink takes precedence over the colour: colour is used only when no ink is set. The widget
// supplies the look, so the same tone can give different results on a light and a dark widget.
QColor Tone::resolve(const QWidget* widget) const {
    return ink ? inkColour(*ink, widget) : qcolour(colour, lookOf(widget));
}

namespace {
// Plain process-wide flags without a lock or a change signal. Setting one does not touch
// animations that are already running; they notice it when they are next asked to move or, for the
// frozen flag, when Loop::phase is next read.
bool reduceMotionSetting = false;
bool frozenSetting = false;

// Blends per channel, alpha included: t = 0 gives a, t = 1 gives b, and 0.25 lies a quarter of the
// way. t is not clamped here, so a caller whose curve overshoots has to limit it first, as Switch
// does.
QColor mix(const QColor& a, const QColor& b, double t) {
    const auto lerp = [t](float x, float y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

// Maps a preset to the nearest Qt easing curve. Ease-out becomes OutQuad; any other curve is
// judged by its overshoot, where practically none gives OutCubic and more gives an OutBack of
// matching strength.
QEasingCurve curveOf(const Animation& preset) {
    if (preset.curve == Animation::Curve::easeOut) return QEasingCurve(QEasingCurve::OutQuad);
    const double over = preset.overshoot();
    if (over <= 0.001) return QEasingCurve(QEasingCurve::OutCubic);
    QEasingCurve back(QEasingCurve::OutBack);
    // OutBack's default overshoot (1.70158) swings about 10 % past the target.
    back.setOvershoot(1.70158 * over / 0.1);
    return back;
}
}  // namespace

bool reduceMotion() { return reduceMotionSetting; }
void setReduceMotion(bool on) { reduceMotionSetting = on; }
bool animationsFrozen() { return frozenSetting; }
void setAnimationsFrozen(bool frozen) { frozenSetting = frozen; }

// Asks the GNOME setting through the gsettings program and inverts the answer, since the setting
// says whether animations are enabled. An empty result means unknown, not off: the program is
// absent, the call failed or the output was neither word.
std::optional<bool> desktopReduceMotion() {
    const auto program = common::findProgram("gsettings");
    if (!program) return std::nullopt;
    common::ProcessOptions options;
    options.argv = {*program, "get", "org.gnome.desktop.interface", "enable-animations"};
    const auto result = common::runProcess(options, {}, std::chrono::seconds(2));
    if (!result.succeeded()) return std::nullopt;
    // Compares only the start of the output, so the line break that follows the word does not
    // matter.
    if (result.out.rfind("false", 0) == 0) return true;
    if (result.out.rfind("true", 0) == 0) return false;
    return std::nullopt;
}

// The range is set before the signal is connected, so that no valueChanged caused by setting it
// can replace value_, which has to begin at start and not at 0. The owner is also the QObject
// parent and deletes the tween with itself.
Tween::Tween(QWidget* owner, double start) : QVariantAnimation(owner), owner_(owner), value_(start), target_(start) {
    setStartValue(0.0);
    setEndValue(1.0);
    connect(this, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        (void)v;
        value_ = currentValue().toDouble();
        owner_->update();
    });
}

// Moves from the value shown now to the target, so a change of direction halfway does not jump. A
// tween at rest on the same target returns early; one still running towards it starts again from
// its current value with a full duration. Reduced motion is not checked here: callers that need it
// pass it as instant.
void Tween::to(double target, const Animation& preset, bool instant) {
    if (target == target_ && state() != Running) {
        value_ = target;
        return;
    }
    target_ = target;
    // Has to come before the value is set directly, or a running animation would overwrite it at
    // its next tick.
    stop();
    // A hidden owner jumps straight to the target, so nothing is left half moved when the widget
    // is shown later.
    if (instant || animationsFrozen() || !owner_->isVisible()) {
        value_ = target;
        owner_->update();
        return;
    }
    setStartValue(value_);
    setEndValue(target);
    setEasingCurve(curveOf(preset));
    // Keeps the duration positive, so a preset that comes out at 0 ms still runs as an animation
    // and reaches its end value.
    setDuration(std::max(1, preset.approximateMilliseconds()));
    start();
}

// A ping-pong loop goes out and back within one animation cycle, so its duration is doubled: a
// period of 1100 ms makes a cycle of 2200 ms. The loop count of -1 repeats it until it is stopped.
Loop::Loop(QWidget* owner, int periodMs, bool pingPong, double frozenPhase)
    : QVariantAnimation(owner), owner_(owner), pingPong_(pingPong), frozenPhase_(frozenPhase) {
    setStartValue(0.0);
    setEndValue(1.0);
    setDuration(pingPong ? 2 * periodMs : periodMs);
    setLoopCount(-1);
    connect(this, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { owner_->update(); });
}

// Returns the place in the cycle from 0 to 1. Frozen animations report their fixed phase, which
// makes painting repeatable, and a stopped loop reports 0, so painters can use the result without
// asking whether it runs.
double Loop::phase() const {
    if (animationsFrozen()) return frozenPhase_;
    if (state() != Running) return 0;
    const double p = currentValue().toDouble();
    if (!pingPong_) return p;
    // Folds the cycle into a rise and a fall, which the cosine then softens at both ends. p = 0.25
    // gives leg 0.5 and phase 0.5, p = 0.5 gives leg 1 and phase 1, and p = 0.75 is back at 0.5.
    const double leg = p < 0.5 ? p * 2 : 2 - p * 2;
    return 0.5 - std::cos(leg * 3.14159265358979323846) / 2;  // eased in and out
}

// Both motion flags are checked here, so a change of either takes effect on starting or stopping
// at the next call. A loop that is already running is left alone and keeps its phase.
void Loop::run(bool on) {
    if (on && !reduceMotion() && !animationsFrozen()) {
        if (state() != Running) start();
    } else {
        stop();
    }
    // Repaints in both cases, because after stop no tick follows and the last animated frame would
    // stay on screen.
    owner_->update();
}

// Sizes are rounded to whole pixels, halves upwards: 11.5 becomes 12. Without monospace the
// application font is the base, so its family carries over.
QFont kitFont(double pixels, int weight, bool monospace) {
    QFont font = monospace ? QFont("DejaVu Sans Mono") : QApplication::font();
    if (monospace) font.setStyleHint(QFont::Monospace);
    font.setPixelSize(static_cast<int>(std::lround(pixels)));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// Resolves the tone once, against the label's look at this moment, and stores fixed colours in its
// palette. If the look changes later, the tone has to be set again for the label to follow.
void setTone(QLabel* label, Tone tone) {
    QPalette p = label->palette();
    const QColor c = tone.resolve(label);
    // A label inside a button takes the button's text role, so both are set.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) p.setColor(group, role, c);
    label->setPalette(p);
}

// Returns a label without a parent; the caller takes ownership, usually by adding it to a layout.
// A null name leaves the object name unset.
QLabel* styledText(const std::string& s, kit::TextStyle style, Tone tone, const char* name, bool selectable) {
    auto* label = new QLabel(q(s));
    label->setFont(kitFont(style.size, style.weight));
    label->setWordWrap(true);
    // Without this QLabel would guess the format and could render text that looks like markup as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    setTone(label, tone);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (name) label->setObjectName(name);
    return label;
}

QLabel* sectionLabel(const std::string& s) {
    auto* label = styledText(kit::sectionLabelText(s), kit::sectionLabel, Ink::ink3);
    // font() gives a copy, so the altered font has to be set again to have an effect. The letter
    // spacing is an absolute number of pixels and does not scale with the font.
    QFont f = label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    label->setFont(f);
    label->setContentsMargins(2, 0, 2, 0);
    label->setWordWrap(false);
    return label;
}

QLabel* stepNote(const std::string& s, const char* name) { return styledText(s, kit::body, Ink::ink2, name, true); }

QLabel* hint(const std::string& s, const char* name) { return styledText(s, kit::small, Ink::ink2, name, true); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// A button reads a single ampersand as the mark of a shortcut letter and hides it, so each one is
// doubled: "Save & Close" becomes "Save && Close" and shows as intended.
QString buttonTitle(const std::string& s) { return q(s).replace('&', "&&"); }

// Lets long unbroken words, such as paths, wrap in a label by placing invisible break points
// between their characters. Runs of up to 12 code units stay as they are; a run of 13 ordinary
// characters gains 12 zero-width spaces. The result is for display, since the extra characters
// stay in the string.
QString breakable(const QString& text) {
    constexpr int longRun = 12;
    const QChar zeroWidthSpace(0x200B);
    QString out;
    int start = 0;
    auto flush = [&](int end) {
        const QString run = text.mid(start, end - start);
        if (run.size() <= longRun) {
            out += run;
            return;
        }
        for (int i = 0; i < run.size(); ++i) {
            out += run[i];
            // Never between the halves of a surrogate pair.
            if (i + 1 < run.size() && !run[i].isHighSurrogate()) out += zeroWidthSpace;
        }
    };
    // Splits at white space and copies it unchanged, so existing spacing and line breaks survive.
    // Two spaces in a row simply give an empty run between them.
    for (int i = 0; i < text.size(); ++i) {
        if (!text[i].isSpace()) continue;
        flush(i);
        out += text[i];
        start = i + 1;
    }
    // The last run has no space after it to trigger the flush; without this call the end of the
    // text would be lost. Empty text passes through as an empty run.
    flush(text.size());
    return out;
}

namespace {

// Keeps the whole text in full_, because the text held by QLabel may be the shortened form. Size
// hints and tool tip work from full_, so calling setText through a QLabel pointer would change the
// display only until the next resize.
class ElidedLabelImpl final : public QLabel {
public:
    explicit ElidedLabelImpl(QString text) : full_(std::move(text)) {
        setWordWrap(false);
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Screen readers get the full text here, independent of how much of it is shown.
        setAccessibleName(full_);
        QLabel::setText(full_);
    }
    // As wide as the whole text where there is room; down to an ellipsis.
    QSize sizeHint() const override {
        const QFontMetricsF metrics(font());
        const QMargins m = contentsMargins();
        return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(full_))) + m.left() + m.right(),
                     QLabel::sizeHint().height());
    }
    QSize minimumSizeHint() const override {
        // Room for three ellipses is enough as a minimum, which lets a layout squeeze the label
        // well below its text; the default minimum of a label without wrapping would be its full
        // width.
        return QSize(QFontMetrics(font()).horizontalAdvance(QString(QChar(0x2026))) * 3, QLabel::sizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const QString shown = QFontMetricsF(font()).elidedText(full_, Qt::ElideRight, contentsRect().width());
        // Setting the text asks the layout for another pass, so it is done only on a real change;
        // otherwise a resize could keep causing further layout work.
        if (shown != text()) QLabel::setText(shown);
        // The tool tip carries the whole text while some of it is cut off, and is cleared once
        // everything fits again.
        setToolTip(shown == full_ ? QString() : full_);
    }

private:
    QString full_;
};

}  // namespace

QLabel* elidedText(const std::string& text, kit::TextStyle style, Tone tone, const char* name) {
    auto* label = new ElidedLabelImpl(q(text));
    label->setFont(kitFont(style.size, style.weight));
    setTone(label, tone);
    if (name) label->setObjectName(name);
    return label;
}

// --- painter helpers

namespace {

// Turns a line into the outline of its stroke, an area that can be filled, joined with other
// shapes or cut out of them. drawSymbol needs this to end with a single fill.
QPainterPath strokeOf(const QPainterPath& path, double width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

// The path stays open; a caller that wants a closed figure repeats the first point at the end, as
// arrowPath does. An empty list gives an empty path.
QPainterPath polylinePath(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& p : points) {
        if (first) path.moveTo(p);
        else path.lineTo(p);
        first = false;
    }
    return path;
}

QPainterPath circlePath(QPointF centre, double radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// A keyboard's keys: two rows of four and the space bar.
QPainterPath keysPath() {
    // Coordinates lie in a unit square. The keys start at x = 0.20, 0.37, 0.54 and 0.71 and the
    // last ends at 0.80, so the block is centred within the keyboard outline.
    QPainterPath path;
    for (int row = 0; row < 2; ++row)
        for (int key = 0; key < 4; ++key) path.addRect(QRectF(0.2 + key * 0.17, 0.34 + row * 0.12, 0.09, 0.07));
    path.addRect(QRectF(0.3, 0.6, 0.4, 0.07));
    return path;
}

QPainterPath keyboardOutline() {
    QPainterPath path;
    path.addRoundedRect(QRectF(0.08, 0.24, 0.84, 0.52), 0.08, 0.08);
    return path;
}

QPainterPath arrowPath() {
    return polylinePath({{0.28, 0.14}, {0.28, 0.8}, {0.44, 0.64}, {0.56, 0.9}, {0.66, 0.85}, {0.55, 0.6}, {0.76, 0.6},
                         {0.28, 0.14}});
}

// The base is a separate open line, which encloses no area, so this path has to be stroked;
// filled, it would show only the screen.
QPainterPath laptopPath() {
    QPainterPath path;
    path.addRoundedRect(QRectF(0.18, 0.2, 0.64, 0.46), 0.05, 0.05);
    path.moveTo(0.05, 0.8);
    path.lineTo(0.95, 0.8);
    return path;
}

// A closed body that narrows towards the bottom, so it works both filled and stroked. The handle
// and the saucer are added by drawSymbol.
QPainterPath cupPath() {
    QPainterPath path;
    path.moveTo(0.14, 0.3);
    path.lineTo(0.66, 0.3);
    path.lineTo(0.62, 0.62);
    path.quadTo(0.6, 0.72, 0.5, 0.72);
    path.lineTo(0.3, 0.72);
    path.quadTo(0.2, 0.72, 0.18, 0.62);
    path.closeSubpath();
    return path;
}

}  // namespace

// Draws a named symbol in the largest square centred in the box: a box of 20 by 14 gives a side of
// 14, set in by 3 on the left and right. The shapes use coordinates from 0 to 1 and are scaled,
// line widths included. An unknown name leaves the path empty and draws nothing. The painter's
// state is restored at the end.
void drawSymbol(QPainter& painter, const std::string& name, const QRectF& box, const QColor& colour) {
    const double side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side, side);
    QPainterPath ink;         // filled in the colour
    // Widths are fractions of the symbol's side: 0.1 at 14 pixels is a line of 1.4 pixels. The
    // default follows the shared icon weight, where 400 would give 0.08, and is used by the power
    // symbol alone.
    auto stroke = [&](const QPainterPath& p, double w = 0.02 * icon_size::weight / 100) { ink.addPath(strokeOf(p, w)); };
    // Removes the hole from the shape itself instead of painting over it, so whatever lies behind
    // the symbol shows through.
    auto cut = [&](const QPainterPath& solid, const QPainterPath& hole) { ink.addPath(solid.subtracted(hole)); };
    const QPointF mid(0.5, 0.5);

    if (name == "checkmark") {
        stroke(polylinePath({{0.18, 0.52}, {0.41, 0.75}, {0.82, 0.27}}), 0.14);
    } else if (name == "checkmark.circle.fill") {
        cut(circlePath(mid, 0.47), strokeOf(polylinePath({{0.29, 0.51}, {0.44, 0.66}, {0.71, 0.35}}), 0.1));
    } else if (name == "exclamationmark.triangle.fill") {
        // The wide stroke with round joins gives the triangle its soft corners, and the polygon
        // added below fills the middle.
        QPainterPath tri = strokeOf(polylinePath({{0.5, 0.1}, {0.93, 0.86}, {0.07, 0.86}, {0.5, 0.1}}), 0.1);
        QPainterPath body;
        body.addPolygon(QPolygonF({QPointF(0.5, 0.1), QPointF(0.93, 0.86), QPointF(0.07, 0.86)}));
        tri.addPath(body);
        QPainterPath mark = strokeOf(polylinePath({{0.5, 0.36}, {0.5, 0.6}}), 0.1);
        mark.addPath(circlePath({0.5, 0.73}, 0.055));
        // The stroke and the body overlap, so they are first reduced to an outline without
        // crossing edges, and the exclamation mark is cut from that.
        cut(tri.simplified(), mark);
    } else if (name == "xmark.octagon.fill") {
        QPolygonF oct;
        for (int i = 0; i < 8; ++i) {
            // The offset of 22.5 degrees puts flat sides at the top, bottom, left and right
            // instead of corners. The first corner lies at about (0.94, 0.68).
            const double a = (i * 45 + 22.5) * 3.14159265358979323846 / 180;
            oct << QPointF(0.5 + 0.48 * std::cos(a), 0.5 + 0.48 * std::sin(a));
        }
        QPainterPath body;
        body.addPolygon(oct);
        QPainterPath x = strokeOf(polylinePath({{0.34, 0.34}, {0.66, 0.66}}), 0.1);
        x.addPath(strokeOf(polylinePath({{0.66, 0.34}, {0.34, 0.66}}), 0.1));
        cut(body, x);
    } else if (name == "info.circle") {
        stroke(circlePath(mid, 0.43), 0.09);
        stroke(polylinePath({{0.5, 0.46}, {0.5, 0.72}}), 0.13);
        ink.addPath(circlePath({0.5, 0.29}, 0.08));
    } else if (name == "xmark") {
        stroke(polylinePath({{0.22, 0.22}, {0.78, 0.78}}), 0.12);
        stroke(polylinePath({{0.78, 0.22}, {0.22, 0.78}}), 0.12);
    } else if (name == "chevron.right") {
        stroke(polylinePath({{0.36, 0.16}, {0.68, 0.5}, {0.36, 0.84}}), 0.13);
    } else if (name == "chevron.up.chevron.down") {
        stroke(polylinePath({{0.3, 0.38}, {0.5, 0.18}, {0.7, 0.38}}), 0.11);
        stroke(polylinePath({{0.3, 0.62}, {0.5, 0.82}, {0.7, 0.62}}), 0.11);
    } else if (name == "power") {
        QPainterPath arc;
        // Qt measures angles anticlockwise from three o'clock, and a negative sweep runs
        // clockwise. From 60 degrees over -300 the arc ends at 120, which leaves a gap of 60
        // degrees at the top for the vertical bar.
        arc.arcMoveTo(QRectF(0.14, 0.16, 0.72, 0.72), 60);
        arc.arcTo(QRectF(0.14, 0.16, 0.72, 0.72), 60, -300);
        stroke(arc);
        stroke(polylinePath({{0.5, 0.08}, {0.5, 0.48}}));
    } else if (name == "laptopcomputer") {
        stroke(laptopPath(), 0.08);
    } else if (name == "laptopcomputer.and.arrow.down") {
        stroke(laptopPath(), 0.08);
        stroke(polylinePath({{0.5, 0.3}, {0.5, 0.56}}), 0.08);
        stroke(polylinePath({{0.39, 0.46}, {0.5, 0.57}, {0.61, 0.46}}), 0.08);
    } else if (name == "clock.arrow.circlepath") {
        QPainterPath arc;
        // Runs clockwise from 200 degrees, just below the left edge, round to 270 at the bottom.
        // The opening is at the lower left, and the arrowhead below sits at the arc's starting
        // end.
        arc.arcMoveTo(QRectF(0.1, 0.1, 0.8, 0.8), 200);
        arc.arcTo(QRectF(0.1, 0.1, 0.8, 0.8), 200, -290);
        stroke(arc, 0.08);
        stroke(polylinePath({{0.05, 0.5}, {0.13, 0.62}, {0.24, 0.52}}), 0.08);
        stroke(polylinePath({{0.5, 0.3}, {0.5, 0.52}, {0.64, 0.62}}), 0.08);
    } else if (name == "slider.horizontal.3") {
        const double ys[3] = {0.2, 0.5, 0.8};
        const double knobs[3] = {0.66, 0.34, 0.58};
        // Draws three rails with a knob on each. The knob is a filled circle on top of the rail's
        // stroke and is wider than it, so it stands out although both have one colour.
        for (int i = 0; i < 3; ++i) {
            stroke(polylinePath({{0.08, ys[i]}, {0.92, ys[i]}}), 0.08);
            ink.addPath(circlePath({knobs[i], ys[i]}, 0.1));
        }
    } else if (name == "globe") {
        stroke(circlePath(mid, 0.43), 0.07);
        QPainterPath meridian;
        meridian.addEllipse(QRectF(0.32, 0.07, 0.36, 0.86));
        stroke(meridian, 0.06);
        stroke(polylinePath({{0.07, 0.5}, {0.93, 0.5}}), 0.06);
        stroke(polylinePath({{0.5, 0.07}, {0.5, 0.93}}), 0.06);
    } else if (name == "mic" || name == "mic.fill") {
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(0.36, 0.06, 0.28, 0.52), 0.14, 0.14);
        if (name == "mic.fill") ink.addPath(capsule);
        else stroke(capsule, 0.08);
        QPainterPath cradle;
        // Starts at nine o'clock and sweeps 180 degrees anticlockwise, which passes through the
        // bottom and gives the lower half of the circle.
        cradle.arcMoveTo(QRectF(0.22, 0.2, 0.56, 0.56), 180);
        cradle.arcTo(QRectF(0.22, 0.2, 0.56, 0.56), 180, 180);
        stroke(cradle, 0.08);
        stroke(polylinePath({{0.5, 0.76}, {0.5, 0.92}}), 0.08);
    } else if (name == "cup.and.saucer" || name == "cup.and.saucer.fill") {
        if (name == "cup.and.saucer.fill") ink.addPath(cupPath());
        else stroke(cupPath(), 0.08);
        QPainterPath handle;
        handle.addEllipse(QRectF(0.6, 0.36, 0.22, 0.18));
        stroke(handle, 0.07);
        stroke(polylinePath({{0.1, 0.86}, {0.8, 0.86}}), 0.08);
    } else if (name == "keyboard") {
        stroke(keyboardOutline(), 0.07);
        ink.addPath(keysPath());
    } else if (name == "keyboard.fill") {
        cut(keyboardOutline(), keysPath());
    } else if (name == "cursorarrow") {
        stroke(arrowPath(), 0.07);
    } else if (name == "cursorarrow.slash") {
        stroke(arrowPath(), 0.07);
        stroke(polylinePath({{0.12, 0.1}, {0.9, 0.9}}), 0.08);
    }
    // A single fill of the combined path gives an even result with translucent colours; filling
    // the parts one by one would darken the places where they overlap.
    painter.fillPath(ink.simplified(), colour);
    painter.restore();
}

// Draws an outline at a distance from the shape, faded by strength, which callers take from their
// focus tween. The strength multiplies the painter's opacity, so a dimmed control has a dimmed
// ring. Below about 1 percent nothing is drawn.
void drawFocusRing(QPainter& painter, const QRectF& shape, double radius, Look look, double strength) {
    if (strength <= 0.01) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(painter.opacity() * strength);
    const double w = kit::focusRingWidth;
    // The pen is centred on its path, so half its width is taken off to put the outer edge at the
    // outset. An outset of 4 with a width of 2 grows the path by 3, and the ring covers 2 to 4
    // pixels outside the shape.
    const double grow = kit::focusRingOutset - w / 2;
    painter.setPen(QPen(qcolour(theme::focusRing, look), w));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    painter.restore();
}

// Paints a band of light across a capsule; the phase moves the band and kit sets its width and
// place. With still set, the whole capsule gets an even wash instead, so a busy state remains
// visible without movement.
void drawSheen(QPainter& painter, const QRectF& shape, double phase, bool still, Look look) {
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(shape, shape.height() / 2, shape.height() / 2);
    // Intersecting keeps a clip the painter already has, and stops the rectangular band from
    // spilling over the rounded ends.
    painter.setClipPath(clip, Qt::IntersectClip);
    const QColor disc = qcolour(theme::onDisc, look);
    if (still) {
        painter.fillRect(shape, disc);
    } else {
        const double band = kit::sheenBandWidth(shape.width());
        const double left = shape.left() + kit::sheenBandLeft(phase, shape.width());
        QLinearGradient g(left, 0, left + band, 0);
        // The outer stops keep the colour of the middle and differ only in alpha, so the band
        // fades out without shifting towards another hue.
        QColor clear = disc;
        clear.setAlpha(0);
        g.setColorAt(0, clear);
        g.setColorAt(0.5, disc);
        g.setColorAt(1, clear);
        painter.fillRect(QRectF(left, shape.top(), band, shape.height()), g);
    }
    painter.restore();
}

// Adds the offset to red, green and blue and leaves alpha alone; a negative offset darkens. The
// clamp keeps channels valid: 0.95 with an offset of 0.1 ends at 1.
QColor brightened(QColor c, double offset) {
    const auto add = [offset](float v) { return static_cast<float>(std::clamp(v + offset, 0.0, 1.0)); };
    return QColor::fromRgbF(add(c.redF()), add(c.greenF()), add(c.blueF()), c.alphaF());
}

// The widget may be wider than the symbol, which lets symbols of different sizes line up in a
// column; a width below the size is raised to it. Mouse events pass through to the widget behind,
// so a symbol does not block clicks on its parent.
Symbol::Symbol(std::string name, Tone tone, double size, double width)
    : name_(std::move(name)), tone_(tone), size_(size) {
    setFixedSize(static_cast<int>(std::ceil(std::max(width, size))), static_cast<int>(std::ceil(size)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Symbol::setName(std::string name) {
    name_ = std::move(name);
    update();
}

void Symbol::setTone(Tone tone) {
    tone_ = tone;
    update();
}

void Symbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centres the symbol in the space left over: in a widget 16 wide, a symbol of 14 starts at 1.
    const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    drawSymbol(painter, name_, box, tone_.resolve(this));
}

// --- surfaces

Surface::Surface(ThemeColour fill, std::optional<ThemeColour> edge, double corner, int padding, int spacing)
    : fill_(fill), edge_(edge), corner_(corner) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(spacing);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

Surface* Surface::card(int padding, int spacing) {
    return new Surface(theme::card, theme::hairline, kit::cardCorner, padding, spacing);
}

Surface* Surface::well(ThemeColour fill, int spacing) {
    return new Surface(fill, std::nullopt, kit::cardCorner, static_cast<int>(kit::wellPadding), spacing);
}

void Surface::setFill(ThemeColour fill) {
    fill_ = fill;
    update();
}

void Surface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), corner_, corner_);
    painter.fillPath(shape, qcolour(fill_, look));
    if (edge_) {
        painter.setPen(QPen(qcolour(*edge_, look), 1));
        // A pen one pixel wide straddles its path, so the path moves in by half a pixel to keep
        // the line inside the widget and sharp. The radius shrinks by the same amount to stay
        // parallel with the fill.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), corner_ - 0.5, corner_ - 0.5);
    }
}

namespace {

class MarkTile final : public QWidget {
public:
    explicit MarkTile(int size) : size_(size) {
        setObjectName("markTile");
        setFixedSize(size, size);
        setAccessibleName(QString());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Look look = lookOf(this);
        const kit::TileGeometry g = kit::markTile(size_);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The upper half has one colour, since the first two stops are equal, and the shading runs
        // from the middle to the bottom edge.
        QLinearGradient fill(0, 0, 0, size_);
        fill.setColorAt(0, qcolour(theme::markFill, look));
        fill.setColorAt(0.5, qcolour(theme::markFill, look));
        fill.setColorAt(1, qcolour(theme::markShade, look));
        QPainterPath tile;
        tile.addRoundedRect(QRectF(0, 0, size_, size_), g.corner, g.corner);
        painter.fillPath(tile, fill);
        painter.setPen(QPen(qcolour(theme::glassEdge, look), 1));
        painter.drawRoundedRect(QRectF(0.5, 0.5, size_ - 1, size_ - 1), g.corner - 0.5, g.corner - 0.5);
        const QRectF markBox((size_ - g.markWidth) / 2, (size_ - g.markHeight) / 2, g.markWidth, g.markHeight);
        drawTileMark(painter, markBox, qcolour(theme::markInk, look));
    }

private:
    int size_;
};

}  // namespace

QWidget* makeMarkTile(int size) { return new MarkTile(size); }

// Lays out the tile, then the texts, then an optional trailing widget, which ends up owned by the
// header. The text column takes the spare width and thereby pushes the trailing widget to the far
// edge. A missing subtitle or a null trailing widget adds nothing.
QWidget* windowHeader(const std::string& title, const std::optional<std::string>& subtitle, QWidget* trailing,
                      const char* subtitleName) {
    auto* header = new QWidget;
    header->setObjectName("windowHeader");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(makeMarkTile(44), 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* titleLabel = styledText(title, kit::windowTitle, Ink::ink, "windowTitle", true);
    titleLabel->setAccessibleDescription("heading");
    column->addWidget(titleLabel);
    if (subtitle) column->addWidget(styledText(*subtitle, kit::body, Ink::ink2, subtitleName, true));
    row->addLayout(column, 1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
    return header;
}

// --- status

StatusPill::StatusPill(kit::PillKind kind) : kind_(kind), previous_(kind) {
    setObjectName("statusPill");
    // Both animations must exist before setKind is called below, because it uses them. The tween
    // starts at 1, so the first paint shows the final colours.
    change_ = new Tween(this, 1);
    pulse_ = new Loop(this, 1100, true, 0);
    setFixedHeight(24);
    setKind(kind);
}

// Blends from the colours of the previous kind to those of the new one. The same kind set again
// starts no blend but still refreshes the name, the pulse and the width. The constructor relies on
// this for its first set-up.
void StatusPill::setKind(kit::PillKind kind) {
    previous_ = kind_;
    kind_ = kind;
    if (previous_ != kind_) {
        // The instant move to 0 is needed: after an earlier change the tween rests at 1, and
        // asking it for 1 again would return without moving.
        change_->to(0, motion::smooth, true);
        change_->to(1, motion::smooth, reduceMotion());
    }
    setAccessibleName(q(kit::pillAccessibilityLabel(kind)));
    pulse_->run(kit::pillDotPulses(kind, reduceMotion()));
    updateGeometry();
    // The width is fixed to the current text, so it has to be set again whenever the kind changes,
    // after kind_ has been updated.
    setFixedWidth(sizeHint().width());
    update();
}

QString StatusPill::text() const { return QString::fromUtf8(kit::pillLook(kind_).text); }

QSize StatusPill::sizeHint() const {
    const QFontMetricsF metrics(kitFont(12, 600));
    // Adds the left padding of 10, the dot of 7, a gap of 6, the text and the right padding of 10.
    // The text therefore starts at 23, the offset paintEvent uses; both have to change together,
    // and so does dotCentre.
    return QSize(static_cast<int>(std::ceil(10 + 7 + 6 + metrics.horizontalAdvance(text()) + 10)), 24);
}

QPointF StatusPill::dotCentre() const { return QPointF(10 + 3.5, height() / 2.0); }

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const kit::PillLook now = kit::pillLook(kind_), before = kit::pillLook(previous_);
    const double t = change_->value();
    // A look without its own colour falls back to the neutral inks, so the blend has a colour at
    // both ends.
    auto textOf = [&](const kit::PillLook& l) { return l.textColour ? qcolour(*l.textColour, look) : inkColour(Ink::ink2, this); };
    auto dotOf = [&](const kit::PillLook& l) { return l.dot ? qcolour(*l.dot, look) : inkColour(Ink::ink3, this); };
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(capsule, mix(qcolour(before.wash, look), qcolour(now.wash, look), t));
    const double phase = pulse_->phase();
    // At the peak of the pulse the dot is 1.35 times as large, a radius of about 4.7 instead of
    // 3.5, and its opacity has dropped to 0.55. At phase 0 it is plain and opaque.
    const double scale = 1 + 0.35 * phase;
    painter.save();
    painter.setOpacity(1 - 0.45 * phase);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mix(dotOf(before), dotOf(now), t));
    painter.drawEllipse(dotCentre(), 3.5 * scale, 3.5 * scale);
    painter.restore();
    painter.setFont(kitFont(12, 600));
    painter.setPen(mix(textOf(before), textOf(now), t));
    painter.drawText(QRectF(23, 0, width() - 23 - 10, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

CheckRow::CheckRow(kit::CheckKind kind, const std::string& text, std::vector<QWidget*> actions, const char* name)
    : kind_(kind) {
    if (name) setObjectName(name);
    const kit::CheckLook look = kit::checkLook(kind);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* symbol = new Symbol(look.symbol, look.colour ? Tone(*look.colour) : Tone(Ink::ink2), 14, 16);
    // Replaces the fixed height of 14 from the constructor; the symbol centres itself in the 18
    // pixels, 2 below the top of the row.
    symbol->setFixedHeight(18);
    symbol->setAccessibleName(QString::fromUtf8(look.accessibilityLabel));
    symbol_ = symbol;
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    label_ = styledText(text, kit::body, Ink::ink, nullptr, true);
    column->addWidget(label_);
    if (!actions.empty()) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(10);
        // Buttons keep their size; a hint beside them takes the rest.
        bool filled = false;
        for (QWidget* w : actions) {
            // Labels among the actions are taken as hints and get the stretch factor, and other
            // widgets get none.
            const bool text = dynamic_cast<QLabel*>(w) != nullptr;
            buttons->addWidget(w, text ? 1 : 0, Qt::AlignVCenter);
            filled = filled || text;
        }
        // With no label to take the spare width, an empty stretch does so and keeps the buttons
        // together at the leading edge.
        if (!filled) buttons->addStretch();
        column->addLayout(buttons);
    }
    row->addLayout(column, 1);
}

// In the row's own coordinates, and meaningful once the layout has placed the symbol.
QPoint CheckRow::symbolCentre() const { return symbol_->geometry().center(); }

Shimmer::Shimmer(int width, int height) {
    setObjectName("shimmer");
    pulse_ = new Loop(this, 900, true, 0);
    // A width of 0 or less means that the bar fills the width its layout offers.
    if (width > 0) setFixedWidth(width);
    else setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(height);
    setAccessibleName(QString());
}

// The pulse runs only between show and hide, so a hidden placeholder causes no repaints.
void Shimmer::showEvent(QShowEvent*) { pulse_->run(true); }
void Shimmer::hideEvent(QHideEvent*) { pulse_->run(false); }

void Shimmer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(rect()), kit::fieldCorner, kit::fieldCorner);
    // Reduced motion gets a still bar in a colour of its own; otherwise the bar's opacity swings
    // between 1 and 0.5 with the phase.
    if (reduceMotion()) {
        painter.fillPath(bar, qcolour(theme::quiet, look));
        return;
    }
    painter.setOpacity(1 - 0.5 * pulse_->phase());
    painter.fillPath(bar, qcolour(theme::press, look));
}

ProgressTrack::ProgressTrack(double value, double total, int width) : value_(value), total_(total) {
    setObjectName("progressTrack");
    // The tween starts at 1, finished, which makes the setValue call below take the initial value
    // as already shown. The bar therefore appears in place and does not grow from the left.
    move_ = new Tween(this, 1);
    setFixedHeight(6);
    if (width > 0) setFixedWidth(width);
    else setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName("Progress");
    setValue(value, total);
}

namespace {
// The filled share of the track, without the minimum width.
double filledShare(double value, double total) {
    // Written as a negation so that a value that is not a number also counts as nothing filled.
    if (!(value > 0)) return 0;
    // A total above 1 makes the value a count, otherwise it is already a share: 3 of 10 gives 0.3,
    // and so does 0.3 with a total of 1. Values beyond the total stop at 1.
    return std::clamp(total > 1 ? value / total : value, 0.0, 1.0);
}
}  // namespace

void ProgressTrack::setValue(double value, double total) {
    // The fill moves on from wherever it is drawn now.
    const double before = filledShare(value_, total_);
    shownFraction_ = before + (shownFraction_ - before) * (1 - move_->value());
    value_ = value;
    total_ = total;
    setAccessibleDescription(q(kit::progressAccessibilityValue(value, total)));
    const Animation spring{Animation::Curve::spring, 0.5, 0.8};
    // Sets the tween back to 0 first, since a finished one already rests at 1 and would ignore the
    // second call.
    move_->to(0, spring, true);
    move_->to(1, spring, reduceMotion());
}

void ProgressTrack::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const double w = width(), h = height();
    QPainterPath track;
    track.addRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);
    painter.fillPath(track, qcolour(theme::track, look));
    const auto target = kit::progressFillWidth(value_, total_, w);
    if (!target) return;  // nothing filled: the fill is invisible
    // The start is stored as a share and the target comes in pixels, so the start is multiplied by
    // the width. On a track of 200, a start of 0.2 and a target of 120 give 80 at half time.
    const double shown = shownFraction_ * w + (*target - shownFraction_ * w) * move_->value();
    // At least 6 pixels, the track's height, so that the fill keeps round ends; at most the full
    // width, which also catches a curve that overshoots. The inner min keeps the lower limit below
    // the upper one on a track narrower than 6.
    const double fill = std::clamp(shown, std::min(6.0, w), w);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(0, 0, fill, h), h / 2, h / 2);
    painter.fillPath(bar, qcolour(theme::accentFill, look));
}

// --- controls

KitButtonBase::KitButtonBase(QWidget* parent) : QAbstractButton(parent) {
    press_ = new Tween(this, 0);
    focus_ = new Tween(this, 0);
    hoverTween_ = new Tween(this, 0);
    // Focus comes by keyboard only: a mouse click works the button without taking the focus from,
    // say, a text field.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // Follows the button's signals instead of mouse events, so a press with the keyboard animates
    // in the same way.
    connect(this, &QAbstractButton::pressed, this, [this] { press_->to(1, motion::press); });
    connect(this, &QAbstractButton::released, this, [this] { press_->to(0, motion::press); });
}

void KitButtonBase::setHovered(bool hover) {
    hover_ = hover;
    hoverTween_->to(hover ? 1 : 0, motion::quick);
    update();
}

// Gathers what the kit functions need to choose fills, opacity and scale. working is fixed to
// false at this level; Button puts in its own flag before painting.
kit::ButtonState KitButtonBase::state() const {
    return kit::ButtonState{.pressed = isDown(), .hover = hover_, .enabled = isEnabled(), .working = false,
                            .reduceMotion = reduceMotion()};
}

void KitButtonBase::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void KitButtonBase::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

// The ring appears when focus came from the keyboard, by Tab, Backtab or a shortcut. Focus that
// returns for other reasons, such as the window becoming active, does not raise it.
bool KitButtonBase::ringReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

void KitButtonBase::focusInEvent(QFocusEvent* event) {
    if (ringReason(event->reason())) focus_->to(1, motion::quick);
    QAbstractButton::focusInEvent(event);
}

void KitButtonBase::focusOutEvent(QFocusEvent* event) {
    focus_->to(0, motion::quick);
    QAbstractButton::focusOutEvent(event);
}

void KitButtonBase::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

// For a symbol, text holds the symbol's name and is not shown as words. A width of 0 makes
// pieceWidth use the size instead.
Piece symbolPiece(const std::string& name, double points, Tone tone, double width) {
    Piece p;
    p.text = name;
    p.symbol = true;
    p.points = points;
    p.tone = tone;
    p.width = width;
    return p;
}

// Without a tone the piece takes the label colour of its button, so it follows the button's style.
Piece textPiece(const std::string& text, double points, int weight, std::optional<Tone> tone) {
    Piece p;
    p.text = text;
    p.points = points;
    p.weight = weight;
    p.tone = tone;
    return p;
}

QWidget* twoLineLabel(const std::string& title, QWidget* second) {
    auto* label = new QWidget;
    auto* texts = new QVBoxLayout(label);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(styledText(title, kit::body, Ink::ink));
    if (second) texts->addWidget(second);
    return label;
}

namespace {

double pieceWidth(const Piece& p) {
    if (p.symbol) return p.width > 0 ? p.width : p.points;
    return QFontMetricsF(kitFont(p.points, p.weight)).horizontalAdvance(q(p.text));
}

std::vector<Piece> titlePieces(Button::Style style, const std::string& title) {
    Piece p;
    p.text = title;
    p.points = 14;
    p.weight = style == Button::Style::primary ? 600 : style == Button::Style::quiet ? 500 : 400;
    return {p};
}

// Primary and link buttons have fixed padding and ignore the caller's value; the other styles use
// it.
double innerPadding(Button::Style style, double padding) {
    switch (style) {
        case Button::Style::primary: return 18;
        case Button::Style::link: return 2;
        default: return padding;
    }
}

kit::ButtonKind kindOf(Button::Style style) {
    switch (style) {
        case Button::Style::row: return kit::ButtonKind::row;
        case Button::Style::primary: return kit::ButtonKind::primary;
        case Button::Style::quiet: return kit::ButtonKind::quiet;
        case Button::Style::link: return kit::ButtonKind::link;
    }
    return kit::ButtonKind::row;
}

}  // namespace

// The constructor it delegates to already derives text and accessible name from the one piece, so
// a titled button and one built from pieces are set up alike.
Button::Button(Style style, const std::string& title, double height, double padding, const char* name)
    : Button(style, titlePieces(style, title), height, padding, 6, name) {
    setText(buttonTitle(title));
}

Button::Button(Style style, std::vector<Piece> pieces, double height, double padding, double spacing,
               const char* name)
    : style_(style), pieces_(std::move(pieces)), height_(height), padding_(innerPadding(style, padding)),
      spacing_(spacing) {
    if (name) setObjectName(name);
    sheen_ = new Loop(this, 1100, false, 0.45);
    std::string all;
    // Joins the words of the text pieces with spaces and skips symbols, whose text is only a name.
    // A button made of symbols alone gets no usable words from this, so its creator has to set an
    // accessible name, as ProblemNotice does.
    for (const Piece& p : pieces_)
        if (!p.symbol) all += (all.empty() ? "" : " ") + p.text;
    if (text().isEmpty()) setText(buttonTitle(all));
    setAccessibleName(q(all));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Button::setWorking(bool working) {
    working_ = working;
    updateSheen();
}

// Changes the first text piece and leaves symbols and later texts as drawn, while the accessible
// name becomes the new title alone. The size hint depends on the pieces, hence updateGeometry.
void Button::setTitle(const std::string& title) {
    for (Piece& p : pieces_)
        if (!p.symbol) {
            p.text = title;
            break;
        }
    setText(buttonTitle(title));
    setAccessibleName(q(title));
    updateGeometry();
    update();
}

void Button::setFullWidth(bool full) {
    fullWidth_ = full;
    setSizePolicy(full ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Button::showEvent(QShowEvent* event) {
    // A button set to working while hidden has not started its sheen, as updateSheen requires
    // visibility; showing it makes up for that.
    updateSheen();
    KitButtonBase::showEvent(event);
}

void Button::hideEvent(QHideEvent* event) {
    sheen_->run(false);
    KitButtonBase::hideEvent(event);
}

void Button::updateSheen() { sheen_->run(working_ && isVisible()); }

QSize Button::sizeHint() const {
    // Sums both paddings, the pieces and the gaps between them. Pieces of 14 and 50 with padding
    // 18 and spacing 6 need 36 + 14 + 6 + 50 = 106; ringMargin is then added on each side for the
    // focus ring.
    double w = 2 * padding_;
    for (std::size_t i = 0; i < pieces_.size(); ++i) w += pieceWidth(pieces_[i]) + (i ? spacing_ : 0);
    return QSize(static_cast<int>(std::ceil(w)) + 2 * ringMargin, static_cast<int>(std::ceil(height_)) + 2 * ringMargin);
}

QRectF Button::shape() const { return QRectF(rect()).adjusted(ringMargin, ringMargin, -ringMargin, -ringMargin); }

QColor Button::labelColour() const {
    switch (style_) {
        case Style::primary: return qcolour(theme::onAccent, lookOf(this));
        case Style::link: return linkColour_ ? qcolour(*linkColour_, lookOf(this)) : inkColour(Ink::ink, this);
        default: return inkColour(Ink::ink, this);
    }
}

void Button::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Look look = lookOf(this);
    kit::ButtonState s = state();
    s.working = working_;
    const kit::ButtonKind kind = kindOf(style_);
    const QRectF box = shape();
    const double radius = style_ == Style::link ? kit::fieldCorner : box.height() / 2;

    painter.setOpacity(kit::buttonOpacity(kind, s));
    // Asks for the scale of a full press and applies as much of it as the press tween has reached.
    // A pressed scale of 0.96 at half the movement gives 0.98, so the button shrinks and recovers
    // smoothly.
    kit::ButtonState pressed = s;
    pressed.pressed = true;
    const double scale = 1 + (kit::buttonScale(kind, pressed) - 1) * pressAmount();
    // The moves before and after the scaling keep the centre in place; without them the button
    // would shrink towards its top left corner.
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-box.center());

    QPainterPath capsule;
    capsule.addRoundedRect(box, radius, radius);
    switch (style_) {
        case Style::primary:
            painter.fillPath(capsule, brightened(qcolour(theme::accentFill, look), kit::primaryBrightness(s)));
            if (working_) drawSheen(painter, box, sheen_->phase(), reduceMotion(), look);
            painter.setPen(QPen(qcolour(theme::glassEdge, look), 1));
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
            break;
        case Style::quiet:
            painter.fillPath(capsule, qcolour(kit::quietFill(s), look));
            if (working_) drawSheen(painter, box, sheen_->phase(), reduceMotion(), look);
            painter.setPen(QPen(qcolour(theme::glassEdge, look), 1));
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
            painter.setPen(QPen(qcolour(theme::hairline, look), 1));
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
            break;
        case Style::row:
            // The hover wash fades in and out; a press shows at once.
            if (const auto fill = kit::rowFill(s.pressed ? s : kit::ButtonState{.hover = true, .enabled = s.enabled})) {
                QColor c = qcolour(*fill, look);
                // When not pressed, the fill was requested as if hovered, whatever the real state,
                // and its alpha follows the hover tween: 0.08 at half strength becomes 0.04. That
                // lets the wash fade out after the pointer has left.
                if (!s.pressed) c.setAlphaF(static_cast<float>(c.alphaF() * hoverAmount()));
                painter.fillPath(capsule, c);
            }
            break;
        case Style::link: break;
    }

    // The label: centred, or from the leading edge when a piece stretches.
    bool stretches = false;
    // First pass over the pieces: measures them with the same widths and gaps as sizeHint and
    // finds out whether one of them stretches.
    double natural = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        natural += pieceWidth(pieces_[i]) + (i ? spacing_ : 0);
        stretches = stretches || pieces_[i].stretchAfter;
    }
    const double inner = box.width() - 2 * padding_;
    // If the button is narrower than its label, the start stays at the padding and the label runs
    // on to the right; it is not shortened.
    double x = box.left() + padding_ + (stretches ? 0 : std::max(0.0, (inner - natural) / 2));
    const double room = std::max(0.0, inner - natural);
    const QColor base = labelColour();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& p = pieces_[i];
        const double w = pieceWidth(p);
        const QColor colour = p.tone ? p.tone->resolve(this) : base;
        if (p.symbol) {
            drawSymbol(painter, p.text, QRectF(x + (w - p.points) / 2, box.center().y() - p.points / 2, p.points, p.points),
                       colour);
        } else {
            QFont f = kitFont(p.points, p.weight);
            if (style_ == Style::link && kit::linkUnderlined(s)) f.setUnderline(true);
            painter.setFont(f);
            painter.setPen(colour);
            // One extra pixel, so that rounding of the measured width cannot cut off the last
            // letter.
            painter.drawText(QRectF(x, box.top(), w + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, q(p.text));
        }
        // A stretching piece pushes what follows to the far edge by taking all the room that is
        // left. This works for one such piece, as each would add the whole room.
        x += w + spacing_ + (p.stretchAfter ? room : 0);
    }
    // The ring is drawn unscaled, so it keeps its place while the button shrinks under a press.
    // The painter's opacity is not part of the transform and still applies.
    painter.resetTransform();
    drawFocusRing(painter, box, radius, look, focusAmount());
}

DisclosureRow::DisclosureRow(const std::string& title, bool expanded, std::function<void(bool)> onToggled,
                             const char* name)
    : title_(title), onToggled_(std::move(onToggled)) {
    if (name) setObjectName(name);
    turn_ = new Tween(this, expanded ? 1 : 0);
    setCheckable(true);
    setChecked(expanded);
    setText(q(title));
    setAccessibleDescription(expanded ? "Shown" : "Hidden");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Connected after setChecked, so the starting state neither animates nor calls onToggled. On a
    // later change the callback comes last, when the arrow and the description already match the
    // new state.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        turn_->to(on ? 1 : 0, motion::smooth, reduceMotion());
        setAccessibleDescription(on ? "Shown" : "Hidden");
        if (onToggled_) onToggled_(on);
    });
}

QSize DisclosureRow::sizeHint() const {
    // Side padding of 2, the arrow of 12, a gap of 4, the title and again 2; paintEvent places its
    // parts by the same numbers.
    const double w = 2 + 12 + 4 + QFontMetricsF(kitFont(12, 500)).horizontalAdvance(q(title_)) + 2;
    return QSize(static_cast<int>(std::ceil(w)) + 2 * ringMargin, 18 + 2 * ringMargin);
}

void DisclosureRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const kit::ButtonState s = state();
    painter.setOpacity(kit::buttonOpacity(kit::ButtonKind::link, s));
    const QRectF box = QRectF(rect()).adjusted(ringMargin, ringMargin, -ringMargin, -ringMargin);
    const QColor colour = inkColour(Ink::ink2, this);
    const QRectF chevron(box.left() + 2, box.center().y() - 6, 12, 12);
    painter.save();
    painter.translate(chevron.center());
    // Turns about the arrow's own centre: at 0 it points right, at 1 it has turned 90 degrees
    // clockwise and points down.
    painter.rotate(90 * turn_->value());
    painter.translate(-chevron.center());
    drawSymbol(painter, "chevron.right", chevron, colour);
    painter.restore();
    QFont f = kitFont(12, 500);
    f.setUnderline(kit::linkUnderlined(s));
    painter.setFont(f);
    painter.setPen(colour);
    painter.drawText(QRectF(chevron.right() + 4, box.top(), box.width(), box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     q(title_));
    drawFocusRing(painter, box, kit::fieldCorner, look, focusAmount());
}

Switch::Switch(QWidget* label, bool on, std::function<void(bool)> onChange, const char* name) : label_(label) {
    if (name) setObjectName(name);
    knob_ = new Tween(this, on ? 1 : 0);
    setCheckable(true);
    setChecked(on);
    setAccessibleDescription(on ? "On" : "Off");
    // The label becomes a child and must not be null. It lets mouse events through, so a click on
    // the text operates the switch as well as one on the track.
    label_->setParent(this);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(label_, 1);
    // Reserves the space at the trailing edge where track() places the painted track, so a long
    // label wraps before it reaches the track.
    row->addSpacing(static_cast<int>(kit::switchTrackWidth) + ringMargin);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Connected after setChecked, so building a switch that is on does not report a change. Later
    // the callback is called for changes by the user and by code alike, since toggled is sent for
    // both.
    connect(this, &QAbstractButton::toggled, this, [this, onChange = std::move(onChange)](bool value) {
        knob_->to(value ? 1 : 0, motion::toggle, reduceMotion());
        setAccessibleDescription(value ? "On" : "Off");
        if (onChange) onChange(value);
    });
}

Switch::Switch(const std::string& title, bool on, std::function<void(bool)> onChange, const char* name)
    : Switch(styledText(title, kit::body, Ink::ink), on, std::move(onChange), name) {
    setText(q(title));
    setAccessibleName(q(title));
}

QRectF Switch::track() const {
    return QRectF(width() - ringMargin - kit::switchTrackWidth, (height() - kit::switchTrackHeight) / 2,
                  kit::switchTrackWidth, kit::switchTrackHeight);
}

QSize Switch::sizeHint() const {
    // The layout knows the label but not the painted track, so the height is raised to what the
    // track and its focus ring need. The minimum size and heightForWidth follow the same rule.
    QSize s = layout()->sizeHint();
    return QSize(s.width(), std::max(s.height(), static_cast<int>(kit::switchTrackHeight) + 2 * ringMargin));
}

QSize Switch::minimumSizeHint() const {
    QSize s = layout()->minimumSize();
    return QSize(s.width(), std::max(s.height(), static_cast<int>(kit::switchTrackHeight) + 2 * ringMargin));
}

int Switch::heightForWidth(int width) const {
    return std::max(layout()->heightForWidth(width), static_cast<int>(kit::switchTrackHeight) + 2 * ringMargin);
}

void Switch::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled()) {
            setGraphicsEffect(nullptr);
        } else {
            // An effect dims the whole widget, including the label, which is a child and would not
            // be touched by an opacity set in paintEvent. Setting a null effect removes it again.
            auto* dim = new QGraphicsOpacityEffect(this);
            dim->setOpacity(kit::buttonOpacity(kit::ButtonKind::row, {.enabled = false}));
            setGraphicsEffect(dim);
        }
    }
    KitButtonBase::changeEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const QRectF t = track();
    const double on = knob_->value();
    QPainterPath capsule;
    capsule.addRoundedRect(t, t.height() / 2, t.height() / 2);
    // The toggle curve can pass its target, so the colour blend is limited to the range from 0 to
    // 1; the knob's position below gets the value as it is.
    painter.fillPath(capsule, mix(qcolour(theme::track, look), qcolour(theme::accentFill, look), std::clamp(on, 0.0, 1.0)));
    const bool pressed = isDown();
    const double knobWidth = kit::switchKnobWidth(pressed);
    const QRectF knob(t.left() + kit::switchKnobLeft(on, pressed), t.top() + 2, knobWidth, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolour(theme::knobShadow, look));
    // The shadow is the knob grown by half a pixel on each side and moved down by half a pixel.
    // Its height is thus 17, and the radius of 8.5 keeps its ends round.
    painter.drawRoundedRect(knob.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5), 8.5, 8.5);
    painter.setBrush(qcolour(theme::knob, look));
    painter.drawRoundedRect(knob, 8, 8);
    drawFocusRing(painter, t, t.height() / 2, look, focusAmount());
}

Field::Field(QLineEdit* editor, double minHeight) : editor_(editor) {
    editor->setFrame(false);
    setUp(minHeight);
}

Field::Field(QPlainTextEdit* editor, double height) : editor_(editor) {
    editor->setFrameShape(QFrame::NoFrame);
    editor->viewport()->setAutoFillBackground(false);
    setUp(height);
    // A multi-line editor keeps this height and scrolls, while the single-line variant has only a
    // minimum.
    setFixedHeight(static_cast<int>(height) + 2 * ringMargin);
}

void Field::setUp(double minHeight) {
    // Created before the event filter is installed, because the filter uses it on the first focus
    // event.
    focus_ = new Tween(this, 0);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(ringMargin + 10, ringMargin + 4, ringMargin + 10, ringMargin + 4);
    row->addWidget(editor_);
    editor_->setFont(kitFont(14));
    QPalette p = editor_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // The transparent base lets the rounded background that paintEvent draws show through the
        // editor. The text colours are resolved once here, for the look at the time of
        // construction.
        p.setColor(group, QPalette::Base, Qt::transparent);
        p.setColor(group, QPalette::Text, inkColour(Ink::ink, this));
        p.setColor(group, QPalette::PlaceholderText, inkColour(Ink::ink3, this));
    }
    editor_->setPalette(p);
    editor_->setAutoFillBackground(false);
    editor_->installEventFilter(this);
    setMinimumHeight(static_cast<int>(minHeight) + 2 * ringMargin);
    // Giving focus to the field passes it on to the editor, so callers can treat the field as the
    // input itself.
    setFocusProxy(editor_);
}

void Field::setInvalid(bool invalid) {
    invalid_ = invalid;
    update();
}

// Watches the editor, since that is where the focus goes. The ring shows for any kind of focus,
// clicks included, unlike on buttons. The event is passed on, so the editor still handles it.
bool Field::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        focus_->to(event->type() == QEvent::FocusIn ? 1 : 0, motion::quick);
    return QWidget::eventFilter(watched, event);
}

void Field::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const QRectF box = QRectF(rect()).adjusted(ringMargin, ringMargin, -ringMargin, -ringMargin);
    const double r = kit::fieldCorner;
    QPainterPath shape;
    shape.addRoundedRect(box, r, r);
    painter.fillPath(shape, qcolour(theme::field, look));
    painter.setPen(QPen(qcolour(invalid_ ? theme::errorText : theme::hairline, look), 1));
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), r - 0.5, r - 0.5);
    drawFocusRing(painter, box, r, look, focus_->value());
}

// Shows or hides a widget by fading it and animating its maximum height together, so its
// neighbours slide instead of jumping. Without motion, or when the parent is missing or hidden, it
// just switches the visibility.
void reveal(QWidget* widget, bool shown) {
    if (reduceMotion() || animationsFrozen() || !widget->parentWidget() || !widget->parentWidget()->isVisible()) {
        widget->setVisible(shown);
        return;
    }
    const int ms = motion::smooth.approximateMilliseconds();
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    // Needed when hiding as well as showing: the widget has to stay visible through the animation,
    // and the final state is set when it ends.
    widget->setVisible(true);
    // For wrapped text the height depends on the width, and the plain size hint could be wrong for
    // the width in use.
    const int full = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width()) : widget->sizeHint().height();
    auto* fade = new QPropertyAnimation(effect, "opacity", widget);
    fade->setDuration(ms);
    fade->setStartValue(shown ? 0.0 : 1.0);
    fade->setEndValue(shown ? 1.0 : 0.0);
    auto* drop = new QPropertyAnimation(widget, "maximumHeight", widget);
    drop->setDuration(ms);
    drop->setEasingCurve(QEasingCurve::OutCubic);
    drop->setStartValue(shown ? 0 : full);
    drop->setEndValue(shown ? full : 0);
    QPointer<QWidget> w(widget);
    QObject::connect(drop, &QPropertyAnimation::finished, widget, [w, shown] {
        if (!w) return;
        // Lifts the limit left by the animation, or a shown widget could not grow later and a
        // hidden one would keep a maximum of 0. The effect goes too, so that normal painting
        // resumes.
        w->setMaximumHeight(QWIDGETSIZE_MAX);
        w->setGraphicsEffect(nullptr);
        w->setVisible(shown);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    drop->start(QAbstractAnimation::DeleteWhenStopped);
}

// Fades in a widget without changing its visibility or size; the caller shows it. Without motion
// it does nothing, and the widget appears at full opacity.
void fadeIn(QWidget* widget, int milliseconds) {
    if (reduceMotion() || animationsFrozen()) return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    // Set before the effect is attached, so the widget is not painted once at full strength before
    // the animation starts.
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", widget);
    fade->setDuration(milliseconds);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QPointer<QWidget> w(widget);
    QObject::connect(fade, &QPropertyAnimation::finished, widget, [w] {
        if (w) w->setGraphicsEffect(nullptr);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

ProblemNotice::ProblemNotice(const FriendlyProblem& problem, ThemeColour tint, ThemeColour ink,
                             std::function<void()> dismiss, const char* name)
    : tint_(tint) {
    if (name) setObjectName(name);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(styledText(problem.summary, kit::bodyStrong, ink, "summary", true), 1);
    // Without a callback there is no close button, so the notice cannot be dismissed from within.
    if (dismiss) {
        auto* close = new Button(Button::Style::row, {symbolPiece("xmark", 12, Ink::ink2, 20)}, 20, 0, 0, "dismiss");
        close->setAccessibleName("Dismiss");
        // Captures a copy of the callback, because the parameter is gone once the constructor has
        // returned.
        connect(close, &QAbstractButton::clicked, close, [dismiss] { dismiss(); });
        top->addWidget(close, 0, Qt::AlignTop);
    }
    column->addLayout(top);
    column->addWidget(styledText(problem.nextStep, kit::small, Ink::ink, "nextStep", true));
    if (!problem.details.empty()) {
        auto* details = styledText(problem.details, kit::small, Ink::ink2, "details", true);
        details->setFont(kitFont(12, 400, true));
        // Has to match the false given to the disclosure row below, which takes it as the starting
        // state without calling its callback.
        details->hide();
        // A guarded pointer, which becomes null if the label is deleted before the row, so the
        // callback can check it.
        QPointer<QLabel> shown(details);
        column->addWidget(new DisclosureRow("Details", false, [shown](bool on) {
            if (shown) reveal(shown, on);
        }, "detailsRow"), 0, Qt::AlignLeft);
        column->addWidget(details);
    }
}

void ProblemNotice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), kit::noticeCorner, kit::noticeCorner);
    painter.fillPath(box, qcolour(tint_, lookOf(this)));
}

Chip::Chip(std::string symbol, std::string onSymbol, std::string title, bool on, std::string detail,
           std::function<void()> toggle, const char* name)
    : symbol_(std::move(symbol)), onSymbol_(std::move(onSymbol)), title_(std::move(title)), detail_(std::move(detail)) {
    if (name) setObjectName(name);
    setCheckable(true);
    setChecked(on);
    setText(q(title_));
    setAccessibleName(q(title_));
    setAccessibleDescription(on ? "On" : "Off");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Uses clicked and not toggled, so the callback answers to activation of the chip and is not
    // called when code uses setChecked.
    connect(this, &QAbstractButton::clicked, this, [toggle = std::move(toggle)] {
        if (toggle) toggle();
    });
}

QSize Chip::sizeHint() const { return QSize(150, 48 + 2 * ringMargin); }

QRectF Chip::shape() const { return QRectF(rect()).adjusted(ringMargin, ringMargin, -ringMargin, -ringMargin); }

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look look = lookOf(this);
    const kit::ButtonState s = state();
    const bool on = isChecked();
    const QRectF box = shape();
    const double radius = box.height() / 2;
    painter.setOpacity(kit::buttonOpacity(kit::ButtonKind::row, s));
    kit::ButtonState pressed = s;
    pressed.pressed = true;
    // Works as in Button: the scale of a full press, applied in proportion to the press tween.
    const double scale = 1 + (kit::chipScale(pressed) - 1) * pressAmount();
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-box.center());
    QPainterPath capsule;
    capsule.addRoundedRect(box, radius, radius);
    painter.fillPath(capsule, brightened(qcolour(kit::chipFill(on, s), look), kit::chipBrightness(on, s)));
    painter.setPen(QPen(qcolour(theme::glassEdge, look), 1));
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    // The disc is 30 wide, set in by 9 and centred vertically; in a chip of 48 that leaves 9 above
    // and below too, so it follows the curve of the end.
    const QRectF disc(box.left() + 9, box.center().y() - 15, 30, 30);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolour(on ? theme::onDisc : theme::quiet, look));
    painter.drawEllipse(disc);
    const QColor onAccent = qcolour(theme::onAccent, look);
    drawSymbol(painter, on ? onSymbol_ : symbol_, QRectF(disc.center().x() - 7, disc.center().y() - 7, 14, 14),
               on ? onAccent : inkColour(Ink::ink2, this));

    // The text starts 9 + 30 + 8 = 47 from the left of the shape and stops 8 before its right
    // edge, which leaves 95 in a shape of 150.
    const double textLeft = disc.right() + 8;
    const double room = box.right() - 8 - textLeft;
    // The title first shrinks in half steps and is cut with an ellipsis only if it still does not
    // fit. The steps pass 11.5, 11 and 10.5 and end at 10, the first size below 10.2. Since
    // kitFont rounds, 11.5 measures like 12 and 10.5 like 11.
    double size = 12;
    while (size > 12 * 0.85 && QFontMetricsF(kitFont(size, 600)).horizontalAdvance(q(title_)) > room) size -= 0.5;
    const QFont titleFont = kitFont(size, 600);
    painter.setFont(titleFont);
    painter.setPen(on ? onAccent : inkColour(Ink::ink, this));
    const QString title = QFontMetricsF(titleFont).elidedText(q(title_), Qt::ElideRight, room);
    // The title sits on the chip's centre line from above and the detail hangs from it below, so
    // the pair stays centred whatever the title's size.
    painter.drawText(QRectF(textLeft, box.center().y() - 16, room, 16), Qt::AlignLeft | Qt::AlignBottom, title);
    QColor detailColour = onAccent;
    // Slightly quieter than the title, still 4.5:1 on the accent (theme::textPairs).
    detailColour.setAlphaF(0.9F);
    painter.setFont(kitFont(12));
    painter.setPen(on ? detailColour : inkColour(Ink::ink2, this));
    painter.drawText(QRectF(textLeft, box.center().y(), room, 16), Qt::AlignLeft | Qt::AlignTop,
                     QFontMetricsF(kitFont(12)).elidedText(q(detail_), Qt::ElideRight, room));
    // Removes the press scaling before the ring is drawn, so the ring stays still while the chip
    // shrinks.
    painter.resetTransform();
    drawFocusRing(painter, box, radius, look, focusAmount());
}

}  // namespace tolvane::ui
