/*
 * Numbers, optionally encrypts and sends each Opus packet, and adds parity for every four. send
 * keeps a copy of each payload in block_; the fourth one calls sendParity, which reads those
 * copies and the block's base values. Both build their datagrams in packet_, so its bytes last
 * only until the next packet. Nothing here takes a lock, so calls to send must not overlap.
 */
#include "HostCore/Media/AudioSender.h"

#include <algorithm>
#include <stdexcept>

#include "CReedSolomon/reed_solomon.h"
#include "common/Crypto.h"

namespace tolvane {

const std::array<std::uint8_t, 8> AudioSender::parityMatrix = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};

AudioSender::AudioSender(std::shared_ptr<DatagramSink> udp, common::Bytes key, std::int32_t keyID, bool encrypt,
                         std::uint32_t durationMs, bool ivCounter)
    : udp_(std::move(udp)),
      key_(std::move(key)),
      keyID_(keyID),
      encrypt_(encrypt),
      durationMs_(durationMs),
      ivCounter_(ivCounter) {
    reed_solomon_init();
    rs_ = reed_solomon_new(4, 2);
    if (!rs_) throw std::bad_alloc();
    // Replaces the coder's own parity rows, so it must come before the first encode.
    vd_rs_set_parity_matrix(rs_, parityMatrix.data());
}

AudioSender::~AudioSender() {
    reed_solomon_release(rs_);
    common::crypto::wipe(key_);
}

std::array<std::uint8_t, 16> AudioSender::iv(std::int32_t keyID, std::uint16_t seq, std::uint32_t rollovers) {
    std::array<std::uint8_t, 16> out{};
    // The unsigned sum wraps without signed overflow: -1 + 2 gives 1.
    common::storeBE32(out.data(), static_cast<std::uint32_t>(keyID) + seq);
    common::storeBE32(out.data() + 4, rollovers);
    return out;
}

std::optional<common::Bytes> AudioSender::cbcEncrypt(common::ByteView payload,
                                                     const std::array<std::uint8_t, 16>& iv) const {
    if (key_.size() < 16) return std::nullopt;
    try {
        return common::crypto::aesCbcEncrypt(common::ByteView(key_).first(16), iv, payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AudioSender::send(common::ByteView opus) {
    if (!udp_->hasClient()) return;

    std::optional<common::Bytes> sealed;
    common::ByteView payload = opus;
    if (encrypt_) {
        // payload becomes a view into sealed, which is therefore declared outside this block and
        // lives to the end of send.
        sealed = cbcEncrypt(opus, iv(keyID_, seq_, ivCounter_ ? rollovers_ : 0));
        if (!sealed) return;  // never send it in the clear
        payload = *sealed;
    }

    const std::uint32_t timestamp = static_cast<std::uint32_t>(seq_) * durationMs_;
    packet_.assign(12, 0);
    packet_[0] = 0x80;
    packet_[1] = payloadType;
    common::storeBE16(packet_.data() + 2, seq_);
    common::storeBE32(packet_.data() + 4, timestamp);
    packet_.insert(packet_.end(), payload.begin(), payload.end());
    udp_->send(packet_);

    // 65536 is a multiple of four, so blocks stay aligned when seq_ wraps.
    if (seq_ % 4 == 0) {
        blockCount_ = 0;
        blockBaseSeq_ = seq_;
        blockBaseTs_ = timestamp;
    }
    // Copies the bytes as sent, encrypted or not, so a lost packet can be rebuilt before it is
    // decrypted.
    block_[blockCount_++].assign(payload.begin(), payload.end());
    if (blockCount_ == 4) {
        sendParity(seq_);
        blockCount_ = 0;
    }

    ++seq_;
    if (seq_ == 0) ++rollovers_;
}

void AudioSender::sendParity(std::uint16_t lastDataSeq) {
    std::size_t longest = 0;
    for (const auto& p : block_) longest = std::max(longest, p.size());
    if (longest == 0) return;

    // Zeros pad the shorter payloads to equal length. With a longest of 120, the parity shards
    // start at 480 and 600.
    shards_.assign(6 * longest, 0);
    std::uint8_t* shards[6];
    for (int i = 0; i < 6; ++i) shards[i] = shards_.data() + std::size_t(i) * longest;
    for (int i = 0; i < 4; ++i) std::copy(block_[i].begin(), block_[i].end(), shards[i]);
    reed_solomon_encode(rs_, shards, 6, static_cast<std::int32_t>(longest));

    for (int i = 0; i < 2; ++i) {
        packet_.assign(24, 0);
        packet_[0] = 0x80;
        packet_[1] = parityPayloadType;
        // These numbers overlap with data packets: block 0 to 3 gives 3 and 4. The payload type
        // tells them apart.
        common::storeBE16(packet_.data() + 2, static_cast<std::uint16_t>(lastDataSeq + i));
        packet_[12] = static_cast<std::uint8_t>(i);
        packet_[13] = payloadType;
        common::storeBE16(packet_.data() + 14, blockBaseSeq_);
        common::storeBE32(packet_.data() + 16, blockBaseTs_);
        packet_.insert(packet_.end(), shards[4 + i], shards[4 + i] + longest);
        udp_->send(packet_);
    }
}

}  // namespace tolvane
