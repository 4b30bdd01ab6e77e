#include "HostCore/Media/VideoPipeline.h"

#include <stdexcept>

#include "common/Log.h"

namespace tolvane {

namespace {

class NoCaptureVideo final : public VideoPipeline {
public:
    // The base gets an empty observer, as there are no frames to report.
    explicit NoCaptureVideo(const Config& config) : VideoPipeline({}), display_(config.displayID) {}
    common::Status start() override {
        Log::warn("video", "screen capture is not available in this build; display " + std::to_string(display_) +
                               " is streamed without a picture");
        return {};
    }
    void stop() override {}
    void requestKeyframe() override {}
    void setShowsCursor(bool) override {}
    void setBitrate(int) override {}
    void setKeyframeLimit(std::optional<int>) override {}
    void setFrameRate(int) override {}
    // Always succeeds; the number is kept only for the warning that start logs.
    common::Status switchDisplay(std::uint32_t display) override {
        display_ = display;
        return {};
    }
    int takeFramesSkipped() override { return 0; }
    CaptureStalls takeCaptureStalls() override { return {}; }
    std::optional<std::string> takeOddFrames() override { return std::nullopt; }

private:
    std::uint32_t display_;
};

class NoCaptureAudio final : public AudioPipeline {
public:
    NoCaptureAudio() : AudioPipeline({}) {}
    common::Status start(std::uint32_t) override {
        return common::Status::unsupported("sound capture is not available in this build");
    }
    void stop() override {}
};

}  // namespace

MediaPipelines MediaPipelines::withoutCapture() {
    MediaPipelines p;
    // The frame buffers are left unused and unsized, since no frame needs one.
    p.video = [](const VideoPipeline::Config& config, std::shared_ptr<common::BufferPool>, VideoPipeline::Observer) {
        return std::make_unique<NoCaptureVideo>(config);
    };
    p.audio = [](int, int, AudioPipeline::Observer) { return std::make_unique<NoCaptureAudio>(); };
    return p;
}

}  // namespace tolvane
