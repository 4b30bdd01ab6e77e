#include "HostCore/Media/AnnexB.h"

namespace tolvane::AnnexB {

std::vector<common::Bytes> parameterSets(const VideoFormatDescription& format, VideoCodec codec) {
    std::vector<common::Bytes> sets;
    if (format.codec != codec) return sets;
    for (const auto& set : format.parameterSets)
        if (set) sets.push_back(*set);
    return sets;
}

std::optional<Converted> convert(const CompressedSample& sample, VideoCodec codec) {
    if (!sample.data) return std::nullopt;
    const common::ByteView in = *sample.data;

    Converted out;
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

    std::size_t p = 4;
    while (p <= in.size()) {
        const std::size_t length = common::loadBE32(in.data() + p - 4);
        if (length == 0) break;
        const std::size_t end = p + length;
        if (end > in.size()) break;
        out.data.insert(out.data.end(), startCode, startCode + sizeof startCode);
        out.data.insert(out.data.end(), in.begin() + std::ptrdiff_t(p), in.begin() + std::ptrdiff_t(end));
        p = end + 4;
    }
    return out;
}

}  // namespace tolvane::AnnexB
