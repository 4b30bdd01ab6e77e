/*
 * Turns datagrams back into encoded frames. receive() checks and, with a key, opens a datagram,
 * then files the packet under its frame and block and lets tryComplete() look at the whole frame
 * again. Once every block has enough packets, lost data packets are rebuilt, the shards are joined
 * and trimmed, and the frame waits in done_ for takeFrames(). startsWithKeyframe() keeps no state
 * and works on a shard alone.
 */
#include "HostCore/Media/testing/VideoDepacketizer.h"

#include <algorithm>
#include <utility>

#include "CReedSolomon/reed_solomon.h"
#include "CReedSolomon/testing/IsalRebuild.h"
#include "common/Crypto.h"

namespace tolvane::testing {

namespace {

constexpr std::size_t kHeader = 32;  // RTP-style header + video header
constexpr std::size_t kSealOverhead = 32;
constexpr int kShardsPerBlock = 213;

// NAL units of an Annex B byte string: (offset of the unit's header, bytes
// available up to the next start code or the end).
std::vector<std::pair<std::size_t, std::size_t>> units(common::ByteView b) {
    std::vector<std::size_t> starts;
    // Matches the three-byte start code. In 00 00 00 01 67 the match is at 1, so the unit starts
    // at offset 4.
    for (std::size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        // The zero in front of the next three-byte match belongs to that start code, not to this
        // unit.
        if (k + 1 < starts.size() && end > starts[k] && b[end - 1] == 0) --end;  // a 4-byte start code
        out.emplace_back(starts[k], end - std::min(end, starts[k]));
    }
    return out;
}

}  // namespace

struct VideoDepacketizer::Opener {
    explicit Opener(common::ByteView key) : gcm(key) {}
    common::crypto::AesGcm gcm;
};

VideoDepacketizer::VideoDepacketizer(int packetSize, std::optional<common::Bytes> key) : packetSize_(packetSize) {
    if (key) opener_ = std::make_unique<Opener>(*key);
}

VideoDepacketizer::~VideoDepacketizer() = default;

bool VideoDepacketizer::startsWithKeyframe(common::ByteView firstShard, VideoCodec codec) {
    if (firstShard.size() < 8) return false;
    const common::ByteView body = firstShard.subspan(8);
    const auto found = units(body);
    const std::vector<int> sets = codec == VideoCodec::hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    const int pps = sets.back();
    // The sets alone are not enough: at least one more unit, the slice, must begin in the same
    // shard.
    if (found.size() < sets.size() + 1) return false;
    // The frame begins with a start code: nothing in front of the first set.
    if (found[0].first != 3 && found[0].first != 4) return false;
    auto typeOf = [&](std::size_t offset) {
        return codec == VideoCodec::hevc ? (body[offset] >> 1) & 0x3f : body[offset] & 0x1f;
    };
    for (std::size_t i = 0; i < sets.size(); ++i)
        if (found[i].second == 0 || typeOf(found[i].first) != sets[i]) return false;
    // Any further picture parameter sets.
    std::size_t next = sets.size();
    while (next < found.size() && found[next].second > 0 && typeOf(found[next].first) == pps) ++next;
    if (next >= found.size()) return false;
    const auto [slice, available] = found[next];
    const int type = typeOf(slice);
    const bool keyframeSlice = codec == VideoCodec::hevc ? (type >= 16 && type <= 21) : type == 5;
    // The unit header (1 or 2 bytes) and the first bytes of the slice header.
    return keyframeSlice && available >= 4;
}

void VideoDepacketizer::receive(common::ByteView datagram) {
    // A plain packet is packetSize_ plus the 16 bytes in front of the video header. Every datagram
    // must have exactly this size, plus 32 bytes when sealed.
    const std::size_t plain = std::size_t(packetSize_) + 16;
    common::Bytes packet;
    if (opener_) {
        if (datagram.size() != plain + kSealOverhead) {
            ++rejected;
            return;
        }
        packet.resize(plain);
        // The seal's 32 bytes hold the 12-byte nonce at 0 and the tag at 16; the ciphertext
        // follows and opens to exactly `plain` bytes.
        if (!opener_->gcm.open(datagram.subspan(0, 12), {}, datagram.subspan(kSealOverhead), datagram.data() + 16,
                               packet.data())) {
            ++rejected;
            return;
        }
    } else {
        if (datagram.size() != plain) {
            ++rejected;
            return;
        }
        packet.assign(datagram.begin(), datagram.end());
    }
    if (packet[0] != 0x90 || packet[26] != 0x10) {
        ++rejected;
        return;
    }
    const std::uint32_t frameIndex = common::loadLE32(packet.data() + 20);
    // Byte 27 holds the last block's number in its top two bits and this packet's block in the
    // next two, so a frame has at most four blocks.
    const int lastBlock = packet[27] >> 6;
    const int block = (packet[27] >> 4) & 3;
    const std::uint32_t word = common::loadLE32(packet.data() + 28);
    // From the top of the word: ten bits of data shard count, ten bits of shard index, eight bits
    // of parity percentage.
    const int dataShards = int(word >> 22);
    const int shard = int((word >> 12) & 0x3ff);
    const int percent = int((word >> 4) & 0xff);
    if (block > lastBlock || dataShards == 0) {
        ++rejected;
        return;
    }
    // Without this, a late packet would open a new pending entry that counts as incomplete.
    if (completed_.count(frameIndex)) return;
    auto pending = frames_.find(frameIndex);
    if (pending == frames_.end()) pending = frames_.emplace(frameIndex, Pending{}).first;
    pending->second.lastBlock = lastBlock;
    Block& b = pending->second.blocks[block];
    b.dataShards = dataShards;
    // The parity count follows from the data shards and the percentage.
    b.parityShards = (dataShards * percent + 99) / 100;
    // A duplicate replaces the packet with the same index, so it does not raise the count
    // tryComplete() relies on.
    b.packets[shard] = std::move(packet);
    if (tryComplete(frameIndex, pending->second)) {
        frames_.erase(pending);
        completed_.insert(frameIndex);
    }
}

bool VideoDepacketizer::tryComplete(std::uint32_t frameIndex, Pending& pending) {
    const std::size_t plain = std::size_t(packetSize_) + 16;
    const std::size_t shardBytes = std::size_t(packetSize_) - 16;
    for (int b = 0; b <= pending.lastBlock; ++b) {
        auto it = pending.blocks.find(b);
        // Any dataShards packets of a block will do, data or parity, as each parity packet can
        // stand in for one lost data packet.
        if (it == pending.blocks.end() || int(it->second.packets.size()) < it->second.dataShards) return false;
    }
    Frame frame;
    frame.frameIndex = frameIndex;
    common::Bytes payload;
    for (int b = 0; b <= pending.lastBlock; ++b) {
        Block& block = pending.blocks[b];
        const int ds = block.dataShards, ps = block.parityShards;
        std::vector<int> lost;
        for (int i = 0; i < ds + ps; ++i)
            if (!block.packets.count(i)) lost.push_back(i);
        // Lost parity alone needs no rebuilding.
        if (std::any_of(lost.begin(), lost.end(), [&](int i) { return i < ds; })) {
            if (ps == 0) return false;
            // One row per parity shard, one column per data shard, each entry the inverse of (ps +
            // j) ^ i. As i < ps <= ps + j, the two never match and zero is never inverted.
            std::vector<std::uint8_t> matrix(std::size_t(ps) * std::size_t(ds));
            for (int i = 0; i < ps; ++i)
                for (int j = 0; j < ds; ++j) matrix[std::size_t(i) * ds + j] = GF2_8_INV[(ps + j) ^ i];
            // Fills the places of lost shards so that positions in `shards` stay equal to shard
            // indices.
            const common::Bytes blank(plain, 0);
            std::vector<const std::uint8_t*> shards;
            for (int i = 0; i < ds + ps; ++i) shards.push_back(block.packets.count(i) ? block.packets[i].data() : blank.data());
            auto rebuilt = creedsolomon::testing::isalRebuild(matrix.data(), ds, ps, shards, lost, int(plain));
            if (!rebuilt) return false;
            for (std::size_t e = 0; e < lost.size(); ++e)
                if (lost[e] < ds) {
                    // Results come in the order of `lost`. They are whole packets, headers
                    // included, so the flag checks below cover them too.
                    block.packets[lost[e]] = std::move((*rebuilt)[e]);
                    ++frame.rebuilt;
                }
        }
        for (int i = 0; i < ds; ++i) {
            const common::Bytes& p = block.packets[i];
            const std::uint8_t flags = p[24];
            const bool first = b == 0 && i == 0, last = b == pending.lastBlock && i == ds - 1;
            // Bit 0x04 must be set on the frame's first data packet and nowhere else, 0x02
            // likewise on its last, and 0x01 on all of them.
            if (((flags & 0x04) != 0) != first || ((flags & 0x02) != 0) != last || !(flags & 0x01)) return false;
            if (first) frame.firstShard.assign(p.begin() + kHeader, p.end());
            payload.insert(payload.end(), p.begin() + kHeader, p.begin() + kHeader + std::ptrdiff_t(shardBytes));
        }
        // Blocks before the last must be full.
        if (b < pending.lastBlock && ds != kShardsPerBlock) return false;
    }
    if (payload.size() < 8 || payload[0] != 0x01) return false;
    const std::size_t lastShard = common::loadLE32(payload.data() + 4);
    if (lastShard == 0 || lastShard > shardBytes) return false;
    // The last shard counts only up to its stated length. With 1008-byte shards, three of them and
    // a last length of 100, total is 3024 - 1008 + 100 = 2116, and the frame is 2108 bytes without
    // its header.
    const std::size_t total = payload.size() - shardBytes + lastShard;
    frame.isKeyframe = payload[3] == 2;
    frame.data.assign(payload.begin() + 8, payload.begin() + std::ptrdiff_t(total));
    done_.push_back(std::move(frame));
    return true;
}

std::vector<VideoDepacketizer::Frame> VideoDepacketizer::takeFrames() {
    return std::exchange(done_, {});
}

}  // namespace tolvane::testing
