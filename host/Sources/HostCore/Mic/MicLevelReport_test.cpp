/*
 * Checks how a reading is taken from the counters, how the line is worded and which finding is
 * chosen. Apart from the first test, the readings are built by hand with sample(), whose last
 * three arguments default to zero so that a case gives them only where they matter.
 */
#include "HostCore/Mic/MicLevelReport.h"

#include <gtest/gtest.h>

#include "ReceiverCore/Diagnostics/Counters.h"

namespace tolvane {
namespace {

using Finding = MicLevelReport::Finding;
using Sample = MicLevelReport::Sample;

Sample sample(std::uint64_t packets, std::uint64_t muted, std::uint64_t ticks, std::uint64_t frames,
              std::uint64_t fill = 0, std::uint64_t lost = 0, std::uint64_t underruns = 0) {
    Sample s;
    s.packets = packets;
    s.muted = muted;
    s.soundTicks = ticks;
    s.framesOut = frames;
    s.silentFill = fill;
    s.lost = lost;
    s.underruns = underruns;
    return s;
}

// Each counter gets a different value, so two swapped fields would show up as a mismatch.
TEST(MicLevelReport, SampleCopiesTheSevenCounters) {
    vxl::Counters c;
    c.audioFramesReceived.add(1);
    c.mutedFramesReceived.add(2);
    c.nonsilentPumpTicks.add(3);
    c.framesRendered.add(4);
    c.zeroFillFrames.add(5);
    c.lostFrames.add(6);
    c.underruns.add(7);
    c.lateFrames.add(99);  // not part of a sample
    EXPECT_EQ(Sample(c), sample(1, 2, 3, 4, 5, 6, 7));
}

TEST(MicLevelReport, AHealthyStretchHasNoSuffix) {
    // Starts from non-zero readings so the line has to show differences, not totals: 1018 - 20 =
    // 998 ticks and 480030 - 30 = 480000 frames, while the unchanged 10, 40, 50 and 60 come out as
    // 0.
    const MicLevelReport r(sample(5000, 10, 20, 30, 40, 50, 60), sample(6000, 10, 1018, 480030, 40, 50, 60), 10);
    EXPECT_EQ(r.finding(), Finding::fine);
    EXPECT_EQ(r.line(),
              "last 10 s: 1000 packets (0 muted), sound in 998 ticks, 480000 frames to Korvel Microphone "
              "(0 silent fill), 0 lost, 0 underruns");
}

TEST(MicLevelReport, TheFirstRuleThatHoldsNamesTheFinding) {
    const Sample zero;
    const struct {
        const char* name;
        Sample later;
        Finding finding;
        const char* suffix;
    } cases[] = {
        {"no packets, whatever else moved", sample(0, 0, 50, 48000, 3, 4, 5), Finding::noPackets,
         "; no audio is arriving from the laptop"},
        {"every packet muted, even with the output stopped", sample(100, 100, 0, 0), Finding::laptopMuted,
         "; the laptop has its mic muted"},
        {"audio but nothing rendered", sample(100, 10, 50, 0), Finding::outputStopped,
         "; this computer's mic output isn't running"},
        {"rendered but every tick silent", sample(100, 10, 0, 48000), Finding::laptopSilent,
         "; the laptop is sending silence"},
        {"fine", sample(100, 10, 5, 48000), Finding::fine, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MicLevelReport r(zero, c.later, 10);
        EXPECT_EQ(r.finding(), c.finding);
        const std::string suffix = c.suffix;
        // If the line were shorter than the suffix, the unsigned start position below would wrap
        // and substr would throw.
        ASSERT_GE(r.line().size(), suffix.size());
        EXPECT_EQ(r.line().substr(r.line().size() - suffix.size()), suffix);
        // The suffix must directly follow the counts. For the empty suffix this proves little; the
        // exact line in AHealthyStretchHasNoSuffix covers that case.
        EXPECT_NE(r.line().find(" underruns" + suffix), std::string::npos);
    }
}

}  // namespace
}  // namespace tolvane
