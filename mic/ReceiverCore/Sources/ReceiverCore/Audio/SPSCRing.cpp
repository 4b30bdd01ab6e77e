/*
 * Moves interleaved frames through a fixed buffer using two counters that keep growing and are
 * reduced modulo the capacity only when samples are copied. The difference between the counters is
 * the fill level, so a full ring and an empty one stay distinct without a spare slot. Both push
 * and pop copy first and advance their own counter afterwards.
 */
#include "ReceiverCore/Audio/SPSCRing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vxl {

SPSCRing::SPSCRing(int capacityFrames, int channels) : capacityFrames_(capacityFrames), channels_(channels) {
    if (capacityFrames <= 0 || channels <= 0) throw std::invalid_argument("SPSCRing: capacity and channels > 0");
    storage_ = std::make_unique<float[]>(std::size_t(capacityFrames) * std::size_t(channels));  // zeroed
}

void SPSCRing::copyIn(std::uint64_t position, const float* source, int frames) {
    const auto start = std::size_t(position % std::uint64_t(capacityFrames_));
    // A copy is split where the storage ends: with capacity 12000, position 11990 and 20 frames,
    // 10 go to the end and 10 to index 0.
    const std::size_t first = std::min(std::size_t(frames), std::size_t(capacityFrames_) - start);
    const auto ch = std::size_t(channels_);
    std::memcpy(&storage_[start * ch], source, first * ch * sizeof(float));
    if (first < std::size_t(frames))
        std::memcpy(&storage_[0], source + first * ch, (std::size_t(frames) - first) * ch * sizeof(float));
}

void SPSCRing::copyOut(std::uint64_t position, float* destination, int frames) const {
    const auto start = std::size_t(position % std::uint64_t(capacityFrames_));
    const std::size_t first = std::min(std::size_t(frames), std::size_t(capacityFrames_) - start);
    const auto ch = std::size_t(channels_);
    std::memcpy(destination, &storage_[start * ch], first * ch * sizeof(float));
    if (first < std::size_t(frames))
        std::memcpy(destination + first * ch, &storage_[0], (std::size_t(frames) - first) * ch * sizeof(float));
}

int SPSCRing::push(const float* source, int frames) {
    if (frames <= 0) return 0;
    const std::uint64_t head = head_.value();
    // The consumer may raise head after it was read, so the free space can only be underestimated
    // and unread frames are not overwritten.
    const std::uint64_t tail = tail_.value();
    const std::uint64_t used = tail - head;
    const std::uint64_t free = used >= std::uint64_t(capacityFrames_) ? 0 : std::uint64_t(capacityFrames_) - used;
    const int k = int(std::min<std::uint64_t>(free, std::uint64_t(frames)));
    if (k == 0) return 0;
    copyIn(tail, source, k);
    tail_.setValue(tail + std::uint64_t(k));
    return k;
}

int SPSCRing::pop(float* destination, int frames) {
    // The exchange reads and clears the request in one step, so a request made just afterwards
    // waits for the next pop. This comes before the size check, so even a pop of 0 frames carries
    // out the flush.
    if (flushFlag_.exchange(0) != 0) {
        // Frames pushed between the request and this pop are dropped too, because tail is read
        // here.
        head_.setValue(tail_.value());
        return 0;
    }
    if (frames <= 0) return 0;
    const std::uint64_t head = head_.value();
    const std::uint64_t tail = tail_.value();
    const int k = int(std::min<std::uint64_t>(tail - head, std::uint64_t(frames)));
    if (k == 0) return 0;
    copyOut(head, destination, k);
    // Advancing head frees the slots for the producer, so it must follow the copy.
    head_.setValue(head + std::uint64_t(k));
    return k;
}

void SPSCRing::requestFlush() { flushFlag_.setValue(1); }

// This writes the consumer's counter from the other side; a pop running at the same time could
// store its own older position over it.
void SPSCRing::clearWhileConsumerStopped() { head_.setValue(tail_.value()); }

int SPSCRing::occupancyFrames() const {
    // Head may be out of date by the time tail is read. With capacity 100, a head read at 0
    // followed by 60 frames popped and 160 pushed in total would give 160, hence the upper limit.
    const std::uint64_t head = head_.value();
    const std::uint64_t tail = tail_.value();
    // The two loads are not one instant; a consumer may have moved past the
    // tail that was read first only if head was read second, so clamp.
    return tail > head ? int(std::min<std::uint64_t>(tail - head, std::uint64_t(capacityFrames_))) : 0;
}

}  // namespace vxl
