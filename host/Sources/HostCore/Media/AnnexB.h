#pragma once
// Turns one compressed sample from the hardware encoder (NAL units, each
// behind a 4-byte big-endian length) into the Annex B byte stream (each NAL
// unit behind the start code 00 00 00 01), with the codec's parameter sets in
// front of every keyframe. Stateless.

#include <optional>
#include <vector>


#include "HostCore/Media/EncodedFrame.h"
#include "common/Bytes.h"

namespace tolvane {

// A video format description as the encoder hands it out: its parameter sets
// (H.264: SPS, PPS; HEVC: VPS, SPS, PPS) in index order. An entry that cannot
// be read is empty (nullopt).
struct VideoFormatDescription {
    VideoCodec codec = VideoCodec::h264;
    std::vector<std::optional<common::Bytes>> parameterSets;
};

// One compressed sample.
struct CompressedSample {
    // The sample's bytes as one contiguous block; none when the sample has no
    // data buffer or its bytes cannot be reached.
    std::optional<common::ByteView> data;
    // The "not sync" attachment of the sample's first attachment dictionary,
    // when present and a boolean; none otherwise (no attachments, an empty
    // list, no such key, another type).
    std::optional<bool> notSync;
    // The sample's format description, if it has one.
    const VideoFormatDescription* format = nullptr;
};

namespace AnnexB {

struct Converted {
    common::Bytes data;
    bool isKeyframe = false;
};

inline constexpr std::uint8_t startCode[4] = {0x00, 0x00, 0x00, 0x01};

// None when the sample's bytes cannot be reached (the frame is dropped).
// Units are copied until a zero length or one that runs past the end;
// access-unit delimiters and SEI units in front of the first slice are left
// out, so that a keyframe is its parameter sets directly followed by its slice.
// The result is written into `buffer` (emptied first), so that a caller can
// hand in a reused one.
std::optional<Converted> convert(const CompressedSample& sample, VideoCodec codec, common::Bytes buffer = {});

// The units of an Annex B byte stream: each NAL unit's bytes after its start
// code (00 00 01, or 00 00 00 01), without the zero bytes before the next
// start code; bytes before the first start code and empty units are left
// out. The views point into `stream`.
std::vector<common::ByteView> units(common::ByteView stream);

// The format's parameter sets for `codec`, in index order, unreadable ones
// skipped; empty when the format carries another codec's sets.
std::vector<common::Bytes> parameterSets(const VideoFormatDescription& format, VideoCodec codec);

// The parameter sets a client holds while it decodes the stream. The
// clients take parameter sets from a keyframe only (a frame that begins with
// them) and drop any in front of another frame, so a frame that is not a
// keyframe goes without its parameter sets and must refer to held ones
// only: the encoder asks for a keyframe instead of sending one that brings
// another.
class HeldParameterSets {
public:
    // The parameter sets of a frame about to go. A keyframe's become the
    // ones held. False for a frame that is not a keyframe and brings a
    // parameter set that is not held (byte for byte): it must not go.
    bool admit(const std::vector<std::optional<common::Bytes>>& sets, bool keyframe);
    // Nothing held (a new encoder's stream starts).
    void clear() { held_.clear(); }
    const std::vector<common::Bytes>& held() const { return held_; }

private:
    std::vector<common::Bytes> held_;
};

}  // namespace AnnexB

}  // namespace tolvane
