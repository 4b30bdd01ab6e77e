#pragma once
// The receiver's statistics: one object per receiver, shared by reference by
// the session server, the render pump, the output unit's render callback and
// the supervisor. Each field is its own atomic cell; writers add to or store
// into their cells without locks. Counters only grow; the three gauges go
// back to 0 when the render pump resets for a session change.

#include <array>

#include "ReceiverCore/Diagnostics/CountersSnapshot.h"
#include "ReceiverCore/Diagnostics/ReceiverState.h"
#include "ReceiverCore/Support/AtomicU64.h"
#include "VXLProtocol/RejectReason.h"

namespace vxl {

class Counters {
public:
    Counters() = default;
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    // Session server.
    AtomicU64 datagramsReceived;
    AtomicU64 packetsAuthenticated;
    AtomicU64 audioFramesReceived;
    AtomicU64 mutedFramesReceived;
    AtomicU64 heartbeatsReceived;
    AtomicU64 heartbeatsSent;
    AtomicU64 goodbyesReceived;
    AtomicU64 hellosReceived;
    AtomicU64 hellosRateLimited;
    AtomicU64 welcomesSent;
    AtomicU64 busySent;
    AtomicU64 errorsSent;
    AtomicU64 sessionsStarted;
    AtomicU64 sessionsConfirmed;
    AtomicU64 sessionsTimedOut;
    AtomicU64 sessionsReplaced;
    AtomicU64 authenticatingExpired;
    AtomicU64 droppedNoSession;
    // One per reason, in the order of allRejectReasons.
    std::array<AtomicU64, allRejectReasons.size()> rejections;
    // Audio path.
    AtomicU64 lostFrames;
    AtomicU64 lateFrames;
    AtomicU64 overflowDroppedFrames;
    AtomicU64 ringOverrunSamples;
    AtomicU64 framesRendered;
    AtomicU64 underruns;
    AtomicU64 zeroFillFrames;
    AtomicU64 driftSlips;
    AtomicU64 nonsilentPumpTicks;
    // Gauges (render pump).
    AtomicDouble driftPpm;
    AtomicDouble bufferMs;
    AtomicDouble receiveLevelRms;
    // Position of the current state in allReceiverStates.
    AtomicU64 stateRaw;

    void countRejection(RejectReason reason) { rejections[indexOf(reason)].add(1); }
    void setState(ReceiverState state) { stateRaw.setValue(static_cast<std::uint64_t>(state)); }
    ReceiverState state() const;

    // Reads every cell once; not one instant while writers run, but each
    // value is exact.
    CountersSnapshot snapshot() const;
};

}  // namespace vxl
