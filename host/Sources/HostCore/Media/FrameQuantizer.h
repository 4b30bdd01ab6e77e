#pragma once
// The rate control of an encoder run at a constant quantizer that is told
// each frame's quantizer: it keeps the average rate and a cap on the bits of
// any one frame interval by choosing, before each frame, the finest
// quantizer whose predicted size fits, and it pays only for what changed.
//
// A frame's size is predicted from a cheap measure of the macroblocks that
// changed (the luma's absolute differences against a kept copy of the
// picture before, or its own gradients where those are less: sixteen
// samples an instruction; for a keyframe the gradients of the whole
// picture, kept per macroblock), and from the picture coded earlier at a
// coarser quantizer that a finer one codes again (the encoder skips an
// unchanged macroblock only where the picture before was coded no
// coarser): each macroblock's quantizer is kept, and the gradients of the
// macroblocks held at each quantizer are summed, so that coding them finer
// is priced without looking at them. One model per kind (changed
// macroblocks, macroblocks coded again finer, keyframes), bits =
// coefficient x measure x share(quantizer) (the bits of a picture at that
// quantizer against those at the finest), corrected from each frame's real
// size; content dearer per macroblock than the recent frames' is priced by
// the square of how much dearer it is.
//
// Two buffers drain as the frames' times pass (90 kHz): the average one at
// the average rate, holding one frame interval of it (or, under a cap, up to
// an eighth of a second, but never more than the cap), and the cap's one at
// the cap's rate, holding the cap. A frame is planned to fill at most nine
// tenths of the room both leave. The quantizer rises at once when a large
// change comes and comes down as the buffers allow, by at most six a frame
// (half the quantizer step) and by less towards the finest, so that a still
// screen settles at the finest quantizer and the repeats after a large
// change sharpen it; a quantizer held while the frames take less than half
// their room is tried a step finer.
//
// The measure's work is proportional to the changed macroblocks (a keyframe
// or a picture changed anywhere measures all of them); nothing is done for
// the others.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane {

class FrameQuantizer {
public:
    // The finest quantizer a frame is coded at. On a still screen the rate
    // left over would code the picture finer step by step down to 0, and
    // x264 codes a macroblock flagged unchanged as a skip only where the
    // picture before was coded no coarser, so every step had it analyse
    // every macroblock again. At 12 the picture differs from its source by
    // a level or two, which nobody sees; it settles there and the flagged
    // macroblocks are skipped from then on.
    static constexpr int finest = 12;
    static constexpr int coarsest = 51;

    // A `width` x `height` picture at `fps` frames a second.
    FrameQuantizer(int width, int height, int fps);

    // The average rate (bits a second), the rate at which the cap's buffer
    // drains and that buffer (bits): the cap on any one frame interval, or
    // one frame interval of the average rate when there is no cap.
    void setRate(std::int64_t averageBitsPerSecond, std::int64_t peakBitsPerSecond, std::int64_t bufferBits);
    void setFrameRate(int fps);

    // The quantizer for the next frame, presented at `pts90k`. `luma`: its
    // luma plane (the size given, rows `stride` bytes apart); `unchanged`:
    // one flag a macroblock, row by row (see unchangedMacroblocks), non-zero
    // where it did not change since the frame before; none: anywhere.
    int choose(const std::uint8_t* luma, int stride, const std::vector<std::uint8_t>* unchanged, std::int64_t pts90k,
               bool keyframe);
    // The frame chosen for came out in `bytes`, a keyframe or not.
    void coded(std::size_t bytes, bool keyframe);
    // The frame chosen for was not coded: the next one is measured whole.
    void failed();

    // For tests and benchmarks: the room left in the average buffer and in
    // the cap's (bits, may be negative after a frame larger than planned).
    double averageRoom() const { return window() - fill_; }
    double capRoom() const { return capBuffer() - capFill_; }
    // The predicted size (bits) of the frame last chosen.
    double predicted() const { return pending_.predicted; }

private:
    static double share(int qp);
    bool capped() const;
    double window() const;
    double capBuffer() const;
    int heldQp(std::size_t mb) const;
    // Every macroblock coded at `qp` (a keyframe).
    void holdAll(int qp);
    void measure(const std::uint8_t* luma, int stride, std::size_t mb, double& intra, double& difference);
    // Predicted bits of a P frame at `qp`, split into its parts.
    void predict(int qp, double& changed, double& again) const;

    int width_, height_, columns_, rows_;
    double fps_;
    // Per macroblock: the luma of the picture last coded, its gradient
    // measure, the quantizer it was last coded at and the frame that did.
    std::vector<std::uint8_t> kept_;
    std::vector<float> intra_;
    std::vector<std::uint8_t> qp_;
    std::vector<std::uint32_t> stamp_;
    bool keptValid_ = false;
    // The quantizers of the P frames since a macroblock was coded lower it
    // to theirs (the encoder codes it again where it was coarser): frames in
    // order, quantizers rising, so that the lowest after a frame is the
    // first entry past it.
    struct Lowered {
        std::uint32_t frame;
        int qp;
    };
    std::vector<Lowered> lowered_;
    // The gradient measure of the macroblocks held at each quantizer.
    std::array<double, coarsest + 1> held_{};
    std::uint32_t frame_ = 0;
    struct Changed {
        std::size_t mb;
        int held;  // the quantizer its reference held
    };
    std::vector<Changed> changed_;  // this frame's, reused

    // Rates and buffers, in bits.
    double average_ = 0, peak_ = 0, buffer_ = 0;
    double fill_ = 0, capFill_ = 0;
    std::optional<std::int64_t> lastPts_;

    // Models: bits = k x measure x share(qp), plus a frame's own overhead.
    double kChanged_ = 0.1, kAgain_ = 0.25, kKey_ = 0.45, overhead_ = 400;
    int lastQp_ = 30;
    double lastBits_ = -1;  // of the frame before; none (-1) after a failure
    struct Pending {
        bool active = false, keyframe = false;
        int qp = 0;
        double changed = 0, again = 0, predicted = 0;
    } pending_;
    double changedMeasure_ = 0;  // of this frame's changed macroblocks
    double usualMeasure_ = 0;    // a changed macroblock's, over the recent frames
    double surprise_ = 1;        // this frame's against that, at least 1
};

}  // namespace tolvane
