#pragma once
// The receiving end of the video stream as a client of the protocol builds
// it, for tests: opens sealed packets, collects each frame's data and parity
// packets by frame number and block, rebuilds lost data packets from parity
// (with an independent Reed-Solomon decoder), and hands back each complete
// frame with the first data packet's shard, on which a client decides
// whether the frame starts a picture it can decode.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "HostCore/Media/EncodedFrame.h"
#include "common/Bytes.h"

namespace tolvane::testing {

class VideoDepacketizer {
public:
    struct Frame {
        std::uint32_t frameIndex = 0;
        common::Bytes data;        // the encoded frame (Annex B)
        bool isKeyframe = false;   // the frame header's type byte is 2
        common::Bytes firstShard;  // the first data packet's shard: frame header and the frame's first bytes
        int rebuilt = 0;           // data packets rebuilt from parity
    };

    // `packetSize`: video header plus shard, as negotiated; `key` when the
    // stream is sealed.
    explicit VideoDepacketizer(int packetSize, std::optional<common::Bytes> key = std::nullopt);
    ~VideoDepacketizer();

    // One datagram as it arrived. Packets that do not open or parse are
    // counted in `rejected`.
    void receive(common::ByteView datagram);
    // Frames completed since the last call, in the order they completed.
    std::vector<Frame> takeFrames();
    // Frames still waiting for packets (lost beyond repair so far).
    std::size_t incomplete() const { return frames_.size(); }
    int rejected = 0;

    // The client's keyframe rule: the first packet's shard, after the 8-byte
    // frame header, holds the codec's parameter sets (H.264: SPS, then one
    // or more PPS; HEVC: VPS, SPS, then one or more PPS), each behind a
    // start code, directly followed by the start code and header of a
    // keyframe slice (H.264 IDR; HEVC IRAP) with at least the first bytes of
    // its slice header.
    static bool startsWithKeyframe(common::ByteView firstShard, VideoCodec codec);

private:
    struct Block {
        int dataShards = 0;
        int parityShards = 0;  // as far as known from the packets received
        std::map<int, common::Bytes> packets;  // shard index -> whole plain packet
    };
    struct Pending {
        int lastBlock = -1;
        std::map<int, Block> blocks;
    };
    bool tryComplete(std::uint32_t frameIndex, Pending& pending);

    int packetSize_;
    struct Opener;
    std::unique_ptr<Opener> opener_;
    std::map<std::uint32_t, Pending> frames_;
    std::set<std::uint32_t> completed_;  // late parity packets of these are ignored
    std::vector<Frame> done_;
};

}  // namespace tolvane::testing
