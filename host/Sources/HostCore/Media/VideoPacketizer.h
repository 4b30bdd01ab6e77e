#pragma once
// Cuts encoded frames into video packets: a 16-byte RTP-style header, a
// 16-byte video header and one shard of the frame payload (an 8-byte frame
// header and the frame). Shards are grouped into at most four blocks, each
// protected by Reed-Solomon parity packets computed over whole packets, and
// every packet is optionally sealed with AES-128-GCM.
//
// All packets of a frame live in one reused buffer, taken from a buffer pool
// and given back when the packetiser goes; the packets returned by
// packetize() are views into it, valid until the next call. Not thread-safe:
// the owner calls it from one queue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "HostCore/Media/EncodedFrame.h"
#include "HostCore/Media/VideoCipher.h"
#include "common/BufferPool.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/ThreadPool.h"

struct _reed_solomon;

namespace tolvane {

// A frame's packets in wire order.
class VideoPackets {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    common::ByteView operator[](std::size_t i) const { return {base_ + i * stride_ + offset_, length_}; }

private:
    friend class VideoPacketizer;
    const std::uint8_t* base_ = nullptr;
    std::size_t stride_ = 0, offset_ = 0, length_ = 0, count_ = 0;
};

class VideoPacketizer {
public:
    static constexpr int headerSize = 32;         // RTP-style header + video header
    static constexpr int frameHeaderSize = 8;
    static constexpr int shardsPerBlock = 213;
    static constexpr int maxBlocks = 4;
    static constexpr int maxBlockShards = 1023;   // the 10-bit shard-count field
    static constexpr int maxParityPercent = 255;  // the 8-bit percentage field

    // `packetSize` is header-less: video header + shard (each packet is
    // packetSize + 16 bytes). `encryptionKey`, when given, must be 16 bytes.
    // `buffers`: where the packet buffer comes from and goes back to (the
    // engine's video frame buffers); it must outlive the packetiser.
    VideoPacketizer(int packetSize, int minFec, int fecPercent, std::optional<common::ByteView> encryptionKey,
                    common::BufferPool& buffers, common::Clock& clock = common::systemClock(),
                    common::ThreadPool* sealPool = &common::globalPool());
    ~VideoPacketizer();
    VideoPacketizer(const VideoPacketizer&) = delete;
    VideoPacketizer& operator=(const VideoPacketizer&) = delete;

    // The frame's packets, ready to send. Empty when the frame cannot be sent:
    // its last block would need more than 1023 data shards (see maxFrameBytes)
    // or sealing failed; then no counter moves.
    const VideoPackets& packetize(const EncodedFrame& frame);

    // Bytes 0-7 of a data packet: 0x90, 0x00, low 16 bits of seq and the
    // timestamp, both big-endian.
    static void writeRTP(std::uint8_t* packet, std::uint32_t seq, std::uint32_t timestamp);
    // Fills `parity` (blockSize bytes each) with the parity of `data` under
    // the default matrix; leaves it zero-filled when no coder can be made.
    void encodeParity(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                      std::size_t blockSize);

    // Parity packets of a block of F data shards.
    static int parityCount(int dataShards, int minFec, int fecPercent);
    // The largest frame that fits the header fields at this packet size.
    static std::size_t maxFrameBytes(int packetSize);

    int packetSize() const { return packetSize_; }
    bool sealed() const { return cipher != nullptr; }

    // Packetiser state; frameIndex is advanced by the send queue.
    std::uint32_t seq = 0;
    std::uint32_t frameIndex = 0;
    std::uint32_t currentTimestamp = 0;
    std::optional<double> firstCapture;
    std::unique_ptr<VideoCipher> cipher;

private:
    struct CachedCoder;
    _reed_solomon* coder(int ds, int ps);

    const int packetSize_;
    const int minFec_;
    const int fecPercent_;
    common::Clock& clock_;
    common::BufferPool& buffers_;

    common::Bytes arena_;
    VideoPackets result_;
    std::vector<std::uint8_t*> shardPointers_;
    std::vector<CachedCoder> coders_;
    std::size_t nextCoder_ = 0;
};

}  // namespace tolvane
