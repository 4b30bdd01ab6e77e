// The kit's controls drawn offscreen and read back at a few pixels: the
// switch's knob side and fill, the check row's symbol colour, the pill's wash
// and dot, the button styles in each state and the focus ring, in both looks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "TolvaneAppUI/Kit.h"
#include "TolvaneAppUI/testing/QtApplication.h"

namespace tolvane::ui {
namespace {

constexpr Look looks[] = {Look::light, Look::dark};
const char* nameOf(Look look) { return look == Look::light ? "light" : "dark"; }

// Holds one control on a window in a look; still frames, no motion.
struct Stage {
    Look look;
    std::unique_ptr<QWidget> window;

    // The window owns the control: addWidget() gives it a parent below the window, and the
    // unique_ptr deletes the window with all its children. Tests therefore create controls with a
    // bare new and must not use them after the Stage is gone.
    Stage(Look l, QWidget* control, int width = 0) : look(l) {
        testing::application();
        setAnimationsFrozen(true);
        setReduceMotion(false);
        QApplication::setPalette(lookPalette(look));
        window = std::make_unique<QWidget>();
        // Lets show() run polishing and layout as for a real window without putting anything on
        // the screen, so geometry such as track() or width() is final when a test reads it.
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->setPalette(lookPalette(look));
        // Fills the window with the same colour that background() returns, so a translucent
        // control is read back already blended with it.
        window->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(control);
        if (width) window->setFixedWidth(width);
        window->show();
        // Keyboard focus goes to a widget only in the active window; without this the focus tests
        // would find no ring.
        QApplication::setActiveWindow(window.get());
        // Handling one event can post another, such as a layout request after the show. A few
        // rounds let the window settle before its pixels are read.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    // The palette belongs to the whole application, so a dark stage would otherwise still colour
    // the controls that are built before the next Stage sets its own.
    ~Stage() { QApplication::setPalette(lookPalette(Look::light)); }

    QColor background() const { return window->palette().color(QPalette::Window); }
    // The control's pixel at a point of its own.
    QColor at(QWidget* control, QPointF p) const {
        // Each call paints the whole window afresh, so a state set just before is in the picture.
        // The image has one pixel per logical unit, which lets widget coordinates be used as pixel
        // positions.
        QImage image(window->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        window->render(&image);
        // toPoint() rounds to the nearest whole pixel, then mapTo() adds the control's offset. For
        // a control at (10, 10), its point (70, 3) is read at (80, 13) of the image.
        const QPoint in = control->mapTo(window.get(), p.toPoint());
        return image.pixelColor(in);
    }
    QColor theme(const ThemeColour& c) const { return qcolour(c, look); }
};

// `top` laid over `bottom` as a painter blends them.
QColor over(const QColor& top, const QColor& bottom) {
    // The result is opaque, so `bottom` has to be opaque for it to match the painter. Black at
    // alpha 0.45 over white gives 0 * 0.45 + 1 * 0.55 = 0.55 in each channel, about 140 of 255.
    const double a = top.alphaF();
    auto ch = [a](double t, double b) { return t * a + b * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(ch(top.redF(), bottom.redF())),
                            static_cast<float>(ch(top.greenF(), bottom.greenF())),
                            static_cast<float>(ch(top.blueF(), bottom.blueF())));
}

QColor withOpacity(const QColor& c, double opacity) {
    QColor out = c;
    // Multiplies the alpha instead of replacing it, so a colour that is translucent already gets
    // fainter still: alpha 0.2 at opacity 0.45 becomes 0.09.
    out.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return out;
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 4) {
    // The worst channel decides, and alpha is not compared. Against (100, 100, 100), a pixel of
    // (104, 98, 100) differs by 4 and passes at the default tolerance, while (105, 100, 100)
    // fails.
    const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                            std::abs(actual.blue() - expected.blue())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.name().toStdString() << ", wanted "
                                         << expected.name().toStdString();
}

// Every test makes its controls after the application exists.
class Kit : public ::testing::Test {
protected:
    // Stage asks for the application as well, but too late for its control, which the test has
    // built by then; Qt needs the application before the first widget.
    Kit() { testing::application(); }
};

// Disabled text (a menu's disabled item) looks disabled in both looks: its
// colour is not the enabled one and stands back from the window towards it.
TEST_F(Kit, DisabledTextLooksDisabledInBothLooks) {
    for (const Look look : {Look::light, Look::dark}) {
        SCOPED_TRACE(look == Look::light ? "light" : "dark");
        const QPalette p = lookPalette(look);
        // QColor::rgb() always sets the top byte to 255. The mask leaves the three colour bytes,
        // and the real alpha travels separately.
        const auto rgba = [](const QColor& c) { return rgbaOf(c.rgb() & 0xFFFFFFu, c.alphaF()); };
        const Rgba window = rgba(p.color(QPalette::Active, QPalette::Window));
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            // As drawn on the window.
            const Rgba enabled = over(rgba(p.color(QPalette::Active, role)), window);
            const Rgba disabled = over(rgba(p.color(QPalette::Disabled, role)), window);
            // The two limits leave a band: if enabled text has a contrast of 15, disabled text
            // must stay below 9 but reach 1.8. They can both hold only where enabled text has a
            // contrast above 3.
            EXPECT_LT(contrastRatio(disabled, window), contrastRatio(enabled, window) * 0.6) << role;
            EXPECT_GE(contrastRatio(disabled, window), 1.8) << role;
        }
    }
}

TEST_F(Kit, SwitchShowsItsStateByKnobSideAndFill) {
    for (Look look : looks) {
        for (bool on : {false, true}) {
            auto* toggle = new Switch("Keep awake", on, nullptr);
            Stage stage(look, toggle, 320);
            const QRectF t = toggle->track();
            // The points lie 2 + 8 in from either end, well inside a knob resting there. With the
            // track starting at x = 0, the leading one is at x = 10.
            const QPointF leading(t.left() + 2 + 8, t.center().y());
            const QPointF trailing(t.right() - 2 - 8, t.center().y());
            // Taken 4 in from the end that the knob has left, so it shows bare fill in either
            // state: the left end when on, the right end when off.
            const QPointF fillOnly(on ? t.left() + 4 : t.right() - 4, t.center().y());
            const QColor knob = stage.theme(theme::knob);
            const QColor fill = on ? stage.theme(theme::accentFill) : over(stage.theme(theme::track), stage.background());
            EXPECT_TRUE(near(stage.at(toggle, on ? trailing : leading), knob)) << nameOf(look) << " on " << on;
            EXPECT_TRUE(near(stage.at(toggle, on ? leading : trailing), fill)) << nameOf(look) << " on " << on;
            EXPECT_TRUE(near(stage.at(toggle, fillOnly), fill)) << nameOf(look) << " on " << on;

            // A click flips it and moves the knob.
            toggle->click();
            EXPECT_EQ(toggle->isChecked(), !on);
            EXPECT_TRUE(near(stage.at(toggle, on ? leading : trailing), knob)) << nameOf(look);
            // Back to the state the loop began with, because `fill` and `fillOnly` were worked out
            // for it and are used again for the disabled check.
            toggle->click();

            // The focus ring lies 2 to 4 outside the track.
            const QPointF ring(t.center().x(), t.top() - 3);
            EXPECT_TRUE(near(stage.at(toggle, ring), stage.background())) << nameOf(look);
            // A widget that already has the focus gets no new focus event, so it is taken away
            // first. The Tab reason then stands for keyboard navigation.
            toggle->clearFocus();
            toggle->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(toggle->hasFocus());
            EXPECT_TRUE(near(stage.at(toggle, ring), stage.theme(theme::focusRing))) << nameOf(look);

            // Disabled: the same state at 0.45.
            toggle->setEnabled(false);
            // `fill` is already blended with the window, yet the sum agrees with fading the whole
            // switch: a track of alpha 0.2 comes out at 0.2 * 0.45 = 0.09 over the background
            // either way.
            EXPECT_TRUE(near(stage.at(toggle, fillOnly), over(withOpacity(fill, 0.45), stage.background())))
                << nameOf(look) << " on " << on;
        }
    }
}

TEST_F(Kit, SwitchKnobWidensOnlyWhilePressed) {
    auto* toggle = new Switch("Keep awake", false, nullptr);
    Stage stage(Look::light, toggle, 320);
    const QRectF t = toggle->track();
    // With the track's left edge at 0 this is x = 19. An 18-wide knob starting at 2 reaches 20 and
    // covers it; one 16 wide would end at 18.
    const QPointF past(t.left() + 2 + 17, t.center().y());  // inside an 18-wide knob only
    EXPECT_FALSE(near(stage.at(toggle, past), stage.theme(theme::knob), 2));
    // setDown() shows the pressed look without a click, so the switch stays off and the knob stays
    // on the leading side.
    toggle->setDown(true);
    EXPECT_TRUE(near(stage.at(toggle, past), stage.theme(theme::knob), 6));
}

TEST_F(Kit, CheckRowDrawsItsSymbolInTheKindsColour) {
    for (Look look : looks) {
        for (kit::CheckKind kind :
             {kit::CheckKind::good, kit::CheckKind::attention, kit::CheckKind::problem, kit::CheckKind::info}) {
            auto* row = new CheckRow(kind, "The firewall is on.");
            Stage stage(look, row, 400);
            const kit::CheckLook expected = kit::checkLook(kind);
            const QColor ink = expected.colour ? stage.theme(*expected.colour)
                                               : over(inkColour(Ink::ink2, stage.window.get()), stage.background());
            const QPoint c = row->symbolCentre();
            // Filled symbols cover pixels wholly; the outlined note's thin
            // strokes come close to its colour.
            const int tolerance = kind == kit::CheckKind::info ? 16 : 6;
            int matching = 0;
            // Counts matches over 15 by 15 points, since a single one could fall on a gap in the
            // symbol. Every point renders the window again, so a larger area makes the test slower
            // quickly.
            for (int dy = -7; dy <= 7; ++dy)
                for (int dx = -7; dx <= 7; ++dx)
                    matching += near(stage.at(row, QPointF(c.x() + dx, c.y() + dy)), ink, tolerance) ? 1 : 0;
            EXPECT_GE(matching, kind == kit::CheckKind::info ? 4 : 12)
                << nameOf(look) << " " << expected.accessibilityLabel << " " << matching;
            EXPECT_EQ(row->label()->text().toStdString(), "The firewall is on.");
        }
    }
}

TEST_F(Kit, StatusPillTakesItsKindsWashDotAndText) {
    for (Look look : looks) {
        for (kit::PillKind kind : {kit::PillKind::live, kit::PillKind::ready, kit::PillKind::setup, kit::PillKind::error,
                                   kit::PillKind::starting}) {
            auto* pill = new StatusPill(kind);
            Stage stage(look, pill);
            const kit::PillLook expected = kit::pillLook(kind);
            const QColor wash = over(stage.theme(expected.wash), stage.background());
            // Near the right end, clear of the dot and the text, only the wash lies over the
            // window.
            EXPECT_TRUE(near(stage.at(pill, QPointF(pill->width() - 4, 12)), wash)) << nameOf(look) << expected.text;
            const QColor dot = expected.dot ? stage.theme(*expected.dot) : inkColour(Ink::ink3, stage.window.get());
            // The dot is painted on the wash, so its colour is blended with that and not with the
            // window's.
            EXPECT_TRUE(near(stage.at(pill, pill->dotCentre()), over(dot, wash))) << nameOf(look) << expected.text;
            EXPECT_EQ(pill->text().toStdString(), expected.text);
            EXPECT_EQ(pill->accessibleName().toStdString(), kit::pillAccessibilityLabel(kind));
        }
    }
}

TEST_F(Kit, ButtonStylesInEachState) {
    for (Look look : looks) {
        for (Button::Style style : {Button::Style::primary, Button::Style::quiet, Button::Style::row}) {
            // Each state gets a fresh button and stage, so hover, press or focus cannot leak into
            // the next case.
            for (const char* state : {"normal", "hover", "pressed", "disabled", "focus"}) {
                auto* button = new Button(style, "Pair a Laptop", 32, 16);
                Stage stage(look, button);
                const std::string what = std::string(nameOf(look)) + " style " +
                                         std::to_string(static_cast<int>(style)) + " " + state;
                const std::string s = state;
                if (s == "hover") button->setHovered(true);
                if (s == "pressed") button->setDown(true);
                if (s == "disabled") button->setEnabled(false);
                if (s == "focus") {
                    button->clearFocus();
                    button->setFocus(Qt::TabFocusReason);
                }
                const QRectF box = button->shape();
                // Inside the capsule's round end, clear of the title.
                const QPointF fillAt(box.left() + box.height() / 2, box.top() + 5);
                const QColor bg = stage.background();
                QColor fill;
                switch (style) {
                    case Button::Style::primary: {
                        const QColor accent = stage.theme(theme::accentFill);
                        // Pressed darkens the accent and hover lightens it. Normal and focus share
                        // the plain accent, because focus is shown by the ring alone.
                        fill = s == "pressed" ? brightened(accent, -0.08) : s == "hover" ? brightened(accent, 0.05) : accent;
                        if (s == "disabled") fill = over(withOpacity(accent, 0.45), bg);
                        break;
                    }
                    case Button::Style::quiet: {
                        const ThemeColour c = s == "pressed" ? theme::press : s == "hover" ? theme::hover : theme::quietButton;
                        fill = over(stage.theme(c), bg);
                        if (s == "disabled") fill = over(withOpacity(stage.theme(theme::quietButton), 0.45), bg);
                        break;
                    }
                    default: {
                        // A row has no fill of its own at rest, so the window's colour is expected
                        // for normal, focus and disabled alike.
                        fill = s == "pressed" ? over(stage.theme(theme::press), bg)
                               : s == "hover" ? over(stage.theme(theme::hover), bg)
                                              : bg;
                        break;
                    }
                }
                EXPECT_TRUE(near(stage.at(button, fillAt), fill)) << what;
                const QPointF ring(box.center().x(), box.top() - 3);
                EXPECT_TRUE(near(stage.at(button, ring), s == "focus" ? stage.theme(theme::focusRing) : bg)) << what;
            }
        }
    }
}

TEST_F(Kit, WorkingButtonStaysOpaqueWithItsStillWashUnderReducedMotion) {
    for (Look look : looks) {
        auto* button = new Button(Button::Style::primary, "Sending\xE2\x80\xA6", 32, 18);
        Stage stage(look, button);
        // Has to follow the Stage, whose constructor turns reduced motion off. The flag is shared
        // by all tests, hence the reset at the end of the loop.
        setReduceMotion(true);
        button->setWorking(true);
        // A disabled button would normally fade to 0.45. The expected colour below is opaque,
        // which pins down that working takes precedence over both disabled and hover.
        button->setEnabled(false);
        button->setHovered(true);  // no brightening while working
        const QRectF box = button->shape();
        const QPointF at(box.left() + box.height() / 2, box.top() + 5);
        EXPECT_TRUE(near(stage.at(button, at), over(stage.theme(theme::onDisc), stage.theme(theme::accentFill))))
            << nameOf(look);
        setReduceMotion(false);
    }
}

TEST_F(Kit, LinkButtonRingFollowsARoundedRectangle) {
    auto* link = new Button(Button::Style::link, "Show me how", 20, 0);
    Stage stage(Look::dark, link);
    link->clearFocus();
    link->setFocus(Qt::TabFocusReason);
    // For a box 20 high, a capsule's ring would run at radius 13 around (10, 10). One unit in from
    // the left it would lie about 0.6 below the top edge, 3.6 away from the second point checked
    // here.
    const QRectF box = link->shape();
    EXPECT_TRUE(near(stage.at(link, QPointF(box.center().x(), box.top() - 3)), stage.theme(theme::focusRing)));
    // A capsule's ring would not reach the corner; the rounded rectangle's does.
    EXPECT_TRUE(near(stage.at(link, QPointF(box.left() + 1, box.top() - 3)), stage.theme(theme::focusRing), 40));
}

// The live dot pulses and the shimmer breathes only while motion is
// allowed; under reduced motion the shimmer is a still quiet fill.
TEST_F(Kit, LoopsRunOnlyWithoutReducedMotion) {
    for (bool reduce : {false, true}) {
        auto* column = new QWidget;
        auto* layout = new QVBoxLayout(column);
        auto* pill = new StatusPill(kit::PillKind::live);
        auto* shimmer = new Shimmer(60, 12);
        layout->addWidget(pill);
        layout->addWidget(shimmer);
        Stage stage(Look::light, column);
        setAnimationsFrozen(false);
        setReduceMotion(reduce);
        // Both controls were first shown while animations were frozen. Setting the kind again and
        // hiding and showing the shimmer gives each a chance to start its loop under the new
        // flags.
        pill->setKind(kit::PillKind::live);
        shimmer->hide();
        shimmer->show();
        const auto running = [](QWidget* w) {
            int n = 0;
            // Finds animations only if they are children of the widget, directly or further down;
            // each running one adds 1.
            for (auto* a : w->findChildren<QVariantAnimation*>()) n += a->state() == QAbstractAnimation::Running;
            return n;
        };
        EXPECT_EQ(running(pill) > 0, !reduce);
        EXPECT_EQ(running(shimmer) > 0, !reduce);
        if (reduce) {
            EXPECT_TRUE(near(stage.at(shimmer, QPointF(30, 6)), over(stage.theme(theme::quiet), stage.background())));
        }
        setReduceMotion(false);
        setAnimationsFrozen(true);
    }
}

TEST_F(Kit, ProgressTrackFillsItsShare) {
    for (Look look : looks) {
        auto* track = new ProgressTrack(2, 5, 200);
        Stage stage(look, track);
        const QColor accent = stage.theme(theme::accentFill);
        const QColor empty = over(stage.theme(theme::track), stage.background());
        EXPECT_TRUE(near(stage.at(track, QPointF(70, 3)), accent)) << nameOf(look);   // 40 % of 200 is 80
        EXPECT_TRUE(near(stage.at(track, QPointF(90, 3)), empty)) << nameOf(look);
        // At zero even the very start of the track must be empty, with no rounded stub of accent
        // left over.
        track->setValue(0, 5);
        EXPECT_TRUE(near(stage.at(track, QPointF(3, 3)), empty)) << nameOf(look);
        EXPECT_EQ(track->accessibleDescription().toStdString(), "0 of 5");
    }
}

TEST_F(Kit, FieldChromeMarksInvalidAndFocused) {
    for (Look look : looks) {
        auto* editor = new QLineEdit;
        auto* field = new Field(editor, 32);
        Stage stage(look, field, 300);
        // The field keeps ringMargin free around its box, so the border is at that height and the
        // ring 3 above it. The margin must be at least 3 for the second point to lie inside the
        // widget.
        const QPointF border(field->width() / 2.0, ringMargin);
        const QPointF ring(field->width() / 2.0, ringMargin - 3);
        const QColor fill = over(stage.theme(theme::field), stage.background());
        EXPECT_TRUE(near(stage.at(field, border), over(stage.theme(theme::hairline), fill), 8)) << nameOf(look);
        field->setInvalid(true);
        editor->clearFocus();
        // The editor takes the focus, but the ring is expected around the field that holds it. The
        // error border and the ring must show together, neither replacing the other.
        editor->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(near(stage.at(field, border), over(stage.theme(theme::errorText), fill), 8)) << nameOf(look);
        EXPECT_TRUE(near(stage.at(field, ring), stage.theme(theme::focusRing))) << nameOf(look);
    }
}

}  // namespace
}  // namespace tolvane::ui
