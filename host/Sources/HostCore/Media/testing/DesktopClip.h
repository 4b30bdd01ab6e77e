#pragma once
// A synthetic desktop for encoder tests and benchmarks, in NV12 (video
// range): a soft gradient background, a document panel whose text lines
// scroll up a few pixels every frame, and a window (title bar, text and a
// picture) gliding over it. Frame n is the same on every run.

#include <cstdint>
#include <memory>

#include "Platform/ScreenCapture.h"

namespace tolvane::testing {

// `image` as a `width` x `height` NV12 picture in video range (its buffers
// kept between calls; their samples are left as they were), saying nothing
// of what changed.
void shapeNv12(platform::CapturedImage& image, int width, int height);

// The clips' integer hash: the same number for the same input on every run.
std::uint32_t clipHash(std::uint32_t x);

// `nv12` as I420 in `out` (whose buffers are kept between calls): the same
// samples, chroma in a Cb and a Cr plane.
void toI420(const platform::CapturedImage& nv12, platform::CapturedImage& out);

class DesktopClip {
public:
    DesktopClip(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    // Frame `index` of the clip.
    std::shared_ptr<const platform::CapturedImage> frame(int index) const;
    // The same, drawn into `image` (which keeps its buffers between calls).
    void draw(int index, platform::CapturedImage& image) const;

private:
    struct Layer {
        int width = 0, height = 0;
        std::vector<std::uint8_t> luma;    // width x height
        std::vector<std::uint8_t> chroma;  // width x height / 2 (interleaved U, V at half size)
    };
    static void blit(const Layer& layer, int srcY, int rows, int x, int y, platform::CapturedImage& image);

    int width_, height_;
    Layer background_;
    Layer page_;    // a tall strip of text, scrolled through the panel
    Layer window_;
    int panelX_, panelY_, panelW_, panelH_;
};

}  // namespace tolvane::testing
