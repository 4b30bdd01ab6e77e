#pragma once
// One video compression session as the capture pipeline drives it: images in,
// Annex B access units out, with the run-time controls the session adapts
// (average bit rate, expected frame rate, a cap on the bytes of any one frame
// interval). The software encoders (libx264, libavcodec's libx265) live in
// VideoEncoder.cpp; tests may hand the pipeline their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "HostCore/Media/AnnexB.h"
#include "HostCore/Media/ChangedArea.h"
#include "HostCore/Media/EncodedFrame.h"
#include "HostCore/Media/VideoPresetPolicy.h"
#include "Platform/ScreenCapture.h"
#include "common/BufferPool.h"
#include "common/Status.h"

namespace tolvane {

class VideoEncoder {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        int fps = 60;
        int bitrateKbps = 0;
        VideoCodec codec = VideoCodec::h264;
        int cscMode = 0;  // bit 0: full range; >> 1: 1 Rec. 709, 2 Rec. 2020, else Rec. 601
        EncoderPreset preset = EncoderPreset::ultrafast;
        int threads = 0;  // 0: chosen for the picture size and the processors this process may use
        // Whether the encoder is told which macroblocks did not change (see
        // encode); false encodes every picture whole.
        bool skipsUnchanged = true;
        // Whether a picture that differs from x264's last one in a few
        // macroblocks may go as a copy picture of the encoder's own that
        // carries them uncoded (H264CopyPicture) rather than through x264;
        // false sends x264's stream as it writes it.
        bool copiesSmallChanges = true;
        bool operator==(const Settings&) const = default;
    };

    // The status with which an encoder that stopped working refuses every
    // further frame; the pipeline replaces such an encoder.
    static constexpr std::int32_t invalidSession = -12903;

    struct Output {
        std::int32_t status = 0;
        // None when the encoder gave nothing back for this image.
        std::optional<AnnexB::Converted> frame;
        // The image went to an encoder built anew for other settings (see
        // setPreset): its first frames take longer while it settles.
        bool rebuilt = false;
        // The encoder that was being built anew for other settings could not
        // be made: the running one goes on with the settings it has, at
        // `preset`. Said once, with the next image after the failure.
        struct RebuildFailure {
            std::int32_t status = 0;  // the library's
            EncoderPreset preset = EncoderPreset::ultrafast;
        };
        std::optional<RebuildFailure> rebuildFailed = std::nullopt;
    };

    virtual ~VideoEncoder() = default;

    // The pixel format whose images the encoder takes without converting or
    // copying them (an image of another format is converted first).
    virtual platform::CapturePixelFormat inputFormat() const { return platform::CapturePixelFormat::nv12; }

    // The threads that work on one frame: an encode takes at most this many
    // times its duration of processor time.
    virtual int threads() const { return 1; }

    // Encodes one image presented at `t` seconds; a keyframe when forced.
    // `changed`: where the image differs from the image encoded before it
    // (none: anywhere); an encoder that can skips the rest at next to no
    // cost. An encoder is sequence-bound: encode, the controls below and
    // invalidate are called on one sequence (the pipeline's "video.encode"),
    // never at the same time.
    virtual Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe,
                          const ChangedArea& changed) = 0;
    // The whole image may have changed.
    Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe) {
        return encode(image, t, forceKeyframe, std::nullopt);
    }
    // Each returns 0, or the status with which the encoder refused.
    virtual std::int32_t setBitrate(int kbps) = 0;
    virtual std::int32_t setExpectedFrameRate(int fps) = 0;
    // At most `bytes` in any `seconds`; none removes the cap.
    virtual std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) = 0;
    // Another speed preset. Where the encoder can change to it in place
    // (libx264 between ultrafast and ultrafast+hex, but for the step up
    // from an encoder opened at ultrafast, and between superfast and
    // veryfast) it does from the next frame on, without a keyframe.
    // An encoder that has to be rebuilt for it builds the new one aside and
    // switches at a later frame, which is then a keyframe carrying every
    // parameter set (Output::rebuilt); until then it goes on as it was, and
    // for good when the new one cannot be made (Output::rebuildFailed). A
    // refusal (not 0) leaves the preset as it was.
    virtual std::int32_t setPreset(EncoderPreset) { return 0; }
    // Finishes whatever the encoder still holds (the frames are dropped) and
    // releases it; encode() refuses with invalidSession afterwards.
    virtual void invalidate() = 0;
};

// Makes an encoder for the settings whose frames' buffers come from
// `frameBuffers` (the engine's video frame buffers, which outlive it; whoever
// is done with a frame gives its buffer back there); HostError::encoderFailed's
// status, with the library's status, when it cannot.
using VideoEncoderFactory = std::function<common::StatusOr<std::unique_ptr<VideoEncoder>>(
    const VideoEncoder::Settings&, common::BufferPool& frameBuffers)>;

// H.264 through libx264 itself, HEVC through libavcodec's libx265 (else the
// library's default HEVC encoder), tuned for latency: no frame reordering,
// no look-ahead, one frame of rate-control buffer, every image's access unit
// handed back by the call that took the image. Threads work inside one frame
// only (x264's sliced threads, sliceThreadsFor(); x265's wavefront rows with
// one frame thread, wavefrontThreadsFor()), since frame threads hold frames
// back. H.264 is High profile from the superfast preset on (ultrafast leaves
// out CABAC and the 8x8 transform: Constrained Baseline). No
// encoder-information SEI units. An image in the encoder's own format and
// size (inputFormat(): NV12 for libx264, I420 for libx265) is encoded from
// its own planes, lent for the one call (these encoders copy a picture into
// their own frames while they take it; one that kept it would get copies
// from then on); any other image is first converted (scaled where its size
// differs) into a frame of the encoder's.
//
// libx264 is told, with each picture but a keyframe, the macroblocks that
// did not change since the picture before (x264's "mb_info", one flag a
// macroblock, from `changed`; libavcodec 5.1 passes none), and codes each
// as a skip where the picture before was coded no coarser; the rest of its
// work on them (copying the picture in, its half-size copy for the rate
// control, the skip itself, deblocking) remains. The quantizer goes no finer
// than 12, so that a still picture, once coded that fine, stays skipped
// rather than coded finer again at every frame. A picture after a failed
// encode, one of another size than the stream's, and every picture of an
// x264 that refuses the flags are encoded whole. x264 still visits every
// macroblock (about 2,100 instructions for a skipped one), so a picture
// that differs from x264's last one in a few macroblocks goes as a copy
// picture of the encoder's own (H264CopyPicture: x264's last picture with
// those macroblocks uncoded, which no picture refers to) while they take at
// most a quarter of a frame's share of the rate and what x264's last
// picture left of its share. Copy pictures may follow each other (x264's
// stream goes to the client rewritten to count its pictures' order, which
// allows it), each carrying everything that changed since x264's last
// picture, up to 7 in a row: the run ends when that grows past the budget,
// and the picture after it goes to x264, told all of it. A pointer moving
// over a still desktop thus costs x264 one picture in several.
//
// What the clients keep decides what goes: they take parameter sets from a
// keyframe only and drop those in front of any other frame. So every
// keyframe begins with the sequence parameter set and every picture
// parameter set a later picture refers to (H.264: x264's, then the copy
// pictures'; HEVC: video, sequence and picture parameter sets), and no
// other frame carries one; a picture that would bring a parameter set the
// client does not hold is not sent, and a keyframe is sent instead. A new
// encoder (another preset, a replacement) starts with such a keyframe.
VideoEncoderFactory softwareVideoEncoders();

// x264's slice threads for a picture on `cores` usable processors. Each
// slice is coded under its share of the one-frame rate buffer, and that gets
// small with many slices: on the desktop clip at 1080p and 10 Mbit/s four
// slices lose 1.7-3 dB against one, two 0.4 dB, and cost more processor time
// (every thread is woken and waited for at each frame). One slice per
// megapixel, at most one per processor.
int sliceThreadsFor(int width, int height, int cores);

// x265's pool of wavefront threads for a picture on `cores` usable
// processors: the rows of 64x64 units that work at once on average (a row
// starts two units behind the one above; 8 at 1080p, 16 at 4K), at most one
// per processor. More threads than that wait for the rows above them, and
// the preset policy counts each as a processor the encoder may take.
int wavefrontThreadsFor(int width, int height, int cores);

}  // namespace tolvane
