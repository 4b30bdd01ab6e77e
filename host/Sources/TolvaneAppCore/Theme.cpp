#include "TolvaneAppCore/Theme.h"

#include <cmath>

namespace tolvane {

Rgba rgbaOf(std::uint32_t rgb, double alpha) {
    return Rgba{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

Rgba ThemeColour::resolve(Look look) const {
    return look == Look::dark ? rgbaOf(dark, darkAlpha) : rgbaOf(light, lightAlpha);
}

namespace theme {

namespace {
constexpr ThemeColour dynamic(std::uint32_t light, double lightAlpha, std::uint32_t dark, double darkAlpha) {
    return ThemeColour{light, lightAlpha, dark, darkAlpha};
}
constexpr ThemeColour fixed(std::uint32_t rgb) { return ThemeColour{rgb, 1, rgb, 1}; }
}  // namespace

const ThemeColour markFill = fixed(0x7C3AED);
const ThemeColour markShade = fixed(0x6D28D9);
const ThemeColour markInk = fixed(0xFFFFFF);
const ThemeColour accentFill = fixed(0x7C3AED);
const ThemeColour onAccent = fixed(0xFFFFFF);
const ThemeColour accentText = dynamic(0x6D28D9, 1, 0xC4B5FD, 1);
const ThemeColour accentWash = dynamic(0x7C3AED, 0.12, 0x8B5CF6, 0.24);
const ThemeColour focusRing = dynamic(0x7C3AED, 1, 0xA78BFA, 1);
const ThemeColour onDisc = dynamic(0xFFFFFF, 0.22, 0xFFFFFF, 0.28);
const ThemeColour card = dynamic(0xFFFFFF, 0.78, 0xFFFFFF, 0.05);
const ThemeColour field = dynamic(0xFFFFFF, 1, 0x000000, 0.22);
const ThemeColour well = dynamic(0x000000, 0.045, 0xFFFFFF, 0.06);
const ThemeColour quiet = dynamic(0x000000, 0.06, 0xFFFFFF, 0.08);
const ThemeColour quietHover = dynamic(0x000000, 0.09, 0xFFFFFF, 0.12);
const ThemeColour hover = dynamic(0x000000, 0.07, 0xFFFFFF, 0.10);
const ThemeColour press = dynamic(0x000000, 0.11, 0xFFFFFF, 0.15);
const ThemeColour hairline = dynamic(0x000000, 0.10, 0xFFFFFF, 0.10);
const ThemeColour glassEdge = dynamic(0xFFFFFF, 0.55, 0xFFFFFF, 0.14);
const ThemeColour quietButton = dynamic(0xFFFFFF, 0.70, 0xFFFFFF, 0.10);
const ThemeColour track = dynamic(0x000000, 0.12, 0xFFFFFF, 0.16);
const ThemeColour knob = dynamic(0xFFFFFF, 1, 0xF4F2F8, 1);
const ThemeColour knobShadow = dynamic(0x000000, 0.18, 0x000000, 0.45);
const ThemeColour readyText = dynamic(0x2F5A27, 1, 0x9BD58F, 1);
const ThemeColour readyDot = dynamic(0x3F8A33, 1, 0x6CC160, 1);
const ThemeColour readyWash = dynamic(0x3F8A33, 0.14, 0x6CC160, 0.20);
const ThemeColour warnText = dynamic(0x7A4E00, 1, 0xF2C46B, 1);
const ThemeColour warnDot = dynamic(0xC98A12, 1, 0xF2C46B, 1);
const ThemeColour warnWash = dynamic(0xC98A12, 0.16, 0xF2C46B, 0.16);
const ThemeColour errorText = dynamic(0x9A2A1E, 1, 0xF19C90, 1);
const ThemeColour errorWash = dynamic(0xC0392B, 0.13, 0xF19C90, 0.16);
const ThemeColour snapshotWallTop = dynamic(0xE4D6F2, 1, 0x2A1F4A, 1);
const ThemeColour snapshotWallBottom = dynamic(0xC9E0F2, 1, 0x123845, 1);
const ThemeColour snapshotSheet = dynamic(0xFFFFFF, 0.62, 0x1E1B22, 0.72);
const ThemeColour snapshotMenuBar = dynamic(0xEDEBF0, 1, 0x2A2830, 1);
const ThemeColour snapshotMenuBarInk = dynamic(0x000000, 0.85, 0xFFFFFF, 1);

}  // namespace theme

int Animation::approximateMilliseconds() const {
    if (curve == Curve::easeOut || damping >= 1) return static_cast<int>(std::lround(seconds * 1000));
    return static_cast<int>(std::lround(seconds * 1000 / damping));
}

double Animation::overshoot() const {
    if (curve != Curve::spring || damping >= 1) return 0;
    constexpr double pi = 3.14159265358979323846;
    return std::exp(-pi * damping / std::sqrt(1 - damping * damping));
}

namespace motion {
const Animation quick{Animation::Curve::easeOut, 0.12, 1};
const Animation smooth{Animation::Curve::spring, 0.25, 1.0};
const Animation press{Animation::Curve::spring, 0.2, 0.8};
const Animation toggle{Animation::Curve::spring, 0.3, 0.7};
}  // namespace motion

}  // namespace tolvane
