#pragma once
// The conversion of a captured screen picture (4 bytes a pixel: blue, green,
// red, unused) into what a capture stream delivers: NV12 or I420 with the
// colour matrix and range of the settings, or BGRA, at the settings' size,
// the picture fitted with its aspect kept (centred, the rest black) when
// asked. A picture that keeps its size is converted in one pass on the
// calling thread by ColorConvert's row kernels, straight into the image the
// encoder takes; one that is scaled goes through libswscale, a large one in
// horizontal slices on libswscale's own threads (see threadsFor; the result
// is the same byte for byte as on one thread). One converter per stream,
// used by one thread.
//
// A picture may come with the rows that changed since the one before; a
// picture that keeps its size then has only those rows (in pairs, as the
// chroma takes them) converted into an image it converted before, the rest
// kept. Each image it hands out remembers what changed since it was last
// written, so that an image the encoder still held one picture ago is
// brought up to date with both pictures' changes, copied from the image
// written last (which holds the picture before) rather than converted
// again; of the images nobody holds, the one written last is filled, as it
// owes the fewest. Given the picture
// converted before as well, the changed rows are only those that may have
// changed: each row pair among them is compared with that picture and
// converted, while still in the cache, only where it differs, and only the
// pairs that differ are owed by the other images (a screen that changes in
// one corner after a large change costs the corner, not the large change
// again in every image that comes round).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace tolvane::platform {

// Rows [top, bottom) of a picture.
struct RowSpan {
    int top = 0;
    int bottom = 0;
    bool operator==(const RowSpan&) const = default;
};

// Columns [left, right) of a picture.
struct ColumnSpan {
    int left = 0;
    int right = 0;
    bool operator==(const ColumnSpan&) const = default;
};

// The rows of `spans` within a picture `height` rows high, in order, empty
// ones and the parts outside dropped, those that touch or overlap joined,
// and, past `limit` spans, the closest neighbours joined until `limit` are
// left (a storm of small changes costs a few fetches, not thousands).
std::vector<RowSpan> mergeRowSpans(std::vector<RowSpan> spans, int height, std::size_t limit);

class CaptureConverter {
public:
    // `threads`: how many threads scale one picture; 0 chooses by the
    // picture's size and this process's processors.
    explicit CaptureConverter(int threads = 0);
    ~CaptureConverter();
    CaptureConverter(const CaptureConverter&) = delete;
    CaptureConverter& operator=(const CaptureConverter&) = delete;

    // Where a `width` x `height` picture lands in the output of `settings`.
    struct Placement {
        int outWidth = 0;
        int outHeight = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Placement&) const = default;
    };
    static Placement place(int width, int height, const CaptureSettings& settings);

    // Threads for a picture of `pixels` (the more of those read and
    // written) on `cores` processors: one per half megapixel, at most the
    // share of work beside the encoder (`common::besideEncoderCores`).
    static int threadsFor(long long pixels, int cores);

    // Nothing when the picture cannot be converted (no pixels, rows
    // shorter than the width, or sizes libswscale cannot scale).
    // `changed`: the rows that changed since the picture converted before
    // (none: all of them may have). A negative stride reads the rows from
    // the bottom of memory up, `pixels` pointing at the top row.
    // `previous`: that picture's top row, of the same size and stride; with
    // it, `changed` are the rows that may have changed, and a row pair among
    // them that equals `previous` is not converted again.
    // `columns`: where the source knows that the rows of `changed` changed
    // only within these columns (the compositor's damage said so), the
    // comparison with `previous` looks at them alone; none, or an empty
    // span: the whole rows.
    std::shared_ptr<CapturedImage> convert(const std::uint8_t* pixels, int stride, int width, int height,
                                           const CaptureSettings& settings,
                                           std::optional<std::span<const RowSpan>> changed = std::nullopt,
                                           const std::uint8_t* previous = nullptr,
                                           std::optional<ColumnSpan> columns = std::nullopt);

    // Rows converted by the last convert(): the whole picture's height when
    // it was converted whole (for benchmarks and tests).
    int rowsConverted() const;
    // Rows the last convert() copied from the image written before.
    int rowsCopied() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
