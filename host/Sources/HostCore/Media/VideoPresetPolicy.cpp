/*
 * Steps the encoder preset up or down from measured encode times. noteEncode gathers encodes into
 * a window and judges each full one against the frame interval and the processor budget; a step
 * goes through change, which starts a fresh window. The caller reports back through encoderStarted
 * and changeFailed, which keep the policy in line with the encoder really running.
 */
#include "HostCore/Media/VideoPresetPolicy.h"

#include <algorithm>
#include <cmath>

#include "common/Thread.h"

namespace tolvane {

const char* presetName(EncoderPreset preset) {
    switch (preset) {
        case EncoderPreset::ultrafast: return "ultrafast";
        case EncoderPreset::ultrafastHex: return "ultrafast+hex";
        case EncoderPreset::superfast: return "superfast";
        case EncoderPreset::veryfast: return "veryfast";
        case EncoderPreset::faster: return "faster";
        case EncoderPreset::fast: return "fast";
        case EncoderPreset::medium: return "medium";
    }
    return "ultrafast";
}

EncoderPreset presetBase(EncoderPreset preset) {
    return preset == EncoderPreset::ultrafastHex ? EncoderPreset::ultrafast : preset;
}

VideoPresetPolicy::VideoPresetPolicy(EncoderPreset start) : VideoPresetPolicy(start, Tuning{}) {}

// A start outside the tuning's range is moved to its nearer end.
VideoPresetPolicy::VideoPresetPolicy(EncoderPreset start, Tuning tuning)
    : tuning_(tuning),
      cores_(tuning.cores > 0 ? tuning.cores : common::usableCores()),
      preset_(std::clamp(start, tuning.fastest, tuning.slowest)) {}

std::optional<EncoderPreset> VideoPresetPolicy::change(EncoderPreset to) {
    preset_ = to;
    settle_ = tuning_.settleFrames;
    cheapRun_ = 0;
    clearWindow();
    return to;
}

void VideoPresetPolicy::clearWindow() {
    window_.clear();
    changedSum_ = 0;
    changedCount_ = 0;
}

void VideoPresetPolicy::encoderStarted(int fps) {
    if (fps > 0) fps_ = fps;
    // At 60 fps one second gives 60 unjudged encodes; at very low rates settleFrames is the floor.
    settle_ = std::max(tuning_.settleFrames, static_cast<int>(std::ceil(tuning_.newEncoderSeconds * fps_)));
    clearWindow();
}

void VideoPresetPolicy::changeFailed(EncoderPreset running) {
    if (running == preset_) return;
    // Only a failed step slower counts against the preset. After a failed step faster, the count
    // made by noteEncode stays.
    if (preset_ > running) {
        ++fellBack_[static_cast<std::size_t>(preset_)];
        climbing_ = false;
    }
    preset_ = running;
    cheapRun_ = 0;
}

std::optional<EncoderPreset> VideoPresetPolicy::noteEncode(double seconds, int fps, bool keyframe, int threads,
                                                           double changed) {
    fps_ = std::max(fps, 1);
    if (settle_ > 0) {
        --settle_;
        return std::nullopt;
    }
    // Written as a negation so that a NaN duration is dropped too.
    if (keyframe || !(seconds >= 0)) return std::nullopt;
    const double rate = std::max(fps, 1);
    // A share that is not finite counts as a wholly changed picture.
    changedSum_ += std::clamp(std::isfinite(changed) ? changed : 1.0, 0.0, 1.0);
    ++changedCount_;
    const auto judged = window_.add(seconds, std::max(fps, 1));
    if (!judged) return std::nullopt;
    const double changedShare = changedSum_ / std::max(changedCount_, 1);
    changedSum_ = 0;
    changedCount_ = 0;
    lastP95_ = judged->p95;
    // A mean of 4 ms on 2 threads at 60 fps is 0.48 cores.
    lastCores_ = judged->mean * std::max(threads, 1) * rate;
    const double interval = 1.0 / rate;

    // At 60 fps the defaults step faster above 8.3 ms and call a window cheap below 5 ms. Between
    // the two the preset stays and the cheap run starts again.
    if (lastP95_ > tuning_.downShare * interval || lastCores_ > downCores()) {
        cheapRun_ = 0;
        if (preset_ <= tuning_.fastest) return std::nullopt;  // nothing faster: frames are skipped instead
        ++fellBack_[static_cast<std::size_t>(preset_)];
        climbing_ = false;
        return change(static_cast<EncoderPreset>(static_cast<int>(preset_) - 1));
    }
    if (lastP95_ >= tuning_.upShare * interval || lastCores_ >= upCores() || preset_ >= tuning_.slowest) {
        cheapRun_ = 0;
        return std::nullopt;
    }
    // Cheap, but too little moved to tell: the run of cheap windows waits.
    if (changedShare < tuning_.minChangedShare) return std::nullopt;
    ++cheapRun_;
    const auto next = static_cast<EncoderPreset>(static_cast<int>(preset_) + 1);
    int needed = std::max(tuning_.climbWindows, 1);
    if (!climbing_) {
        // With the defaults, one fallback asks for 8 << 1 = 16 cheap windows and five reach the
        // cap of 256. The limit of 16 doublings keeps the shift in range.
        const int doublings = std::min(fellBack_[static_cast<std::size_t>(next)], 16);
        needed = static_cast<int>(
            std::min<long long>((long long)tuning_.upWindows << doublings, (long long)tuning_.maxUpWindows));
        needed = std::max(needed, 1);
    }
    if (cheapRun_ < needed) return std::nullopt;
    return change(next);
}

}  // namespace tolvane
