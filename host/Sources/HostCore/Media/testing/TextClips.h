#pragma once
// Text, the most common thing on a desktop, as clips for the encoder's
// quality benchmark (NV12, video range; frame n is the same on every run):
// - terminal: a terminal whose output scrolls a line every frame, light
//   text (some of it coloured) on a dark background;
// - editor: an editor page, dark text on white, where someone types a
//   letter every fourth frame at a blinking caret and a new line pushes
//   the lines below it down every forty letters.
// Glyphs are strokes one pixel wide with soft edges, in 9x18 cells.

#include <cstdint>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace tolvane::testing {

class TextClip {
public:
    enum class Kind { terminal, editor };
    TextClip(Kind kind, int width, int height);

    void draw(int index, platform::CapturedImage& image) const;

private:
    void background(platform::CapturedImage& image) const;
    // Glyph `glyph` (0-63) in colour `ink` at the cell whose top left is (x, y).
    void glyphAt(platform::CapturedImage& image, int x, int y, int glyph, const std::uint8_t ink[3]) const;
    // Line `line` of the text (its glyphs; -1 a space).
    std::vector<int> lineOf(std::uint32_t line, int columns) const;

    Kind kind_;
    int width_, height_;
    std::vector<float> glyphs_;  // 64 coverage maps of a 9x18 cell
};

}  // namespace tolvane::testing
