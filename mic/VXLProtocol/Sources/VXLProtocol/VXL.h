#pragma once
// Constants of the microphone protocol ("VXL1"). Every datagram carries one
// message of at most 1200 bytes; all header integers are big-endian, only the
// PCM samples inside a sealed audio payload are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vxl {

struct VXL {
    VXL() = delete;

    static constexpr std::array<std::uint8_t, 4> magic{'V', 'X', 'L', '1'};
    static constexpr std::uint8_t version = 1;
    static constexpr std::uint16_t defaultPort = 48111;

    static constexpr std::size_t maxDatagramSize = 1200;
    static constexpr std::size_t commonHeaderSize = 8;
    static constexpr std::size_t sealedHeaderSize = 44;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t noncePrefixSize = 4;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t macSize = 32;
    static constexpr std::size_t helloSize = 100;
    static constexpr std::size_t welcomeSize = 100;
    static constexpr std::size_t busyErrorSize = 74;
    static constexpr std::size_t audioPayloadSize = 960;
    static constexpr std::size_t audioDatagramSize = 1020;
    static constexpr std::size_t emptySealedDatagramSize = 60;
    static constexpr std::size_t clientNonceSize = 32;
    static constexpr std::size_t serverNonceSize = 32;
    static constexpr std::size_t clientIDSize = 16;
    static constexpr std::size_t sessionIDSize = 8;
    static constexpr std::size_t replayWindowSize = 1024;

    static constexpr std::uint32_t sampleRate = 48000;
    static constexpr std::uint8_t codecPcmS16le = 1;
    static constexpr std::uint8_t channels = 1;
    static constexpr std::uint16_t frameCount = 480;
    static constexpr std::uint16_t heartbeatIntervalMs = 1000;
    static constexpr std::uint16_t sessionTimeoutMs = 5000;

    static constexpr std::uint16_t flagMuted = 1;

    static constexpr std::uint16_t busyReasonSessionActive = 1;
    static constexpr std::uint16_t errorReasonUnsupportedVersion = 1;
    static constexpr std::uint16_t errorReasonUnsupportedFormat = 2;
    static constexpr std::uint16_t errorReasonPairingNotActive = 3;
    static constexpr std::uint16_t errorReasonRateLimited = 4;

    // Key-derivation labels of the two session keys. They are part of the wire
    // format: every sender that talks to this receiver uses exactly these 11
    // ASCII bytes as the prefix of the HKDF info (followed by the session id's
    // 8 big-endian bytes). Changing either breaks every existing sender.
    static constexpr std::string_view hkdfInfoC2S = "VXL1-c2s-v1";
    static constexpr std::string_view hkdfInfoS2C = "VXL1-s2c-v1";
    static_assert(hkdfInfoC2S.size() == 11 && hkdfInfoS2C.size() == 11);
};

static_assert(VXL::audioDatagramSize == VXL::sealedHeaderSize + VXL::audioPayloadSize + VXL::tagSize);
static_assert(VXL::emptySealedDatagramSize == VXL::sealedHeaderSize + VXL::tagSize);
static_assert(VXL::audioPayloadSize == std::size_t(VXL::frameCount) * 2 * VXL::channels);

}  // namespace vxl
