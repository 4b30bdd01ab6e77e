#pragma once
// A ten-second summary of the microphone bridge: two readings of the
// receiver's counters turned into one log line that says how much audio
// arrived and reached the virtual microphone, and which step came up empty
// when it did not.

#include <cstdint>
#include <string>

namespace vxl {
class Counters;
}

namespace tolvane {

class MicLevelReport {
public:
    enum class Finding { fine, noPackets, laptopMuted, laptopSilent, outputStopped };

    struct Sample {
        std::uint64_t packets = 0;     // audioFramesReceived
        std::uint64_t muted = 0;       // mutedFramesReceived
        std::uint64_t soundTicks = 0;  // nonsilentPumpTicks
        std::uint64_t framesOut = 0;   // framesRendered
        std::uint64_t silentFill = 0;  // zeroFillFrames
        std::uint64_t lost = 0;        // lostFrames
        std::uint64_t underruns = 0;   // underruns

        Sample() = default;
        // Reads the seven counters in the order above, one at a time.
        explicit Sample(const vxl::Counters& counters);
        bool operator==(const Sample&) const = default;
    };

    MicLevelReport(const Sample& from, const Sample& to, std::int64_t seconds);

    const std::string& line() const { return line_; }
    Finding finding() const { return finding_; }

private:
    std::string line_;
    Finding finding_ = Finding::fine;
};

}  // namespace tolvane
