#pragma once
// The companion client's quality reports (control extension 0x5201) and the
// host's answer when it changes the stream (0x5202). Little-endian records.

#include <cstdint>
#include <optional>
#include <string_view>

#include "HostCore/Core/ControlType.h"
#include "common/Bytes.h"

namespace tolvane {

enum class QualityReason : std::uint8_t { recovered = 0, loss = 1, late = 2, decodeSlow = 3 };

std::string_view label(QualityReason reason);

struct QualityReport {
    static constexpr std::uint16_t type = ControlType::qualityReport;
    static constexpr std::size_t size = 24;

    std::uint16_t windowMs = 0;        // length of the reported window
    std::uint16_t framesReceived = 0;
    std::uint16_t framesRepaired = 0;  // rebuilt from parity
    std::uint16_t framesLost = 0;
    std::uint16_t framesLate = 0;
    std::uint16_t hitches = 0;
    std::uint16_t decodeP95 = 0;       // 0.1 ms
    std::uint16_t jitter = 0;
    std::uint16_t rtt = 0;
    std::uint32_t bytes = 0;           // video bytes received in the window

    // None when shorter than 24 bytes or not version 1; later bytes ignored.
    static std::optional<QualityReport> decode(common::ByteView bytes);
    common::Bytes encode() const;
};

struct QualityChange {
    static constexpr std::uint16_t type = ControlType::qualityChange;
    static constexpr std::size_t size = 9;

    std::int64_t fps = 0;
    std::int64_t bitrateKbps = 0;
    QualityReason reason = QualityReason::recovered;

    // fps clamped to 0...65535, the bit rate to 0...4294967295.
    common::Bytes encode() const;
    // None when shorter than 9 bytes, not version 1 or the reason is unknown.
    static std::optional<QualityChange> decode(common::ByteView bytes);

    bool operator==(const QualityChange&) const = default;
};

}  // namespace tolvane
