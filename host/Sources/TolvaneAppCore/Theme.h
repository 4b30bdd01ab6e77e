#pragma once
// The app's one palette, its animation presets and its icon weight. Every
// colour has a light and a dark value; the front end resolves it for the look
// it draws in. The window colour and the three text colours are the theme's
// too (the front end gives them to the toolkit's palette), so every pair of a
// text colour and what lies behind it is known here and its contrast checked.

#include <cstdint>
#include <vector>

namespace tolvane {

enum class Look { light, dark };

struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

// A colour from two 0xRRGGBB numbers with their alphas (0 to 1).
struct ThemeColour {
    std::uint32_t light = 0;
    double lightAlpha = 1;
    std::uint32_t dark = 0;
    double darkAlpha = 1;

    Rgba resolve(Look look) const;
};

// Channel values of 0xRRGGBB over 255.
Rgba rgbaOf(std::uint32_t rgb, double alpha);

// `top` laid over `under` (alpha compositing); the result is as opaque as
// the two together.
Rgba over(const Rgba& top, const Rgba& under);
// The relative luminance of an opaque colour (WCAG 2: sRGB channels made
// linear, weighted 0.2126, 0.7152, 0.0722).
double luminance(const Rgba& colour);
// The contrast ratio of two opaque colours, (lighter + 0.05) / (darker + 0.05):
// from 1 to 21.
double contrastRatio(const Rgba& a, const Rgba& b);

namespace theme {

// `window`: behind every window and the panel. `ink`, `ink2`, `ink3`: the
// primary, secondary and tertiary text (and symbol) colours.
extern const ThemeColour window, ink, ink2, ink3;

extern const ThemeColour markFill, markShade, markInk, accentFill, onAccent, accentText, accentWash, focusRing, onDisc,
    card, field, well, quiet, quietHover, hover, press, hairline, glassEdge, quietButton, track, knob, knobShadow,
    readyText, readyDot, readyWash, warnText, warnDot, warnWash, errorText, errorWash, snapshotWallTop,
    snapshotWallBottom, snapshotSheet, snapshotMenuBar, snapshotMenuBarInk;

// One text colour as the interface draws it on what lies behind it: the
// surfaces from the bottom up, over the window colour. `opacity` is the
// text's own opacity on top of its colour's alpha (a chip's detail line).
// Large text (at least 24 px, or 18.66 px bold) needs 3:1, the rest 4.5:1.
struct TextPair {
    const char* name;
    ThemeColour text;
    std::vector<ThemeColour> behind;
    bool large = false;
    double opacity = 1;

    // The text and the background it lies on, composited for `look`.
    double contrast(Look look) const;
    double required() const { return large ? 3.0 : 4.5; }
};
// Every text colour on every surface it is drawn on.
const std::vector<TextPair>& textPairs();

}  // namespace theme

// The interface's four animations. A spring is given by its response and
// damping fraction; an ease-out by its duration.
struct Animation {
    enum class Curve { easeOut, spring };
    Curve curve = Curve::easeOut;
    double seconds = 0;  // duration (ease-out) or response (spring)
    double damping = 1;  // springs only
    // A duration for toolkits without springs: a damped spring settles in
    // about its response; an underdamped one overshoots and takes longer.
    int approximateMilliseconds() const;
    // How far past its target an underdamped spring swings, as a fraction of
    // the distance moved: exp(-pi * d / sqrt(1 - d * d)); 0 at damping 1.
    double overshoot() const;
};

namespace motion {
extern const Animation quick, smooth, press, toggle;
}  // namespace motion

namespace icon_size {
// The medium weight on the 100–900 scale.
inline constexpr int weight = 500;
}  // namespace icon_size

}  // namespace tolvane
