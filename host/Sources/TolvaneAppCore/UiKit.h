#pragma once
// The shared view components' rules, apart from any toolkit: status pills and
// check rows, the progress fill, button states (brightness, scale, opacity),
// the product tile's geometry and the busy sheen's band. The front end draws
// with these.

#include <optional>
#include <string>

#include "TolvaneAppCore/Theme.h"

namespace tolvane::kit {

// Lengths in points.
inline constexpr double windowButtonHeight = 32;
inline constexpr double panelButtonHeight = 36;
inline constexpr double cardCorner = 14;
inline constexpr double cardPadding = 14;
inline constexpr double wellPadding = 14;
inline constexpr double fieldCorner = 6;
inline constexpr double noticeCorner = 10;
inline constexpr double focusRingOutset = 4;
inline constexpr double focusRingWidth = 2;
inline constexpr double disabledOpacity = 0.45;

// Text styles: point size and weight (100–900).
struct TextStyle {
    double size;
    int weight;
};
inline constexpr TextStyle windowTitle{20, 600};
inline constexpr TextStyle body{14, 400};
inline constexpr TextStyle bodyStrong{14, 600};
inline constexpr TextStyle small{12, 400};
inline constexpr TextStyle sectionLabel{12, 600};

// A section label's text: upper-cased (ASCII letters; other bytes unchanged).
std::string sectionLabelText(const std::string& text);

enum class PillKind { live, ready, setup, error, starting };
struct PillLook {
    const char* text;
    ThemeColour wash;
    // nullopt: the toolkit's secondary text colour.
    std::optional<ThemeColour> textColour;
    // nullopt: the toolkit's tertiary text colour.
    std::optional<ThemeColour> dot;
};
PillLook pillLook(PillKind kind);
// Only the live dot pulses, and only with motion allowed.
bool pillDotPulses(PillKind kind, bool reduceMotion);
// "Status: " and the kind's text.
std::string pillAccessibilityLabel(PillKind kind);

enum class CheckKind { good, attention, problem, info };
struct CheckLook {
    const char* symbol;
    // nullopt: the secondary text colour.
    std::optional<ThemeColour> colour;
    const char* accessibilityLabel;
};
CheckLook checkLook(CheckKind kind);

// Width of the progress fill on a track `trackWidth` wide; nullopt while
// nothing is filled (value 0 or less). A total of 1 or less takes `value` as
// the fraction; a fill is never narrower than 6 and never wider than the track.
std::optional<double> progressFillWidth(double value, double total, double trackWidth);
// "3 of 10": both as whole numbers.
std::string progressAccessibilityValue(double value, double total);

enum class ButtonKind { row, primary, quiet, link };
struct ButtonState {
    bool pressed = false;
    bool hover = false;
    bool enabled = true;
    bool working = false;
    bool reduceMotion = false;
};
// The accent's brightness offset behind a primary button.
double primaryBrightness(const ButtonState& state);
// Drawing scale while pressed (primary 0.97, quiet 0.98, else 1).
double buttonScale(ButtonKind kind, const ButtonState& state);
double buttonOpacity(ButtonKind kind, const ButtonState& state);
// A quiet button's fill: press, hover (only while enabled) or its own.
ThemeColour quietFill(const ButtonState& state);
// A link is underlined under the pointer only while enabled.
bool linkUnderlined(const ButtonState& state);
// A row button's capsule: press, hover (only while enabled), or nothing.
std::optional<ThemeColour> rowFill(const ButtonState& state);

// A quick-setting chip: the accent when on, a hover wash while enabled, else
// the quiet fill; brightened by 0.04 when on and hovered while enabled.
ThemeColour chipFill(bool on, const ButtonState& state);
double chipBrightness(bool on, const ButtonState& state);
// 0.97 while pressed, 1 under reduce motion.
double chipScale(const ButtonState& state);

struct TileGeometry {
    double corner;
    double markHeight;
    double markWidth;
};
TileGeometry markTile(double size);

// Width of the busy sheen's band over a button `buttonWidth` wide.
double sheenBandWidth(double buttonWidth);
// The band's leading edge at `phase` (0 to 1) of its sweep: from wholly
// before the button (-band) to wholly past it (buttonWidth).
double sheenBandLeft(double phase, double buttonWidth);

// A switch: a 36 × 20 track, its knob 16 wide (18 while pressed) with 2 of
// space around it.
inline constexpr double switchTrackWidth = 36;
inline constexpr double switchTrackHeight = 20;
double switchKnobWidth(bool pressed);
// The knob's leading edge in the track; `onness` runs from 0 (off, at the
// leading end) to 1 (on, at the trailing end) while it moves.
double switchKnobLeft(double onness, bool pressed);

}  // namespace tolvane::kit
