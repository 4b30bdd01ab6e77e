#pragma once
// A libavcodec decoder for tests and benchmarks: Annex B access units in,
// pictures out.

#include <cstdint>
#include <functional>
#include <memory>

#include "HostCore/Media/EncodedFrame.h"
#include "common/Bytes.h"

namespace tolvane::testing {

struct DecodedPicture {
    int width = 0, height = 0;
    const std::uint8_t* planes[3] = {};  // Y, U, V (4:2:0)
    int strides[3] = {};
};

class VideoDecoder {
public:
    explicit VideoDecoder(VideoCodec codec);
    ~VideoDecoder();

    // Decodes one access unit; returns the pictures it yielded, each shown
    // to `onPicture` first. A unit the decoder refuses counts in errors().
    int decode(common::ByteView unit, const std::function<void(const DecodedPicture&)>& onPicture = {});
    int errors() const { return errors_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int errors_ = 0;
};

}  // namespace tolvane::testing
