#include "HostCore/Media/H264CopyPicture.h"

#include <algorithm>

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

// Reads the bits of one NAL unit's payload, dropping the emulation
// prevention bytes (00 00 03) as it goes. Reading past the end sets failed()
// and yields zeros.
class EscapedBitReader {
public:
    EscapedBitReader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    bool failed() const { return failed_; }

    std::uint32_t bit() {
        if (bitsLeft_ == 0) {
            if (!nextByte()) return 0;
        }
        --bitsLeft_;
        return (current_ >> bitsLeft_) & 1u;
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
    bool nextByte() {
        if (p_ < end_ && zeros_ >= 2 && *p_ == 3) {
            ++p_;
            zeros_ = 0;
        }
        if (p_ >= end_) {
            failed_ = true;
            return false;
        }
        current_ = *p_++;
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bitsLeft_ = 8;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint32_t current_ = 0;
    int bitsLeft_ = 0;
    int zeros_ = 0;
    bool failed_ = false;
};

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

// The first three-byte start code (00 00 01) at or after `p`, or `end`.
const std::uint8_t* nextStartCode(const std::uint8_t* p, const std::uint8_t* end) {
    for (; end - p >= 3; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    return end;
}

}  // namespace

H264CopyPicture::H264CopyPicture() {
    std::fill(std::begin(ppsToSps_), std::end(ppsToSps_), std::int16_t(-1));
}

bool H264CopyPicture::ready() const {
    return haveSps_ && !clash_ && readable_ && reference_;
}

void H264CopyPicture::follow(common::ByteView accessUnit) {
    readable_ = false;
    reference_ = false;
    const std::uint8_t* const end = accessUnit.data() + accessUnit.size();
    const std::uint8_t* p = nextStartCode(accessUnit.data(), end);
    while (p != end) {
        const std::uint8_t* const unit = p + 3;
        if (unit >= end) return;
        const std::uint8_t header = *unit;
        const int type = header & 0x1f;
        if ((header & 0x80) != 0) return;  // forbidden_zero_bit
        if (type == sliceUnit || type == idrSliceUnit) {
            // Only the head of the first slice is read: up to the unit's end
            // at most, which is not looked for.
            EscapedBitReader r(unit + 1, end);
            const std::uint32_t firstMb = r.ue();
            r.ue();  // slice_type
            const std::uint32_t ppsId = r.ue();
            if (r.failed() || firstMb != 0 || ppsId >= maxPictureParameterSets) return;
            if (!haveSps_ || ppsToSps_[ppsId] != spsId_) return;
            const std::uint32_t frameNum = r.bits(log2MaxFrameNum_);
            if (r.failed()) return;
            reference_ = (header & 0x60) != 0;
            if (reference_) frameNum_ = frameNum;
            readable_ = true;
            return;
        }
        const std::uint8_t* const next = nextStartCode(unit, end);
        if (type == spsUnit) readSps(unit + 1, next);
        if (type == ppsUnit) readPps(unit + 1, next);
        p = next;
    }
}

void H264CopyPicture::readSps(const std::uint8_t* begin, const std::uint8_t* end) {
    haveSps_ = false;
    widthMbs_ = heightMbs_ = 0;
    EscapedBitReader r(begin, end);
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    const std::uint32_t id = r.ue();
    if (r.failed() || id > 31) return;
    // Profiles other than these are 4:2:0 in 8 bits by definition.
    constexpr std::uint32_t saysChromaFormat[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(saysChromaFormat), std::end(saysChromaFormat), profile) != std::end(saysChromaFormat)) {
        const std::uint32_t chromaFormat = r.ue();
        if (chromaFormat != 1) return;  // 4:2:0 only
        const std::uint32_t lumaDepth = r.ue(), chromaDepth = r.ue();
        if (lumaDepth != 0 || chromaDepth != 0) return;  // 8 bits only
        r.bit();                                         // qpprime_y_zero_transform_bypass_flag
        if (r.bit() != 0) return;                        // scaling matrices: not written for
    }
    const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
    const std::uint32_t pocType = r.ue();
    if (log2MaxFrameNumMinus4 > 12 || pocType != 2) return;
    const std::uint32_t references = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const std::uint32_t widthMbs = r.ue() + 1, heightMbs = r.ue() + 1;
    const std::uint32_t frameMbsOnly = r.bit();
    if (r.failed() || references == 0 || frameMbsOnly != 1) return;
    if (widthMbs > maxMacroblocks || heightMbs > maxMacroblocks || std::uint64_t(widthMbs) * heightMbs > maxMacroblocks)
        return;
    spsId_ = int(id);
    log2MaxFrameNum_ = int(log2MaxFrameNumMinus4) + 4;
    widthMbs_ = int(widthMbs);
    heightMbs_ = int(heightMbs);
    haveSps_ = true;
}

void H264CopyPicture::readPps(const std::uint8_t* begin, const std::uint8_t* end) {
    EscapedBitReader r(begin, end);
    const std::uint32_t id = r.ue();
    const std::uint32_t sps = r.ue();
    if (r.failed() || id >= maxPictureParameterSets) return;
    ppsToSps_[id] = sps <= 31 ? std::int16_t(sps) : std::int16_t(-1);
    // The copy picture's own parameter set would replace this one.
    if (id == copyPpsId) clash_ = true;
}

std::size_t H264CopyPicture::sizeFor(std::size_t macroblocks) {
    // Raw bits: each unit's payload at most these many bytes before its
    // emulation prevention, which adds at most one byte for every two.
    constexpr std::size_t ppsPayload = 8;
    constexpr std::size_t sliceHead = 12;               // header fields, at most 16 bits of frame_num
    constexpr std::size_t perMacroblock = 6 + 2 + 384;  // skip run (<= 35 bits), mb_type, alignment; samples
    constexpr std::size_t tail = 6;                     // the last skip run and the trailing bits
    const auto escaped = [](std::size_t raw) { return raw + raw / 2 + 1; };
    return 2 * (startCodeBytes + 1) + escaped(ppsPayload) + escaped(sliceHead + macroblocks * perMacroblock + tail);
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

    // The picture parameter set: CAVLC, one reference, no weighted
    // prediction, deblocking control present, nothing of High's extras.
    startUnit(out, 0x68);  // nal_ref_idc 3, type 8
    {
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

    // The slice: the whole picture, not a reference.
    startUnit(out, 0x01);  // nal_ref_idc 0, type 1
    EscapedBitWriter w(out);
    w.ue(0);  // first_mb_in_slice
    w.ue(pSliceAllAlike);
    w.ue(copyPpsId);
    const std::uint32_t maxFrameNum = 1u << log2MaxFrameNum_;
    w.bits((frameNum_ + 1) % maxFrameNum, log2MaxFrameNum_);
    // Picture order count type 2: nothing more for the order.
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

    // The next copy picture waits for a reference picture of x264's.
    reference_ = false;
    return true;
}

}  // namespace tolvane
