#pragma once
// A GameStream client's decoder for tests and benchmarks: the host's frames
// (Annex B access units) in, read as the clients read them
// (ClientFrameReader: parameter sets taken from keyframes only, those in
// front of any other frame removed), decoded by libavcodec, pictures out.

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

    // Decodes one frame as a client reads it; returns the pictures it
    // yielded, each shown to `onPicture` first. A frame the decoder refuses,
    // one that decodes with errors, and one with a slice that refers to a
    // picture parameter set the client did not keep from a keyframe count in
    // errors().
    int decode(common::ByteView frame, const std::function<void(const DecodedPicture&)>& onPicture = {});
    int errors() const { return errors_; }
    // Frames read as keyframes; picture parameter sets removed from the
    // start of other frames.
    int keyframes() const { return keyframes_; }
    int removedParameterSets() const { return removed_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int errors_ = 0;
    int keyframes_ = 0;
    int removed_ = 0;
};

}  // namespace tolvane::testing
