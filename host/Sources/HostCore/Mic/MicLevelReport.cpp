/*
 * Turns two readings of the receiver's running counters into a log line and one finding. The
 * constructor does all the work: it takes the differences, picks the finding by the first test
 * that holds, writes out the counts, then adds the suffix that goes with the finding.
 */
#include "HostCore/Mic/MicLevelReport.h"

#include "HostCore/Core/Brand.h"
#include "ReceiverCore/Diagnostics/Counters.h"

namespace tolvane {

MicLevelReport::Sample::Sample(const vxl::Counters& c)
    : packets(c.audioFramesReceived.value()),
      muted(c.mutedFramesReceived.value()),
      soundTicks(c.nonsilentPumpTicks.value()),
      framesOut(c.framesRendered.value()),
      silentFill(c.zeroFillFrames.value()),
      lost(c.lostFrames.value()),
      underruns(c.underruns.value()) {}

MicLevelReport::MicLevelReport(const Sample& from, const Sample& to, std::int64_t seconds) {
    // The subtraction is unsigned, so `from` must be the earlier reading of the same counters:
    // packets 5000 then 6000 give 1000.
    auto diff = [](std::uint64_t earlier, std::uint64_t later) { return later - earlier; };
    const auto P = diff(from.packets, to.packets);
    const auto M = diff(from.muted, to.muted);
    const auto S = diff(from.soundTicks, to.soundTicks);
    const auto F = diff(from.framesOut, to.framesOut);
    const auto Z = diff(from.silentFill, to.silentFill);
    const auto L = diff(from.lost, to.lost);
    const auto U = diff(from.underruns, to.underruns);

    // Zero packets has to be ruled out first, or M == P would hold as 0 == 0 and read as muted.
    // Silence is tested after the output, so laptopSilent implies that frames were rendered.
    if (P == 0) {
        finding_ = Finding::noPackets;
    } else if (M == P) {
        finding_ = Finding::laptopMuted;
    } else if (F == 0) {
        finding_ = Finding::outputStopped;
    } else if (S == 0) {
        finding_ = Finding::laptopSilent;
    } else {
        finding_ = Finding::fine;
    }

    using std::to_string;
    line_ = "last " + to_string(seconds) + " s: " + to_string(P) + " packets (" + to_string(M) + " muted), sound in " +
            to_string(S) + " ticks, " + to_string(F) + " frames to " + std::string(Brand::microphoneName) + " (" + to_string(Z) +
            " silent fill), " + to_string(L) + " lost, " + to_string(U) + " underruns";
    switch (finding_) {
        case Finding::fine: break;
        case Finding::noPackets: line_ += "; no audio is arriving from the laptop"; break;
        case Finding::laptopMuted: line_ += "; the laptop has its mic muted"; break;
        case Finding::laptopSilent: line_ += "; the laptop is sending silence"; break;
        case Finding::outputStopped: line_ += "; this computer's mic output isn't running"; break;
    }
}

}  // namespace tolvane
