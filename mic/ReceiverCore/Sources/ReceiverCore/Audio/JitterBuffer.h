#pragma once
// Holds the laptop's microphone audio between the network and the render
// pump: 48 kHz mono 16-bit samples in frames of 480 (10 ms), addressed by
// frame number (sequence number minus the base sequence, the first sequence
// stored since the last flush). Frames that arrive out of order are put back
// in order, frames that come too late or twice are refused, at most 25
// frames (250 ms) are kept, and a frame that never came plays as silence.
//
// Frame n lives in slot n mod 32. Every stored frame lies within
// playoutFrame ..< playoutFrame + 25, so no two stored frames share a slot.
//
// One lock guards everything but the running total. insert() runs on the
// network queue; read(), discard() and flush() on the pump queue. All storage
// is allocated here once; no operation allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "ReceiverCore/Support/AtomicU64.h"

namespace vxl {

class JitterBuffer {
public:
    static constexpr int frameSamples = 480;
    static constexpr int capSamples = 12000;
    // Published depths; no rule of the buffer uses them.
    static constexpr int targetDepthSamples = 2880;
    static constexpr int minDepthSamples = 1920;
    static constexpr int maxDepthSamples = 5760;

    static constexpr int slotCount = 32;
    // A sequence this far above the base starts the numbering over.
    static constexpr std::uint64_t rebaseDistance = std::uint64_t(1) << 62;
    static constexpr std::int64_t maxSpanFrames = capSamples / frameSamples;  // 25

    // What insert() did with a frame.
    struct InsertOutcome {
        enum class Kind { storedDroppingOldest, stored, late, duplicate };
        Kind kind = Kind::stored;
        int dropped = 0;  // older frames dropped (storedDroppingOldest only)

        static InsertOutcome storedDroppingOldest(int n) { return {Kind::storedDroppingOldest, n}; }
        static InsertOutcome stored() { return {Kind::stored, 0}; }
        static InsertOutcome late() { return {Kind::late, 0}; }
        static InsertOutcome duplicate() { return {Kind::duplicate, 0}; }
        bool operator==(const InsertOutcome&) const = default;
    };

    JitterBuffer();
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Stores one frame; `samples` must hold exactly 480 samples (anything
    // else is a caller error and is refused as late without changing
    // anything).
    InsertOutcome insert(std::uint64_t sequence, std::span<const std::int16_t> samples);

    // Samples from the playout point to the end of the highest stored frame;
    // missing frames inside that span count as buffered.
    int occupancySamples() const;
    bool hasReceivedAudio() const;

    // Writes exactly `count` samples (silence where frames are missing) and
    // advances the playout point by `count`. Returns how many missing frames
    // began within the read. Without a base it writes silence and moves
    // nothing.
    int read(std::int16_t* destination, int count);

    // Drops up to `samples` buffered samples from the playout point; returns
    // how many were dropped (never more than occupancySamples()).
    int discard(int samples);

    // Forgets every frame and the base sequence.
    void flush();

    // Samples ever stored (480 per stored frame); flush() leaves it alone.
    const AtomicU64& totalInsertedSamples() const { return totalInsertedSamples_; }

private:
    int occupancyLocked() const;
    // Moves the playout point forward by n samples; with `out` it also copies
    // the samples (silence for missing frames) and counts missing frames.
    int advanceLocked(int n, std::int16_t* out);

    mutable std::mutex lock_;
    std::array<std::int16_t, slotCount * frameSamples> slots_{};
    std::array<std::int64_t, slotCount> slotFrame_;
    AtomicU64 totalInsertedSamples_{0};
    std::optional<std::uint64_t> baseSequence_;
    std::int64_t playoutFrame_ = 0;
    int intraOffset_ = 0;
    std::int64_t highestFrame_ = -1;
};

}  // namespace vxl
