#pragma once
// Byte buffers that keep their capacity from one use to the next. A frame's
// buffer is taken, filled, handed on (possibly to another thread) and given
// back when the frame is done; the next frame, also the next stream's, takes
// it again instead of allocating. The pool is sized by the stream it serves:
// how large a buffer it keeps and how many spares.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/Bytes.h"

namespace common {

class BufferPool {
public:
    // Keeps at most `maxSpares` spare buffers of at most `maxBufferBytes`
    // capacity each.
    explicit BufferPool(std::size_t maxBufferBytes = 1 << 20, std::size_t maxSpares = 8);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer with room for at least `bytes`: the smallest spare
    // that has that room, else a spare grown to it, else a new one.
    Bytes take(std::size_t bytes);
    // Gives a buffer back; its contents are dropped. One larger than the
    // pool keeps, or one beyond the spare count, is freed.
    void give(Bytes&& buffer);

    // Sizes the pool for a stream: spares larger than `maxBufferBytes` and
    // spares beyond `maxSpares` are freed at once.
    void fit(std::size_t maxBufferBytes, std::size_t maxSpares);
    // Frees every spare.
    void clear();

    struct Stats {
        std::size_t spares = 0;
        std::size_t spareBytes = 0;  // their capacity together
        std::uint64_t taken = 0;
        std::uint64_t reused = 0;    // takes served by a spare without growing it
        std::uint64_t allocated = 0; // takes that allocated (a new buffer or a grown spare)
    };
    Stats stats() const;
    std::size_t maxBufferBytes() const;

private:

    mutable std::mutex mutex_;
    std::size_t maxBufferBytes_;
    std::size_t maxSpares_;
    std::vector<Bytes> spares_;
    Stats counts_;
};

}  // namespace common
