#pragma once
// Screen capture without a screen: what the Linux platform uses as its picture
// source where there is no X display. Every stream delivers a synthetic moving
// test pattern (a bar that steps across a gradient, one step a frame) in the
// configured pixel format and size, one frame per frame interval on the
// injected scheduler: the streams' frames are drawn and delivered on the
// capture's own "test-pattern" sequence, a timer of it each. Deterministic:
// frame n of a stream always has the same pixels. The protected part scripts it, and the sim backend
// (sim/SimScreenCapture.h) opens it to tests: which displays can be captured,
// a still screen (idle frames), frames delivered without drawing, a stall, a
// slow or refused start, settings change or display switch, and the system ending a
// stream; it records what was asked for.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "Platform/DisplayConfiguration.h"
#include "Platform/ScreenCapture.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

class TestPatternCapture : public ScreenCapture {
public:
    // Capturable displays are `displays`' active ones (when given), plus those
    // added with addDisplay. Frames come every `max(minimumFrameInterval,
    // 1 / refreshRate)` on `scheduler`.
    explicit TestPatternCapture(common::Scheduler& scheduler = common::systemScheduler(),
                                std::shared_ptr<const DisplayConfiguration> displays = nullptr,
                                double refreshRate = 60);

    // The pixels of frame `index` of a stream with these settings.
    static std::shared_ptr<const CapturedImage> pattern(const CaptureSettings& settings, std::uint64_t index);

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

protected:
    // Scripting.
    void addDisplay(std::uint32_t display);
    void removeDisplay(std::uint32_t display);
    void failListing(std::optional<std::string> description);
    void failNextStart(std::string description);
    // Every start calls `hook` first, on the starting thread, and returns
    // only after it (a compositor that takes its time to answer).
    void onStart(std::function<void()> hook);
    void failNextSettingsUpdate(std::string description);
    void failNextDisplayUpdate(std::string description);
    // While still, streams deliver idle frames (nothing changed).
    void setStill(bool still);
    // The next frames of the running stream carry these statuses (without an
    // image), one each, before the pattern goes on.
    void queueStatuses(std::vector<CaptureFrameStatus> statuses);
    // No frame is delivered until the clock has moved `duration` on.
    void stall(common::Duration duration);
    // The system ends the running stream: no more frames, its stop handler
    // is called with `description`.
    void endStream(std::string description);
    // Waits until the frames that fell due have been delivered.
    void drain();

    // Records, kept only where a test asks for them (a shipped host streaming
    // the pattern for days would grow them with every quality change).
    bool keepsRecords_ = false;
    std::vector<CaptureSettings> settingsHistory() const;  // at creation, then each accepted update
    std::vector<std::uint32_t> displayHistory() const;     // at creation, then each accepted switch
    int running() const;                                   // streams delivering frames now
    std::uint64_t framesDelivered() const;

private:
    class PatternStream;
    friend class PatternStream;

    common::Scheduler& scheduler_;
    std::shared_ptr<const DisplayConfiguration> displays_;
    double refreshRate_;

    mutable std::mutex mutex_;
    std::set<std::uint32_t> extra_;
    std::set<std::uint32_t> removed_;
    std::optional<std::string> failListing_;
    std::optional<std::string> failStart_, failSettings_, failDisplay_;
    std::function<void()> startHook_;
    bool still_ = false;
    std::deque<CaptureFrameStatus> statuses_;
    common::SteadyTime stalledUntil_{};
    std::vector<CaptureSettings> settingsHistory_;
    std::vector<std::uint32_t> displayHistory_;
    int running_ = 0;
    std::recursive_mutex streamsMutex_;
    std::vector<PatternStream*> streams_;  // alive, in order of making
    std::atomic<std::uint64_t> delivered_{0};
    common::SequenceChecker drawing_{common::SequenceChecker::detached};  // frames are drawn on sequence_ alone
    common::Sequence sequence_;  // last: goes first, dropping frames not yet drawn
};

}  // namespace tolvane::platform
