#pragma once
// The sizing of an engine's video frame buffers: encoded frames (filled on
// the encoder's thread, given back by the send queue once packetised) and the
// packetiser's packet, parity and sealing buffer. The engine owns one pool of
// them (EngineContext::videoFrameBuffers) that serves each of its streams in
// turn, so a new session takes the buffers the last one gave back; each
// stream sizes it at its start.

#include <cstddef>

#include "common/BufferPool.h"

namespace tolvane {

// What the pool keeps for a stream of this size and rate: the largest buffer
// kept (a quarter second of the stream's bytes, within 256 KiB to 4 MiB;
// larger frames are rare keyframes whose buffers are freed) and how many.
struct VideoBufferSizing {
    std::size_t maxBufferBytes;
    std::size_t spares;
};
VideoBufferSizing videoBufferSizing(int width, int height, int bitrateKbps);

// Sizes `pool` for a stream starting now.
void fitVideoFrameBuffers(common::BufferPool& pool, int width, int height, int bitrateKbps);

}  // namespace tolvane
