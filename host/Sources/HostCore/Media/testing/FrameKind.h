#pragma once
// What the H.264 encoder sent, as its tests and benchmarks tell its frames
// apart: 'k' a keyframe, 'c' a copy picture of the encoder's own (it begins
// with its picture parameter set; x264's pictures begin with a slice, or
// with a sequence parameter set at a keyframe), 'x' another of x264's.

#include "HostCore/Media/AnnexB.h"

namespace tolvane::testing {

inline char frameKind(const AnnexB::Converted& frame) {
    if (frame.isKeyframe) return 'k';
    const common::Bytes& data = frame.data;
    return data.size() > 4 && (data[4] & 0x1f) == 8 ? 'c' : 'x';
}

}  // namespace tolvane::testing
