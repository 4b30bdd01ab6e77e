#include "HostCore/Media/H264CopyPicture.h"

#include <algorithm>

#include "HostCore/Media/AnnexB.h"

namespace tolvane {

namespace {

// NAL unit types and the values the copy picture writes.
constexpr int sliceUnit = 1, idrSliceUnit = 5, spsUnit = 7, ppsUnit = 8;
constexpr std::uint32_t copyPpsId = 1;
constexpr std::uint32_t pSliceAllAlike = 5;  // slice_type P, every slice of the picture P
constexpr std::uint32_t iPcmInPSlice = 30;   // mb_type: the I types follow P's five
// The largest frame of any level (6.2): 139264 macroblocks.
constexpr std::uint32_t maxMacroblocks = 139264;
constexpr std::size_t startCodeBytes = 4;

// The order count this writer gives the stream: 16 bits of it in every
// slice (log2_max_pic_order_cnt_lsb_minus4 = 12), 2 a picture.
constexpr int orderBits = 16;
constexpr std::uint32_t orderStep = 2;

// Reads the bits of one unescaped payload. Reading past the end sets
// failed() and yields zeros.
class BitReader {
public:
    explicit BitReader(const common::Bytes& rbsp) : bytes_(rbsp) {}

    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }

    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        ++position_;
        return b;
    }

    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    // ue(v); values past 2^31 count as unreadable.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }

private:
    const common::Bytes& bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

// The payload of a unit without its emulation prevention bytes (each 03
// after two zero bytes), into `rbsp`.
void unescape(const std::uint8_t* begin, const std::uint8_t* end, common::Bytes& rbsp) {
    rbsp.clear();
    rbsp.reserve(std::size_t(end - begin));
    int zeros = 0;
    for (const std::uint8_t* p = begin; p < end; ++p) {
        if (zeros >= 2 && *p == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(*p);
        zeros = *p == 0 ? zeros + 1 : 0;
    }
}

// Writes one NAL unit's payload bits into `out`, inserting the emulation
// prevention bytes as the bytes are made.
class EscapedBitWriter {
public:
    explicit EscapedBitWriter(common::Bytes& out) : out_(out) {}

    void bits(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(std::uint32_t b) {
        current_ = (current_ << 1) | (b & 1u);
        if (++used_ == 8) {
            put(std::uint8_t(current_));
            current_ = 0;
            used_ = 0;
        }
    }
    void ue(std::uint32_t value) {
        const std::uint64_t code = std::uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        for (int i = length; i >= 0; --i) bit(std::uint32_t(code >> i) & 1u);
    }
    void se(std::int32_t value) {
        ue(value > 0 ? std::uint32_t(value) * 2 - 1 : std::uint32_t(-std::int64_t(value)) * 2);
    }
    void alignWithZeros() {
        while (used_ != 0) bit(0);
    }
    // A whole byte; the writer must be aligned.
    void byte(std::uint8_t b) { put(b); }
    // rbsp_trailing_bits: a one, then zeros to the byte's end.
    void finish() {
        bit(1);
        alignWithZeros();
    }
    // Ends the unit: a payload whose last byte is zero (a CABAC slice's
    // cabac_zero_words) takes a final 03.
    void close() {
        if (zeros_ > 0) out_.push_back(3);
    }

private:
    void put(std::uint8_t b) {
        if (zeros_ >= 2 && b <= 3) {
            out_.push_back(3);
            zeros_ = 0;
        }
        out_.push_back(b);
        zeros_ = b == 0 ? zeros_ + 1 : 0;
    }

    common::Bytes& out_;
    std::uint32_t current_ = 0;
    int used_ = 0;
    int zeros_ = 0;
};

void startUnit(common::Bytes& out, std::uint8_t header) {
    const std::uint8_t start[startCodeBytes + 1] = {0, 0, 0, 1, header};
    out.insert(out.end(), start, start + sizeof start);
}

}  // namespace

H264CopyPicture::H264CopyPicture() {
    std::fill(std::begin(ppsToSps_), std::end(ppsToSps_), std::int16_t(-1));
}

bool H264CopyPicture::ready() const {
    return haveSps_ && !clash_ && counted_ && !broken_ && readable_ && reference_;
}

void H264CopyPicture::appendParameterSet(common::Bytes& out) const {
    // CAVLC, one reference, no weighted prediction, deblocking control
    // present, nothing of High's extras.
    startUnit(out, 0x68);  // nal_ref_idc 3, type 8
    EscapedBitWriter w(out);
    w.ue(copyPpsId);
    w.ue(std::uint32_t(spsId_));
    w.bit(0);      // entropy_coding_mode_flag: CAVLC
    w.bit(0);      // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);       // num_slice_groups_minus1
    w.ue(0);       // num_ref_idx_l0_default_active_minus1
    w.ue(0);       // num_ref_idx_l1_default_active_minus1
    w.bit(0);      // weighted_pred_flag
    w.bits(0, 2);  // weighted_bipred_idc
    w.se(0);       // pic_init_qp_minus26
    w.se(0);       // pic_init_qs_minus26
    w.se(0);       // chroma_qp_index_offset
    w.bit(1);      // deblocking_filter_control_present_flag
    w.bit(0);      // constrained_intra_pred_flag
    w.bit(0);      // redundant_pic_cnt_present_flag
    w.finish();
}

bool H264CopyPicture::adopt(common::ByteView accessUnit, common::Bytes& out) {
    out.clear();
    out.reserve(accessUnit.size() + accessUnit.size() / 64 + 64);
    const bool wasCounted = counted_;
    const std::uint16_t wasOrder = order_;
    readable_ = false;
    reference_ = false;
    bool sawSps = false, sawIdr = false, sawSlice = false, failed = false, carried = false;
    // Where the parameter sets that begin with the sequence parameter set
    // end in `out` (x264 puts its SEI behind them): the copy pictures' one
    // goes there.
    std::size_t setsEnd = 0;
    bool pastSets = false;
    for (const common::ByteView nal : AnnexB::units(accessUnit)) {
        if (failed) break;
        const Unit unit{nal[0], nal.data() + 1, nal.data() + nal.size()};
        const int type = unit.header & 0x1f;
        if ((unit.header & 0x80) != 0) {  // forbidden_zero_bit
            failed = true;
        } else if (type == spsUnit) {
            sawSps = true;
            std::size_t pocTypeAt = 0, pocTypeEnd = 0;
            counted_ = readSps(unit, pocTypeAt, pocTypeEnd);
            if (counted_)
                rewriteSps(unit, pocTypeAt, pocTypeEnd, out);
            else
                appendAsItIs(unit, out);
        } else if (type == sliceUnit || type == idrSliceUnit) {
            pastSets = sawSps;
            sawIdr = sawIdr || type == idrSliceUnit;
            // An IDR picture that brings its sequence parameter set carries
            // the copy pictures' parameter set too, right behind x264's own:
            // the client keeps the parameter sets a keyframe begins with.
            if (!sawSlice && type == idrSliceUnit && sawSps && counted_ && !clash_) {
                common::Bytes set;
                appendParameterSet(set);
                out.insert(out.begin() + std::ptrdiff_t(setsEnd), set.begin(), set.end());
                carried = true;
            }
            failed = !takeSlice(unit, !sawSlice, counted_, out);
            sawSlice = true;
        } else {
            if (type == ppsUnit)
                readPps(unit);
            else
                pastSets = sawSps;
            appendAsItIs(unit, out);
        }
        if (sawSps && !pastSets && (type == spsUnit || type == ppsUnit)) setsEnd = out.size();
    }
    if (!failed) {
        // An IDR picture rewritten whole, with the copy pictures' parameter
        // set, starts the copy pictures again; a new sequence parameter set
        // without it stops them.
        if (sawIdr && counted_ && carried)
            broken_ = false;
        else if (sawSps)
            broken_ = true;
        // A unit of a stream whose order is not counted here goes byte for
        // byte as it came.
        if (!wasCounted && !counted_) out.assign(accessUnit.begin(), accessUnit.end());
        return true;
    }
    readable_ = false;
    reference_ = false;
    broken_ = true;
    if (sawSps && sawIdr) {
        // A fresh start as x264 wrote it: its own order from here on.
        counted_ = false;
        out.assign(accessUnit.begin(), accessUnit.end());
        return true;
    }
    counted_ = wasCounted;
    order_ = wasOrder;
    out.clear();
    return false;
}

void H264CopyPicture::appendAsItIs(const Unit& unit, common::Bytes& out) {
    startUnit(out, unit.header);
    out.insert(out.end(), unit.begin, unit.end);
}

bool H264CopyPicture::takeSlice(const Unit& unit, bool first, bool counted, common::Bytes& out) {
    if (!counted) {
        appendAsItIs(unit, out);
        return true;
    }
    unescape(unit.begin, unit.end, rbsp_);
    BitReader r(rbsp_);
    const std::uint32_t firstMb = r.ue();
    r.ue();  // slice_type
    const std::uint32_t ppsId = r.ue();
    if (r.failed() || ppsId >= maxPictureParameterSets || ppsToSps_[ppsId] != spsId_ || ppsBottomOrder_[ppsId])
        return false;
    const std::uint32_t frameNum = r.bits(log2MaxFrameNum_);
    const bool idr = (unit.header & 0x1f) == idrSliceUnit;
    if (idr) r.ue();  // idr_pic_id
    // The count goes here: frames only, so no field flags before it.
    const std::size_t at = r.position();
    if (r.failed() || at / 8 >= rbsp_.size()) return false;
    if (first) {
        if (firstMb != 0) return false;
        reference_ = (unit.header & 0x60) != 0;
        if (reference_) frameNum_ = frameNum;
        readable_ = true;
        order_ = idr ? 0 : std::uint16_t(order_ + orderStep);
    }
    // Sixteen bits in: the rest keeps its place within its bytes, so the
    // unit's bytes from the next one on are copied as they are.
    const std::size_t byte = at / 8;
    const int taken = int(at % 8);  // of the byte the count goes into
    const std::uint32_t headBits = taken == 0 ? 0 : std::uint32_t(rbsp_[byte]) >> (8 - taken);
    const std::uint32_t tailBits = rbsp_[byte] & ((1u << (8 - taken)) - 1);
    const std::uint32_t joined = (headBits << (24 - taken)) | (std::uint32_t(order_) << (8 - taken)) | tailBits;
    startUnit(out, unit.header);
    EscapedBitWriter w(out);
    for (std::size_t i = 0; i < byte; ++i) w.byte(rbsp_[i]);
    w.byte(std::uint8_t(joined >> 16));
    w.byte(std::uint8_t(joined >> 8));
    w.byte(std::uint8_t(joined));
    for (std::size_t i = byte + 1; i < rbsp_.size(); ++i) w.byte(rbsp_[i]);
    w.close();
    return true;
}

void H264CopyPicture::rewriteSps(const Unit& unit, std::size_t pocTypeAt, std::size_t pocTypeEnd, common::Bytes& out) {
    // rbsp_ holds the payload readSps read (which ends past the fields it
    // read: not all zeros). Its last one bit ends it.
    std::size_t last = rbsp_.size();
    while (last > 0 && rbsp_[last - 1] == 0) --last;
    const std::size_t stopBit = (last - 1) * 8 + std::size_t(7 - __builtin_ctz(rbsp_[last - 1]));
    const auto bitAt = [&](std::size_t i) { return std::uint32_t(rbsp_[i / 8] >> (7 - i % 8)) & 1u; };
    startUnit(out, unit.header);
    EscapedBitWriter w(out);
    for (std::size_t i = 0; i < pocTypeAt; ++i) w.bit(bitAt(i));
    w.ue(0);               // pic_order_cnt_type
    w.ue(orderBits - 4);   // log2_max_pic_order_cnt_lsb_minus4
    for (std::size_t i = pocTypeEnd; i < stopBit; ++i) w.bit(bitAt(i));
    w.finish();
}

bool H264CopyPicture::readSps(const Unit& unit, std::size_t& pocTypeAt, std::size_t& pocTypeEnd) {
    haveSps_ = false;
    widthMbs_ = heightMbs_ = 0;
    unescape(unit.begin, unit.end, rbsp_);
    BitReader r(rbsp_);
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    const std::uint32_t id = r.ue();
    if (r.failed() || id > 31) return false;
    // Profiles other than these are 4:2:0 in 8 bits by definition.
    constexpr std::uint32_t saysChromaFormat[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(saysChromaFormat), std::end(saysChromaFormat), profile) != std::end(saysChromaFormat)) {
        const std::uint32_t chromaFormat = r.ue();
        if (chromaFormat != 1) return false;  // 4:2:0 only
        const std::uint32_t lumaDepth = r.ue(), chromaDepth = r.ue();
        if (lumaDepth != 0 || chromaDepth != 0) return false;  // 8 bits only
        r.bit();                                               // qpprime_y_zero_transform_bypass_flag
        if (r.bit() != 0) return false;                        // scaling matrices: not written for
    }
    const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
    pocTypeAt = r.position();
    const std::uint32_t pocType = r.ue();
    pocTypeEnd = r.position();
    if (log2MaxFrameNumMinus4 > 12 || pocType != 2) return false;
    const std::uint32_t references = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const std::uint32_t widthMbs = r.ue() + 1, heightMbs = r.ue() + 1;
    const std::uint32_t frameMbsOnly = r.bit();
    if (r.failed() || references == 0 || frameMbsOnly != 1) return false;
    if (widthMbs > maxMacroblocks || heightMbs > maxMacroblocks || std::uint64_t(widthMbs) * heightMbs > maxMacroblocks)
        return false;
    spsId_ = int(id);
    log2MaxFrameNum_ = int(log2MaxFrameNumMinus4) + 4;
    widthMbs_ = int(widthMbs);
    heightMbs_ = int(heightMbs);
    haveSps_ = true;
    return true;
}

void H264CopyPicture::readPps(const Unit& unit) {
    unescape(unit.begin, unit.end, rbsp_);
    BitReader r(rbsp_);
    const std::uint32_t id = r.ue();
    const std::uint32_t sps = r.ue();
    r.bit();  // entropy_coding_mode_flag
    const bool bottomOrder = r.bit() != 0;
    if (r.failed() || id >= maxPictureParameterSets) return;
    ppsToSps_[id] = sps <= 31 ? std::int16_t(sps) : std::int16_t(-1);
    ppsBottomOrder_[id] = bottomOrder;
    // The copy picture's own parameter set would replace this one.
    if (id == copyPpsId) clash_ = true;
}

std::size_t H264CopyPicture::sizeFor(std::size_t macroblocks) {
    // Raw bits: the slice's payload at most these many bytes before its
    // emulation prevention, which adds at most one byte for every two.
    constexpr std::size_t sliceHead = 14;               // header fields, at most 16 bits of frame_num and 16 of the order
    constexpr std::size_t perMacroblock = 6 + 2 + 384;  // skip run (<= 35 bits), mb_type, alignment; samples
    constexpr std::size_t tail = 6;                     // the last skip run and the trailing bits
    const auto escaped = [](std::size_t raw) { return raw + raw / 2 + 1; };
    return startCodeBytes + 1 + escaped(sliceHead + macroblocks * perMacroblock + tail);
}

bool H264CopyPicture::write(const std::uint8_t* luma, int lumaStride, const std::uint8_t* chroma, int chromaStride,
                            int width, int height, std::span<const std::uint32_t> macroblocks, common::Bytes& out) {
    if (!ready() || !luma || !chroma || width <= 0 || height <= 0) return false;
    // The image covers the stream's macroblocks, its edges in the last
    // column and row of them.
    if ((width + 15) / 16 != widthMbs_ || (height + 15) / 16 != heightMbs_) return false;
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    if (lumaStride < width || chromaStride < 2 * chromaWidth) return false;
    const std::uint32_t count = std::uint32_t(widthMbs_) * std::uint32_t(heightMbs_);
    for (std::size_t i = 0; i < macroblocks.size(); ++i)
        if (macroblocks[i] >= count || (i > 0 && macroblocks[i] <= macroblocks[i - 1])) return false;

    out.reserve(out.size() + sizeFor(macroblocks.size()));

    // The slice: the whole picture, not a reference.
    startUnit(out, 0x01);  // nal_ref_idc 0, type 1
    EscapedBitWriter w(out);
    w.ue(0);  // first_mb_in_slice
    w.ue(pSliceAllAlike);
    w.ue(copyPpsId);
    const std::uint32_t maxFrameNum = 1u << log2MaxFrameNum_;
    w.bits((frameNum_ + 1) % maxFrameNum, log2MaxFrameNum_);
    order_ = std::uint16_t(order_ + orderStep);
    w.bits(order_, orderBits);  // pic_order_cnt_lsb
    w.bit(1);  // num_ref_idx_active_override_flag
    w.ue(0);   // num_ref_idx_l0_active_minus1: the last reference picture alone
    w.bit(0);  // ref_pic_list_modification_flag_l0
    // Not a reference: no reference marking. CAVLC: no cabac_init_idc.
    w.se(0);  // slice_qp_delta
    w.ue(1);  // disable_deblocking_filter_idc: off, so that a skip is an exact copy

    // Slice data: the skipped macroblocks in runs, the listed ones as PCM.
    std::uint32_t next = 0;  // the first macroblock not yet written
    for (const std::uint32_t address : macroblocks) {
        w.ue(address - next);  // mb_skip_run
        w.ue(iPcmInPSlice);
        w.alignWithZeros();  // pcm_alignment_zero_bit
        const int mbX = int(address % std::uint32_t(widthMbs_)), mbY = int(address / std::uint32_t(widthMbs_));
        const int x0 = mbX * 16, y0 = mbY * 16;
        for (int y = 0; y < 16; ++y) {
            const std::uint8_t* row = luma + std::ptrdiff_t(std::min(y0 + y, height - 1)) * lumaStride;
            for (int x = 0; x < 16; ++x) w.byte(row[std::min(x0 + x, width - 1)]);
        }
        for (int plane = 0; plane < 2; ++plane)  // Cb, then Cr
            for (int y = 0; y < 8; ++y) {
                const std::uint8_t* row =
                    chroma + std::ptrdiff_t(std::min(y0 / 2 + y, chromaHeight - 1)) * chromaStride + plane;
                for (int x = 0; x < 8; ++x) w.byte(row[2 * std::min(x0 / 2 + x, chromaWidth - 1)]);
            }
        next = address + 1;
    }
    if (next < count) w.ue(count - next);  // the macroblocks after the last listed one
    w.finish();
    return true;
}

}  // namespace tolvane
