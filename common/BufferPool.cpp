/*
 * Lends out byte buffers and takes them back, so that a buffer's capacity outlives one use. A
 * buffer moves out of the spare list in take, belongs to the caller meanwhile, and returns through
 * give, which keeps it only within the current limits. One mutex guards the spares, the limits and
 * the counters, while growing and freeing memory happens after it is released.
 */
#include "common/BufferPool.h"

#include <algorithm>

namespace common {

BufferPool::BufferPool(std::size_t maxBufferBytes, std::size_t maxSpares)
    : maxBufferBytes_(maxBufferBytes), maxSpares_(maxSpares) {}

Bytes BufferPool::take(std::size_t bytes) {
    Bytes buffer;
    {
        std::lock_guard guard(mutex_);
        ++counts_.taken;
        // The smallest spare with room; else the largest, grown below.
        auto best = spares_.end();
        // With spares of 1000, 8000 and 100000 bytes, a request for 5000 picks 8000; a request for
        // 200000 fits none and picks 100000.
        for (auto it = spares_.begin(); it != spares_.end(); ++it) {
            const bool fits = it->capacity() >= bytes;
            if (best == spares_.end()) {
                best = it;
                continue;
            }
            const bool bestFits = best->capacity() >= bytes;
            if (fits && (!bestFits || it->capacity() < best->capacity())) best = it;
            if (!fits && !bestFits && it->capacity() > best->capacity()) best = it;
        }
        if (best != spares_.end()) {
            buffer = std::move(*best);
            spares_.erase(best);
        }
        if (buffer.capacity() >= bytes && buffer.capacity() > 0)
            ++counts_.reused;
        else
            ++counts_.allocated;
    }
    buffer.clear();
    // Growing happens outside the lock and on an emptied buffer, so no old bytes are copied.
    buffer.reserve(bytes);
    return buffer;
}

void BufferPool::give(Bytes&& buffer) {
    Bytes freed;  // released outside the lock
    {
        std::lock_guard guard(mutex_);
        if (buffer.capacity() == 0 || buffer.capacity() > maxBufferBytes_ || spares_.size() >= maxSpares_) {
            freed = std::move(buffer);
        } else {
            buffer.clear();
            spares_.push_back(std::move(buffer));
        }
    }
}

void BufferPool::fit(std::size_t maxBufferBytes, std::size_t maxSpares) {
    std::vector<Bytes> freed;
    {
        std::lock_guard guard(mutex_);
        maxBufferBytes_ = maxBufferBytes;
        maxSpares_ = maxSpares;
        // Moves the spares that still fit to the front in their order; the tail from keep onwards
        // goes to freed.
        auto keep = std::stable_partition(spares_.begin(), spares_.end(),
                                          [&](const Bytes& b) { return b.capacity() <= maxBufferBytes_; });
        for (auto it = keep; it != spares_.end(); ++it) freed.push_back(std::move(*it));
        spares_.erase(keep, spares_.end());
        while (spares_.size() > maxSpares_) {
            freed.push_back(std::move(spares_.back()));
            spares_.pop_back();
        }
    }
}

void BufferPool::clear() {
    // Declared before the guard, so it is destroyed after the guard unlocks and the memory is
    // released without holding up other threads.
    std::vector<Bytes> freed;
    std::lock_guard guard(mutex_);
    freed.swap(spares_);
}

BufferPool::Stats BufferPool::stats() const {
    std::lock_guard guard(mutex_);
    Stats s = counts_;
    s.spares = spares_.size();
    for (const auto& b : spares_) s.spareBytes += b.capacity();
    return s;
}

std::size_t BufferPool::maxBufferBytes() const {
    std::lock_guard guard(mutex_);
    return maxBufferBytes_;
}

}  // namespace common
