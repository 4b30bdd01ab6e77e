#pragma once
// What the H.264 encoder sent, as its tests and benchmarks tell its frames
// apart: 'k' a keyframe, 'c' a copy picture of the encoder's own (a slice of
// the copy pictures' picture parameter set, id 1; x264's slices name its
// own, 0), 'x' another of x264's.

#include "HostCore/Media/AnnexB.h"
#include "HostCore/Media/testing/ClientFrameReader.h"

namespace tolvane::testing {

inline char frameKind(const AnnexB::Converted& frame) {
    if (frame.isKeyframe) return 'k';
    for (const common::ByteView unit : AnnexB::units(frame.data))
        if (roleOf(unit[0], VideoCodec::h264) == UnitRole::slice)
            return pictureParameterSetId(unit, VideoCodec::h264) == 1u ? 'c' : 'x';
    return 'x';
}

}  // namespace tolvane::testing
