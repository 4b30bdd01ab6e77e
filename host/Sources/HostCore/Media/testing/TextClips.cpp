/*
 * Draws screens of made-up text, either a terminal scrolling by a line each frame or an editor in
 * which letters are typed at a caret. The constructor builds a table of glyph coverage; draw()
 * clears the image to the paper colour, gets glyph numbers from lineOf() or from the count of
 * typed letters, and blends them into place with glyphAt(). Content follows from hashes and the
 * frame index, so nothing carries over between frames.
 */
#include "HostCore/Media/testing/TextClips.h"

#include <algorithm>
#include <cmath>

#include "HostCore/Media/testing/DesktopClip.h"

namespace tolvane::testing {

namespace {

constexpr int kCellW = 9, kCellH = 18, kGlyphs = 64;

std::uint32_t mix(std::uint32_t x) { return clipHash(x); }

// Coverage of a stroke from (x0, y0) to (x1, y1) one pixel wide, soft at
// its edges, added into a cell's map.
void stroke(float* cell, float x0, float y0, float x1, float y1) {
    const int steps = 24;
    for (int s = 0; s <= steps; ++s) {
        const float x = x0 + (x1 - x0) * float(s) / steps, y = y0 + (y1 - y0) * float(s) / steps;
        for (int py = 0; py < kCellH; ++py)
            for (int px = 0; px < kCellW; ++px) {
                const float d = std::hypot(float(px) + 0.5f - x, float(py) + 0.5f - y);
                // Full coverage within 0.2 pixels of the point, none from 1.2 on. Taking the
                // maximum keeps crossing strokes at 1 or less.
                const float c = std::clamp(1.2f - d, 0.0f, 1.0f);
                float& v = cell[py * kCellW + px];
                v = std::max(v, c);
            }
    }
}

}  // namespace

TextClip::TextClip(Kind kind, int width, int height)
    : kind_(kind), width_(width), height_(height), glyphs_(std::size_t(kGlyphs) * kCellW * kCellH, 0.0f) {
    // Each glyph: three to six strokes between points of a 3x5 grid in the
    // cell's letter box (x 1.5-7.5, y 4-15).
    for (int g = 0; g < kGlyphs; ++g) {
        float* cell = glyphs_.data() + std::size_t(g) * kCellW * kCellH;
        // clipHash() maps 0 to 0, so without the 17 glyph 0 would repeat that value for each
        // stroke and shrink to a dot.
        std::uint32_t h = mix(std::uint32_t(g) * 2654435761u + 17);
        const int strokes = 3 + int(h % 4);
        for (int s = 0; s < strokes; ++s) {
            h = mix(h);
            const int a = int(h % 15), b = int((h >> 8) % 15);
            const float ax = 1.5f + float(a % 3) * 3.0f, ay = 4.0f + float(a / 3) * 2.75f;
            const float bx = 1.5f + float(b % 3) * 3.0f, by = 4.0f + float(b / 3) * 2.75f;
            stroke(cell, ax, ay, bx, by);
        }
    }
}

// Gives glyph numbers, with -1 for a space. The space after the last word can make the result one
// longer than `length`.
std::vector<int> TextClip::lineOf(std::uint32_t line, int columns) const {
    const std::uint32_t h = mix(line * 7919u + (kind_ == Kind::terminal ? 1u : 2u));
    std::vector<int> out;
    if (h % 7 == 0) return out;  // an empty line
    // A terminal's output fills most of its width; an editor's lines vary.
    const int length = kind_ == Kind::terminal
                           ? columns / 3 + int(h % std::uint32_t(std::max(columns * 2 / 3 - 2, 1)))
                           : int(h % std::uint32_t(std::max(columns - 2, 1)));
    std::uint32_t w = mix(h);
    while (int(out.size()) < length) {
        const int word = 1 + int(w % 9);
        for (int c = 0; c < word && int(out.size()) < length; ++c) out.push_back(int(mix(w + std::uint32_t(c)) % kGlyphs));
        out.push_back(-1);
        w = mix(w);
    }
    return out;
}

void TextClip::background(platform::CapturedImage& image) const {
    const std::uint8_t y = kind_ == Kind::terminal ? 24 : 235;
    std::fill(image.planes[0].bytes.begin(), image.planes[0].bytes.end(), y);
    std::fill(image.planes[1].bytes.begin(), image.planes[1].bytes.end(), 128);
}

void TextClip::glyphAt(platform::CapturedImage& image, int x, int y, int glyph, const std::uint8_t ink[3]) const {
    const std::uint8_t paper = kind_ == Kind::terminal ? 24 : 235;
    const float* cell = glyphs_.data() + std::size_t(glyph) * kCellW * kCellH;
    for (int py = 0; py < kCellH && y + py < height_; ++py)
        for (int px = 0; px < kCellW && x + px < width_; ++px) {
            const float c = cell[py * kCellW + px];
            if (c <= 0) continue;
            const std::size_t at = std::size_t(y + py) * std::size_t(width_) + std::size_t(x + px);
            // On a terminal, ink 200 at coverage 0.5 gives 24 + 176 * 0.5 = 112.
            image.planes[0].bytes[at] = std::uint8_t(std::lround(paper + (ink[0] - paper) * c));
            // One U, V pair colours four pixels, so the faint rim of a stroke is kept from tinting
            // its neighbours.
            if (c > 0.5f) {
                const std::size_t chroma = std::size_t((y + py) / 2) * std::size_t(width_) + std::size_t((x + px) & ~1);
                image.planes[1].bytes[chroma] = ink[1];
                image.planes[1].bytes[chroma + 1] = ink[2];
            }
        }
}

void TextClip::draw(int index, platform::CapturedImage& image) const {
    // shapeNv12() leaves the old samples in a reused image, so the background has to be filled
    // before glyphs are blended in.
    shapeNv12(image, width_, height_);
    background(image);
    const int columns = width_ / kCellW, rows = height_ / kCellH;
    if (kind_ == Kind::terminal) {
        static const std::uint8_t inks[][3] = {{200, 128, 128}, {200, 128, 128}, {200, 128, 128},
                                               {150, 90, 80},   {120, 170, 110}, {170, 70, 150}};
        // A line every frame (a program's output running past); the newest
        // line at the bottom.
        const std::uint32_t first = std::uint32_t(index);
        for (int row = 0; row < rows; ++row) {
            const auto text = lineOf(first + std::uint32_t(row), columns);
            const std::uint8_t* ink = inks[mix(first + std::uint32_t(row)) % 6];
            for (int col = 0; col < int(text.size()) && col < columns; ++col)
                if (text[std::size_t(col)] >= 0) glyphAt(image, col * kCellW, row * kCellH, text[std::size_t(col)], ink);
        }
        return;
    }
    static const std::uint8_t ink[3] = {30, 128, 128};
    static const std::uint8_t keyword[3] = {60, 170, 100};
    // Typed so far at the caret (row 12), forty letters a line; the page's
    // own lines below it pushed down by the new lines.
    const int caretRow = std::min(12, rows - 1);
    // A letter every four frames: frame 200 has 50 typed, so one new line is full and the caret
    // stands after 10 letters on row 13.
    const int typed = index / 4, newLines = typed / 40;
    for (int row = 0; row < rows; ++row) {
        std::vector<int> text;
        bool fresh = false;
        if (row < caretRow) {
            text = lineOf(std::uint32_t(row), columns);
        } else if (row <= caretRow + newLines) {
            const int done = row < caretRow + newLines ? 40 : typed % 40;
            for (int k = 0; k < done; ++k) {
                // Letters are numbered on across lines, so what is typed stays the same in later
                // frames; each sixth is a space.
                const int letter = (row - caretRow) * 40 + k;
                text.push_back(letter % 6 == 5 ? -1 : int(mix(std::uint32_t(letter) + 99) % kGlyphs));
            }
            fresh = true;
        } else {
            // Skips the typed rows, so the page's line caretRow comes right below them, however
            // many there are.
            text = lineOf(std::uint32_t(row - newLines - 1), columns);
        }
        for (int col = 0; col < int(text.size()) && col < columns; ++col)
            if (text[std::size_t(col)] >= 0)
                glyphAt(image, 4 + col * kCellW, row * kCellH, text[std::size_t(col)],
                        !fresh && mix(std::uint32_t(row * 131 + col / 8)) % 5 == 0 ? keyword : ink);
        // The caret shows for 30 frames and hides for 30. Once its row lies below the picture no
        // row matches, and it is not drawn.
        if (fresh && row == caretRow + newLines && (index / 30) % 2 == 0) {
            const int x = 4 + (typed % 40) * kCellW;
            for (int py = 2; py < kCellH - 1; ++py)
                for (int px = 0; px < 2; ++px)
                    image.planes[0].bytes[std::size_t(row * kCellH + py) * std::size_t(width_) + std::size_t(x + px)] = 16;
        }
    }
}

}  // namespace tolvane::testing
