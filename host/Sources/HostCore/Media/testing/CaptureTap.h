#pragma once
// A screen capture for tests that shows every delivery of the capture it
// wraps to a tap, on the capture's thread, before passing it on.

#include <functional>
#include <memory>
#include <utility>

#include "Platform/ScreenCapture.h"

namespace tolvane::testing {

class CaptureTap final : public platform::ScreenCapture {
public:
    using Tap = std::function<void(platform::CaptureFrameStatus, const std::shared_ptr<const platform::CapturedImage>&)>;

    CaptureTap(std::shared_ptr<platform::ScreenCapture> inner, Tap tap) : inner_(std::move(inner)), tap_(std::move(tap)) {}

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override {
        return inner_->shareableDisplays();
    }
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const platform::CaptureSettings& settings,
                                       FrameHandler onFrame, StopHandler onStop) override {
        return inner_->makeStream(
            display, settings,
            [tap = tap_, onFrame](platform::CaptureFrameStatus status,
                                  std::shared_ptr<const platform::CapturedImage> image) {
                tap(status, image);
                onFrame(status, std::move(image));
            },
            std::move(onStop));
    }

private:
    std::shared_ptr<platform::ScreenCapture> inner_;
    Tap tap_;
};

}  // namespace tolvane::testing
