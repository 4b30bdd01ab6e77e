/*
 * Turns one encoded frame at a time into RTP-style packets with parity, laid out as equal slots in
 * one reused buffer. packetize() first sizes the blocks and their parity, then writes each block's
 * data packets, has encodeParity() compute parity over them and stamps header fields into the
 * parity packets. Sealing comes last, over the whole frame, because parity is computed from
 * unsealed bytes. The sequence number, the cipher's counter, the buffer and a small cache of
 * Reed-Solomon coders carry over from frame to frame.
 */
#include "HostCore/Media/VideoPacketizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CReedSolomon/reed_solomon.h"

namespace tolvane {

namespace {

constexpr std::size_t kSlotHeadroom = PacketSlots::headroom;

// Whole 90 kHz ticks between two capture times, toward zero, low 32 bits.
std::uint32_t ticks90k(double seconds) {
    const double ticks = seconds * 90000.0;
    // The limit sits just under 2^63, so the cast to int64 below stays defined; NaN and infinity
    // give 0.
    if (!std::isfinite(ticks) || std::fabs(ticks) >= 9.2e18) return 0;
    // Going through int64 makes negative times wrap modulo 2^32: -1 tick becomes 0xFFFFFFFF.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(ticks)));
}

// Saturates at 65535, about 6.55 s, to fit the 16-bit header field; 0.0125 s gives 125.
std::uint16_t latencyTenthsOfMs(double seconds) {
    const double tenths = seconds * 10000.0;
    if (!(tenths > 0)) return 0;  // negative or NaN
    return tenths >= 65535.0 ? 65535 : static_cast<std::uint16_t>(tenths);
}

}  // namespace

// One cache slot, which owns its coder; rs stays null until the slot is first used.
struct VideoPacketizer::CachedCoder {
    int ds = 0, ps = 0;
    reed_solomon* rs = nullptr;
};

VideoPacketizer::VideoPacketizer(int packetSize, int minFec, int fecPercent,
                                 std::optional<common::ByteView> encryptionKey, common::BufferPool& buffers,
                                 common::Clock& clock, common::ThreadPool* sealPool)
    : packetSize_(packetSize),
      minFec_(minFec),
      fecPercent_(fecPercent),
      clock_(clock),
      buffers_(buffers) {
    if (encryptionKey) cipher = std::make_unique<VideoCipher>(*encryptionKey, sealPool);
    // A block with parity has at most 255 packets, so packetize() never makes this list
    // reallocate.
    shardPointers_.reserve(255);
    coders_.resize(8);
}

VideoPacketizer::~VideoPacketizer() {
    for (auto& c : coders_) reed_solomon_release(c.rs);
    buffers_.give(std::move(arena_));
}

void VideoPacketizer::writeRTP(std::uint8_t* packet, std::uint32_t seq, std::uint32_t timestamp) {
    packet[0] = 0x90;
    packet[1] = 0x00;
    common::storeBE16(packet + 2, static_cast<std::uint16_t>(seq));
    common::storeBE32(packet + 4, timestamp);
}

int VideoPacketizer::parityCount(int dataShards, int minFec, int fecPercent) {
    if (dataShards >= 255 || dataShards < 1) return 0;
    // The total of data and parity is capped at 255 per block, so 250 data shards get at most 5
    // parity packets whatever minFec asks.
    const int wanted = std::max(0, std::min(255 - dataShards, std::max(dataShards * fecPercent / 100, minFec)));
    // The client learns the count only from the percentage in the header
    // (rounded down there) and rounds back up; its decoding matrix depends on
    // the count, so send no more parity packets than it will count (for 213
    // data shards 41, not 42, at 19 %).
    const int percent = std::min(wanted * 100 / dataShards, int(maxParityPercent));
    return (dataShards * percent + 99) / 100;
}

// Every block but the last holds 213 shards and the last may hold 1023. With packetSize 1024 a
// shard is 1008 bytes, giving 1662 * 1008 - 8 = 1675288. packetSize must exceed 16, or no room is
// left for payload.
std::size_t VideoPacketizer::maxFrameBytes(int packetSize) {
    const std::size_t shard = static_cast<std::size_t>(packetSize - 16);
    const std::size_t shards = std::size_t(shardsPerBlock) * (maxBlocks - 1) + maxBlockShards;
    return shards * shard - frameHeaderSize;
}

reed_solomon* VideoPacketizer::coder(int ds, int ps) {
    // A coder depends only on its shape; a few shapes recur frame after frame.
    for (auto& c : coders_)
        if (c.rs && c.ds == ds && c.ps == ps) return c.rs;
    // Created before a slot is given up, so a failure leaves the cache intact. Slots are replaced
    // in rotation, and the returned coder stays owned by the cache: callers must not release it.
    reed_solomon* rs = reed_solomon_new(ds, ps);
    if (!rs) return nullptr;
    CachedCoder& slot = coders_[nextCoder_];
    nextCoder_ = (nextCoder_ + 1) % coders_.size();
    reed_solomon_release(slot.rs);
    slot = {ds, ps, rs};
    return rs;
}

void VideoPacketizer::encodeParity(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                                   std::size_t blockSize) {
    const int ds = static_cast<int>(data.size()), ps = static_cast<int>(parity.size());
    if (ps == 0) return;
    reed_solomon* rs = coder(ds, ps);
    if (!rs) {
        for (std::uint8_t* p : parity) std::memset(p, 0, blockSize);
        return;
    }
    // The library takes one list of non-const pointers, data first and parity after; this order
    // decides which shards are read and which are written.
    shardPointers_.clear();
    for (const std::uint8_t* d : data) shardPointers_.push_back(const_cast<std::uint8_t*>(d));
    for (std::uint8_t* p : parity) shardPointers_.push_back(p);
    reed_solomon_encode(rs, shardPointers_.data(), ds + ps, static_cast<std::int32_t>(blockSize));
}

const VideoPackets& VideoPacketizer::packetize(const EncodedFrame& frame) {
    // Cleared first, so each early return below hands back an empty result.
    result_ = VideoPackets{};
    const double now = mediaTime(clock_);
    if (!firstCapture) firstCapture = frame.captureTime;

    const std::size_t shard = static_cast<std::size_t>(packetSize_ - 16);
    const std::size_t frameLength = frame.data.size();
    const std::size_t payload = frameHeaderSize + frameLength;
    const std::size_t shards = std::max<std::size_t>(1, (payload + shard - 1) / shard);
    // Surplus shards go to the last block once four are in use: 700 shards make 213, 213, 213 and
    // 61, while 1000 leave 361 in the last, which then gets no parity.
    const int lastBlock = static_cast<int>(std::min<std::size_t>((shards - 1) / shardsPerBlock, maxBlocks - 1));
    const std::size_t lastBlockShards = shards - std::size_t(shardsPerBlock) * lastBlock;
    if (lastBlockShards > std::size_t(maxBlockShards)) return result_;  // the header cannot describe it

    // Parity is counted before anything is written because the buffer must be sized for the whole
    // frame.
    int parity[maxBlocks] = {};
    std::size_t total = shards;
    for (int b = 0; b <= lastBlock; ++b) {
        const int f = b < lastBlock ? shardsPerBlock : static_cast<int>(lastBlockShards);
        parity[b] = parityCount(f, minFec_, fecPercent_);
        total += static_cast<std::size_t>(parity[b]);
    }

    // packetSize leaves out the 16-byte RTP-style header: 1024 gives 1040, which is 32 header
    // bytes plus a 1008-byte shard.
    const std::size_t plain = static_cast<std::size_t>(packetSize_) + 16;
    const std::size_t stride = plain + kSlotHeadroom;
    if (arena_.size() < total * stride) {
        // The first frame takes a buffer from the pool; a larger frame
        // later grows it (and the pool keeps it afterwards if not too large).
        if (arena_.capacity() == 0) arena_ = buffers_.take(total * stride);
        arena_.resize(total * stride);
    }
    // Built only after the resize, which may move the buffer.
    const PacketSlots slots{arena_.data(), stride, total, plain};

    currentTimestamp = ticks90k(frame.captureTime - *firstCapture);
    // Counts the frame header too, and a full last shard reports its whole size, not 0: with
    // 1008-byte shards, a payload of 2016 gives 1008 and 2020 gives 4.
    const std::size_t lastShardBytes = payload % shard == 0 ? shard : payload % shard;
    std::uint8_t frameHeader[frameHeaderSize];
    frameHeader[0] = 0x01;
    common::storeLE16(frameHeader + 1, latencyTenthsOfMs(now - frame.captureTime));
    frameHeader[3] = frame.isKeyframe ? 2 : 1;
    common::storeLE32(frameHeader + 4, static_cast<std::uint32_t>(lastShardBytes));

    const std::uint32_t firstSeq = seq;
    std::size_t slot = 0;
    // Counts data shards only, while slot also counts parity. After a first block with 41 parity
    // packets, the next data packet has global 213 but slot 254.
    std::size_t global = 0;
    for (int b = 0; b <= lastBlock; ++b) {
        const int f = b < lastBlock ? shardsPerBlock : static_cast<int>(lastBlockShards);
        const int p = parity[b];
        const int percent = p == 0 ? 0 : std::min(p * 100 / f, int(maxParityPercent));
        // Last block index in bits 6-7, this block's index in bits 4-5: block 1 of four gives 3 *
        // 64 + 16 = 208.
        const std::uint8_t blockByte = static_cast<std::uint8_t>(lastBlock * 64 + b * 16);
        // Data shard count from bit 22, percentage from bit 4; the shard's index within the block
        // is added from bit 12. Each field's limit keeps it from spilling into the next.
        const std::uint32_t wordBase = static_cast<std::uint32_t>(f) * 4194304u + static_cast<std::uint32_t>(percent) * 16u;
        const std::size_t firstSlot = slot;

        for (int i = 0; i < f; ++i, ++global, ++slot) {
            std::uint8_t* pkt = slots.packet(slot);
            writeRTP(pkt, seq, currentTimestamp);
            // The buffer is reused, so unwritten bytes would carry an earlier frame's contents
            // into the packet and its parity.
            std::memset(pkt + 8, 0, 8);
            common::storeLE32(pkt + 16, seq << 8);
            common::storeLE32(pkt + 20, frameIndex);
            // A frame that fits one shard carries all three flags, 0x07.
            pkt[24] = static_cast<std::uint8_t>(0x01 | (global == 0 ? 0x04 : 0) | (global == shards - 1 ? 0x02 : 0));
            pkt[25] = 0x00;
            pkt[26] = 0x10;
            pkt[27] = blockByte;
            common::storeLE32(pkt + 28, wordBase + static_cast<std::uint32_t>(i) * 4096u);

            // Payload bytes [offset, offset + shard): the frame header, then the frame.
            std::uint8_t* out = pkt + headerSize;
            // The first 1008-byte shard takes the 8 header bytes and 1000 frame bytes; the second
            // starts at payload offset 1008, frame byte 1000.
            std::size_t offset = global * shard, filled = 0;
            if (offset < frameHeaderSize) {
                const std::size_t n = std::min(shard, frameHeaderSize - offset);
                std::memcpy(out, frameHeader + offset, n);
                filled = n;
                offset += n;
            }
            if (filled < shard && offset < payload) {
                const std::size_t n = std::min(shard - filled, payload - offset);
                std::memcpy(out + filled, frame.data.data() + (offset - frameHeaderSize), n);
                filled += n;
            }
            if (filled < shard) std::memset(out + filled, 0, shard - filled);
            ++seq;
        }

        if (p > 0) {
            // 255 entries suffice: parityCount() returns 0 from 255 data shards up and otherwise
            // keeps data plus parity within 255.
            const std::uint8_t* data[255];
            std::uint8_t* outs[255];
            for (int i = 0; i < f; ++i) data[i] = slots.packet(firstSlot + std::size_t(i));
            for (int i = 0; i < p; ++i) outs[i] = slots.packet(slot + std::size_t(i));
            encodeParity({data, std::size_t(f)}, {outs, std::size_t(p)}, plain);
            // Must follow the encoding, which fills the whole packet. The fields written here
            // replace parity bytes; the timestamp, flags and payload positions keep their computed
            // parity.
            for (int i = 0; i < p; ++i, ++slot) {
                std::uint8_t* pkt = slots.packet(slot);
                pkt[0] = 0x90;
                pkt[1] = 0x00;
                common::storeBE16(pkt + 2, static_cast<std::uint16_t>(seq));
                common::storeLE32(pkt + 20, frameIndex);
                pkt[26] = 0x10;
                pkt[27] = blockByte;
                common::storeLE32(pkt + 28, wordBase + static_cast<std::uint32_t>(f + i) * 4096u);
                ++seq;
            }
        }
    }

    if (cipher) {
        const std::uint64_t first = cipher->counter;
        if (!cipher->sealAll(slots, first, frameIndex)) {
            // Undoes the numbers used by this frame, so the next one starts from the same seq; the
            // cipher's counter has not been advanced yet.
            seq = firstSeq;
            return result_;
        }
        cipher->counter = first + total;
    }

    result_.base_ = arena_.data();
    result_.stride_ = stride;
    // Unsealed packets start after the slot's headroom, whereas sealed ones start at the slot's
    // first byte and are longer by the cipher's overhead.
    result_.offset_ = cipher ? 0 : kSlotHeadroom;
    result_.length_ = cipher ? plain + VideoCipher::overhead : plain;
    result_.count_ = total;
    return result_;
}

}  // namespace tolvane
