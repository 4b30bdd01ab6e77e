#include "Platform/linux/shared/ScreenCasts.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/linux/shared/PipeWireVideo.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kCaptureCategory = "video";
constexpr const char* kDisplaysCategory = "display";

// An output's cast and its picture.
class CastSource final : public CompositorPictureSource {
public:
    CastSource(std::unique_ptr<ScreenCast> cast, std::unique_ptr<CompositorPictureSource> video,
               std::function<bool()> listed, std::string closedWhy, std::function<void()> onClosed)
        : cast_(std::move(cast)),
          video_(std::move(video)),
          listed_(std::move(listed)),
          closedWhy_(std::move(closedWhy)),
          onClosed_(std::move(onClosed)) {}

    common::StatusOr<Next> next(std::chrono::steady_clock::time_point deadline, bool again, const Use& use) override {
        if (cast_->closed()) {
            if (onClosed_) onClosed_();
            return common::Status::unavailable(closedWhy_);
        }
        if (!listed_()) return common::Status::notFound("the display went away");
        return video_->next(deadline, again, use);
    }
    void wake() override { video_->wake(); }
    bool followsRefresh() const override { return video_->followsRefresh(); }

private:
    std::unique_ptr<ScreenCast> cast_;  // after the picture's consumer
    std::unique_ptr<CompositorPictureSource> video_;
    std::function<bool()> listed_;
    std::string closedWhy_;
    std::function<void()> onClosed_;
};

}  // namespace

OpenPictureSource openOutputCasts(OutputCasts casts) {
    return [casts = std::move(casts)](std::uint32_t id,
                                      bool cursor) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        auto output = casts.displays->outputToCapture(id);
        if (!output.ok()) return output.status();
        auto cast = casts.cast(output->connector, cursor);
        if (!cast.ok()) return cast.status();
        PipeWireTarget target;
        target.socketPath = casts.pipeWireSocket;
        target.nodeId = (*cast)->nodeId();
        auto video = openPipeWireVideo(target);
        if (!video.ok()) return video.status();
        Log::info(kCaptureCategory, "recording " + output->connector + " through " + casts.compositor +
                                        "'s PipeWire node " + std::to_string(target.nodeId));
        return std::unique_ptr<CompositorPictureSource>(std::make_unique<CastSource>(
            std::move(*cast), std::move(*video), WaylandDisplays::listing(casts.displays, id), casts.closedWhy,
            casts.onClosed));
    };
}

namespace {

class CastVirtualDisplay final : public VirtualDisplays::Display {
public:
    explicit CastVirtualDisplay(CastVirtualOutputs outputs) : outputs_(std::move(outputs)) {}
    ~CastVirtualDisplay() override {
        if (!cast_) return;
        cast_.reset();
        Log::info(kDisplaysCategory, "removed virtual display " + connector_);
        if (auto displays = outputs_.displays.lock()) {
            // The compositor removes the output once the cast has gone.
            for (int i = 0; i < 200 && displays->refresh() && displays->output(id_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::uint32_t displayID() const override { return id_; }

    common::Status apply(const VirtualDisplaySettings& settings) override {
        const auto& compositor = outputs_.compositor;
        const auto wanted = makeableMode(settings);
        if (!wanted)
            return common::Status::invalidArgument("the virtual display's settings name no mode " + compositor +
                                                   " can make");
        if (cast_)
            return common::Status::unsupported(compositor + "'s " + outputs_.noun +
                                               "s keep the mode they were made with");
        auto displays = outputs_.displays.lock();
        if (!displays) return common::Status::unavailable(compositor + "'s displays are gone");
        displays->refresh();
        const auto before = displays->onlineDisplays();
        auto made = outputs_.make(*wanted);
        if (!made.ok())
            return Log::warned(kDisplaysCategory, common::Status::unavailable(compositor + " made no " + outputs_.noun +
                                                                              ": " + made.status().text()));
        cast_ = std::move(*made);
        // The output appears once the compositor made it (Mutter: once the
        // stream has its size).
        for (int i = 0; i < 500 && id_ == 0; ++i) {
            displays->refresh();
            for (const auto& o : displays->outputs()) {
                if (std::find(before.begin(), before.end(), o.id) == before.end()) {
                    id_ = o.id;
                    connector_ = o.connector;
                }
            }
            if (id_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (id_ == 0) {
            cast_.reset();
            return Log::warned(kDisplaysCategory,
                               common::Status::timedOut(compositor + "'s " + outputs_.noun + " did not appear"));
        }
        Log::info(kDisplaysCategory, "virtual display " + connector_ + " at " + std::to_string(wanted->width) + "x" +
                                         std::to_string(wanted->height));
        return {};
    }

private:
    CastVirtualOutputs outputs_;
    std::shared_ptr<void> cast_;
    std::uint32_t id_ = 0;
    std::string connector_;
};

}  // namespace

std::unique_ptr<VirtualDisplays::Display> makeCastVirtualDisplay(CastVirtualOutputs outputs) {
    return std::make_unique<CastVirtualDisplay>(std::move(outputs));
}

}  // namespace tolvane::platform
