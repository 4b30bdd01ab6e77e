/*
 * Turns compositor screen casts into capture sources and into virtual displays. Opening a source
 * looks the display up, casts its connector, reads the cast's PipeWire node and hands cast and
 * video together to one picture source, with a check and a close watch that can end it. A virtual
 * display works the other way round: making the cast is what brings the output into being, so
 * apply() polls the display list until a new id shows up. In both, the lifetime of the cast object
 * decides how long the compositor's side lasts.
 */
#include "Platform/linux/shared/ScreenCasts.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/linux/shared/ComparedPictures.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kCastsCategory = "video";
constexpr const char* kDisplaysCategory = "display";

}  // namespace

OpenPictureSource openOutputCasts(OutputCasts casts) {
    // The returned function keeps `casts` and copies from it on each call, so it can open several
    // pictures, each with a cast of its own.
    return [casts = std::move(casts)](common::IoLoop& loop, std::uint32_t id,
                                      bool cursor) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        auto output = casts.displays->outputToCapture(id);
        if (!output.ok()) return output.status();
        auto cast = casts.cast(output->connector, cursor);
        if (!cast.ok()) return cast.status();
        PipeWireTarget target;
        target.socketPath = casts.pipeWireSocket;
        target.nodeId = (*cast)->nodeId();
        target.streaming = casts.streaming;
        auto video = openPipeWireVideo(loop, target);
        // Returning here destroys the local `cast`, which ends the compositor's cast as well.
        if (!video.ok()) return video.status();
        Log::info(kCastsCategory, "recording " + output->connector + " through " + casts.compositor +
                                        "'s PipeWire node " + std::to_string(target.nodeId));
        // Taken before the cast is moved below; moving the unique_ptr leaves the object at the
        // same address, so the pointer stays good for as long as the picture source holds the
        // cast.
        ScreenCast* closing = cast->get();
        auto check = [listed = WaylandDisplays::listing(casts.displays, id)]() -> common::Status {
            if (!listed()) return common::Status::notFound("the display went away");
            return {};
        };
        auto watch = [closing, &loop, closedWhy = casts.closedWhy,
                      onClosed = casts.onClosed](std::function<void(const common::Status&)> ended) {
            closing->whenClosed(loop, [closedWhy, onClosed, ended = std::move(ended)] {
                // Runs before the stream is told, so the owner already knows of the closing when
                // `ended` reports it.
                if (onClosed) onClosed();
                ended(common::Status::unavailable(closedWhy));
            });
        };
        return castPictures(std::move(*cast), comparedPictures(std::move(*video)), std::move(check), {},
                            std::move(watch));
    };
}

namespace {

class CastVirtualDisplay final : public VirtualDisplays::Display {
public:
    explicit CastVirtualDisplay(CastVirtualOutputs outputs) : outputs_(std::move(outputs)) {}
    ~CastVirtualDisplay() override {
        // Without a cast, apply() never succeeded, so there is no output to wait for.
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
        // Any later valid settings are refused, even the same mode again. A failed attempt leaves
        // `cast_` null, so apply() may be tried again after one.
        if (cast_)
            return common::Status::unsupported(compositor + "'s " + outputs_.noun +
                                               "s keep the mode they were made with");
        auto displays = outputs_.displays.lock();
        if (!displays) return common::Status::unavailable(compositor + "'s displays are gone");
        displays->refresh();
        // Must be taken before make(): the new output is recognised only by its id missing here.
        // With 1 and 2 before and 1, 2 and 5 after, `id_` becomes 5.
        const auto before = displays->onlineDisplays();
        auto made = outputs_.make(*wanted);
        if (!made.ok())
            return Log::warned(kDisplaysCategory, common::Status::unavailable(compositor + " made no " + outputs_.noun +
                                                                              ": " + made.status().text()));
        cast_ = std::move(*made);
        // The output appears once the compositor made it (Mutter: once the
        // stream has its size); a compositor that cannot make one closes
        // the cast instead, which is known at once.
        for (int i = 0; i < 500 && id_ == 0; ++i) {
            displays->refresh();
            for (const auto& o : displays->outputs()) {
                if (std::find(before.begin(), before.end(), o.id) == before.end()) {
                    id_ = o.id;
                    connector_ = o.connector;
                }
            }
            if (id_ != 0) break;
            // Asked only after the list was searched, so an output found in the same pass counts
            // as success.
            if (outputs_.closed && outputs_.closed(cast_)) {
                cast_.reset();
                return Log::warned(kDisplaysCategory,
                                   common::Status::unsupported(compositor + " closed the cast of the " + outputs_.noun +
                                                               ": it makes no " + outputs_.noun + "s here"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (id_ == 0) {
            // Letting go of the cast withdraws the request and leaves the destructor nothing to
            // do.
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
    // Held only for its lifetime: releasing it makes the compositor remove the output.
    std::shared_ptr<void> cast_;
    // 0 means no output has appeared; the wait in apply() relies on that.
    std::uint32_t id_ = 0;
    std::string connector_;
};

}  // namespace

std::unique_ptr<VirtualDisplays::Display> makeCastVirtualDisplay(CastVirtualOutputs outputs) {
    return std::make_unique<CastVirtualDisplay>(std::move(outputs));
}

}  // namespace tolvane::platform
