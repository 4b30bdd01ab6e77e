#pragma once
// Why a datagram of the microphone protocol was refused. Every check of the
// protocol yields one of these; refusals are values, never thrown or logged
// where they arise.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vxl {

enum class RejectReason {
    tooShort,
    tooLong,
    badMagic,
    badVersion,
    badType,
    badMac,
    badTag,
    badSession,
    replayDup,
    replayOld,
    badFormat,
    badLength,
};

// Every reason, in declaration order (the order of the rejection counters).
inline constexpr std::array<RejectReason, 12> allRejectReasons{
    RejectReason::tooShort,  RejectReason::tooLong,    RejectReason::badMagic,  RejectReason::badVersion,
    RejectReason::badType,   RejectReason::badMac,     RejectReason::badTag,    RejectReason::badSession,
    RejectReason::replayDup, RejectReason::replayOld,  RejectReason::badFormat, RejectReason::badLength,
};

constexpr std::string_view rawValue(RejectReason reason) {
    switch (reason) {
        case RejectReason::tooShort: return "too_short";
        case RejectReason::tooLong: return "too_long";
        case RejectReason::badMagic: return "bad_magic";
        case RejectReason::badVersion: return "bad_version";
        case RejectReason::badType: return "bad_type";
        case RejectReason::badMac: return "bad_mac";
        case RejectReason::badTag: return "bad_tag";
        case RejectReason::badSession: return "bad_session";
        case RejectReason::replayDup: return "replay_dup";
        case RejectReason::replayOld: return "replay_old";
        case RejectReason::badFormat: return "bad_format";
        case RejectReason::badLength: return "bad_length";
    }
    return "";
}

// Position of the reason in allRejectReasons.
constexpr std::size_t indexOf(RejectReason reason) { return static_cast<std::size_t>(reason); }

constexpr std::optional<RejectReason> rejectReasonFromRaw(std::string_view text) {
    for (RejectReason r : allRejectReasons)
        if (rawValue(r) == text) return r;
    return std::nullopt;
}

}  // namespace vxl
