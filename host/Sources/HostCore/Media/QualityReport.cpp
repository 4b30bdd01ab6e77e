/*
 * Converts quality reports and change notices to and from fixed-offset little-endian records that
 * open with a 16-bit version of 1. Each encode() and its decode() must agree on every offset,
 * since the records carry no field tags.
 */
#include "HostCore/Media/QualityReport.h"

#include <algorithm>

namespace tolvane {

std::string_view label(QualityReason reason) {
    switch (reason) {
        case QualityReason::recovered: return "recovered";
        case QualityReason::loss: return "loss";
        case QualityReason::late: return "late frames";
        case QualityReason::decodeSlow: return "decode slow";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "unknown";
}

std::optional<QualityReport> QualityReport::decode(common::ByteView b) {
    // The length test comes first, so the loads below stay within the first 24 bytes.
    if (b.size() < size || common::loadLE16(b.data()) != 1) return std::nullopt;
    QualityReport r;
    r.windowMs = common::loadLE16(b.data() + 2);
    r.framesReceived = common::loadLE16(b.data() + 4);
    r.framesRepaired = common::loadLE16(b.data() + 6);
    r.framesLost = common::loadLE16(b.data() + 8);
    r.framesLate = common::loadLE16(b.data() + 10);
    r.hitches = common::loadLE16(b.data() + 12);
    r.decodeP95 = common::loadLE16(b.data() + 14);
    r.jitter = common::loadLE16(b.data() + 16);
    r.rtt = common::loadLE16(b.data() + 18);
    r.bytes = common::loadLE32(b.data() + 20);
    return r;
}

common::Bytes QualityReport::encode() const {
    common::Bytes b(size);
    common::storeLE16(b.data(), 1);
    common::storeLE16(b.data() + 2, windowMs);
    common::storeLE16(b.data() + 4, framesReceived);
    common::storeLE16(b.data() + 6, framesRepaired);
    common::storeLE16(b.data() + 8, framesLost);
    common::storeLE16(b.data() + 10, framesLate);
    common::storeLE16(b.data() + 12, hitches);
    common::storeLE16(b.data() + 14, decodeP95);
    common::storeLE16(b.data() + 16, jitter);
    common::storeLE16(b.data() + 18, rtt);
    // The one 32-bit field; at offset 20 it fills the record to exactly 24 bytes.
    common::storeLE32(b.data() + 20, bytes);
    return b;
}

common::Bytes QualityChange::encode() const {
    common::Bytes b(size);
    common::storeLE16(b.data(), 1);
    // Clamping must come before the cast, which would wrap: 70000 would turn into 4464 instead of
    // 65535.
    common::storeLE16(b.data() + 2, static_cast<std::uint16_t>(std::clamp<std::int64_t>(fps, 0, 65535)));
    common::storeLE32(b.data() + 4, static_cast<std::uint32_t>(std::clamp<std::int64_t>(bitrateKbps, 0, 4294967295LL)));
    b[8] = static_cast<std::uint8_t>(reason);
    return b;
}

std::optional<QualityChange> QualityChange::decode(common::ByteView b) {
    // 3 is the highest QualityReason; a new enumerator needs this bound raised, or its records are
    // rejected.
    if (b.size() < size || common::loadLE16(b.data()) != 1 || b[8] > 3) return std::nullopt;
    return QualityChange{common::loadLE16(b.data() + 2), common::loadLE32(b.data() + 4), static_cast<QualityReason>(b[8])};
}

}  // namespace tolvane
