#pragma once
// Pictures for the encoder's tests and benchmarks, and what a client's
// decoded picture is weighed against (NV12 sources, video range).

#include <vector>

#include "HostCore/Media/testing/VideoDecoder.h"
#include "Platform/ScreenCapture.h"

namespace tolvane::testing {

// A 16x24 pointer (white, a black edge) with its tip at (x, y), drawn into
// `image`'s luma as far as it lies inside.
void drawPointer(platform::CapturedImage& image, int x, int y);
// The rectangle the pointer at (x, y) covers.
platform::PictureRect pointerRect(int x, int y);

// The PSNR of the decoded picture's luma against the source's, in dB (99
// for equal pictures); over the smaller of the two sizes, every `rowStep`th
// row.
double lumaPsnr(const DecodedPicture& decoded, const platform::CapturedImage& source, int rowStep = 1);
// The same within `area` alone (rectangles cut to the pictures; overlaps
// counted twice); 99 for an empty area.
double lumaPsnr(const DecodedPicture& decoded, const platform::CapturedImage& source,
                const std::vector<platform::PictureRect>& area);

// Where `after` differs from `before` (two NV12 pictures of one size), as a
// capture's damage would say it: the 16x16 blocks that differ, each run of
// them in a block row one rectangle. Empty where nothing differs.
std::vector<platform::PictureRect> changedBlocks(const platform::CapturedImage& before,
                                                 const platform::CapturedImage& after);

}  // namespace tolvane::testing
