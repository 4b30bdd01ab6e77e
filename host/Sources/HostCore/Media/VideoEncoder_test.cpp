#include "HostCore/Media/VideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Media/VideoPacketizer.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/FrameKind.h"
#include "HostCore/Media/testing/PictureChecks.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "HostCore/Media/testing/VideoDepacketizer.h"
#include "Platform/sim/SimScreenCapture.h"
#include "common/Log.h"
#include "common/Thread.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::DesktopClip;
using testing::lumaPsnr;
using testing::VideoDecoder;
using testing::VideoDepacketizer;

const char* nameOf(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "hevc" : "h264";
}

// The threads that work on one frame, and the encoder says how many (the
// preset policy counts each thread as a processor it may take).
// x264: one slice thread per megapixel, at most one per processor: 1080p gets
// two (four would cost 1.7-3 dB at 10 Mbit/s), 4K eight on eight processors.
// x265: a pool of the wavefront rows that work at once on average, at most
// one thread per processor.
TEST(VideoEncoder, ThreadsFollowThePictureSize) {
    const auto threadsFor = [](VideoCodec codec, int width, int height, int cores) {
        return codec == VideoCodec::hevc ? wavefrontThreadsFor(width, height, cores)
                                         : sliceThreadsFor(width, height, cores);
    };
    struct Case {
        VideoCodec codec;
        const char* name;
        int width, height, cores, threads;
    };
    constexpr VideoCodec h264 = VideoCodec::h264, hevc = VideoCodec::hevc;
    const Case cases[] = {
        {h264, "720p", 1280, 720, 8, 1},
        {h264, "1080p", 1920, 1080, 8, 2},
        {h264, "1080p on one processor", 1920, 1080, 1, 1},
        {h264, "1440p", 2560, 1440, 8, 4},
        {h264, "4K on eight", 3840, 2160, 8, 8},
        {h264, "4K on four", 3840, 2160, 4, 4},
        {h264, "8K", 7680, 4320, 8, 8},
        {h264, "tiny", 320, 240, 8, 1},
        {h264, "no processors counted", 1920, 1080, 0, 1},
        {hevc, "720p", 1280, 720, 64, 6},
        {hevc, "1080p on many", 1920, 1080, 64, 8},
        {hevc, "1080p on eight", 1920, 1080, 8, 8},
        {hevc, "1080p on four", 1920, 1080, 4, 4},
        {hevc, "1440p", 2560, 1440, 64, 11},
        {hevc, "4K on many", 3840, 2160, 64, 16},
        {hevc, "4K on four", 3840, 2160, 4, 4},
        {hevc, "tiny", 320, 240, 8, 2},
        {hevc, "one row", 1920, 64, 64, 1},
        {hevc, "no processors counted", 1920, 1080, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(threadsFor(c.codec, c.width, c.height, c.cores), c.threads) << nameOf(c.codec) << " " << c.name;

    // Made encoders report the threads chosen for this process's
    // processors, or those the caller set.
    VideoEncoder::Settings twoThreads{1280, 720, 60, 6000, hevc, 2};
    twoThreads.threads = 2;
    struct Made {
        VideoEncoder::Settings settings;
        int threads;
    };
    const Made made[] = {
        {{1920, 1080, 60, 10000, h264, 2}, threadsFor(h264, 1920, 1080, common::usableCores())},
        {{1280, 720, 60, 6000, hevc, 2}, threadsFor(hevc, 1280, 720, common::usableCores())},
        {twoThreads, 2},
    };
    common::BufferPool buffers;
    for (const Made& m : made)
        EXPECT_EQ(softwareVideoEncoders()(m.settings, buffers).value()->threads(), m.threads)
            << nameOf(m.settings.codec) << " " << m.settings.width << "x" << m.settings.height;
}

// Every image's access unit comes back from the call that took it (no frame
// threads, no look-ahead), the stream starts with a keyframe, H.264 is High
// profile, and no SEI unit comes before a frame's first slice.
TEST(VideoEncoder, HandsBackEachFrameAtOnce) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(nameOf(codec));
        DesktopClip clip(640, 360);
        // superfast: the fastest preset whose H.264 is High (ultrafast gives
        // up CABAC and the 8x8 transform, which makes it Constrained Baseline).
        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()({640, 360, 60, 4000, codec, 2, EncoderPreset::superfast}, buffers).value();
        VideoDecoder decoder(codec);
        for (int i = 0; i < 12; ++i) {
            auto out = encoder->encode(*clip.frame(i), 1.0 + i / 60.0, false);
            ASSERT_EQ(out.status, 0);
            ASSERT_TRUE(out.frame) << "frame " << i << " held back";
            EXPECT_EQ(out.frame->isKeyframe, i == 0) << i;
            const auto& d = out.frame->data;
            ASSERT_GT(d.size(), 6u);
            if (i == 0 && codec == VideoCodec::h264) {
                ASSERT_EQ(d[4] & 0x1f, 7);  // SPS first
                EXPECT_EQ(d[5], 100);       // profile_idc: High
            }
            // The first unit after the parameter sets is a slice.
            const int first = codec == VideoCodec::hevc ? (d[4] >> 1) & 0x3f : d[4] & 0x1f;
            if (i > 0) { EXPECT_TRUE(codec == VideoCodec::hevc ? first <= 31 : first <= 5) << i << ": unit " << first; }
            EXPECT_EQ(decoder.decode(d), 1) << i;
        }
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// An image in the encoder's own format is encoded from its planes, which the
// encoder lets go of by the end of the call (each image is destroyed right
// after it; the sanitizer sees any later read), and gives the same access
// units as the same samples in the other format, which are converted into
// the encoder's frame first.
TEST(VideoEncoder, TakesItsOwnFormatInPlaceWithTheBytesOfAConvertedCopy) {
    using F = platform::CapturePixelFormat;
    for (const auto& [codec, own] : {std::pair{VideoCodec::h264, F::nv12}, std::pair{VideoCodec::hevc, F::i420}}) {
        SCOPED_TRACE(nameOf(codec));
        DesktopClip clip(320, 192);
        common::BufferPool buffers;
        const VideoEncoder::Settings settings{320, 192, 60, 2000, codec, 2, EncoderPreset::superfast, 1};
        auto inPlace = softwareVideoEncoders()(settings, buffers).value();
        auto converted = softwareVideoEncoders()(settings, buffers).value();
        EXPECT_EQ(inPlace->inputFormat(), own);
        for (int i = 0; i < 8; ++i) {
            auto nv12 = std::make_unique<platform::CapturedImage>(*clip.frame(i * 3));
            auto i420 = std::make_unique<platform::CapturedImage>();
            testing::toI420(*nv12, *i420);
            auto ownImage = own == F::nv12 ? std::move(nv12) : std::move(i420);
            auto otherImage = own == F::nv12 ? std::move(i420) : std::move(nv12);
            const auto a = inPlace->encode(*ownImage, 1.0 + i / 60.0, false);
            ownImage.reset();
            const auto b = converted->encode(*otherImage, 1.0 + i / 60.0, false);
            ASSERT_EQ(a.status, 0);
            ASSERT_EQ(b.status, 0);
            ASSERT_TRUE(a.frame && b.frame) << i;
            EXPECT_EQ(a.frame->data, b.frame->data) << "frame " << i;
        }
    }
}

// A pointer (16x24, white with a black edge) moving over a still gradient,
// encoded and decoded: per 16x16 block, the largest mean difference from the
// source where the pointer shows now ("pointer") and where it showed before
// and shows no more ("trace").
struct PointerRun {
    double pointer = 0;
    double trace = 0;
    int errors = 0;
    int pictures = 0;
    // Pictures sent as copy pictures (a picture parameter set first, not a
    // keyframe), and the largest mean difference of the pointer's
    // macroblocks in them.
    int copies = 0;
    double copiedPointer = 0;
    // Each picture: 'k' a keyframe, 'x' another of x264's, 'c' a copy picture.
    std::string kinds;
};
// A `w` x `h` NV12 picture, black luma and grey chroma, rows unpadded.
platform::CapturedImage nv12Picture(int w, int h) {
    platform::CapturedImage image;
    image.width = w;
    image.height = h;
    image.planes.resize(2);
    image.planes[0].stride = image.planes[1].stride = w;
    image.planes[0].bytes.assign(std::size_t(w) * std::size_t(h), 0);
    image.planes[1].bytes.assign(std::size_t(w) * std::size_t(h / 2), 128);
    return image;
}

// The pointer drawn with its tip at the top left of `r`.
void drawPointer(platform::CapturedImage& image, const platform::PictureRect& r) {
    testing::drawPointer(image, r.left, r.top);
}

PointerRun movePointer(const VideoEncoder::Settings& settings, bool tellOldPlace, bool halfSizeImages,
                       ChangedArea (*told)(ChangedArea) = nullptr) {
    const int w = settings.width, h = settings.height;
    platform::CapturedImage still = nv12Picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) still.planes[0].bytes[std::size_t(y * w + x)] = std::uint8_t(60 + (x + y) * 100 / (w + h));
    const auto pointerAt = [](int i) { return platform::PictureRect{40 + i * 13, 30 + i * 7, 56 + i * 13, 54 + i * 7}; };
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(settings, buffers).value();
    VideoDecoder decoder(settings.codec);
    PointerRun result;
    std::vector<platform::PictureRect> earlier;
    for (int i = 0; i < 24; ++i) {
        platform::CapturedImage source = still;
        const auto now = pointerAt(i);
        drawPointer(source, now);
        ChangedArea changed = std::vector<platform::PictureRect>{now};
        if (i > 0 && tellOldPlace) changed->push_back(pointerAt(i - 1));
        if (told) changed = told(changed);
        platform::CapturedImage given = source;
        if (halfSizeImages) {
            // Every other sample: a picture the encoder scales to its size.
            given.width = w / 2;
            given.height = h / 2;
            given.planes[0].stride = given.planes[1].stride = w / 2;
            given.planes[0].bytes.assign(std::size_t(w / 2) * std::size_t(h / 2), 0);
            given.planes[1].bytes.assign(std::size_t(w / 2) * std::size_t(h / 4), 128);
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x)
                    given.planes[0].bytes[std::size_t(y * (w / 2) + x)] = source.planes[0].bytes[std::size_t(2 * y * w + 2 * x)];
        }
        const auto out = encoder->encode(given, 1.0 + i / 60.0, i == 0, changed);
        EXPECT_EQ(out.status, 0);
        if (!out.frame) continue;
        ++result.pictures;
        const bool copy = testing::frameKind(*out.frame) == 'c';
        result.copies += copy ? 1 : 0;
        result.kinds += testing::frameKind(*out.frame);
        decoder.decode(out.frame->data, [&](const testing::DecodedPicture& p) {
            for (int by = 0; by < h / 16; ++by)
                for (int bx = 0; bx < w / 16; ++bx) {
                    const platform::PictureRect block{bx * 16, by * 16, bx * 16 + 16, by * 16 + 16};
                    const auto meets = [&](const platform::PictureRect& r) {
                        return r.left < block.right && block.left < r.right && r.top < block.bottom && block.top < r.bottom;
                    };
                    const bool shows = meets(now);
                    const bool showed = std::any_of(earlier.begin(), earlier.end(), meets);
                    if (!shows && !showed) continue;
                    double sum = 0;
                    for (int y = block.top; y < block.bottom; ++y)
                        for (int x = block.left; x < block.right; ++x)
                            sum += std::abs(int(p.planes[0][y * p.strides[0] + x]) - int(source.planes[0].bytes[std::size_t(y * w + x)]));
                    const double mean = sum / 256;
                    if (shows && copy) result.copiedPointer = std::max(result.copiedPointer, mean);
                    if (shows)
                        result.pointer = std::max(result.pointer, mean);
                    else
                        result.trace = std::max(result.trace, mean);
                }
        });
        earlier.push_back(now);
    }
    result.errors = decoder.errors();
    return result;
}

// Told where a picture changed, x264 skips the rest: a pointer moving over a
// still picture leaves no trace where it was; told less than what changed,
// it would leave one (so the skipping is real). An encoder not told, or
// given a picture of another size than its own (which it scales), or told
// of rectangles larger than the picture, encodes what it must; on one
// thread (a machine with one processor) alike.
TEST(VideoEncoder, APointerOverAStillPictureCostsItsOwnMacroblocksAndLeavesNoTrace) {
    const VideoEncoder::Settings base{640, 368, 60, 4000, VideoCodec::h264, 2};
    VideoEncoder::Settings whole = base, oneThread = base;
    whole.skipsUnchanged = false;
    oneThread.threads = 1;
    const PointerRun told = movePointer(base, true, false);
    const PointerRun notTold = movePointer(whole, true, false);
    EXPECT_EQ(told.errors, 0);
    EXPECT_LT(told.pointer, 8);
    EXPECT_LT(told.trace, 4);
    EXPECT_LT(notTold.pointer, 8);
    EXPECT_LT(notTold.trace, 4);

    // Told only where the pointer is now: the old one stays in the picture.
    EXPECT_GT(movePointer(base, false, false).trace, 15);
    // Whole pictures whatever the encoder is told.
    EXPECT_LT(movePointer(whole, false, false).trace, 4);
    // The area of a half-size picture says nothing of the encoder's own.
    EXPECT_LT(movePointer(base, false, true).trace, 6);
    // Rectangles past the picture's edges, and one thread.
    const PointerRun large = movePointer(base, true, false, [](ChangedArea area) {
        area->push_back({-100, -100, 10000, 4});
        return area;
    });
    EXPECT_LT(large.trace, 4);
    EXPECT_LT(large.pointer, 8);
    const PointerRun single = movePointer(oneThread, true, false);
    EXPECT_LT(single.trace, 4);
    EXPECT_LT(single.pointer, 8);
}

// A pointer moving over a still, finely textured picture for three
// seconds: once the picture has settled (the first second, while the rate
// control codes it ever finer), every macroblock told unchanged decodes to
// exactly the pixels it had in the picture before, but for the ring around
// the pointer's macroblocks that the deblocking filter may touch. Returns
// the macroblocks that did not; x264 coding the still picture finer again
// and again (its quantizer wavering at the bottom) would make thousands.
int unchangedMacroblocksThatMoved(int threads) {
    const int w = 640, h = 368, columns = w / 16, rows = h / 16;
    VideoEncoder::Settings settings{w, h, 60, 4000, VideoCodec::h264, 2};
    settings.threads = threads;
    platform::CapturedImage still = nv12Picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool ink = ((x / 9) + (y / 14)) % 3 == 0 && (x * 7 + y * 3) % 5 < 2;
            still.planes[0].bytes[std::size_t(y * w + x)] =
                ink ? 30 : std::uint8_t(128 + 60 * std::sin(x * 0.05) + 30 * std::cos(y * 0.07));
        }
    for (std::size_t i = 0; i < still.planes[1].bytes.size(); ++i) still.planes[1].bytes[i] = std::uint8_t(120 + i % 17);
    const auto pointerAt = [&](int i) {
        const int x = int(w / 2 + w / 3 * std::sin(i / 60.0 * 1.3)), y = int(h / 2 + h / 3 * std::sin(i / 60.0 * 2.1));
        return platform::PictureRect{x, y, x + 16, y + 24};
    };
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(settings, buffers).value();
    VideoDecoder decoder(settings.codec);
    std::vector<std::uint8_t> before;
    int moved = 0;
    for (int i = 0; i < 180; ++i) {
        platform::CapturedImage source = still;
        const auto now = pointerAt(i);
        drawPointer(source, now);
        ChangedArea changed = std::vector<platform::PictureRect>{now};
        if (i > 0) changed->push_back(pointerAt(i - 1));
        // The macroblocks told unchanged, less those next to a changed one.
        const auto flags = unchangedMacroblocks(w, h, changed, w, h).value();
        const auto out = encoder->encode(source, 1.0 + i / 60.0, i == 0, changed);
        EXPECT_EQ(out.status, 0);
        if (!out.frame) continue;
        EXPECT_EQ(decoder.decode(out.frame->data, [&](const testing::DecodedPicture& p) {
            std::vector<std::uint8_t> luma(std::size_t(w) * std::size_t(h));
            for (int y = 0; y < h; ++y) std::copy_n(p.planes[0] + y * p.strides[0], w, luma.begin() + y * w);
            if (i >= 60 && !before.empty())
                for (int my = 0; my < rows; ++my)
                    for (int mx = 0; mx < columns; ++mx) {
                        bool apart = true;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int y = std::clamp(my + dy, 0, rows - 1), x = std::clamp(mx + dx, 0, columns - 1);
                                apart = apart && flags[std::size_t(y * columns + x)] != 0;
                            }
                        if (!apart) continue;
                        for (int y = my * 16; y < my * 16 + 16; ++y)
                            if (!std::equal(luma.begin() + y * w + mx * 16, luma.begin() + y * w + mx * 16 + 16,
                                            before.begin() + y * w + mx * 16)) {
                                ++moved;
                                break;
                            }
                    }
            before = std::move(luma);
        }), 1) << i;
    }
    EXPECT_EQ(decoder.errors(), 0);
    return moved;
}

// On one thread none moves (with the quantizer let down to 0, 4000 did).
// Two slices each keep their own share of the one-frame rate buffer and now
// and then code a few rows a step coarser to stay in it, which the next
// pictures code finer again: how many depends on the threads' timing (0.2 to
// 1.3 % of the unchanged macroblocks, against 5 % down to 0), so two slices
// are checked only for a stream that decodes.
// At a rate whose frame share pays for them, most pictures of the moving
// pointer are copy pictures, in runs that each carry all the pointer's
// places since x264's last picture, until those take more than a quarter
// of the frame share (about 17 macroblocks; the pointer crosses four to
// six at each place, two or three of them new): four or five in a row, then
// one of x264's. A copy picture shows the pointer's macroblocks to the
// sample, and the stream leaves no trace and decodes without an error.
// Told nothing, or told of the whole picture, x264 takes every picture; so
// it does with copy pictures turned off.
TEST(VideoEncoder, APointerOverAStillPictureGoesAsCopyPicturesBetweenX264s) {
    VideoEncoder::Settings settings{640, 368, 60, 20000, VideoCodec::h264, 2};
    const PointerRun run = movePointer(settings, true, false);
    EXPECT_EQ(run.errors, 0);
    EXPECT_EQ(run.pictures, 24);
    EXPECT_EQ(run.copies, 19);
    EXPECT_EQ(run.kinds, "kccccxcccccxccccxccccxcc");
    EXPECT_EQ(run.copiedPointer, 0);
    EXPECT_LT(run.pointer, 8);
    EXPECT_LT(run.trace, 4);

    // A blinking caret changes one macroblock over and over: the runs stop
    // at seven copy pictures, and each picture decodes to its source there.
    {
        const int w = settings.width, h = settings.height;
        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()(settings, buffers).value();
        VideoDecoder decoder(settings.codec);
        std::string kinds;
        const platform::PictureRect caret{200, 100, 202, 116};
        int wrong = 0;
        for (int i = 0; i < 20; ++i) {
            platform::CapturedImage source = nv12Picture(w, h);
            for (int y = caret.top; y < caret.bottom; ++y)
                for (int x = caret.left; x < caret.right; ++x)
                    source.planes[0].bytes[std::size_t(y * w + x)] = i % 2 ? 235 : 16;
            const auto out = encoder->encode(source, 1.0 + i / 60.0, i == 0, std::vector<platform::PictureRect>{caret});
            ASSERT_TRUE(out.frame) << i;
            kinds += testing::frameKind(*out.frame);
            EXPECT_EQ(decoder.decode(out.frame->data, [&](const testing::DecodedPicture& p) {
                if (std::abs(int(p.planes[0][caret.top * p.strides[0] + caret.left]) -
                             int(source.planes[0].bytes[std::size_t(caret.top * w + caret.left)])) > 8)
                    ++wrong;
            }), 1) << i;
        }
        EXPECT_EQ(kinds, "kcccccccxcccccccxccc");
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(decoder.errors(), 0);
    }

    EXPECT_EQ(movePointer(settings, true, false, [](ChangedArea) -> ChangedArea { return std::nullopt; }).copies, 0);
    // Cheap for this rate no more: a quarter of its frame share is about
    // three macroblocks.
    VideoEncoder::Settings slow = settings;
    slow.bitrateKbps = 2000;
    EXPECT_EQ(movePointer(slow, true, false).copies, 0);
    VideoEncoder::Settings off = settings;
    off.copiesSmallChanges = false;
    const PointerRun x264Only = movePointer(off, true, false);
    EXPECT_EQ(x264Only.copies, 0);
    EXPECT_LT(x264Only.trace, 4);
}

// x264 does not count a copy picture's bytes, so a copy picture takes only
// what x264's last picture left of its share of the rate: after the
// keyframe of a noisy picture, which spends it, the next picture goes to
// x264; once x264's pictures are small again the copy pictures come, in
// runs that end as the pointer's places since x264's picture outgrow the
// quarter of the share.
TEST(VideoEncoder, ACopyPictureTakesOnlyTheRateX264LeftUnspent) {
    const int w = 640, h = 368;
    VideoEncoder::Settings settings{w, h, 60, 20000, VideoCodec::h264, 2};
    platform::CapturedImage still = nv12Picture(w, h);
    std::uint32_t seed = 7;
    for (auto& sample : still.planes[0].bytes) {
        seed = seed * 1664525u + 1013904223u;
        sample = std::uint8_t(seed >> 24);
    }
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(settings, buffers).value();
    const double share = 20000.0 * 1000 / 8 / 60;
    std::string kinds;
    std::size_t keyframeBytes = 0;
    for (int i = 0; i < 12; ++i) {
        platform::CapturedImage source = still;
        const platform::PictureRect at{40 + i * 13, 30 + i * 7, 56 + i * 13, 54 + i * 7};
        drawPointer(source, at);
        const auto out = encoder->encode(source, 1.0 + i / 60.0, i == 0,
                                         std::vector<platform::PictureRect>{at, {at.left - 13, at.top - 7, at.right, at.bottom}});
        ASSERT_TRUE(out.frame);
        if (i == 0) keyframeBytes = out.frame->data.size();
        kinds += testing::frameKind(*out.frame);
    }
    EXPECT_EQ(kinds, "kxccccxccccx");
    ASSERT_GT(double(keyframeBytes), share * 3 / 4);  // the keyframe spent its share
    EXPECT_EQ(kinds[1], 'x');
    EXPECT_GT(std::count(kinds.begin(), kinds.end(), 'c'), 3);
}

TEST(VideoEncoder, ASettledStillPictureKeepsEveryMacroblockToldUnchanged) {
    EXPECT_EQ(unchangedMacroblocksThatMoved(1), 0);
    unchangedMacroblocksThatMoved(2);
}

// A preset change takes effect at a later frame, which is a keyframe; the
// stream stays decodable across it.
TEST(VideoEncoder, PresetChangeSwitchesAtAKeyframe) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(nameOf(codec));
        DesktopClip clip(320, 240);
        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()({320, 240, 30, 3000, codec, 0}, buffers).value();
        VideoDecoder decoder(codec);
        int i = 0;
        auto next = [&] {
            const auto source = clip.frame(100 + i * 5), before = clip.frame(95 + i * 5), after = clip.frame(105 + i * 5);
            auto out = encoder->encode(*source, 1.0 + i / 30.0, false);
            ++i;
            EXPECT_EQ(out.status, 0);
            EXPECT_TRUE(out.frame);
            // Each picture decodes to its own image, not to a neighbour's.
            if (out.frame) {
                EXPECT_EQ(decoder.decode(out.frame->data, [&](const testing::DecodedPicture& p) {
                    const double own = lumaPsnr(p, *source);
                    EXPECT_GT(own, lumaPsnr(p, *before) + 1) << "frame " << i - 1;
                    EXPECT_GT(own, lumaPsnr(p, *after) + 1) << "frame " << i - 1;
                }), 1);
            }
            return out.frame && out.frame->isKeyframe;
        };
        EXPECT_TRUE(next());
        for (int k = 0; k < 3; ++k) EXPECT_FALSE(next());
        EXPECT_EQ(encoder->setPreset(EncoderPreset::veryfast), 0);
        // The new encoder is built aside; frames go on meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool switched = false;
        while (!switched && std::chrono::steady_clock::now() < deadline) switched = next();
        EXPECT_TRUE(switched);
        for (int k = 0; k < 3; ++k) EXPECT_FALSE(next());
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// The client's side of the stream: real encoders, the packetiser with
// parity, packets lost up to what parity repairs, the depacketiser written
// from the wire rules, and libavcodec. Every keyframe's first packet holds
// the parameter sets followed by the keyframe slice, at every packet size.
TEST(VideoEncoder, ClientDecodesEveryFrameAndFindsKeyframesInTheirFirstPacket) {
    struct Case {
        VideoCodec codec;
        int packetSize;
        bool sealed;
    };
    std::vector<Case> cases;
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc})
        for (int size : {600, 1024, 1392}) cases.push_back({codec, size, size == 1024});
    const int width = 1280, height = 720;
    DesktopClip clip(width, height);
    std::vector<std::shared_ptr<const platform::CapturedImage>> images;
    for (int i = 0; i < 12; ++i) images.push_back(clip.frame(i * 7));
    const common::Bytes key(16, 0x3C);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.codec)) + " packet size " + std::to_string(c.packetSize) +
                     (c.sealed ? " sealed" : ""));
        // A high rate: keyframes of more than 213 packets fill whole parity blocks.
        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()({width, height, 60, 80000, c.codec, 2}, buffers).value();
        std::optional<common::ByteView> sealKey;
        if (c.sealed) sealKey = common::ByteView(key);
        VideoPacketizer packetizer(c.packetSize, 2, 20, sealKey, buffers, common::systemClock(), nullptr);
        VideoDepacketizer client(c.packetSize, c.sealed ? std::optional<common::Bytes>(key) : std::nullopt);
        VideoDecoder decoder(c.codec);
        std::mt19937 rng(static_cast<unsigned>(c.packetSize));
        int keyframes = 0, rebuilt = 0;
        for (int i = 0; i < int(images.size()); ++i) {
            const bool forced = i == 6;  // the first frame and a requested one
            auto out = encoder->encode(*images[std::size_t(i)], 1.0 + i / 60.0, forced);
            ASSERT_EQ(out.status, 0);
            ASSERT_TRUE(out.frame);
            EncodedFrame frame{out.frame->data, out.frame->isKeyframe, 0, 1.0 + i / 60.0};
            ++packetizer.frameIndex;
            const VideoPackets& packets = packetizer.packetize(frame);
            ASSERT_FALSE(packets.empty());
            // Lose packets in every block, as many as its parity repairs but
            // at most one in eight; the keyframes lose their first packet.
            const std::size_t shard = std::size_t(c.packetSize) - 16;
            const std::size_t shards = (8 + frame.data.size() + shard - 1) / shard;
            std::size_t at = 0;
            const int lastBlock = int(std::min<std::size_t>((shards - 1) / 213, 3));
            for (int b = 0; b <= lastBlock; ++b) {
                const int f = b < lastBlock ? 213 : int(shards) - 213 * lastBlock;
                const int p = VideoPacketizer::parityCount(f, 2, 20);
                std::vector<bool> lose(std::size_t(f + p), false);
                const int budget = std::min(p, std::max(1, (f + p) / 8));
                for (int k = 0; k < budget; ++k) lose[rng() % lose.size()] = true;
                if (b == 0 && frame.isKeyframe) lose[0] = true;
                for (std::size_t k = lose.size() - 1; k > 0 && std::count(lose.begin(), lose.end(), true) > p; --k)
                    lose[k] = false;
                for (std::size_t k = 0; k < lose.size(); ++k, ++at)
                    if (!lose[k]) client.receive(packets[at]);
            }
            ASSERT_EQ(at, packets.size());
            auto got = client.takeFrames();
            ASSERT_EQ(got.size(), 1u) << "frame " << i << " not rebuilt";
            EXPECT_EQ(got[0].frameIndex, packetizer.frameIndex);
            EXPECT_EQ(got[0].data, frame.data) << i;
            EXPECT_EQ(got[0].isKeyframe, frame.isKeyframe) << i;
            rebuilt += got[0].rebuilt;
            if (frame.isKeyframe) {
                ++keyframes;
                EXPECT_TRUE(VideoDepacketizer::startsWithKeyframe(got[0].firstShard, c.codec)) << "keyframe " << i;
            }
            EXPECT_EQ(decoder.decode(got[0].data), 1) << i << " " << got[0].data.size();
        }
        EXPECT_EQ(keyframes, 2);
        EXPECT_GT(rebuilt, 0);
        EXPECT_EQ(decoder.errors(), 0);
        EXPECT_EQ(client.rejected, 0);
    }
}

// The keyframe rule itself: it refuses a frame in which anything but a
// further picture parameter set comes between the parameter sets and the
// slice, or whose slice is not a keyframe.
TEST(VideoEncoder, KeyframeRuleOfTheClient) {
    const common::Bytes header = {0x01, 0, 0, 2, 0, 0, 0, 0};
    auto shard = [&](std::initializer_list<common::Bytes> units) {
        common::Bytes out = header;
        for (const auto& u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        out.resize(out.size() + 40, 0);  // zero fill to the end of the shard
        return out;
    };
    const common::Bytes sps = {0x67, 0x64, 0x00, 0x1F}, pps = {0x68, 0xEE, 0x3C}, idr = {0x65, 0x88, 0x84, 0x00, 0x21},
                        sei = {0x06, 0x05, 0x10}, p = {0x41, 0x9A, 0x02, 0x03};
    const common::Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xC1},
                        hidr = {0x26, 0x01, 0xAF, 0x1E}, hsei = {0x4E, 0x01, 0x05};
    EXPECT_TRUE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, idr}), VideoCodec::h264));
    // x264's picture parameter set and the copy pictures'.
    EXPECT_TRUE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, pps, idr}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, pps, p}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, pps}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, sei, idr}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sei, sps, pps, idr}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps, p}), VideoCodec::h264));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({sps, pps}), VideoCodec::h264));
    EXPECT_TRUE(VideoDepacketizer::startsWithKeyframe(shard({vps, hsps, hpps, hidr}), VideoCodec::hevc));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({vps, hsps, hpps, hsei, hidr}), VideoCodec::hevc));
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(shard({hsps, hpps, hidr}), VideoCodec::hevc));
    // The slice header must begin inside the shard.
    common::Bytes cut = shard({sps, pps});
    cut.resize(header.size() + 4 + sps.size() + 4 + pps.size());
    cut.insert(cut.end(), {0, 0, 0, 1, 0x65, 0x88});
    EXPECT_FALSE(VideoDepacketizer::startsWithKeyframe(cut, VideoCodec::h264));
}

// A machine too slow for the stream: the encoder (simulated, its encode time
// on the manual clock set by its preset and the machine's load) runs long.
// The pipeline steps the preset down to the fastest, skips the frames it
// cannot encode, and the delay from capture to encoded frame stays bounded.
TEST(VideoEncoder, SlowEncoderStepsThePresetDownWithoutGrowingDelay) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    auto capture = std::make_shared<platform::SimScreenCapture>(scheduler, nullptr, 60);
    capture->addDisplay(5);

    struct Machine {
        std::mutex mutex;
        double load = 1.0;
        std::vector<EncoderPreset> presets;  // as set, in order
        EncoderPreset preset = EncoderPreset::ultrafast;
        // While an encode runs, its own steps move the clock: the test's
        // would add to its time whenever the encoding thread waits for a
        // processor, as on a busy two-core machine.
        std::atomic<bool> encoding{false};
    };
    auto machine = std::make_shared<Machine>();
    class SimulatedEncoder final : public VideoEncoder {
    public:
        SimulatedEncoder(common::ManualClock& clock, platform::SimScreenCapture& capture, std::shared_ptr<Machine> m,
                         EncoderPreset p)
            : clock_(clock), capture_(capture), m_(std::move(m)) {
            std::lock_guard guard(m_->mutex);
            m_->preset = p;
        }
        Output encode(const platform::CapturedImage&, double, bool forced, const ChangedArea&) override {
            double ms;
            {
                std::lock_guard guard(m_->mutex);
                // 1 ms at ultrafast, half a millisecond more each preset.
                ms = (1.0 + 0.5 * static_cast<int>(m_->preset)) * m_->load;
            }
            // The encode's time passes a millisecond at a time; the frames
            // captured meanwhile arrive while it runs, as in real time.
            const common::Duration took = std::chrono::microseconds(static_cast<long>(ms * 1000));
            m_->encoding = true;
            for (common::Duration passed{}; passed < took; passed += 1ms) {
                clock_.advance(std::min<common::Duration>(1ms, took - passed));
                capture_.drain();
            }
            m_->encoding = false;
            return {0, AnnexB::Converted{{0, 0, 0, 1, std::uint8_t(forced ? 0x65 : 0x41)}, forced}};
        }
        std::int32_t setBitrate(int) override { return 0; }
        std::int32_t setExpectedFrameRate(int) override { return 0; }
        std::int32_t setDataRateLimit(std::optional<int>, double) override { return 0; }
        std::int32_t setPreset(EncoderPreset p) override {
            std::lock_guard guard(m_->mutex);
            m_->preset = p;
            m_->presets.push_back(p);
            return 0;
        }
        void invalidate() override {}

    private:
        common::ManualClock& clock_;
        platform::SimScreenCapture& capture_;
        std::shared_ptr<Machine> m_;
    };

    CaptureVideoPipeline::Options options;
    options.capture = capture;
    options.frameBuffers = std::make_shared<common::BufferPool>();
    options.clock = &clock;
    options.scheduler = &scheduler;
    options.presets->slowest = EncoderPreset::medium;  // every preset, for the longest way down
    // A machine of eight processors, whatever runs the test: on two, a tenth
    // of the machine (0.2 cores) keeps the climb below medium.
    options.presets->cores = 8;
    options.encoders = [&clock, capture, machine](const VideoEncoder::Settings& s, common::BufferPool&)
        -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
        return std::unique_ptr<VideoEncoder>(std::make_unique<SimulatedEncoder>(clock, *capture, machine, s.preset));
    };
    std::mutex mutex;
    std::vector<std::pair<double, double>> delays;  // (output time, capture to output)
    CaptureVideoPipeline pipeline({5, 640, 360, 60, 4000, VideoCodec::h264, 0}, std::move(options),
                                  {.frame = [&](EncodedFrame f) {
                                      std::lock_guard guard(mutex);
                                      const double now = mediaTime(clock);
                                      delays.emplace_back(now, now - f.captureTime);
                                  }});
    Log::Capture log;
    ASSERT_TRUE(pipeline.start().ok());
    auto run = [&](double seconds) {
        const double until = mediaTime(clock) + seconds;
        while (mediaTime(clock) < until) {
            if (machine->encoding)
                std::this_thread::yield();
            else
                clock.advance(1ms);
            capture->drain();
            pipeline.drain();
        }
    };
    auto preset = [&] {
        std::lock_guard guard(machine->mutex);
        return machine->preset;
    };

    // A fast machine: the preset climbs to the slowest whose encodes stay
    // under half the 16.7 ms interval (medium: 3.5 ms), once the first
    // encoder's first second is over. (A step of the test's own may still
    // fall inside an encode that just began.)
    run(8);
    EXPECT_EQ(preset(), EncoderPreset::medium);
    EXPECT_EQ(log.count("info [video] encoder preset superfast (encodes took up to "), 1u);

    // The machine gets ten times slower: medium takes 35 ms, ultrafast 10 ms,
    // still over half the interval.
    {
        std::lock_guard guard(machine->mutex);
        machine->load = 10.0;
    }
    const double slowFrom = mediaTime(clock);
    pipeline.takeFramesSkipped();
    run(10);
    EXPECT_EQ(preset(), EncoderPreset::ultrafast);
    EXPECT_GT(pipeline.takeFramesSkipped(), 0);  // while the slow presets ran

    // Delay once the steps down are done (they take about four seconds, the
    // slow presets encoding half the frames or fewer): bounded by two frames
    // inside the encoder, and no larger in the last two seconds than in the
    // two before.
    double earlier = 0, last = 0;
    std::size_t lastFrames = 0;
    {
        std::lock_guard guard(mutex);
        for (const auto& [at, delay] : delays) {
            if (at < slowFrom + 6) continue;
            if (at < slowFrom + 8) {
                earlier = std::max(earlier, delay);
            } else {
                last = std::max(last, delay);
                ++lastFrames;
            }
        }
    }
    EXPECT_GT(lastFrames, 100u);         // at ultrafast (10 ms) every frame of the 60 is encoded
    EXPECT_LE(last, 2 * 0.011 + 0.020);  // two encodes and the wait for a slot
    EXPECT_LE(last, earlier + 0.002);
    pipeline.stop();
}

}  // namespace
}  // namespace tolvane
