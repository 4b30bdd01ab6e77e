#pragma once
// A lock-free single-producer single-consumer ring of interleaved float
// frames between the render pump (producer) and the audio device's render
// thread (consumer). `head` counts frames ever read and is written only by
// the consumer; `tail` counts frames ever written and is written only by the
// producer. Each side reads the other's counter with acquire ordering and
// publishes its own with release ordering, so the copied samples are visible
// before the counter that covers them. A flush request crosses from the
// producer as a flag that the consumer carries out at its next pop.
//
// pop() takes no lock, allocates nothing and makes no system call.

#include <cstdint>
#include <memory>

#include "ReceiverCore/Support/AtomicU64.h"

namespace vxl {

class SPSCRing {
public:
    // Both must be positive (std::invalid_argument otherwise).
    SPSCRing(int capacityFrames, int channels);
    SPSCRing(const SPSCRing&) = delete;
    SPSCRing& operator=(const SPSCRing&) = delete;

    // Producer: copies up to `frames` frames; returns how many were taken.
    int push(const float* source, int frames);
    // Consumer: copies up to `frames` frames; returns how many were
    // delivered. A pending flush is carried out instead (returns 0).
    int pop(float* destination, int frames);

    // Producer: the consumer empties the ring at its next pop.
    void requestFlush();
    // Producer, only while no consumer runs: empties the ring at once.
    void clearWhileConsumerStopped();

    int occupancyFrames() const;
    int capacityFrames() const { return capacityFrames_; }
    int channels() const { return channels_; }

private:
    void copyIn(std::uint64_t position, const float* source, int frames);
    void copyOut(std::uint64_t position, float* destination, int frames) const;

    const int capacityFrames_;
    const int channels_;
    std::unique_ptr<float[]> storage_;
    AtomicU64 head_{0};
    AtomicU64 tail_{0};
    AtomicU64 flushFlag_{0};
};

}  // namespace vxl
