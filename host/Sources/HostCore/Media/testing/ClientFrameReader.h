#pragma once
// How the GameStream clients read a video frame before their decoder sees
// it, as the host's stream must meet it (their common streaming library
// does this on every platform):
// - access unit delimiters and SEI units at the frame's start are passed
//   over;
// - a frame that then begins with a sequence parameter set (HEVC: a video
//   parameter set) is a keyframe, and its parameter sets go to the decoder,
//   which keeps them;
// - a frame that does not is not a keyframe, and picture parameter sets at
//   its start are removed (a workaround for encoders that put one in front
//   of every picture): a picture that refers to a parameter set that came
//   only there fails to decode;
// - a slice that refers to a picture parameter set the decoder has not
//   kept from a keyframe cannot be decoded.
// The reader keeps the picture parameter sets' ids from the keyframes and
// counts each slice that refers to another one.

#include <cstdint>
#include <optional>
#include <set>

#include "HostCore/Media/EncodedFrame.h"
#include "common/Bytes.h"

namespace tolvane::testing {

// The bits of a NAL unit's payload, after its header (`headerBytes`: 1 for
// H.264, 2 for HEVC), emulation prevention bytes left out. Reading past the
// end yields zeros and sets failed().
class PayloadBits {
public:
    explicit PayloadBits(common::ByteView unit, std::size_t headerBytes = 1);
    std::uint32_t bit();
    std::uint32_t bits(int n);
    // ue(v); a code longer than 32 bits fails.
    std::uint32_t ue();
    bool failed() const { return failed_; }

private:
    common::Bytes bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// The NAL unit types the reader tells apart.
enum class UnitRole { delimiter, sei, vps, sps, pps, slice, other };
UnitRole roleOf(std::uint8_t header, VideoCodec codec);

// The picture parameter set id a slice's header names (H.264: after
// first_mb_in_slice and slice_type; HEVC: after the first-segment flag and,
// in an IRAP picture, no_output_of_prior_pics_flag), or of a picture
// parameter set its own id; none for another unit or one cut short. `unit`
// begins with its header.
std::optional<std::uint32_t> pictureParameterSetId(common::ByteView unit, VideoCodec codec);

class ClientFrameReader {
public:
    struct Frame {
        bool keyframe = false;
        // What goes to the decoder, Annex B (4-byte start codes).
        common::Bytes decoderInput;
        // Picture parameter sets removed from the frame's start.
        int removedParameterSets = 0;
        // Slices that refer to a picture parameter set not kept from a keyframe.
        int unkeptReferences = 0;
    };

    explicit ClientFrameReader(VideoCodec codec) : codec_(codec) {}

    Frame read(common::ByteView frame);

    // The picture parameter set ids kept from keyframes so far.
    const std::set<std::uint32_t>& kept() const { return kept_; }

private:
    VideoCodec codec_;
    std::set<std::uint32_t> kept_;
};

}  // namespace tolvane::testing
