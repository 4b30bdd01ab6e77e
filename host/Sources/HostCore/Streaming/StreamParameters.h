#pragma once
// The settings of one stream, read once from the client's ANNOUNCE: each
// attribute is named once here, parsed, clamped to what the host can do and
// turned into the values the senders and pipelines take. Pure: no I/O, no
// state, so the whole table of clamps and derivations is tested (and fuzzed)
// without a session.

#include <cstdint>
#include <string>
#include <string_view>

#include "HostCore/Media/EncodedFrame.h"
#include "HostCore/Streaming/RTSPSession.h"

namespace tolvane {

// The announced attributes the host reads.
namespace sdp {
inline constexpr std::string_view viewportWidth = "x-nv-video[0].clientViewportWd";
inline constexpr std::string_view viewportHeight = "x-nv-video[0].clientViewportHt";
inline constexpr std::string_view maxFPS = "x-nv-video[0].maxFPS";
inline constexpr std::string_view packetSize = "x-nv-video[0].packetSize";
inline constexpr std::string_view colorMode = "x-nv-video[0].encoderCscMode";
inline constexpr std::string_view configuredBitrate = "x-ml-video.configuredBitrateKbps";
inline constexpr std::string_view maximumBitrate = "x-nv-vqos[0].bw.maximumBitrateKbps";
inline constexpr std::string_view bitStreamFormat = "x-nv-vqos[0].bitStreamFormat";
inline constexpr std::string_view minFecPackets = "x-nv-vqos[0].fec.minRequiredFecPackets";
inline constexpr std::string_view audioPacketDuration = "x-nv-aqos.packetDuration";
inline constexpr std::string_view encryption = "x-ss-general.encryptionEnabled";
inline constexpr std::string_view features = "x-kv-general.features";
}  // namespace sdp

struct StreamParameters {
    // What the launch fixed: the size and rate used when the client announces
    // none, and the encryption bits it forced on.
    struct Launch {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        std::int64_t fps = 60;
        int sealMask = 0;
    };

    // The picture: 320...8192 by 240...8192, both even; 10...240 fps.
    std::int64_t width = 1920;
    std::int64_t height = 1080;
    std::int64_t fps = 60;
    // The client's rate (the configured one before the maximum), 0...1 000 000
    // kbit/s, 20 000 when it names none; the encoder gets 80 % of it, at
    // least 1000.
    std::int64_t bitrateKbps = 20000;
    std::int64_t encoderKbps = 16000;
    VideoCodec codec = VideoCodec::h264;
    // The announced encryption bits with the launch's seal mask added.
    std::int64_t encryption = 0;
    // The packet size asked for, and the one used: at least 256, at most
    // 1500, or 1424 with sealed video so that it fits a 1500-byte MTU.
    std::int64_t askedPacketSize = 1392;
    std::int64_t packetSize = 1392;
    std::int64_t minFec = 2;            // 0...64
    std::int64_t audioPacketMs = 5;     // 5, 10 or 20
    std::int64_t features = 0;          // the host's own feature bits
    int colorMode = 0;

    bool videoSealed() const { return (encryption & 0x2) != 0; }
    bool audioSealed() const { return (encryption & 0x4) != 0; }
    // The audio IV carries the roll-over count.
    bool audioIvRollover() const { return (features & 0x1) != 0; }

    // The highest configured bit rate taken from a client, in kbit/s.
    static constexpr std::int64_t maxBitrateKbps = 1000000;

    // Reads `attributes`: a value that is absent, empty or not a decimal
    // integer counts as absent.
    static StreamParameters parse(const SDPAttributes& attributes, const Launch& launch);
    // The "client wants ..." log line: the values as the client sent them
    // ("?" where it sent none).
    static std::string describe(const SDPAttributes& attributes, int sealMask);

    bool operator==(const StreamParameters&) const = default;
};

}  // namespace tolvane
