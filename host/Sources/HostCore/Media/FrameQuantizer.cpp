#include "HostCore/Media/FrameQuantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane {

namespace {

constexpr int samples = 256;  // a macroblock's luma
// A frame is planned to fill at most this share of the room the buffers
// leave, for the prediction's error.
constexpr double planned = 0.9;
// The most the quantizer comes down in one frame from `qp`: coding a
// picture again finer costs ever more the finer it is, and a step the model
// prices too low overflows the buffers, which then take coarse frames to
// drain; so the steps get small towards the finest.
int stepDownFrom(int qp) { return qp > 30 ? 6 : qp > 22 ? 3 : 1; }

}  // namespace

FrameQuantizer::FrameQuantizer(int width, int height, int fps)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), columns_((width_ + 15) / 16),
      rows_((height_ + 15) / 16), fps_(std::max(fps, 1)) {
    const std::size_t mbs = std::size_t(columns_) * std::size_t(rows_);
    kept_.assign(mbs * samples, 0);
    intra_.assign(mbs, 0);
    qp_.assign(mbs, std::uint8_t(coarsest));
    stamp_.assign(mbs, 0);
}

// The bits of a picture at `qp` against those at `finest`. Measured with
// x264 on the desktop, terminal and editor clips (keyframes at quantizers
// 12 to 51: the three clips within a few percent of each other), screen
// content does not halve its bits every six steps, as a picture of natural
// content nearly does: it takes a quarter from 12 to 20, a third from 28 to
// 36, and over half from 44 to 51.
double FrameQuantizer::share(int qp) {
    static const auto table = [] {
        std::array<double, coarsest + 1> t{};
        for (int q = 0; q <= coarsest; ++q) {
            const double d = q - finest;
            t[std::size_t(q)] = std::exp(-(0.03375 * d + 0.000703 * d * d));
        }
        return t;
    }();
    return table[std::size_t(std::clamp(qp, 0, coarsest))];
}

void FrameQuantizer::setRate(std::int64_t averageBitsPerSecond, std::int64_t peakBitsPerSecond,
                             std::int64_t bufferBits) {
    average_ = double(std::max<std::int64_t>(averageBitsPerSecond, 1));
    peak_ = std::max(double(std::max<std::int64_t>(peakBitsPerSecond, 1)), average_);
    buffer_ = double(std::max<std::int64_t>(bufferBits, 1));
}

void FrameQuantizer::setFrameRate(int fps) {
    if (fps > 0) fps_ = fps;
}

bool FrameQuantizer::capped() const { return peak_ > average_ * 1.001; }

// One frame interval of the average rate (at the expected frame rate, or
// the buffer given when that is more); under a cap (the peak above the
// average) up to an eighth of a second of it, never more than the cap.
double FrameQuantizer::window() const {
    const double interval = average_ / fps_;
    if (!capped()) return std::max(interval, buffer_);
    return std::max(interval, std::min(buffer_, average_ / 8));
}

double FrameQuantizer::capBuffer() const { return capped() ? buffer_ : window(); }

int FrameQuantizer::heldQp(std::size_t mb) const {
    const auto after = std::upper_bound(lowered_.begin(), lowered_.end(), stamp_[mb],
                                        [](std::uint32_t frame, const Lowered& l) { return frame < l.frame; });
    return after == lowered_.end() ? qp_[mb] : std::min<int>(qp_[mb], after->qp);
}

void FrameQuantizer::measure(const std::uint8_t* luma, int stride, std::size_t mb, double& intra,
                             double& difference) {
    const int x0 = int(mb % std::size_t(columns_)) * 16, y0 = int(mb / std::size_t(columns_)) * 16;
    const int w = std::min(16, width_ - x0), h = std::min(16, height_ - y0);
    std::uint8_t* kept = kept_.data() + mb * samples;
    const std::uint8_t* at = luma + std::ptrdiff_t(y0) * stride + x0;
    int gradients = 0, sad = 0;
#if defined(__SSE2__)
    if (w == 16 && h == 16 && width_ > 16) {
        // Sums of absolute differences, sixteen samples an instruction: each
        // row against the kept one, the row above and itself one sample over
        // (to the left, or to the right in the first column).
        const int side = x0 > 0 ? -1 : 1;
        __m128i grad = _mm_setzero_si128(), diff = _mm_setzero_si128();
        __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        for (int y = 0; y < 16; ++y) {
            const std::uint8_t* row = at + std::ptrdiff_t(y) * stride;
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            const __m128i beside = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + side));
            __m128i* keptRow = reinterpret_cast<__m128i*>(kept + y * 16);
            grad = _mm_add_epi64(grad, _mm_sad_epu8(here, beside));
            grad = _mm_add_epi64(grad, _mm_sad_epu8(here, above));
            diff = _mm_add_epi64(diff, _mm_sad_epu8(here, _mm_loadu_si128(keptRow)));
            _mm_storeu_si128(keptRow, here);
            above = here;
        }
        gradients = _mm_cvtsi128_si32(grad) + _mm_cvtsi128_si32(_mm_srli_si128(grad, 8));
        sad = _mm_cvtsi128_si32(diff) + _mm_cvtsi128_si32(_mm_srli_si128(diff, 8));
    } else
#endif
    {
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = at + std::ptrdiff_t(y) * stride;
            const std::uint8_t* up = at + std::ptrdiff_t(std::max(y - 1, 0)) * stride;
            for (int x = 0; x < w; ++x) {
                const int side = x > 0 ? row[x - 1] : (w > 1 ? row[1] : row[0]);
                gradients += std::abs(row[x] - side) + std::abs(row[x] - up[x]);
                sad += std::abs(row[x] - kept[y * 16 + x]);
                kept[y * 16 + x] = row[x];
            }
        }
    }
    // In the units of a sample every other one of every other row (what the
    // coefficients were measured with); a flat macroblock still costs its
    // type and a coefficient or two.
    intra = gradients / 4.0 + 32;
    difference = keptValid_ ? std::min<double>(sad / 2.0, intra) + 4 : intra;
}

void FrameQuantizer::predict(int qp, double& changed, double& again) const {
    const double s = share(qp);
    changed = kChanged_ * changedMeasure_ * surprise_ * s;
    again = 0;
    for (int b = qp + 1; b <= coarsest; ++b)
        if (held_[std::size_t(b)] > 0) again += held_[std::size_t(b)] * (s - share(b));
    again *= kAgain_;
}

int FrameQuantizer::choose(const std::uint8_t* luma, int stride, const std::vector<std::uint8_t>* unchanged,
                           std::int64_t pts90k, bool keyframe) {
    const std::size_t mbs = intra_.size();
    if (unchanged && unchanged->size() != mbs) unchanged = nullptr;
    // The buffers drain by the time since the frame before.
    double seconds = 1 / fps_;
    if (lastPts_) seconds = std::clamp(double(pts90k - *lastPts_) / 90000.0, 0.0, 1.0);
    lastPts_ = pts90k;
    fill_ = std::max(0.0, fill_ - average_ * seconds);
    capFill_ = std::max(0.0, capFill_ - peak_ * seconds);
    ++frame_;

    // The changed macroblocks are measured anew; each stays at the quantizer
    // its reference holds, which a finer one codes again like an unchanged
    // one (what is predicted from a coarse picture inherits its error).
    changed_.clear();
    changedMeasure_ = 0;
    for (std::size_t mb = 0; mb < mbs; ++mb) {
        if (unchanged && (*unchanged)[mb]) continue;
        const int held = heldQp(mb);
        changed_.push_back({mb, held});
        double intra = 0, difference = 0;
        measure(luma, stride, mb, intra, difference);
        held_[std::size_t(held)] += intra - intra_[mb];
        intra_[mb] = float(intra);
        changedMeasure_ += difference;
    }
    keptValid_ = true;
    // Content dearer per macroblock than the recent frames' (noise or a
    // photograph after text, a picture after a still screen) costs more
    // than in proportion: such a change is priced by the square of how much
    // dearer it is, so that the model learned on cheaper content does not
    // let it overflow the buffers.
    surprise_ = 1;
    if (!changed_.empty()) {
        const double perMacroblock = changedMeasure_ / double(changed_.size());
        if (usualMeasure_ > 0) surprise_ = std::clamp(perMacroblock / usualMeasure_, 1.0, 16.0);
        usualMeasure_ = usualMeasure_ > 0 ? 0.7 * usualMeasure_ + 0.3 * perMacroblock : perMacroblock;
    }

    const double room = std::min(window() - fill_, capBuffer() - capFill_);
    const double target = planned * std::min(room, average_ / fps_ + (window() - fill_) / 4);
    double total = 0;
    if (keyframe) {
        for (std::size_t mb = 0; mb < mbs; ++mb) total += intra_[mb];
    }
    int qp = coarsest;
    double changed = 0, again = 0;
    for (int q = finest; q <= coarsest; ++q) {
        if (keyframe) {
            changed = kKey_ * total * share(q);
            again = 0;
        } else {
            predict(q, changed, again);
        }
        // A frame of next to nothing is coded as it is even in a full
        // buffer (which drains by an interval a frame): a pointer moving
        // over a still picture gains nothing from a coarser quantizer.
        if (overhead_ + changed + again <= std::max(target, average_ / fps_ / 16) || q == coarsest) {
            qp = q;
            break;
        }
    }
    // Down by at most a step at a time; up at once. Where the frames take
    // less than half the room they may, the quantizer is tried a step finer
    // if that is predicted to take at most the room and half a buffer more:
    // a still picture whose every macroblock is coded again a step finer
    // would otherwise never get finer (its frames drain the half buffer
    // lent at once), and a model that prices that too high learns from what
    // it costs.
    if (!keyframe && qp < lastQp_ - stepDownFrom(lastQp_)) {
        qp = lastQp_ - stepDownFrom(lastQp_);
        predict(qp, changed, again);
    } else if (!keyframe && qp == lastQp_ && qp > finest && lastBits_ >= 0 && lastBits_ < target / 2) {
        double finerChanged = 0, finerAgain = 0;
        predict(qp - 1, finerChanged, finerAgain);
        if (overhead_ + finerChanged + finerAgain <= room + window() / 2) {
            --qp;
            changed = finerChanged;
            again = finerAgain;
        }
    }
    pending_ = {true, keyframe, qp, changed, again, overhead_ + changed + again};

    // What the frame will hold: every macroblock at `qp` after a keyframe;
    // else the changed ones at `qp` and those held coarser lowered to it.
    if (keyframe) {
        holdAll(qp);
    } else {
        while (!lowered_.empty() && lowered_.back().qp >= qp) lowered_.pop_back();
        lowered_.push_back({frame_, qp});
        for (int b = qp + 1; b <= coarsest; ++b) {
            held_[std::size_t(qp)] += held_[std::size_t(b)];
            held_[std::size_t(b)] = 0;
        }
        for (const auto& [mb, held] : changed_) {
            qp_[mb] = std::uint8_t(qp);
            stamp_[mb] = frame_;
            // Those held finer are coded coarser now.
            if (held < qp) {
                held_[std::size_t(held)] -= intra_[mb];
                held_[std::size_t(qp)] += intra_[mb];
            }
        }
    }
    lastQp_ = qp;
    return qp;
}

void FrameQuantizer::holdAll(int qp) {
    double total = 0;
    for (const double h : held_) total += h;
    std::fill(qp_.begin(), qp_.end(), std::uint8_t(qp));
    std::fill(stamp_.begin(), stamp_.end(), frame_);
    lowered_.clear();
    held_.fill(0);
    held_[std::size_t(qp)] = total;
}

void FrameQuantizer::coded(std::size_t bytes, bool keyframe) {
    const double bits = double(bytes) * 8;
    lastBits_ = bits;
    fill_ += bits;
    capFill_ += bits;
    if (!pending_.active) return;
    pending_.active = false;
    // A keyframe the encoder chose itself was priced as a P frame: it holds
    // every macroblock at its quantizer, and the models learn nothing from
    // it.
    if (keyframe != pending_.keyframe) {
        if (keyframe) holdAll(pending_.qp);
        return;
    }
    const double modelled = pending_.changed + pending_.again;
    const double rest = bits - overhead_;
    // A frame of next to nothing but its overhead corrects the overhead.
    if (modelled < overhead_) {
        overhead_ = std::clamp(0.8 * overhead_ + 0.2 * bits, 64.0, std::max(64.0, average_ / fps_ / 4));
        return;
    }
    const double ratio = std::clamp(std::max(rest, 0.1 * modelled) / modelled, 1.0 / 16, 16.0);
    // Faster up than down: a model that predicted too little is corrected
    // before the next frame can overflow.
    const double weight = ratio > 1 ? 0.7 : 0.6;
    if (pending_.keyframe) {
        kKey_ *= std::pow(ratio, weight);
        return;
    }
    kChanged_ *= std::pow(ratio, weight * pending_.changed / modelled);
    kAgain_ *= std::pow(ratio, weight * pending_.again / modelled);
}

void FrameQuantizer::failed() {
    pending_.active = false;
    lastBits_ = -1;
    keptValid_ = false;
}

}  // namespace tolvane
