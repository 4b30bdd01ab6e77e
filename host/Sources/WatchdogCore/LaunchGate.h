#pragma once
// The launch gate decides, at each look at the program folder, whether the app may
// be opened now, whether to look again after a pause, whether to give up on a
// folder that has gone away, or whether there is nothing to do. It never lets
// through a folder that is absent, lacks the app's program, is still changing
// between two looks, or whose code does not check out.
//
// A plain value: it reads no clock and no file. The caller hands it the time,
// the folder's state and a callback that checks the code; the gate answers
// with a decision and updates its own fields.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "WatchdogCore/FolderInspector.h"
#include "common/Clock.h"

namespace tolvane {

struct GateDecision {
    enum class Kind {
        wait,    // look again after `seconds`; `reason` is for the log
        open,    // the app may be opened now
        giveUp,  // the folder has been missing for the missing limit
        idle,    // given up earlier and the folder is still missing
    };
    Kind kind = Kind::idle;
    double seconds = 0;
    std::string reason;

    static GateDecision wait(double seconds, std::string reason) { return {Kind::wait, seconds, std::move(reason)}; }
    static GateDecision open() { return {Kind::open, 0, {}}; }
    static GateDecision giveUp() { return {Kind::giveUp, 0, {}}; }
    static GateDecision idle() { return {Kind::idle, 0, {}}; }

    bool operator==(const GateDecision&) const = default;
};

// The reasons a wait gives, exactly as they are logged.
namespace GateReason {
inline constexpr std::string_view missing = "the app isn't there";
inline constexpr std::string_view noExecutable = "the app has no executable yet";
inline constexpr std::string_view checking = "checking the app";
inline constexpr std::string_view stillBeingWritten = "the app is still being written";
inline constexpr std::string_view badSignature = "the app's signature doesn't check out yet";
}  // namespace GateReason

class LaunchGate {
public:
    // Wait lengths in seconds: the n-th wait since the last open or reset
    // lasts backoff[min(n, 4)], so every wait from the fifth on lasts 30 s.
    static constexpr std::array<double, 5> backoff{2, 4, 8, 16, 30};
    // Seconds of an unbroken run of missing looks after which the gate gives up.
    static constexpr double missingLimit = 300;

    // One look. `signatureIsValid` is called at most once, synchronously, and
    // only when a present folder shows the fingerprint of the previous look.
    // `now` is monotonic time.
    GateDecision check(common::SteadyTime now, const FolderState& state, const std::function<bool()>& signatureIsValid);

    // Forgets the back-off step, the fingerprint and the missing run;
    // `gaveUp` stays.
    void reset();

    bool gaveUp() const { return gaveUp_; }

private:
    GateDecision waitWith(std::string_view reason);

    std::int64_t waits_ = 0;
    std::optional<FolderFingerprint> lastSeen_;
    std::optional<common::SteadyTime> missingSince_;
    bool gaveUp_ = false;
};

}  // namespace tolvane
