#pragma once
// The app's one palette, its animation presets and its icon weight. Every
// colour has a light and a dark value; the front end resolves it for the look
// it draws in. Text and window colours are the toolkit's own (its palette),
// so they are not here.

#include <cstdint>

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

namespace theme {

extern const ThemeColour markFill, markShade, markInk, accentFill, onAccent, accentText, accentWash, focusRing, onDisc,
    card, field, well, quiet, quietHover, hover, press, hairline, glassEdge, quietButton, track, knob, knobShadow,
    readyText, readyDot, readyWash, warnText, warnDot, warnWash, errorText, errorWash, snapshotWallTop,
    snapshotWallBottom, snapshotSheet, snapshotMenuBar, snapshotMenuBarInk;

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
