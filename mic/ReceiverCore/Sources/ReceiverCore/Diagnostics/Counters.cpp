/*
 * Reads the live atomic cells into a plain snapshot that can be compared and encoded. Rejections
 * are gathered first, since the replay total is worked out from the resulting map. Writers are not
 * paused, so related values may come from slightly different moments.
 */
#include "ReceiverCore/Diagnostics/Counters.h"

#include <string>

namespace vxl {

ReceiverState Counters::state() const {
    // The cell is read once, so the value that passes the range check is the one used as index. A
    // position outside the list reads as driverMissing.
    const std::uint64_t raw = stateRaw.value();
    return raw < allReceiverStates.size() ? allReceiverStates[raw] : ReceiverState::driverMissing;
}

CountersSnapshot Counters::snapshot() const {
    CountersSnapshot s;
    for (RejectReason reason : allRejectReasons) {
        const std::uint64_t n = rejections[indexOf(reason)].value();
        // Reasons with a count of zero get no entry, so a fresh snapshot has an empty map.
        if (n != 0) s.rejectedByReason[std::string(rawValue(reason))] = n;
    }
    s.sessionState = std::string(rawValue(state()));
    s.datagramsReceived = datagramsReceived.value();
    s.packetsAuthenticated = packetsAuthenticated.value();
    s.audioFramesReceived = audioFramesReceived.value();
    s.mutedFramesReceived = mutedFramesReceived.value();
    s.heartbeatsReceived = heartbeatsReceived.value();
    s.heartbeatsSent = heartbeatsSent.value();
    s.goodbyesReceived = goodbyesReceived.value();
    s.hellosReceived = hellosReceived.value();
    s.hellosRateLimited = hellosRateLimited.value();
    s.welcomesSent = welcomesSent.value();
    s.busySent = busySent.value();
    s.errorsSent = errorsSent.value();
    s.sessionsStarted = sessionsStarted.value();
    s.sessionsConfirmed = sessionsConfirmed.value();
    s.sessionsTimedOut = sessionsTimedOut.value();
    s.sessionsReplaced = sessionsReplaced.value();
    s.authenticatingExpired = authenticatingExpired.value();
    s.droppedNoSession = droppedNoSession.value();
    auto count = [&](const char* reason) {
        // Uses find, because operator[] would add a zero entry for a reason that never occurred.
        auto it = s.rejectedByReason.find(reason);
        return it == s.rejectedByReason.end() ? std::uint64_t(0) : it->second;
    };
    // These texts must match what rawValue() gives for the two reasons; otherwise the lookup
    // yields 0. Two duplicates and one old packet make 3.
    s.replays = count("replay_dup") + count("replay_old");
    s.lostFrames = lostFrames.value();
    s.lateFrames = lateFrames.value();
    s.overflowDroppedFrames = overflowDroppedFrames.value();
    s.ringOverrunSamples = ringOverrunSamples.value();
    s.framesRendered = framesRendered.value();
    s.underruns = underruns.value();
    s.zeroFillFrames = zeroFillFrames.value();
    s.driftSlips = driftSlips.value();
    s.nonsilentPumpTicks = nonsilentPumpTicks.value();
    s.driftPpm = driftPpm.value();
    s.bufferMs = bufferMs.value();
    s.receiveLevelRms = receiveLevelRms.value();
    return s;
}

}  // namespace vxl
