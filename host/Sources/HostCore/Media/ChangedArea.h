#pragma once
// Where a picture changed, on its way from the capture to the encoder: the
// capture says where each picture differs from the one before it
// (CapturedImage::changed), the pipeline joins the changes of the pictures
// that never reached the encoder (skipped while it was busy) into the
// picture that does (PictureChanges), and the encoder turns that into its
// macroblocks, so that those that did not change cost next to nothing
// (unchangedMacroblocks).

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace tolvane {

// Rectangles of a picture, in its pixels, where it may differ from the
// picture encoded before it (empty: nowhere); none: anywhere.
using ChangedArea = std::optional<std::vector<platform::PictureRect>>;

// Joins `more` into `area`: none (anywhere) wins; past `limit` rectangles
// all of them become the one rectangle around them.
void addChanges(ChangedArea& area, const ChangedArea& more, std::size_t limit = 64);

// The macroblocks (16x16, the last column and row cut by the picture's
// edge) of a `width` x `height` picture, row by row, each 1 (x264's
// X264_MBINFO_CONSTANT) where no rectangle of `changed` touches it and 0
// where one does. None where every macroblock counts as changed: no area,
// or an area of a picture of another size (`areaWidth` x `areaHeight`: the
// image the capture described, which the encoder scales). Rectangles are
// cut to the picture; an empty or inverted one changes nothing.
std::optional<std::vector<std::uint8_t>> unchangedMacroblocks(int width, int height, const ChangedArea& changed,
                                                              int areaWidth, int areaHeight);

// The share (0 to 1) of a `width` x `height` picture's macroblocks that
// `changed` touches, as unchangedMacroblocks counts them: 1 where every one
// counts as changed.
double changedShare(int width, int height, const ChangedArea& changed, int areaWidth, int areaHeight);

// The changes of the pictures a pipeline gets, numbered as they come, taken
// for the picture that goes to the encoder: what changed since the picture
// that went before it. Pictures go in the order they came, some skipped;
// one that went already (a repeat) changed nowhere. Kept on one sequence.
class PictureChanges {
public:
    // Picture `number` (larger than any before) came, with what changed
    // since the picture before it.
    void came(std::uint64_t number, const ChangedArea& changed);
    // Picture `number` goes to the encoder: what changed since the picture
    // that went before, none when that is not known.
    ChangedArea goes(std::uint64_t number);
    // Pictures noted and not yet gone (for tests: it stays small).
    std::size_t kept() const { return log_.size(); }

    // Past this many pictures waiting, the oldest two are kept as one.
    static constexpr std::size_t limit = 16;

private:
    struct Entry {
        std::uint64_t first = 0;  // the pictures it holds the changes of
        std::uint64_t last = 0;
        ChangedArea changed;
    };
    std::deque<Entry> log_;
    std::uint64_t gone_ = 0;  // the last picture that went
};

}  // namespace tolvane
