/*
 * Checks the converter's output byte by byte: that a converter made with 4 gives the same planes
 * as one made with 1, that bars stay black, and that thread counts follow a table. Repeatable
 * noise serves for the comparison, where a misplaced row or slice would show, and plain white for
 * the bars, where a stray write would. Both image tests convert twice with the same converter and
 * release the first result in between, so the path into a reused image is covered as well as the
 * one into a new image.
 */
#include "Platform/linux/X11ScreenCaptureConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tolvane::platform {
namespace {

// A captured picture of noise (the fourth byte of each pixel is zero, as the
// X server leaves it), rows `pad` bytes longer than the pixels.
struct Picture {
    // The stride is in bytes and includes the padding, so it can exceed width * 4.
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
};

Picture noise(int width, int height, int pad = 0) {
    Picture p{width, height, width * 4 + pad, {}};
    // One run of noise a prime number of pixels long, repeated: no two rows
    // or slices alike, and quick to make in a build without optimisation.
    static const std::vector<std::uint8_t> run = [] {
        // 65521 pixels are 262084 bytes, a multiple of 4, so the zero byte stays fourth in each
        // pixel across the joins.
        std::vector<std::uint8_t> bytes(std::size_t(65521) * 4);
        // The fixed seed gives the same picture on every run, so a failure can be repeated.
        std::uint32_t state = 0x12345678;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The multiplication is meant to wrap at 32 bits, which is well defined for unsigned
            // values.
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            bytes[i] = i % 4 == 3 ? 0 : std::uint8_t(state >> 24);
        }
        return bytes;
    }();
    p.bytes.resize(std::size_t(p.stride) * std::size_t(height));
    // The last copy is cut to what is left: 1920x1080 takes 8294400 bytes, which is 31 whole runs
    // and 169796 bytes more.
    for (std::size_t at = 0; at < p.bytes.size(); at += run.size())
        std::memcpy(p.bytes.data() + at, run.data(), std::min(run.size(), p.bytes.size() - at));
    return p;
}

std::shared_ptr<CapturedImage> convert(CaptureConverter& converter, const Picture& p, const CaptureSettings& s) {
    return converter.convert(p.bytes.data(), p.stride, p.width, p.height, s);
}

TEST(CaptureConverter, SlicesOnSeveralThreadsGiveTheBytesOfOneThread) {
    struct Case {
        const char* name;
        int width, height, pad;
        int outWidth, outHeight;
        CapturePixelFormat format;
        CaptureColorMatrix matrix;
        bool full;
    };
    using F = CapturePixelFormat;
    using M = CaptureColorMatrix;
    // The cases cover both output formats, equal and scaled sizes, padded rows, side bars and a
    // width of 1366, which leaves 6 pixels after 85 blocks of 16.
    const Case cases[] = {
        {"1080p 709 limited", 1920, 1080, 0, 1920, 1080, F::nv12, M::rec709, false},
        {"1080p 709 full", 1920, 1080, 0, 1920, 1080, F::nv12, M::rec709, true},
        {"1080p 601 limited", 1920, 1080, 0, 1920, 1080, F::nv12, M::rec601, false},
        {"1080p 601 full, padded rows", 1920, 1080, 64, 1920, 1080, F::nv12, M::rec601, true},
        {"2160p scaled to 1080p", 3840, 2160, 0, 1920, 1080, F::nv12, M::rec709, false},
        {"16:10 fitted into 1080p", 1920, 1200, 0, 1920, 1080, F::nv12, M::rec709, false},
        {"1080p BGRA", 1920, 1080, 0, 1920, 1080, F::bgra, M::rec709, false},
        {"1440p BGRA scaled to 720p", 2560, 1440, 0, 1280, 720, F::bgra, M::rec709, false},
        {"a width no multiple of 16", 1366, 768, 0, 1366, 768, F::nv12, M::rec709, false},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message, as the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        const Picture picture = noise(c.width, c.height, c.pad);
        CaptureSettings s;
        s.width = c.outWidth;
        s.height = c.outHeight;
        s.pixelFormat = c.format;
        s.colorMatrix = c.matrix;
        s.fullRange = c.full;
        // New converters for each case start with no images from the case before.
        CaptureConverter one(1), four(4);
        const auto want = convert(one, picture, s);
        ASSERT_TRUE(want);
        std::vector<CapturedImage::Plane> planes;
        {
            // The inner scope matters: when it ends, the test's reference goes, and the next
            // conversion can reuse this image. Held any longer, it would force a new one.
            const auto got = convert(four, picture, s);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->width, want->width);
            EXPECT_EQ(got->height, want->height);
            EXPECT_TRUE(got->planes == want->planes);
            // The planes are copied because the image itself may be overwritten next; comparing
            // against it would then compare the bytes with themselves.
            planes = got->planes;
        }
        // Again into the image handed out first, now that nobody holds it.
        const auto again = convert(four, picture, s);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->planes == planes);
    }
}

TEST(CaptureConverter, BarsBesideAPictureWhoseWidthIsNoMultipleOf16StayBlack) {
    // 1000x1080 into 1920x1080: the picture as it is at x = 460, between bars.
    Picture white{1000, 1080, 4000, std::vector<std::uint8_t>(4000 * 1080, 0xFF)};
    CaptureSettings s;
    s.width = 1920;
    s.height = 1080;
    // The scale is min(1.92, 1.0) = 1, so the picture keeps its size and starts at (1920 - 1000) /
    // 2 = 460. Neither 460 nor 1000 is a multiple of 16, so both edges fall inside a block. The
    // checks below rely on these numbers, hence the assertion.
    ASSERT_EQ(CaptureConverter::place(1000, 1080, s), (CaptureConverter::Placement{1920, 1080, 460, 0, 1000, 1080}));
    struct Case {
        CapturePixelFormat format;
        bool full;
    };
    for (const auto& c : {Case{CapturePixelFormat::nv12, false}, Case{CapturePixelFormat::nv12, true},
                          Case{CapturePixelFormat::bgra, false}}) {
        SCOPED_TRACE(std::string(c.format == CapturePixelFormat::nv12 ? "nv12" : "bgra") + (c.full ? " full" : ""));
        s.pixelFormat = c.format;
        s.fullRange = c.full;
        CaptureConverter converter;
        // The second conversion goes into the reused image.
        for (int round = 0; round < 2; ++round) {
            // The image is local to the round while the converter outlives it, so the reference is
            // gone before the second round asks for an image.
            const auto image = convert(converter, white, s);
            ASSERT_TRUE(image);
            // Wrong bytes are counted and reported once, as a check on each would flood the log
            // when a whole bar is off.
            int wrong = 0;
            auto check = [&](const CapturedImage::Plane& plane, int rows, int bytesPerPixel,
                             const std::vector<std::uint8_t>& black) {
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < 1920; ++x) {
                        // The same limits fit the chroma plane, whose rows are also 1920 bytes:
                        // 460 to 1459 holds the pairs of the picture's own columns.
                        if (x >= 460 && x < 1460) continue;
                        // at() throws if a plane is too small, rather than reading past its end.
                        const std::uint8_t* at = &plane.bytes.at(std::size_t(y) * plane.stride + std::size_t(x) * bytesPerPixel);
                        for (int i = 0; i < bytesPerPixel; ++i) wrong += at[i] != black[std::size_t(i) % black.size()];
                    }
                }
            };
            if (c.format == CapturePixelFormat::nv12) {
                check(image->planes[0], 1080, 1, {std::uint8_t(c.full ? 0 : 16)});
                check(image->planes[1], 540, 1, {128});
                // The pixel at column 960, row 500 lies inside the picture and proves that
                // something was drawn: white luma is 235 in limited range, 255 in full, give or
                // take 1 for rounding.
                EXPECT_NEAR(image->planes[0].bytes[500 * 1920 + 960], c.full ? 255 : 235, 1);
            } else {
                check(image->planes[0], 1080, 4, {0, 0, 0, 255});
                EXPECT_EQ(image->planes[0].bytes[(500 * 1920 + 960) * 4], 255);
            }
            EXPECT_EQ(wrong, 0) << "round " << round;
        }
    }
}

TEST(CaptureConverter, ThreadsGrowWithThePictureUpToHalfTheProcessors) {
    struct Case {
        long long pixels;
        int cores;
        int threads;
    };
    // With 2073600 pixels, 16 cores give 4 threads but 4 cores give 2, as half the cores is the
    // lower limit; 3 cores round down to 1. Four times the pixels raises the limit to 16, seen
    // with 64 cores. The two smaller pictures stay at one thread even with cores to spare.
    const Case cases[] = {
        {1920 * 1080, 4, 2}, {1920 * 1080, 16, 4},  {1920 * 1080, 3, 1}, {1920 * 1080, 1, 1},
        {3840 * 2160, 8, 4}, {3840 * 2160, 64, 16}, {1280 * 720, 16, 1}, {640 * 480, 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaptureConverter::threadsFor(c.pixels, c.cores), c.threads) << c.pixels << " on " << c.cores;
}

}  // namespace
}  // namespace tolvane::platform
