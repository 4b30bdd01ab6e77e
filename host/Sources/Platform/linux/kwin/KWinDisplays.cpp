#include "Platform/linux/kwin/KWinDisplays.h"

#include <atomic>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kKWinDisplaysCategory = "display";

}  // namespace

common::StatusOr<std::shared_ptr<KWinDisplays>> KWinDisplays::open(const std::string& waylandDisplay) {
    std::shared_ptr<KWinDisplays> displays(new KWinDisplays());
    displays->display_ = waylandDisplay;
    std::weak_ptr<KWinDisplays> weak = displays;
    auto connection = KWinConnection::open(waylandDisplay, [weak] {
        if (auto d = weak.lock()) d->refresh();
    });
    if (!connection.ok()) return connection.status();
    displays->connection_ = std::move(*connection);
    displays->refresh();
    return displays;
}

KWinDisplays::~KWinDisplays() {
    // The connection's thread may be telling this object of a change.
    connection_.reset();
}

std::optional<std::vector<CompositorOutput>> KWinDisplays::read() {
    return connection_->outputs();
}

common::Status KWinDisplays::arrange(const std::vector<CompositorOutput>& outputs) {
    // The output at the origin is the primary one; without one there the
    // primary stays.
    std::optional<std::uint32_t> primary;
    for (const auto& o : outputs) {
        if (o.x == 0 && o.y == 0) primary = o.id;
    }
    auto status = connection_->apply(outputs, primary);
    if (!status.ok()) Log::warn(kKWinDisplaysCategory, status.text());
    return status;
}

void KWinDisplays::refuseVirtualOutputs(std::string why) {
    std::lock_guard guard(refusedMutex_);
    refused_ = std::move(why);
}

std::unique_ptr<VirtualDisplays::Display> KWinDisplays::create(const VirtualDisplayDescriptor& descriptor,
                                                               std::function<void()>) {
    // KWin names the output after the request; each gets a name of its own.
    static std::atomic<unsigned> made{0};
    const std::string base = descriptor.name.empty() ? std::string("Virtual") : descriptor.name;
    CastVirtualOutputs outputs;
    outputs.displays = weak_from_this();
    outputs.compositor = "KWin";
    outputs.noun = "virtual output";
    outputs.make = [weak = weak_from_this(), name = base + "-" + std::to_string(++made)](
                       const VirtualDisplayModeSpec& mode) -> common::StatusOr<std::shared_ptr<void>> {
        auto displays = weak.lock();
        if (!displays) return common::Status::unavailable("KWin's displays are gone");
        {
            std::lock_guard guard(displays->refusedMutex_);
            if (!displays->refused_.empty()) return common::Status::unavailable(displays->refused_);
        }
        auto cast = displays->connection().streamVirtualOutput(name, mode.width, mode.height, true);
        if (!cast.ok()) return cast.status();
        return std::shared_ptr<void>(std::move(*cast));
    };
    return makeCastVirtualDisplay(std::move(outputs));
}

}  // namespace tolvane::platform
