/*
 * Splits a frame into NAL units, drops what the clients drop from its start, and rebuilds the rest
 * as decoder input while checking the parameter set each slice refers to. roleOf() sorts units by
 * their first byte, and pictureParameterSetId() reads the ids through PayloadBits. kept_ carries
 * over from one read() to the next and changes only at a keyframe, so frames must be read in
 * stream order.
 */
#include "HostCore/Media/testing/ClientFrameReader.h"

#include <vector>

#include "HostCore/Media/AnnexB.h"

namespace tolvane::testing {

PayloadBits::PayloadBits(common::ByteView unit, std::size_t headerBytes) {
    int zeros = 0;
    for (std::size_t i = headerBytes; i < unit.size(); ++i) {
        const std::uint8_t b = unit[i];
        // A 3 after two zeros is left out and the zero count restarts: 00 00 03 00 00 03 01
        // becomes 00 00 00 00 01.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        bytes_.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

std::uint32_t PayloadBits::bit() {
    if (at_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
    }
    const std::uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return b;
}

std::uint32_t PayloadBits::bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
}

std::uint32_t PayloadBits::ue() {
    int zeros = 0;
    while (bit() == 0) {
        // Past the end bit() yields nothing but zeros, so failed_ has to end the loop. The cap of
        // 31 zeros keeps the shift below within 32 bits.
        if (failed_ || ++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    // For 00101, two leading zeros give 4 - 1 = 3, and the two bits after the 1, 01, make it 4.
    return (1u << zeros) - 1 + bits(zeros);
}

UnitRole roleOf(std::uint8_t header, VideoCodec codec) {
    if (codec == VideoCodec::hevc) {
        const int type = (header >> 1) & 0x3f;
        if (type <= 31) return UnitRole::slice;
        switch (type) {
            case 32: return UnitRole::vps;
            case 33: return UnitRole::sps;
            case 34: return UnitRole::pps;
            case 35: return UnitRole::delimiter;
            case 39:
            case 40: return UnitRole::sei;
            default: return UnitRole::other;
        }
    }
    const int type = header & 0x1f;
    if (type >= 1 && type <= 5) return UnitRole::slice;
    switch (type) {
        case 6: return UnitRole::sei;
        case 7: return UnitRole::sps;
        case 8: return UnitRole::pps;
        case 9: return UnitRole::delimiter;
        default: return UnitRole::other;
    }
}

std::optional<std::uint32_t> pictureParameterSetId(common::ByteView unit, VideoCodec codec) {
    const std::size_t headerBytes = codec == VideoCodec::hevc ? 2 : 1;
    if (unit.size() <= headerBytes) return std::nullopt;
    const UnitRole role = roleOf(unit[0], codec);
    if (role != UnitRole::slice && role != UnitRole::pps) return std::nullopt;
    PayloadBits r(unit, headerBytes);
    std::uint32_t id = 0;
    if (role == UnitRole::pps) {
        id = r.ue();
    } else if (codec == VideoCodec::hevc) {
        r.bit();  // first_slice_segment_in_pic_flag
        const int type = (unit[0] >> 1) & 0x3f;
        if (type >= 16 && type <= 23) r.bit();  // no_output_of_prior_pics_flag
        id = r.ue();
    } else {
        r.ue();  // first_mb_in_slice
        r.ue();  // slice_type
        id = r.ue();
    }
    // A failed read stays recorded, so this one check covers all the reads above.
    if (r.failed()) return std::nullopt;
    return id;
}

ClientFrameReader::Frame ClientFrameReader::read(common::ByteView frame) {
    const std::vector<common::ByteView> units = AnnexB::units(frame);
    const auto role = [&](std::size_t i) { return roleOf(units[i][0], codec_); };
    std::size_t i = 0;
    while (i < units.size() && (role(i) == UnitRole::delimiter || role(i) == UnitRole::sei)) ++i;

    Frame out;
    out.keyframe = i < units.size() && role(i) == (codec_ == VideoCodec::hevc ? UnitRole::vps : UnitRole::sps);
    if (out.keyframe) {
        // The decoder keeps the keyframe's parameter sets, and those alone.
        kept_.clear();
        // Walks with k and leaves i in place, so that the parameter sets themselves still reach
        // decoderInput below.
        for (std::size_t k = i; k < units.size(); ++k) {
            const UnitRole r = role(k);
            if (r != UnitRole::vps && r != UnitRole::sps && r != UnitRole::pps) break;
            if (r == UnitRole::pps)
                if (const auto id = pictureParameterSetId(units[k], codec_)) kept_.insert(*id);
        }
    } else {
        // Advancing i is what removes these units. The loop stops at the first unit of another
        // kind, so a later picture parameter set is passed on.
        for (; i < units.size() && role(i) == UnitRole::pps; ++i) ++out.removedParameterSets;
    }
    for (; i < units.size(); ++i) {
        out.decoderInput.insert(out.decoderInput.end(), AnnexB::startCode, AnnexB::startCode + 4);
        out.decoderInput.insert(out.decoderInput.end(), units[i].begin(), units[i].end());
        if (role(i) != UnitRole::slice) continue;
        const auto id = pictureParameterSetId(units[i], codec_);
        // A slice whose id cannot be read counts too. Before the first keyframe kept_ is empty, so
        // every slice counts.
        if (!id || kept_.count(*id) == 0) ++out.unkeptReferences;
    }
    return out;
}

}  // namespace tolvane::testing
