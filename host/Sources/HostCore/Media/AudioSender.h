#pragma once
// Turns each Opus packet into one RTP-style packet for the client's audio
// port, optionally AES-128-CBC encrypted, and protects every run of four
// packets (sequence numbers 4k ... 4k + 3) with two Reed-Solomon parity
// packets built with a fixed 2 x 4 matrix.
//
// All calls arrive on the audio pipeline's queue "audio.capture"; only the
// endpoint's client address is shared, behind the endpoint's own lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "HostCore/Media/DatagramSink.h"
#include "common/Bytes.h"

struct _reed_solomon;

namespace tolvane {

class AudioSender {
public:
    // Parity shard 0: 77 40 38 0e; parity shard 1: c7 a7 0d 6c.
    static const std::array<std::uint8_t, 8> parityMatrix;
    static constexpr std::uint8_t payloadType = 97;
    static constexpr std::uint8_t parityPayloadType = 127;

    // Makes its parity coder: reed_solomon_new(4, 2) with parityMatrix.
    AudioSender(std::shared_ptr<DatagramSink> udp, common::Bytes key, std::int32_t keyID, bool encrypt,
                std::uint32_t durationMs, bool ivCounter);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    // Sends one data packet and, after every fourth, the block's two parity
    // packets. Nothing happens (no sequence number used) while no client
    // address is known, or when encryption is on and fails.
    void send(common::ByteView opus);

    // AES-128-CBC with PKCS#7 padding under the key's first 16 bytes; none
    // when that cannot be done (a key shorter than 16 bytes).
    std::optional<common::Bytes> cbcEncrypt(common::ByteView payload, const std::array<std::uint8_t, 16>& iv) const;

    // Bytes 0-3: keyID + seq (wrapping), big-endian; 4-7: rollovers,
    // big-endian; 8-15: zero.
    static std::array<std::uint8_t, 16> iv(std::int32_t keyID, std::uint16_t seq, std::uint32_t rollovers);

    std::uint16_t seq() const { return seq_; }
    std::uint32_t rollovers() const { return rollovers_; }

private:
    void sendParity(std::uint16_t lastDataSeq);

    std::shared_ptr<DatagramSink> udp_;
    common::Bytes key_;
    std::int32_t keyID_;
    bool encrypt_;
    std::uint32_t durationMs_;
    bool ivCounter_;

    std::uint16_t seq_ = 0;
    std::uint32_t rollovers_ = 0;
    std::array<common::Bytes, 4> block_;
    std::size_t blockCount_ = 0;
    std::uint16_t blockBaseSeq_ = 0;
    std::uint32_t blockBaseTs_ = 0;
    _reed_solomon* rs_ = nullptr;

    common::Bytes packet_;  // reused for every packet
    common::Bytes shards_;  // six shards of the longest payload
};

}  // namespace tolvane
