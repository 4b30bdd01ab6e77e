#pragma once
// AES-128-GCM sealing of video packets. A sealed packet is
//   nonce (12) | frame index, little-endian (4) | tag (16) | ciphertext
// with the nonce built from a per-session packet counter that is never reused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Bytes.h"
#include "common/Crypto.h"
#include "common/ThreadPool.h"

namespace tolvane {

// A run of packets in one buffer: packet i starts at base + i * stride and
// has `headroom` free bytes before it (the room its sealed form needs).
struct PacketSlots {
    std::uint8_t* base = nullptr;
    std::size_t stride = 0;
    std::size_t count = 0;
    std::size_t packetSize = 0;  // plain packet length

    std::uint8_t* packet(std::size_t i) const { return base + i * stride + headroom; }
    std::uint8_t* sealed(std::size_t i) const { return base + i * stride; }
    static constexpr std::size_t headroom = 32;
};

class VideoCipher {
public:
    static constexpr std::size_t overhead = 32;  // sealed length - plain length
    // Sealing runs at about 3 GB/s on one core, so a 256 KiB share takes
    // some 80 us; handing a share to a pool thread costs a wake-up of tens of
    // microseconds, and a helper that starts late holds the frame up. Each
    // thread that seals gets at least this many bytes, so that only frames
    // of half a megabyte and more are split, and at most half the
    // processors take part.
    static constexpr std::size_t bytesPerThread = 256 * 1024;
    static constexpr std::size_t groupsPerThread = 4;  // shares claimed in turn, for balance

    // `key` must be 16 bytes (std::invalid_argument otherwise). Large frames
    // are sealed in parallel on `pool` (see splitFor); without a pool
    // everything is sealed on the calling thread. `cores`: the processors to
    // plan for (0: those this process may use).
    explicit VideoCipher(common::ByteView key, common::ThreadPool* pool = &common::globalPool(), int cores = 0);

    // How many threads (the caller included) seal `packets` packets of
    // `packetBytes` each on `cores` processors; 1 means on the caller alone.
    static std::size_t splitFor(std::size_t packets, std::size_t packetBytes, int cores);
    ~VideoCipher();

    std::uint64_t counter = 0;

    // Counter little-endian in bytes 0-7, zero in 8-10, 0x56 in byte 11.
    static std::array<std::uint8_t, 12> iv(std::uint64_t counter);

    // One packet into its sealed form; `out` holds packet.size() + overhead
    // bytes and may start exactly `overhead` bytes before `packet` (sealing in
    // place). False only when the cipher library fails.
    bool seal(common::ByteView packet, std::uint64_t counter, std::uint32_t frameIndex, std::uint8_t* out);
    common::Bytes seal(common::ByteView packet, std::uint64_t counter, std::uint32_t frameIndex);

    // Seals every slot in place, slot i under counter firstCounter + i.
    bool sealAll(const PacketSlots& slots, std::uint64_t firstCounter, std::uint32_t frameIndex);

private:
    static bool sealRange(common::crypto::AesGcm& gcm, const PacketSlots& slots, std::size_t begin,
                          std::size_t end, std::uint64_t firstCounter, std::uint32_t frameIndex);

    common::Bytes key_;
    common::ThreadPool* pool_;
    int cores_;
    // One context per thread that seals at once; [0] is the caller's.
    std::vector<std::unique_ptr<common::crypto::AesGcm>> contexts_;
};

}  // namespace tolvane
