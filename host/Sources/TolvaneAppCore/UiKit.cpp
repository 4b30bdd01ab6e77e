/*
 * Works out how shared controls look from their kind and state: texts, colours, opacities, scales
 * and positions. The functions keep nothing between calls, so they can be called in any order. A
 * few build on others: the sheen's position uses its band width, the knob's position uses its
 * current width, and a pill's accessibility label uses its look. Where a button function looks at
 * both pressed and hover, pressed is tested first and wins.
 */
#include "TolvaneAppCore/UiKit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvane::kit {

// Bytes outside a to z, among them those of multi-byte UTF-8 letters, pass through, so the length
// stays the same.
std::string sectionLabelText(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

PillLook pillLook(PillKind kind) {
    switch (kind) {
        case PillKind::live: return {"Live", theme::accentWash, theme::accentText, theme::accentFill};
        case PillKind::ready: return {"Ready", theme::readyWash, theme::readyText, theme::readyDot};
        case PillKind::setup: return {"Setup needed", theme::warnWash, theme::warnText, theme::warnDot};
        case PillKind::error: return {"Stopped", theme::errorWash, theme::errorText, theme::errorText};
        case PillKind::starting: return {"Starting", theme::quiet, std::nullopt, std::nullopt};
    }
    // Reached only for a value that is none of the enumerators. With no default in the switch,
    // compilers can warn when a new kind is left out.
    return {"", theme::quiet, std::nullopt, std::nullopt};
}

bool pillDotPulses(PillKind kind, bool reduceMotion) { return kind == PillKind::live && !reduceMotion; }

std::string pillAccessibilityLabel(PillKind kind) { return std::string("Status: ") + pillLook(kind).text; }

CheckLook checkLook(CheckKind kind) {
    switch (kind) {
        case CheckKind::good: return {"checkmark.circle.fill", theme::readyDot, "Good"};
        case CheckKind::attention: return {"exclamationmark.triangle.fill", theme::warnDot, "Needs attention"};
        case CheckKind::problem: return {"xmark.octagon.fill", theme::errorText, "Problem"};
        case CheckKind::info: return {"info.circle", std::nullopt, "Note"};
    }
    return {"", std::nullopt, ""};
}

std::optional<double> progressFillWidth(double value, double total, double trackWidth) {
    // Written as a negation so that NaN, which fails every comparison, also counts as nothing
    // filled.
    if (!(value > 0)) return std::nullopt;
    // A total of 1 or less is never a divisor, so 2 of 0 gives the fraction 2 and a full track
    // instead of a division by zero.
    const double fraction = total > 1 ? value / total : value;
    if (fraction >= 1) return trackWidth;
    // The minimum of 6 is applied first and the track's width last: 0.01 on a track of 4 goes from
    // 0.04 up to 6, then down to 4.
    return std::min(trackWidth, std::max(trackWidth * fraction, 6.0));
}

namespace {
// Whole numbers as the accessibility text shows them; out-of-range values
// are clamped rather than overflowing the conversion.
long long whole(double v) {
    // Clamping would let NaN through, and converting NaN to an integer is undefined; infinities
    // become 0 here as well.
    if (!std::isfinite(v)) return 0;
    const double clamped = std::clamp(v, -9.2e18, 9.2e18);
    return static_cast<long long>(clamped);
}
}  // namespace

// Fractions are cut off, not rounded, so 9.9 of 10 reads "9 of 10".
std::string progressAccessibilityValue(double value, double total) {
    return std::to_string(whole(value)) + " of " + std::to_string(whole(total));
}

double primaryBrightness(const ButtonState& s) {
    if (s.pressed) return -0.08;
    if (s.hover && s.enabled && !s.working) return 0.05;
    return 0;
}

double buttonScale(ButtonKind kind, const ButtonState& s) {
    if (!s.pressed || s.reduceMotion) return 1;
    if (kind == ButtonKind::primary) return 0.97;
    if (kind == ButtonKind::quiet) return 0.98;
    return 1;
}

// A primary or quiet button that is working stays at full opacity even while disabled; a row
// ignores working. A pressed link gets 0.6 before enabled is looked at.
double buttonOpacity(ButtonKind kind, const ButtonState& s) {
    switch (kind) {
        case ButtonKind::primary:
        case ButtonKind::quiet: return s.enabled || s.working ? 1 : disabledOpacity;
        case ButtonKind::row: return s.enabled ? 1 : disabledOpacity;
        case ButtonKind::link:
            if (s.pressed) return 0.6;
            return s.enabled ? 1 : disabledOpacity;
    }
    return 1;
}

ThemeColour quietFill(const ButtonState& s) {
    if (s.pressed) return theme::press;
    if (s.hover && s.enabled) return theme::hover;
    return theme::quietButton;
}

bool linkUnderlined(const ButtonState& s) { return s.hover && s.enabled; }

std::optional<ThemeColour> rowFill(const ButtonState& s) {
    if (s.pressed) return theme::press;
    if (s.hover && s.enabled) return theme::hover;
    return std::nullopt;
}

// A chip that is on keeps the accent under the pointer; its hover shows through chipBrightness()
// instead.
ThemeColour chipFill(bool on, const ButtonState& s) {
    if (on) return theme::accentFill;
    if (s.hover && s.enabled) return theme::quietHover;
    return theme::quiet;
}

double chipBrightness(bool on, const ButtonState& s) { return on && s.hover && s.enabled ? 0.04 : 0; }

double chipScale(const ButtonState& s) { return s.pressed && !s.reduceMotion ? 0.97 : 1; }

namespace {
double roundHalfUp(double v) { return std::floor(v + 0.5); }
}  // namespace

TileGeometry markTile(double size) {
    const double height = roundHalfUp(0.42 * size);
    // The width comes from the rounded height, not from size: 44 gives 18.48, so 18 high, then
    // 20.4, so 20 wide.
    return TileGeometry{size >= 48 ? 14.0 : 10.0, height, roundHalfUp(height * 17 / 15)};
}

double sheenBandWidth(double buttonWidth) { return std::max(0.45 * buttonWidth, 40.0); }

double sheenBandLeft(double phase, double buttonWidth) {
    const double band = sheenBandWidth(buttonWidth);
    // The sweep covers the button plus one band: at 100 wide the band is 45, so phase 0.5 gives
    // -45 + 72.5 = 27.5.
    return -band + std::clamp(phase, 0.0, 1.0) * (buttonWidth + band);
}

double switchKnobWidth(bool pressed) { return pressed ? 18 : 16; }

double switchKnobLeft(double onness, bool pressed) {
    // The 4 is the space of 2 at both ends. Travel is 16 released and 14 pressed, so a knob that
    // is on ends at 34 either way.
    const double travel = switchTrackWidth - 4 - switchKnobWidth(pressed);
    return 2 + std::clamp(onness, 0.0, 1.0) * travel;
}

}  // namespace tolvane::kit
