#pragma once
// A value copy of the receiver's counters, with its JSON form (pretty-printed,
// keys sorted; one key per field, named as the field).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace vxl {

struct CountersSnapshot {
    std::string sessionState;
    std::uint64_t datagramsReceived = 0;
    std::uint64_t packetsAuthenticated = 0;
    std::uint64_t audioFramesReceived = 0;
    std::uint64_t mutedFramesReceived = 0;
    std::uint64_t heartbeatsReceived = 0;
    std::uint64_t heartbeatsSent = 0;
    std::uint64_t goodbyesReceived = 0;
    std::uint64_t hellosReceived = 0;
    std::uint64_t hellosRateLimited = 0;
    std::uint64_t welcomesSent = 0;
    std::uint64_t busySent = 0;
    std::uint64_t errorsSent = 0;
    std::uint64_t sessionsStarted = 0;
    std::uint64_t sessionsConfirmed = 0;
    std::uint64_t sessionsTimedOut = 0;
    std::uint64_t sessionsReplaced = 0;
    std::uint64_t authenticatingExpired = 0;
    std::uint64_t droppedNoSession = 0;
    // Reason text → count, only for reasons counted at least once.
    std::map<std::string, std::uint64_t> rejectedByReason;
    std::uint64_t replays = 0;  // "replay_dup" + "replay_old"
    std::uint64_t lostFrames = 0;
    std::uint64_t lateFrames = 0;
    std::uint64_t overflowDroppedFrames = 0;
    std::uint64_t ringOverrunSamples = 0;
    std::uint64_t framesRendered = 0;
    std::uint64_t underruns = 0;
    std::uint64_t zeroFillFrames = 0;
    std::uint64_t driftSlips = 0;
    std::uint64_t nonsilentPumpTicks = 0;
    double driftPpm = 0;
    double bufferMs = 0;
    double receiveLevelRms = 0;

    bool operator==(const CountersSnapshot&) const = default;

    // Pretty-printed JSON with sorted keys. A gauge that is not a finite
    // number cannot be written as JSON: throws std::domain_error.
    common::Bytes jsonData() const;
    // Needs all 33 keys with values of the right kind; nothing otherwise.
    static std::optional<CountersSnapshot> fromJSON(common::ByteView json);
};

}  // namespace vxl
