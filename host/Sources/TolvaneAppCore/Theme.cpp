/*
 * Resolves two-look colours, composites them and measures their contrast, and holds the palette,
 * the table of text and background pairs and the animation presets. To measure a pair, its
 * surfaces are laid bottom up on the window colour, the text is laid on the result, and the two
 * opaque colours are compared. Luminance takes no account of alpha, so that compositing has to
 * come first. The palette values are therefore tied to the pair table: changing a text colour or a
 * surface can push a pair below its required ratio.
 */
#include "TolvaneAppCore/Theme.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

// Each channel is shifted down, masked to eight bits and divided by 255: 0x7C3AED gives 124/255,
// 58/255 and 237/255. Bits above the lower 24 are ignored, and alpha is passed through without
// clamping.
Rgba rgbaOf(std::uint32_t rgb, double alpha) {
    return Rgba{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

Rgba ThemeColour::resolve(Look look) const {
    return look == Look::dark ? rgbaOf(dark, darkAlpha) : rgbaOf(light, lightAlpha);
}

Rgba over(const Rgba& top, const Rgba& under) {
    const double alpha = top.alpha + under.alpha * (1 - top.alpha);
    // With both colours fully transparent, the division below would be 0 / 0 and give NaN
    // channels.
    if (alpha <= 0) return Rgba{0, 0, 0, 0};
    auto channel = [&](double t, double u) { return (t * top.alpha + u * under.alpha * (1 - top.alpha)) / alpha; };
    return Rgba{channel(top.red, under.red), channel(top.green, under.green), channel(top.blue, under.blue), alpha};
}

// Alpha is not read, so a translucent colour must first go through over. The sRGB curve is linear
// near black and a power above that: a channel of 0.5 becomes about 0.214. The weights add up to
// 1, so white has luminance 1.
double luminance(const Rgba& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// Taking the larger and the smaller luminance makes the argument order irrelevant. Black and white
// give (1 + 0.05) / (0 + 0.05) = 21; the 0.05 also keeps the divisor above zero.
double contrastRatio(const Rgba& a, const Rgba& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace theme {

namespace {
// Being constexpr, this and fixed let the palette constants below be initialised at compile time,
// so code that runs during static initialisation elsewhere can already read them.
constexpr ThemeColour dynamic(std::uint32_t light, double lightAlpha, std::uint32_t dark, double darkAlpha) {
    return ThemeColour{light, lightAlpha, dark, darkAlpha};
}
constexpr ThemeColour fixed(std::uint32_t rgb) { return ThemeColour{rgb, 1, rgb, 1}; }
}  // namespace

// The secondary and tertiary inks are the primary one at an alpha high
// enough for 4.5:1 on every surface they are drawn on (textPairs below).
const ThemeColour window = dynamic(0xEFEFEF, 1, 0x1E1E22, 1);
const ThemeColour ink = dynamic(0x000000, 1, 0xEEEEF0, 1);
const ThemeColour ink2 = dynamic(0x000000, 0.66, 0xEEEEF0, 0.74);
// There is little room to lower this alpha: black at 0.58 reads at about 5.1:1 on the light window
// and about 4.9:1 on a hovered row, where 4.5:1 is required.
const ThemeColour ink3 = dynamic(0x000000, 0.58, 0xEEEEF0, 0.64);

const ThemeColour markFill = fixed(0x7C3AED);
const ThemeColour markShade = fixed(0x6D28D9);
const ThemeColour markInk = fixed(0xFFFFFF);
// accentFill and onAccent repeat the values of markFill and markInk, and a test compares them in
// both looks, so change each together with its counterpart.
const ThemeColour accentFill = fixed(0x7C3AED);
const ThemeColour onAccent = fixed(0xFFFFFF);
const ThemeColour accentText = dynamic(0x6D28D9, 1, 0xC4B5FD, 1);
const ThemeColour accentWash = dynamic(0x7C3AED, 0.12, 0x8B5CF6, 0.24);
const ThemeColour focusRing = dynamic(0x7C3AED, 1, 0xA78BFA, 1);
const ThemeColour onDisc = dynamic(0xFFFFFF, 0.22, 0xFFFFFF, 0.28);
const ThemeColour card = dynamic(0xFFFFFF, 0.78, 0xFFFFFF, 0.05);
// Opaque in the light look, so a card beneath it makes no difference there. The dark value is
// translucent and lets the card through, which is why textPairs lists the field both alone and on
// a card.
const ThemeColour field = dynamic(0xFFFFFF, 1, 0x000000, 0.22);
// From here to hairline the colours are thin layers of black in the light look and of white in the
// dark one. Raising the alpha of well, quiet or hover moves the background towards the ink and
// lowers the contrast of the text on it.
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

double TextPair::contrast(Look look) const {
    // The window colour is opaque in both looks, so the background stays opaque however many
    // translucent surfaces follow.
    Rgba background = window.resolve(look);
    // The order of `behind` matters: for {card, well} the card is laid on the window first, then
    // the well on the card.
    for (const ThemeColour& surface : behind) background = over(surface.resolve(look), background);
    Rgba shown = text.resolve(look);
    // The text's own opacity multiplies its colour's alpha: onAccent at 0.9 becomes 1 * 0.9, so a
    // tenth of the background shows through before the contrast is taken.
    shown.alpha *= opacity;
    return contrastRatio(over(shown, background), background);
}

// The list is built on the first call and lives until the program ends, so the reference can be
// kept. An empty surface list means text directly on the window. The contrast test walks this
// list, so text drawn on a new combination of surfaces is checked only once it has an entry here.
const std::vector<TextPair>& textPairs() {
    static const std::vector<TextPair> pairs{
        // Primary text: windows, cards, the panel's wells, chips, hovered
        // rows, quiet buttons, fields and the notices' washes.
        {"text on the window", ink, {}},
        {"text on a card", ink, {card}},
        {"text in a well", ink, {well}},
        {"text in a well on a card", ink, {card, well}},
        {"a chip's title", ink, {quiet}},
        {"a hovered row's title", ink, {hover}},
        {"a quiet button's title on a card", ink, {card, quietButton}},
        {"a quiet button's title in a well", ink, {well, quietButton}},
        {"typed text in a field", ink, {field}},
        {"typed text in a field on a card", ink, {card, field}},
        {"a warning notice's text", ink, {warnWash}},
        {"a warning notice's text on a card", ink, {card, warnWash}},
        {"an error notice's text", ink, {errorWash}},
        {"an error notice's text on a card", ink, {card, errorWash}},
        // Secondary text: subtitles, notes, hints, the setup's body text,
        // details, a chip's detail and the starting pill.
        {"secondary text on the window", ink2, {}},
        {"secondary text on a card", ink2, {card}},
        {"secondary text in a well", ink2, {well}},
        {"secondary text in a well on a card", ink2, {card, well}},
        {"a chip's detail and the starting pill", ink2, {quiet}},
        {"secondary text on a hovered row", ink2, {hover}},
        {"details in a warning notice", ink2, {warnWash}},
        {"details in a warning notice on a card", ink2, {card, warnWash}},
        {"details in an error notice", ink2, {errorWash}},
        {"details in an error notice on a card", ink2, {card, errorWash}},
        // Tertiary text: section titles, the panel's footer, the shortcut
        // beside Quit (also on its hovered row) and placeholders.
        {"section titles and the footer", ink3, {}},
        {"the shortcut on the hovered Quit row", ink3, {hover}},
        {"a placeholder in a field", ink3, {field}},
        {"a placeholder in a field on a card", ink3, {card, field}},
        // Coloured text on its wash and on the surfaces it also appears on.
        {"the live pill", accentText, {accentWash}},
        {"accent text on the window", accentText, {}},
        {"accent text on a card", accentText, {card}},
        {"the ready pill", readyText, {readyWash}},
        {"success text on a card", readyText, {card}},
        {"the setup pill and warning titles", warnText, {warnWash}},
        {"warning titles on a card", warnText, {card, warnWash}},
        {"warning text on a card", warnText, {card}},
        {"warning text on the window", warnText, {}},
        {"the stopped pill and error titles", errorText, {errorWash}},
        {"error titles on a card", errorText, {card, errorWash}},
        {"error text on the window", errorText, {}},
        {"error text on a card", errorText, {card}},
        // Text on the accent: primary buttons, an accent-filled chip.
        {"a primary button's title", onAccent, {accentFill}},
        {"an accent-filled chip's detail", onAccent, {accentFill}, false, 0.9},
    };
    return pairs;
}

}  // namespace theme

int Animation::approximateMilliseconds() const {
    // An ease-out's seconds are already its duration, and a spring without overshoot is taken to
    // settle within its response.
    if (curve == Curve::easeOut || damping >= 1) return static_cast<int>(std::lround(seconds * 1000));
    // Lower damping stretches the time: 0.3 s at 0.7 gives 300 / 0.7 = 428.6, rounded to 429.
    // Damping must be above 0 here.
    return static_cast<int>(std::lround(seconds * 1000 / damping));
}

double Animation::overshoot() const {
    // At damping 1 the square root below would be 0, and above 1 it would have a negative
    // argument, so both return early. At 0.7 the formula gives about 0.046, a swing of 4.6% past
    // the target.
    if (curve != Curve::spring || damping >= 1) return 0;
    constexpr double pi = 3.14159265358979323846;
    return std::exp(-pi * damping / std::sqrt(1 - damping * damping));
}

namespace motion {
const Animation quick{Animation::Curve::easeOut, 0.12, 1};
// Damping 1.0 takes the early return in both methods: 250 ms and no overshoot.
const Animation smooth{Animation::Curve::spring, 0.25, 1.0};
const Animation press{Animation::Curve::spring, 0.2, 0.8};
const Animation toggle{Animation::Curve::spring, 0.3, 0.7};
}  // namespace motion

}  // namespace tolvane
