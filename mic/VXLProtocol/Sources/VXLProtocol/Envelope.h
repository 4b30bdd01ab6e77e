#pragma once
// The first checks on every received datagram, shared by the handshake
// parsers and the opener. Each looks only at bytes already known to exist.

#include <algorithm>
#include <optional>

#include "VXLProtocol/RejectReason.h"
#include "VXLProtocol/VXL.h"
#include "common/Bytes.h"

namespace vxl::detail {

// Size limits, magic and version, in that order.
inline std::optional<RejectReason> checkCommonHeader(common::ByteView datagram) {
    if (datagram.size() > VXL::maxDatagramSize) return RejectReason::tooLong;
    if (datagram.size() < VXL::commonHeaderSize) return RejectReason::tooShort;
    if (!std::equal(VXL::magic.begin(), VXL::magic.end(), datagram.begin())) return RejectReason::badMagic;
    if (datagram[4] != VXL::version) return RejectReason::badVersion;
    return std::nullopt;
}

// Writes magic, version and type; the flags stay as they are.
inline void writeCommonHeader(std::uint8_t* out, std::uint8_t type) {
    std::copy(VXL::magic.begin(), VXL::magic.end(), out);
    out[4] = VXL::version;
    out[5] = type;
}

}  // namespace vxl::detail
