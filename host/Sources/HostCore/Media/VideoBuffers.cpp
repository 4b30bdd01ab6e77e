#include "HostCore/Media/VideoBuffers.h"

#include <algorithm>
#include <cstdint>

namespace tolvane {

namespace {
// Two frames inside the encoder, up to four queued for sending, the one
// being packetised and the packetiser's own buffer.
constexpr std::size_t kSpares = 8;
}  // namespace

VideoBufferSizing videoBufferSizing(int width, int height, int bitrateKbps) {
    const std::int64_t quarterSecond = std::int64_t(std::max(bitrateKbps, 0)) * 1000 / 8 / 4;
    // Never more than an uncompressed 4:2:0 picture.
    const std::int64_t picture = std::int64_t(std::max(width, 16)) * std::max(height, 16) * 3 / 2;
    const std::int64_t bytes = std::clamp<std::int64_t>(std::min(quarterSecond, picture), 256 << 10, 4 << 20);
    return {static_cast<std::size_t>(bytes), kSpares};
}

void fitVideoFrameBuffers(common::BufferPool& pool, int width, int height, int bitrateKbps) {
    const auto sizing = videoBufferSizing(width, height, bitrateKbps);
    pool.fit(sizing.maxBufferBytes, sizing.spares);
}

}  // namespace tolvane
