#include "HostCore/Media/FrameQuantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tolvane {
namespace {

// A stand-in for the encoder, of another shape than the quantizer's model:
// a changed macroblock costs `perChanged` bits at the finest quantizer and
// a macroblock coded again finer `perAgain` for each step it comes down,
// both falling by half every eight steps; a frame costs 300 bits besides.
// The quantizer must learn its coefficients from the sizes alone.
struct Picture {
    static constexpr int width = 320, height = 192, columns = 20, rows = 12, mbs = columns * rows;
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(std::size_t(width) * height, 40);
    std::vector<int> held = std::vector<int>(mbs, FrameQuantizer::coarsest);

    // Noise in the macroblocks where `flags` is 0 (all of them without flags).
    void scribble(std::mt19937& rng, const std::vector<std::uint8_t>* flags) {
        for (int mb = 0; mb < mbs; ++mb) {
            if (flags && (*flags)[std::size_t(mb)]) continue;
            const int x0 = (mb % columns) * 16, y0 = (mb / columns) * 16;
            for (int y = y0; y < y0 + 16; ++y)
                for (int x = x0; x < x0 + 16; ++x) luma[std::size_t(y * width + x)] = std::uint8_t(rng() % 200 + 20);
        }
    }

    // The bits of coding the picture at `qp`, the changed macroblocks those
    // where `flags` is 0.
    double code(int qp, bool keyframe, const std::vector<std::uint8_t>* flags, double perChanged, double perAgain) {
        const auto share = [](int q) { return std::exp2(-(q - FrameQuantizer::finest) / 8.0); };
        double bits = 300;
        for (int mb = 0; mb < mbs; ++mb) {
            const bool changed = keyframe || !flags || !(*flags)[std::size_t(mb)];
            if (changed)
                bits += perChanged * share(qp);
            else if (held[std::size_t(mb)] > qp)
                bits += perAgain * (share(qp) - share(held[std::size_t(mb)]));
            if (changed || held[std::size_t(mb)] > qp) held[std::size_t(mb)] = qp;
        }
        return bits;
    }
};

// Flags with the macroblocks in [first, last) changed, the others not.
std::vector<std::uint8_t> changedRange(int first, int last) {
    std::vector<std::uint8_t> flags(Picture::mbs, 1);
    for (int mb = first; mb < last; ++mb) flags[std::size_t(mb)] = 0;
    return flags;
}

constexpr int fps = 60;
constexpr std::int64_t tick = 90000 / fps;

// A quantizer for the test picture at `rate` bits a second, without a cap.
FrameQuantizer quantizerAt(std::int64_t rate) {
    FrameQuantizer quantizer(Picture::width, Picture::height, fps);
    quantizer.setRate(rate, rate, rate / fps);
    return quantizer;
}

// Pictures changing everywhere at every frame, dearer than the model first
// guesses (and cheaper, for the other case), at 2 Mbit/s without a cap and
// then under a cap of four frame intervals: the average over five seconds
// stays within the rate, and frames over the buffer are rare and bounded.
TEST(FrameQuantizer, KeepsTheAverageAndTheBufferWhateverTheContentCosts) {
    struct Case {
        const char* name;
        double perChanged;
        bool capped;
    };
    const Case cases[] = {
        {"dear, no cap", 3000, false},
        {"cheap, no cap", 300, false},
        {"dear, capped", 3000, true},
        {"cheap, capped", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t rate = 2'000'000, interval = rate / fps;
        const std::int64_t cap = c.capped ? 4 * interval : interval;
        FrameQuantizer quantizer(Picture::width, Picture::height, fps);
        quantizer.setRate(rate, c.capped ? cap * fps : rate, cap);
        Picture picture;
        std::mt19937 rng(3);
        double total = 0, largest = 0;
        int over = 0;
        const int frames = 5 * fps;
        for (int i = 0; i < frames; ++i) {
            picture.scribble(rng, nullptr);
            const int qp = quantizer.choose(picture.luma.data(), Picture::width, nullptr, i * tick, i == 0);
            ASSERT_GE(qp, FrameQuantizer::finest);
            ASSERT_LE(qp, FrameQuantizer::coarsest);
            const double bits = picture.code(qp, i == 0, nullptr, c.perChanged, c.perChanged);
            quantizer.coded(std::size_t(bits / 8), i == 0);
            total += bits;
            largest = std::max(largest, bits);
            over += bits > double(cap) * 1.05;
        }
        EXPECT_LE(total / 5, rate * 1.02);
        EXPECT_LE(over, frames / 50) << "frames over the buffer";
        // The first frame, before anything is known of the content, may
        // miss by the model's first guess; none after it by more than half.
        EXPECT_LE(largest, 2.0 * double(cap));
    }
}

// A large change after a still second: the quantizer rises in that very
// frame; then, nothing changing, it comes down a little at a time (each
// repeat codes the picture finer) to the finest, and stays there: the
// settled picture costs only the frame's overhead. A small change on the
// settled picture (a pointer) is coded at the finest too.
TEST(FrameQuantizer, RisesAtOnceAndSettlesStepByStep) {
    const std::int64_t rate = 4'000'000;
    FrameQuantizer quantizer = quantizerAt(rate);
    Picture picture;
    std::mt19937 rng(5);
    std::int64_t pts = 0;
    const auto none = changedRange(0, 0);
    int qp = 0;
    const auto frame = [&](const std::vector<std::uint8_t>* flags, bool keyframe = false) {
        if (!flags || keyframe) picture.scribble(rng, nullptr);
        else picture.scribble(rng, flags);
        qp = quantizer.choose(picture.luma.data(), Picture::width, flags, pts, keyframe);
        pts += tick;
        const double bits = picture.code(qp, keyframe, flags, 4000, 3000);
        quantizer.coded(std::size_t(bits / 8), keyframe);
        return bits;
    };
    frame(nullptr, true);
    std::vector<int> descent;
    for (int i = 0; i < 2 * fps; ++i) {
        frame(&none);
        descent.push_back(qp);
    }
    for (std::size_t i = 1; i < descent.size(); ++i) {
        EXPECT_LE(descent[i], descent[i - 1]) << "a still picture's quantizer rose at frame " << i;
        EXPECT_GE(descent[i], descent[i - 1] - 6) << i;
    }
    EXPECT_EQ(descent.back(), FrameQuantizer::finest);
    EXPECT_LE(frame(&none), 400);

    const auto pointer = changedRange(47, 49);
    frame(&pointer);
    EXPECT_EQ(qp, FrameQuantizer::finest);

    // Everything changes: the quantizer rises at once, and the frame fits
    // one interval of the rate (give or take the model's error).
    const double bits = frame(nullptr);
    EXPECT_GT(qp, FrameQuantizer::finest + 6);
    EXPECT_LE(bits, 1.5 * double(rate) / fps);
}

// The rate cut to a quarter while the picture changes everywhere: the
// frames follow within two frames. A time that goes backwards drains
// nothing; one far ahead drains the buffer and no more.
TEST(FrameQuantizer, FollowsARateChangedLive) {
    const std::int64_t rate = 4'000'000;
    FrameQuantizer quantizer = quantizerAt(rate);
    Picture picture;
    std::mt19937 rng(9);
    std::int64_t pts = 0;
    const auto frame = [&](std::int64_t at) {
        picture.scribble(rng, nullptr);
        const int qp = quantizer.choose(picture.luma.data(), Picture::width, nullptr, at, false);
        const double bits = picture.code(qp, false, nullptr, 1000, 1000);
        quantizer.coded(std::size_t(bits / 8), false);
        return bits;
    };
    for (int i = 0; i < fps; ++i) frame(pts += tick);
    quantizer.setRate(rate / 4, rate / 4, rate / 4 / fps);
    double after = 0;
    for (int i = 0; i < 30; ++i) {
        const double bits = frame(pts += tick);
        if (i >= 2) after += bits;
    }
    EXPECT_LE(after / 28, 1.1 * double(rate / 4) / fps);
    // A time from the past, then one far ahead.
    frame(pts - 10 * tick);
    EXPECT_LE(quantizer.averageRoom(), double(rate / 4) / fps);
    frame(pts += 100 * 90000);
    EXPECT_GE(quantizer.averageRoom(), 0);
}

// Flags of another picture's size count as no flags (everything changed);
// a picture of one pixel, a zero frame rate and a failed frame are taken.
TEST(FrameQuantizer, TakesBadInput) {
    FrameQuantizer tiny(1, 1, 0);
    tiny.setRate(0, 0, 0);
    const std::uint8_t pixel = 7;
    const int qp = tiny.choose(&pixel, 1, nullptr, 0, true);
    EXPECT_GE(qp, FrameQuantizer::finest);
    tiny.coded(10, true);

    FrameQuantizer quantizer = quantizerAt(2'000'000);
    Picture picture;
    const std::vector<std::uint8_t> wrong(7, 1);
    quantizer.choose(picture.luma.data(), Picture::width, nullptr, 0, true);
    quantizer.coded(3000, true);
    quantizer.choose(picture.luma.data(), Picture::width, &wrong, tick, false);
    quantizer.failed();
    const int after = quantizer.choose(picture.luma.data(), Picture::width, &wrong, 2 * tick, false);
    EXPECT_GE(after, FrameQuantizer::finest);
    EXPECT_LE(after, FrameQuantizer::coarsest);
}

}  // namespace
}  // namespace tolvane
