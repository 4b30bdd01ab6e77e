#pragma once
// A picture of the host's own between two of x264's: a non-reference P
// picture in which every macroblock is a skip (a copy of x264's last picture)
// but a short list of changed ones, which carry the new picture's samples
// uncoded (I_PCM). It lets a small change (a pointer moving over a still
// desktop) reach the client without x264 visiting every macroblock of the
// picture. Since no picture refers to it, x264's next picture (told the union
// of both changes) decodes exactly as if it were not there.
//
// The writer takes x264's stream on its way to the client and agrees with
// it: the sequence parameter set's numbering and size, and the frame number
// of the last reference picture. Its pictures refer to a picture parameter
// set of its own (id 1; x264 uses 0), with CAVLC, one reference and the
// deblocking filter turned off, so that a skipped macroblock is an exact
// copy whatever the stream's own entropy coding (a High profile stream may
// use CAVLC too). That parameter set travels with x264's keyframes, behind
// x264's own (sequence parameter set, x264's picture parameter set, the
// copy pictures' one): the clients take parameter sets from a keyframe only
// (a frame that begins with a sequence parameter set), and drop a picture
// parameter set that begins any other frame. A copy picture is its slice
// alone, and comes only after a keyframe that carried the parameter set.
//
// x264 without B-frames numbers its pictures' order by their frame numbers
// (picture order count type 2), under which no two non-reference pictures
// may follow each other. The writer rewrites x264's stream to count the
// order itself (type 0, a 16-bit count in every slice: 0 at an IDR picture,
// 2 more for each picture after it, x264's and its own alike), so that any
// number of copy pictures may follow each other between two of x264's, each
// showing x264's last picture with the macroblocks it lists. The rewritten
// stream decodes to the same pictures as x264's. Kept on the encoder's
// sequence.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/Bytes.h"

namespace tolvane {

class H264CopyPicture {
public:
    H264CopyPicture();

    // Takes x264's next access unit (Annex B) and puts into `out` (cleared
    // first) what goes to the client in its place. A sequence parameter set
    // it can write for (frames only, 4:2:0, 8 bits, picture order count type
    // 2, no scaling matrices) is rewritten to count the order itself, and
    // from then on every slice carries the count; the rest of the stream
    // goes as it is. Reads each parameter set that comes, and the frame
    // number and reference flag of the unit's first slice. A rewritten IDR
    // picture that brings its sequence parameter set gets the copy
    // pictures' picture parameter set behind x264's, before its slice.
    //
    // False, with `out` empty, when the unit cannot follow what went before
    // it (a slice it cannot read, or of a parameter set it has not seen, in
    // a stream whose order it counts): it must not be sent, and the caller
    // asks x264 for an IDR picture instead. An IDR picture that brings its
    // sequence parameter set is always taken: rewritten when the whole unit
    // can be, else as it is (the stream goes back to x264's order). After
    // either, and after a sequence parameter set that came without it, no
    // copy picture until an IDR picture is rewritten whole with the copy
    // pictures' parameter set.
    bool adopt(common::ByteView accessUnit, common::Bytes& out);

    // Whether a copy picture may be written now: the stream's order is
    // counted here (see adopt), x264 has not used picture parameter set id 1,
    // the last IDR picture (and its sequence parameter set) carried the copy
    // pictures' parameter set, and the last unit taken was a readable
    // reference picture, after which any number of copy pictures may come.
    bool ready() const;

    // The stream's size in macroblocks, from its sequence parameter set; 0
    // before one.
    int widthInMacroblocks() const { return widthMbs_; }
    int heightInMacroblocks() const { return heightMbs_; }

    // At most the bytes write() appends for `macroblocks` changed
    // macroblocks, for the caller's budget.
    static std::size_t sizeFor(std::size_t macroblocks);

    // Appends one access unit (Annex B, 4-byte start code): one slice, of
    // the parameter set the last keyframe carried, in which the macroblocks listed (raster
    // addresses, ascending, unique, inside the picture) carry the samples of
    // the NV12 image (`chroma`: Cb and Cr interleaved, half size; `width` x
    // `height`, samples past its edges repeat its last column and row) and
    // every other one is skipped. False, appending nothing, when not ready()
    // or the list or the image is refused.
    bool write(const std::uint8_t* luma, int lumaStride, const std::uint8_t* chroma, int chromaStride, int width,
               int height, std::span<const std::uint32_t> macroblocks, common::Bytes& out);

private:
    // The unit of one NAL: its header byte and payload (escaped).
    struct Unit {
        std::uint8_t header;
        const std::uint8_t* begin;
        const std::uint8_t* end;
    };
    // Reads a sequence parameter set's payload; true when it is one that
    // can be written for, `pocTypeAt` and `pocTypeEnd` then the bit range of
    // its pic_order_cnt_type in the unescaped payload.
    bool readSps(const Unit& unit, std::size_t& pocTypeAt, std::size_t& pocTypeEnd);
    void readPps(const Unit& unit);
    // Append `unit` to `out` behind a start code: as it is; its sequence
    // parameter set (just read) counting the order itself; its slice, with
    // the order count inserted when `counted` (false when the slice cannot
    // be read; `first`: the picture's first slice, whose frame number and
    // reference flag are kept).
    static void appendAsItIs(const Unit& unit, common::Bytes& out);
    // The copy pictures' picture parameter set, behind a start code.
    void appendParameterSet(common::Bytes& out) const;
    void rewriteSps(const Unit& unit, std::size_t pocTypeAt, std::size_t pocTypeEnd, common::Bytes& out);
    bool takeSlice(const Unit& unit, bool first, bool counted, common::Bytes& out);

    // Each picture parameter set taken: the sequence parameter set it
    // refers to, or -1 when none has come under that id, and whether its
    // slices carry a bottom field's order (which is not rewritten).
    static constexpr int maxPictureParameterSets = 256;
    std::int16_t ppsToSps_[maxPictureParameterSets];
    bool ppsBottomOrder_[maxPictureParameterSets] = {};

    bool haveSps_ = false;    // a sequence parameter set that can be written for
    bool clash_ = false;      // x264 uses the copy picture's parameter set id
    bool counted_ = false;    // the client's stream counts the order itself (its sequence parameter set rewritten)
    bool broken_ = true;      // no copy picture until an IDR picture is rewritten whole, with the copy pictures' parameter set
    bool readable_ = false;   // the last unit taken was read
    bool reference_ = false;  // ... and was a reference picture
    int spsId_ = 0;
    int log2MaxFrameNum_ = 4;
    int widthMbs_ = 0;
    int heightMbs_ = 0;
    std::uint32_t frameNum_ = 0;  // of the last reference picture
    std::uint16_t order_ = 0;     // the order count of the last picture sent
    common::Bytes rbsp_;          // a unit's payload without emulation prevention, reused
};

}  // namespace tolvane
