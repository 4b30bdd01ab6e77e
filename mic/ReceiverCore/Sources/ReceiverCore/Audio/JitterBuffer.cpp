/*
 * Turns each sequence number into a frame number and a slot, and moves one playout point through
 * those frames. A slot's tag in slotFrame_ is the number of the frame it holds, or -1 when free.
 * insert() can jump the playout point forward when a frame lies far ahead; read() and discard()
 * share advanceLocked(), which frees slots as it leaves them. The Locked helpers need lock_
 * already held.
 */
#include "ReceiverCore/Audio/JitterBuffer.h"

#include <algorithm>
#include <cstring>

namespace vxl {

JitterBuffer::JitterBuffer() { slotFrame_.fill(-1); }

JitterBuffer::InsertOutcome JitterBuffer::insert(std::uint64_t sequence, std::span<const std::int16_t> samples) {
    if (samples.size() != std::size_t(frameSamples)) return InsertOutcome::late();
    std::lock_guard guard(lock_);
    if (!baseSequence_) baseSequence_ = sequence;

    int dropped = 0;
    std::int64_t frame;
    if (sequence < *baseSequence_) {
        // The playout point is never negative, so -1 makes the check below refuse a sequence from
        // before the base as late.
        frame = -1;
    } else if (const std::uint64_t diff = sequence - *baseSequence_; diff >= rebaseDistance) {
        // Too far ahead to number: start over from this frame. (A frame
        // number this large would leave the playout point too little room
        // to advance without overflowing.)
        for (std::int64_t& f : slotFrame_) {
            if (f >= playoutFrame_) ++dropped;
            f = -1;
        }
        baseSequence_ = sequence;
        playoutFrame_ = 0;
        intraOffset_ = 0;
        highestFrame_ = -1;
        frame = 0;
    } else {
        frame = std::int64_t(diff);
    }

    if (frame < playoutFrame_) return InsertOutcome::late();

    if (frame - playoutFrame_ > maxSpanFrames - 1) {
        // Far ahead: keep only the 25 frames ending with this one. The slots
        // are walked, not the frame numbers, which may be far apart.
        const std::int64_t newPlayout = frame - (maxSpanFrames - 1);
        // With the playout point at 0, frame 30 moves it to 6 and drops whichever of frames 0 to 5
        // are stored; 6 to 30 is 25 frames.
        for (std::int64_t& f : slotFrame_) {
            if (f >= playoutFrame_ && f < newPlayout) {
                f = -1;
                ++dropped;
            }
        }
        playoutFrame_ = newPlayout;
        intraOffset_ = 0;
    }

    const auto slot = std::size_t(frame % slotCount);
    // Only a frame still held can match here; a repeat of one already played out was refused above
    // as late.
    if (slotFrame_[slot] == frame) return InsertOutcome::duplicate();

    std::memcpy(&slots_[slot * frameSamples], samples.data(), sizeof(std::int16_t) * frameSamples);
    slotFrame_[slot] = frame;
    highestFrame_ = std::max(highestFrame_, frame);
    totalInsertedSamples_.add(frameSamples);
    return dropped > 0 ? InsertOutcome::storedDroppingOldest(dropped) : InsertOutcome::stored();
}

int JitterBuffer::occupancyLocked() const {
    if (!baseSequence_ || highestFrame_ < playoutFrame_) return 0;
    // Playout frame 3 at offset 96 with highest frame 5 gives 3 * 480 - 96 = 1344 samples.
    return int(highestFrame_ - playoutFrame_ + 1) * frameSamples - intraOffset_;
}

int JitterBuffer::occupancySamples() const {
    std::lock_guard guard(lock_);
    return occupancyLocked();
}

bool JitterBuffer::hasReceivedAudio() const {
    std::lock_guard guard(lock_);
    return baseSequence_.has_value();
}

int JitterBuffer::advanceLocked(int n, std::int16_t* out) {
    int missing = 0;
    while (n > 0) {
        const auto slot = std::size_t(playoutFrame_ % slotCount);
        const bool present = slotFrame_[slot] == playoutFrame_;
        const int step = std::min(frameSamples - intraOffset_, n);
        if (out) {
            if (present) {
                std::memcpy(out, &slots_[slot * frameSamples + std::size_t(intraOffset_)], sizeof(std::int16_t) * step);
            } else {
                std::memset(out, 0, sizeof(std::int16_t) * step);
                // Counted only at the frame's first sample, so a missing frame read in pieces of
                // 96 samples counts once, not five times.
                if (intraOffset_ == 0) ++missing;
            }
            out += step;
        }
        intraOffset_ += step;
        n -= step;
        if (intraOffset_ == frameSamples) {
            if (present) slotFrame_[slot] = -1;
            ++playoutFrame_;
            intraOffset_ = 0;
        }
    }
    return missing;
}

int JitterBuffer::read(std::int16_t* destination, int count) {
    if (count <= 0) return 0;
    std::lock_guard guard(lock_);
    if (!baseSequence_) {
        std::memset(destination, 0, sizeof(std::int16_t) * std::size_t(count));
        return 0;
    }
    // Reading past the highest stored frame still advances the playout point, so frames that
    // arrive afterwards for that stretch are late.
    return advanceLocked(count, destination);
}

int JitterBuffer::discard(int samples) {
    std::lock_guard guard(lock_);
    if (!baseSequence_ || samples <= 0) return 0;
    // Capped at the occupancy so that, unlike read(), a discard never moves past the end of the
    // highest stored frame.
    const int k = std::min(samples, occupancyLocked());
    advanceLocked(k, nullptr);
    return k;
}

void JitterBuffer::flush() {
    std::lock_guard guard(lock_);
    slotFrame_.fill(-1);
    baseSequence_.reset();
    playoutFrame_ = 0;
    intraOffset_ = 0;
    highestFrame_ = -1;
}

}  // namespace vxl
