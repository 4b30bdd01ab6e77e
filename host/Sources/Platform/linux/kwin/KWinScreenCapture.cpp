#include "Platform/linux/kwin/KWinScreenCapture.h"

#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

// An output's cast and its picture.
class KWinSource final : public CompositorPictureSource {
public:
    KWinSource(std::unique_ptr<KWinCast> cast, std::unique_ptr<CompositorPictureSource> video,
               std::function<bool()> listed)
        : cast_(std::move(cast)), video_(std::move(video)), listed_(std::move(listed)) {}

    Next next(std::chrono::steady_clock::time_point deadline, bool again, const Use& use, std::string& why) override {
        if (cast_->closed()) {
            why = "KWin closed the screen cast";
            return Next::ended;
        }
        if (!listed_()) {
            why = "the display went away";
            return Next::ended;
        }
        return video_->next(deadline, again, use, why);
    }
    void wake() override { video_->wake(); }

private:
    std::unique_ptr<KWinCast> cast_;
    std::unique_ptr<CompositorPictureSource> video_;
    std::function<bool()> listed_;
};

}  // namespace

KWinScreenCapture::KWinScreenCapture(std::shared_ptr<KWinDisplays> displays, std::string pipeWireSocket)
    : displays_(std::move(displays)), pipeWireSocket_(std::move(pipeWireSocket)) {}

KWinScreenCapture::~KWinScreenCapture() = default;

bool KWinScreenCapture::reachable() const {
    return displays_->connection().screencastVersion() > 0 && displays_->refresh();
}

common::StatusOr<std::vector<std::uint32_t>> KWinScreenCapture::shareableDisplays() {
    if (!displays_->refresh()) return common::Status::failed("KWin does not list its outputs");
    return displays_->onlineDisplays();
}

std::unique_ptr<ScreenCapture::Stream> KWinScreenCapture::makeStream(std::uint32_t display,
                                                                     const CaptureSettings& settings,
                                                                     FrameHandler onFrame, StopHandler onStop) {
    auto open = [displays = displays_, socket = pipeWireSocket_](
                    std::uint32_t id, bool cursor, std::string& why) -> std::unique_ptr<CompositorPictureSource> {
        auto output = displays->output(id);
        if (!output && displays->refresh()) output = displays->output(id);
        if (!output) {
            why = "display " + std::to_string(id) + " is not available";
            return nullptr;
        }
        auto cast = displays->connection().streamOutput(output->connector, cursor, why);
        if (!cast) return nullptr;
        PipeWireTarget target;
        target.socketPath = socket;
        target.nodeId = cast->nodeId();
        auto video = openPipeWireVideo(target, why);
        if (!video) return nullptr;
        Log::info("video", "recording " + output->connector + " through KWin's PipeWire node " +
                               std::to_string(target.nodeId));
        std::weak_ptr<KWinDisplays> weak = displays;
        auto listed = [weak, id] {
            auto d = weak.lock();
            return d && d->output(id).has_value();
        };
        return std::make_unique<KWinSource>(std::move(cast), std::move(video), std::move(listed));
    };
    return makeCompositorCaptureStream(std::move(open), display, settings, std::move(onFrame), std::move(onStop));
}

}  // namespace tolvane::platform
