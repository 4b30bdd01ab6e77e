/*
 * Checks what VideoPacketizer makes of a frame: header bytes, parity counts, block splits,
 * sequence numbers, sealing, and the recovery of lost packets. A test builds a repeatable random
 * frame, packetises it and reads the result at raw offsets or through parse, which fits unsealed
 * packets. A length of n * kShard - 8 fills n shards exactly, because an 8-byte frame header goes
 * in front of the data and takes part of the first shard. The packetizer's seq and its cipher's
 * counter run on from frame to frame, so the order of calls within a test matters.
 */
#include "HostCore/Media/VideoPacketizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "CReedSolomon/reed_solomon_kernels.h"
#include "CReedSolomon/testing/IsalRebuild.h"
#include "common/Crypto.h"

namespace tolvane {
namespace {

using common::Bytes;
using common::ByteView;

constexpr int kPacketSize = 1392;
// Frame bytes carried by one packet: 1392 - 16 = 1376. An unsealed packet is 1408 bytes long, so
// the other 32 are its header.
constexpr int kShard = kPacketSize - 16;

// The same seed gives the same bytes, so several packetizers can be fed equal frames and compared.
// captureTime is in seconds on the scale of mediaTime.
EncodedFrame packetizerFrameOf(std::size_t length, double captureTime, bool keyframe = false, unsigned seed = 1) {
    EncodedFrame f;
    f.data.resize(length);
    std::mt19937 rng(seed);
    for (auto& b : f.data) b = std::uint8_t(rng());
    f.isKeyframe = keyframe;
    f.captureTime = captureTime;
    return f;
}

struct Header {
    std::uint16_t rtpSeq;
    std::uint32_t timestamp, seqField, frameIndex, parityWord;
    std::uint8_t flags, blockByte;
    // parityWord packs three numbers: data shards in the top 10 bits, the index in the next 10,
    // the percentage in the 8 below. 0x00400C80 reads as 1 data shard, index 0, 200 percent.
    int index() const { return (parityWord >> 12) & 0x3FF; }
    int dataShards() const { return parityWord >> 22; }
    int percent() const { return (parityWord >> 4) & 0xFF; }
};

// The two RTP fields are big-endian, the others little-endian. The values fill Header in its order
// of declaration, so a field moved there must move here too. At least 32 unsealed bytes are
// needed.
Header parse(ByteView p) {
    return {common::loadBE16(p.data() + 2), common::loadBE32(p.data() + 4), common::loadLE32(p.data() + 16),
            common::loadLE32(p.data() + 20), common::loadLE32(p.data() + 28), p[24], p[27]};
}

// Gives the packets storage of their own, so they can still be compared after the packetizer has
// taken another frame.
std::vector<Bytes> copyAll(const VideoPackets& packets) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < packets.size(); ++i) out.emplace_back(packets[i].begin(), packets[i].end());
    return out;
}

class VideoPacketizerTest : public ::testing::Test {
protected:
    // No test moves this clock, so a frame captured at now() - age has exactly that age when it is
    // packetised.
    common::ManualClock clock;
    common::BufferPool buffers;
    double now() const { return mediaTime(clock); }
};

TEST_F(VideoPacketizerTest, OneShardFrameHasExactHeaderAndTwoParityPackets) {
    // The arguments after the packet size are the least parity per block and the parity
    // percentage; no key means unsealed packets, and no pool means no other threads.
    VideoPacketizer p(kPacketSize, 2, 20, std::nullopt, buffers, clock, nullptr);
    const auto frame = packetizerFrameOf(100, now() - 0.01235, true);
    auto packets = copyAll(p.packetize(frame));
    ASSERT_EQ(packets.size(), 3u);
    for (const auto& pkt : packets) EXPECT_EQ(pkt.size(), std::size_t(kPacketSize + 16));

    // The age of 0.01235 s is 123.5 tenths of a millisecond, cut to 123 (0x7B). The last shard
    // holds 8 + 100 = 108 bytes (0x6C). The parity word 0x00400C80 appears low byte first.
    const Bytes expected = {
        0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // RTP: seq 0, timestamp 0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00,                          // seq * 256
        0x00, 0x00, 0x00, 0x00,                          // frame index
        0x07, 0x00, 0x10, 0x00,                          // first+last, block byte 0
        0x80, 0x0C, 0x40, 0x00,                          // 1 << 22 | 200 << 4
        0x01, 0x7B, 0x00, 0x02, 0x6C, 0x00, 0x00, 0x00,  // frame header: latency 123, keyframe, last 108
    };
    // The data starts at 40: 32 bytes of packet header, then 8 of frame header. It ends at 140,
    // and the rest of the shard must be zero, since parity is computed over packets of full
    // length.
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 40), expected);
    EXPECT_TRUE(std::equal(frame.data.begin(), frame.data.end(), packets[0].begin() + 40));
    EXPECT_TRUE(std::all_of(packets[0].begin() + 140, packets[0].end(), [](auto b) { return b == 0; }));

    // The minimum of 2 wins over 20 percent of one shard, so the percentage is 2 * 100 / 1 = 200.
    // Parity packets continue the data packet's index and sequence number.
    for (int i = 1; i <= 2; ++i) {
        const Header h = parse(packets[i]);
        EXPECT_EQ(h.rtpSeq, i);
        EXPECT_EQ(h.index(), i);
        EXPECT_EQ(h.dataShards(), 1);
        EXPECT_EQ(h.percent(), 200);
        EXPECT_EQ(h.blockByte, 0);
        EXPECT_EQ(packets[i][26], 0x10);
    }
    EXPECT_EQ(p.seq, 3u);
}

TEST_F(VideoPacketizerTest, FrameHeaderLengthsAndLatency) {
    struct Case { const char* name; std::size_t length; double age; std::size_t shards; std::uint32_t last; std::uint16_t latency; };
    // The last column but one counts the frame header: an empty frame still fills 8 bytes of one
    // shard, and one byte beyond two full shards leaves 1 in a third. Latency is in tenths of a
    // millisecond, so 7 s would be 70000 and is held at 65535, while a negative age becomes 0.
    const Case cases[] = {
        {"empty frame", 0, 0.00105, 1, 8, 10},
        {"exactly two shards", 2 * kShard - 8, 0.0, 2, kShard, 0},
        {"one byte over", 2 * kShard - 7, 0.0, 3, 1, 0},
        {"latency clamped high", 10, 7.0, 1, 18, 65535},
        {"capture in the future", 10, -1.0, 1, 18, 0},
    };
    for (const Case& c : cases) {
        VideoPacketizer p(kPacketSize, 0, 20, std::nullopt, buffers, clock, nullptr);
        const auto frame = packetizerFrameOf(c.length, now() - c.age);
        const auto& packets = p.packetize(frame);
        ASSERT_EQ(packets.size(), c.shards) << c.name;  // minFec 0: no parity below 5 shards
        EXPECT_EQ(common::loadLE16(packets[0].data() + 33), c.latency) << c.name;
        EXPECT_EQ(common::loadLE32(packets[0].data() + 36), c.last) << c.name;
        // Byte 35 is 1 for an ordinary frame, where the keyframe of the test above has 2.
        EXPECT_EQ(packets[0][35], 1) << c.name;
        // Without parity the final packet is the last data shard, so it must carry the end flag.
        EXPECT_EQ(packets[packets.size() - 1][24] & 0x02, 0x02) << c.name;
    }
}

TEST_F(VideoPacketizerTest, ParityCountsAndPercentages) {
    // The count is what a client reads back from the percentage: the
    // percentage rounded down, the count rounded back up from it.
    struct Case { int f, minFec, parity, percent; };
    // For 213 shards 20 percent gives 42; 42 * 100 / 213 is cut to 19, and 19 percent of 213 is
    // 40.47, rounded up to 41. For one shard and a minimum of 64 the percentage stops at 255,
    // which reads back as 3. With 250 data shards only 5 parity fit within 255, and with 255 none
    // do.
    const Case cases[] = {
        {4, 2, 2, 50}, {100, 2, 20, 20}, {250, 2, 5, 2}, {4, 0, 0, 0}, {1, 2, 2, 200},
        {255, 2, 0, 0}, {213, 2, 41, 19}, {1, 3, 3, 255}, {1, 64, 3, 255}, {2, 64, 6, 255},
        {150, 2, 30, 20}, {212, 2, 41, 19}, {30, 2, 6, 20}, {9, 2, 2, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoPacketizer::parityCount(c.f, c.minFec, 20), c.parity) << c.f << "/" << c.minFec;
        // The limit keeps the real frames to one small block; larger counts are checked through
        // parityCount alone.
        if (c.f > 4) continue;
        // Frames of f shards: the percentage field stays inside its 8 bits.
        VideoPacketizer p(kPacketSize, c.minFec, 20, std::nullopt, buffers, clock, nullptr);
        const auto& packets = p.packetize(packetizerFrameOf(std::size_t(c.f) * kShard - 8, now()));
        ASSERT_EQ(packets.size(), std::size_t(c.f + c.parity));
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Header h = parse(packets[i]);
            EXPECT_EQ(h.percent(), c.percent) << c.f << "/" << c.minFec;
            EXPECT_EQ(h.index(), int(i)) << c.f << "/" << c.minFec << " packet " << i;
            EXPECT_EQ(h.dataShards(), c.f);
        }
    }
}

TEST_F(VideoPacketizerTest, BlockLayouts) {
    struct Case { std::size_t shards; std::vector<int> blocks; std::vector<std::uint8_t> blockBytes; };
    // The block byte holds the last block's number in its top two bits and the block's own number
    // in the two below: block 1 of 0 to 3 is 0xC0 | 0x10 = 0xD0. Two bits allow four blocks, so
    // the fourth takes the remainder, here 900 - 3 * 213 = 261.
    const Case cases[] = {
        {213, {213}, {0x00}},
        {214, {213, 1}, {0x40, 0x50}},
        {900, {213, 213, 213, 261}, {0xC0, 0xD0, 0xE0, 0xF0}},
    };
    for (const Case& c : cases) {
        VideoPacketizer p(kPacketSize, 2, 20, std::nullopt, buffers, clock, nullptr);
        const auto& packets = p.packetize(packetizerFrameOf(c.shards * kShard - 8, now()));
        // `at` counts packets, parity included, and `global` counts data shards across blocks. The
        // first and last flags belong to the frame, not to a block, so they are tested against
        // `global`.
        std::size_t at = 0;
        std::size_t global = 0;
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            const int f = c.blocks[b];
            const int parity = VideoPacketizer::parityCount(f, 2, 20);
            for (int i = 0; i < f + parity; ++i, ++at) {
                ASSERT_LT(at, packets.size());
                const Header h = parse(packets[at]);
                EXPECT_EQ(h.blockByte, c.blockBytes[b]) << c.shards << " block " << b;
                EXPECT_EQ(h.dataShards(), f);
                EXPECT_EQ(h.index(), i);
                EXPECT_EQ(h.rtpSeq, at);
                EXPECT_EQ(h.percent(), parity == 0 ? 0 : parity * 100 / f);
                if (i < f) {
                    const std::uint8_t flags = 1 | (global == 0 ? 4 : 0) | (global == c.shards - 1 ? 2 : 0);
                    EXPECT_EQ(h.flags, flags) << "shard " << global;
                    ++global;
                }
            }
        }
        EXPECT_EQ(at, packets.size());
        EXPECT_EQ(p.seq, packets.size());
    }
}

TEST_F(VideoPacketizerTest, SeqWrapsAndTimestampFollowsCaptureTime) {
    VideoPacketizer p(kPacketSize, 0, 20, std::nullopt, buffers, clock, nullptr);
    p.seq = 0xFFFFFFFF;
    p.frameIndex = 7;
    const double start = now();
    // kShard bytes plus the frame header need two shards, which puts one packet on each side of
    // the wrap. seqField is the sequence number times 256 in 32 bits, hence 0xFFFFFF00 and then 0.
    auto first = copyAll(p.packetize(packetizerFrameOf(kShard, start)));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(parse(first[0]).rtpSeq, 0xFFFF);
    EXPECT_EQ(parse(first[0]).seqField, 0xFFFFFF00u);
    EXPECT_EQ(parse(first[1]).rtpSeq, 0x0000);
    EXPECT_EQ(parse(first[1]).seqField, 0u);
    EXPECT_EQ(parse(first[0]).frameIndex, 7u);
    EXPECT_EQ(parse(first[0]).timestamp, 0u);

    // Timestamps count 90000 ticks a second from the first frame's capture time: 1.5 s later is
    // 135000.
    const auto& later = p.packetize(packetizerFrameOf(10, start + 1.5));
    EXPECT_EQ(parse(later[0]).timestamp, 135000u);
    const auto& earlier = p.packetize(packetizerFrameOf(10, start - 1.0 / 90000));
    EXPECT_EQ(parse(earlier[0]).timestamp, 0xFFFFFFFFu);  // -1 tick, low 32 bits
}

TEST_F(VideoPacketizerTest, RefusesFramesTheHeaderCannotDescribe) {
    VideoPacketizer p(1024, 2, 20, std::nullopt, buffers, clock, nullptr);
    const std::size_t limit = VideoPacketizer::maxFrameBytes(1024);
    // A frame one byte too long gives no packets and uses up no sequence number, so the next frame
    // starts at 0.
    EXPECT_TRUE(p.packetize(packetizerFrameOf(limit + 1, now())).empty());
    EXPECT_EQ(p.seq, 0u);
    const auto& packets = p.packetize(packetizerFrameOf(limit, now()));
    // The shard count has 10 bits, so the last of the four blocks can hold 1023, and the limit is
    // 3 * 213 + 1023 = 1662 shards.
    ASSERT_EQ(packets.size(), 1662u + 3 * 41);  // 3 x (213 + 41) + 1023, no parity in the last block
    EXPECT_EQ(parse(packets[packets.size() - 1]).dataShards(), 1023);
    EXPECT_EQ(parse(packets[packets.size() - 1]).index(), 1022);
}

TEST_F(VideoPacketizerTest, SealsWithConsecutiveCountersInAnyThreading) {
    const Bytes key = common::fromHex("000102030405060708090a0b0c0d0e0f").value();
    common::crypto::AesGcm gcm(key);
    common::ThreadPool pool("seal-test", 2);
    VideoPacketizer plain(kPacketSize, 2, 20, std::nullopt, buffers, clock, nullptr);
    VideoPacketizer serial(kPacketSize, 2, 20, ByteView(key), buffers, clock, nullptr);
    VideoPacketizer parallel(kPacketSize, 2, 20, ByteView(key), buffers, clock, &pool);

    std::uint64_t counter = 0;
    for (std::size_t shards : {std::size_t(1), std::size_t(33), std::size_t(300), std::size_t(1200)}) {
        const auto frame = packetizerFrameOf(shards * kShard - 8, now(), false, unsigned(shards));
        // The unsealed packets serve as the expected plaintext, so all three packetizers need the
        // same frame index and must take the same frames in the same order to keep their sequence
        // numbers equal.
        plain.frameIndex = serial.frameIndex = parallel.frameIndex = std::uint32_t(shards);
        const auto expected = copyAll(plain.packetize(frame));
        const auto a = copyAll(serial.packetize(frame));
        const auto b = copyAll(parallel.packetize(frame));
        ASSERT_EQ(a.size(), expected.size());
        EXPECT_EQ(a, b) << shards;
        for (std::size_t i = 0; i < a.size(); ++i, ++counter) {
            // Sealing puts 32 bytes in front: a 12-byte nonce, the frame index in 4 and the
            // 16-byte tag. The whole unsealed packet, header included, is the ciphertext after
            // them.
            ASSERT_EQ(a[i].size(), expected[i].size() + 32);
            const auto nonce = VideoCipher::iv(counter);
            EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), a[i].begin())) << "packet " << i;
            EXPECT_EQ(common::loadLE32(a[i].data() + 12), shards);
            Bytes opened(expected[i].size());
            ASSERT_TRUE(gcm.open(nonce, {}, ByteView(a[i]).subspan(32), a[i].data() + 16, opened.data()));
            EXPECT_EQ(opened, expected[i]);
        }
        // Parity packets use counters too, and the count goes on into the next frame. Starting
        // again under the same key would repeat nonces, which AES-GCM does not allow.
        EXPECT_EQ(serial.cipher->counter, counter);
    }
    // The nonce is the counter in 8 little-endian bytes, three zero bytes and 0x56.
    const auto nonce = VideoCipher::iv(0x0102030405060708ull);
    EXPECT_EQ(common::hex(nonce), "080706050403020100000056");
    EXPECT_THROW(VideoCipher(Bytes(32, 1)), std::invalid_argument);
}

// Large frames are split between threads only when each gets enough work
// to pay for the hand-off, and never more ways than the processors allow;
// the result is the same either way.
TEST_F(VideoPacketizerTest, ParallelSealingOnlyWhenItPays) {
    struct Case { std::size_t packets; int cores; std::size_t threads; };
    // The 1500-packet rows show the processor limit: four threads on 8, two on 4, one on 3 or
    // fewer.
    const Case cases[] = {
        {33, 8, 1}, {229, 8, 1},  // a 256 KB keyframe at 1392: one core
        {400, 8, 2}, {1500, 8, 4}, {1500, 4, 2}, {1500, 3, 1}, {1500, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoCipher::splitFor(c.packets, 1408, c.cores), c.threads) << c.packets << " on " << c.cores;

    const Bytes key(16, 0x17);
    common::ThreadPool pool("seal-test", 2);
    VideoCipher one(key, nullptr), eight(key, &pool, 8);
    // 40 packets lie below the 229 that stay on one thread, while 1500 are split four ways, more
    // than the pool's two threads.
    for (std::size_t count : {std::size_t(40), std::size_t(1500)}) {
        const std::size_t size = 1408, stride = size + PacketSlots::headroom;
        Bytes a(count * stride), b(count * stride);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = std::uint8_t(i * 7 + 3);
        ASSERT_TRUE(one.sealAll({a.data(), stride, count, size}, 500, 9));
        ASSERT_TRUE(eight.sealAll({b.data(), stride, count, size}, 500, 9));
        // Comparing whole buffers covers the headroom in front of the packets as well as the
        // sealed bytes.
        EXPECT_EQ(a, b) << count;
    }
}

TEST_F(VideoPacketizerTest, SealingAfterAThousandPackets) {
    const Bytes key(16, 0x42);
    VideoPacketizer p(kPacketSize, 0, 20, ByteView(key), buffers, clock, nullptr);
    // The cipher's counter is separate from seq, so it can be set without sending a thousand
    // packets. 48 packets then take 1000 to 1047 and leave 1048 for the next.
    p.cipher->counter = 1000;
    const auto& packets = p.packetize(packetizerFrameOf(40 * kShard - 8, now()));  // 40 data + 8 parity
    ASSERT_EQ(packets.size(), 48u);
    EXPECT_EQ(common::loadLE64(packets[0].data()), 1000u);
    EXPECT_EQ(common::loadLE64(packets[47].data()), 1047u);
    EXPECT_EQ(p.cipher->counter, 1048u);
}

// Lost data packets of every block come back from the parity packets through
// an independent decoder, except the header bytes the parity packets carry
// for themselves (0-3, 20-23, 26-31).
TEST_F(VideoPacketizerTest, ParityRebuildsLostPacketsWithIsal) {
    VideoPacketizer p(kPacketSize, 2, 20, std::nullopt, buffers, clock, nullptr);
    // With the frame header, 430 full shards of data spill into a 431st: 213 + 213 + 5.
    const auto packets = copyAll(p.packetize(packetizerFrameOf(430 * kShard, now())));  // blocks of 213, 213, 5
    std::mt19937 rng(9);
    std::size_t at = 0;
    for (int f : {213, 213, 5}) {
        const int parity = VideoPacketizer::parityCount(f, 2, 20);
        Bytes matrix(std::size_t(f) * parity);
        reed_solomon* rs = nullptr;
        {
            rs = reed_solomon_new(f, parity);
            ASSERT_NE(rs, nullptr);
            // The matrix is copied because releasing the coder frees it.
            std::memcpy(matrix.data(), rs->matrix, matrix.size());
            reed_solomon_release(rs);
        }
        std::vector<const std::uint8_t*> shards;
        for (int i = 0; i < f + parity; ++i) shards.push_back(packets[at + i].data());
        std::vector<int> order(f);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        // As many data packets are dropped as there are parity packets, the most the code can
        // recover: 41 of 213, and 2 of 5.
        std::vector<int> lost(order.begin(), order.begin() + std::min(f, parity));
        auto rebuilt = creedsolomon::testing::isalRebuild(matrix.data(), f, parity, shards, lost, kPacketSize + 16);
        ASSERT_TRUE(rebuilt);
        for (std::size_t e = 0; e < lost.size(); ++e) {
            Bytes got = (*rebuilt)[e], want = packets[at + lost[e]];
            // These bytes are cleared on both sides. The others, among them the timestamp,
            // seqField and the flags, must come back exactly, so parity has to be computed after
            // they are written.
            for (int k : {0, 1, 2, 3, 20, 21, 22, 23, 26, 27, 28, 29, 30, 31}) got[k] = want[k] = 0;
            EXPECT_EQ(got, want) << "block at " << at << " packet " << lost[e];
        }
        // Steps over the block's data and parity packets to the first packet of the next block.
        at += std::size_t(f + parity);
    }
}

}  // namespace
}  // namespace tolvane
