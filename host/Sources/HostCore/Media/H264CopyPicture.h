#pragma once
// A picture of the host's own between two of x264's: a non-reference P
// picture in which every macroblock is a skip (a copy of x264's last picture)
// but a short list of changed ones, which carry the new picture's samples
// uncoded (I_PCM). It lets a small change (a pointer moving over a still
// desktop) reach the client without x264 visiting every macroblock of the
// picture. Since no picture refers to it, x264's next picture (told the union
// of both changes) decodes exactly as if it were not there.
//
// The writer follows x264's stream to agree with it: the sequence parameter
// set's numbering and size, and the frame number of the last reference
// picture. It writes its own picture parameter set (id 1; x264 uses 0) in
// front of each of its pictures, with CAVLC, one reference and the deblocking
// filter turned off, so that a skipped macroblock is an exact copy whatever
// the stream's own entropy coding (a High profile stream may use CAVLC too).
//
// With frame numbers as x264 writes them (picture order count type 2) no two
// non-reference pictures may follow each other: at most one copy picture
// between two of x264's. Kept on the encoder's sequence.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/Bytes.h"

namespace tolvane {

class H264CopyPicture {
public:
    H264CopyPicture();

    // Follows x264's stream: every access unit it writes (Annex B), in
    // order. Reads each sequence parameter set and picture parameter set that
    // comes, and the frame number and reference flag of the unit's first
    // slice. A unit it cannot read (no slice, a slice of a parameter set it
    // has not seen, a sequence parameter set it cannot write for) leaves it
    // not ready until a readable reference picture comes.
    void follow(common::ByteView accessUnit);

    // Whether a copy picture may be written now: a sequence parameter set it
    // can write for was seen (frames only, 4:2:0, 8 bits, picture order
    // count type 2, no scaling matrices), x264 has not used picture parameter
    // set id 1, and the last unit followed was a readable reference picture
    // (never two copy pictures in a row).
    bool ready() const;

    // The stream's size in macroblocks, from its sequence parameter set; 0
    // before one.
    int widthInMacroblocks() const { return widthMbs_; }
    int heightInMacroblocks() const { return heightMbs_; }

    // At most the bytes write() appends for `macroblocks` changed
    // macroblocks, for the caller's budget.
    static std::size_t sizeFor(std::size_t macroblocks);

    // Appends one access unit (Annex B, 4-byte start codes): the picture
    // parameter set, then one slice in which the macroblocks listed (raster
    // addresses, ascending, unique, inside the picture) carry the samples of
    // the NV12 image (`chroma`: Cb and Cr interleaved, half size; `width` x
    // `height`, samples past its edges repeat its last column and row) and
    // every other one is skipped. False, appending nothing, when not ready()
    // or the list or the image is refused. After a write, ready() is false
    // until the next reference picture is followed.
    bool write(const std::uint8_t* luma, int lumaStride, const std::uint8_t* chroma, int chromaStride, int width,
               int height, std::span<const std::uint32_t> macroblocks, common::Bytes& out);

private:
    // Read a parameter set's payload (past its header byte, up to `end`).
    void readSps(const std::uint8_t* begin, const std::uint8_t* end);
    void readPps(const std::uint8_t* begin, const std::uint8_t* end);

    // Each picture parameter set followed: the sequence parameter set it
    // refers to, or -1 when none has come under that id.
    static constexpr int maxPictureParameterSets = 256;
    std::int16_t ppsToSps_[maxPictureParameterSets];

    bool haveSps_ = false;    // a sequence parameter set that can be written for
    bool clash_ = false;      // x264 uses the copy picture's parameter set id
    bool readable_ = false;   // the last unit followed was read
    bool reference_ = false;  // ... and was a reference picture
    int spsId_ = 0;
    int log2MaxFrameNum_ = 4;
    int widthMbs_ = 0;
    int heightMbs_ = 0;
    std::uint32_t frameNum_ = 0;  // of the last reference picture
};

}  // namespace tolvane
