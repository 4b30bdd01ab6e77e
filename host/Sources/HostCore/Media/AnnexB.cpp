#include "HostCore/Media/AnnexB.h"

#include <algorithm>

namespace tolvane::AnnexB {

namespace {

enum class UnitKind { slice, prefix, other };

// Slices; the access-unit delimiter and SEI units that may precede a
// picture's first slice; everything else.
UnitKind kindOf(VideoCodec codec, std::uint8_t header) {
    if (codec == VideoCodec::hevc) {
        const int type = (header >> 1) & 0x3f;
        if (type <= 31) return UnitKind::slice;
        return type == 35 || type == 39 ? UnitKind::prefix : UnitKind::other;  // AUD, prefix SEI
    }
    const int type = header & 0x1f;
    if (type >= 1 && type <= 5) return UnitKind::slice;
    return type == 6 || type == 9 ? UnitKind::prefix : UnitKind::other;  // SEI, AUD
}

}  // namespace

std::vector<common::ByteView> units(common::ByteView stream) {
    std::vector<common::ByteView> out;
    const std::size_t n = stream.size();
    const auto startAt = [&](std::size_t i) {
        return i + 3 <= n && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
    };
    std::size_t i = 0;
    while (i < n && !startAt(i)) ++i;
    while (i < n) {
        const std::size_t begin = i + 3;
        std::size_t next = begin;
        while (next < n && !startAt(next)) ++next;
        // Zero bytes before a start code (a four-byte one's first) belong to
        // neither unit.
        std::size_t stop = next;
        while (stop > begin && stream[stop - 1] == 0) --stop;
        if (stop > begin) out.push_back(stream.subspan(begin, stop - begin));
        i = next;
    }
    return out;
}

std::vector<common::Bytes> parameterSets(const VideoFormatDescription& format, VideoCodec codec) {
    std::vector<common::Bytes> sets;
    if (format.codec != codec) return sets;
    for (const auto& set : format.parameterSets)
        if (set) sets.push_back(*set);
    return sets;
}

bool HeldParameterSets::admit(const std::vector<std::optional<common::Bytes>>& sets, bool keyframe) {
    if (keyframe) {
        held_.clear();
        for (const auto& set : sets)
            if (set) held_.push_back(*set);
        return true;
    }
    for (const auto& set : sets)
        if (set && std::find(held_.begin(), held_.end(), *set) == held_.end()) return false;
    return true;
}

std::optional<Converted> convert(const CompressedSample& sample, VideoCodec codec, common::Bytes buffer) {
    if (!sample.data) return std::nullopt;
    const common::ByteView in = *sample.data;

    Converted out;
    out.data = std::move(buffer);
    out.data.clear();
    out.isKeyframe = !(sample.notSync && *sample.notSync);

    std::size_t extra = 0;
    const VideoFormatDescription* format = out.isKeyframe ? sample.format : nullptr;
    if (format && format->codec == codec)
        for (const auto& set : format->parameterSets)
            if (set) extra += sizeof startCode + set->size();
    // A unit's length field becomes its start code: the result is at most
    // the input plus the parameter sets.
    out.data.reserve(in.size() + extra);
    if (format && format->codec == codec)
        for (const auto& set : format->parameterSets) {
            if (!set) continue;
            out.data.insert(out.data.end(), startCode, startCode + sizeof startCode);
            out.data.insert(out.data.end(), set->begin(), set->end());
        }

    // A client takes a frame for a keyframe when it begins with the
    // parameter sets (its first packet holding them and the slice after
    // them): delimiters and SEI units before the first slice are left out.
    bool sliceSeen = false;
    std::size_t p = 4;
    while (p <= in.size()) {
        const std::size_t length = common::loadBE32(in.data() + p - 4);
        if (length == 0) break;
        const std::size_t end = p + length;
        if (end > in.size()) break;
        const UnitKind kind = kindOf(codec, in[p]);
        sliceSeen = sliceSeen || kind == UnitKind::slice;
        if (!sliceSeen && kind == UnitKind::prefix) {
            p = end + 4;
            continue;
        }
        out.data.insert(out.data.end(), startCode, startCode + sizeof startCode);
        out.data.insert(out.data.end(), in.begin() + std::ptrdiff_t(p), in.begin() + std::ptrdiff_t(end));
        p = end + 4;
    }
    return out;
}

}  // namespace tolvane::AnnexB
