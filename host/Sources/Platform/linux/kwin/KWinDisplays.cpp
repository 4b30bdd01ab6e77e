#include "Platform/linux/kwin/KWinDisplays.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kKWinDisplaysCategory = "display";

}  // namespace

std::shared_ptr<KWinDisplays> KWinDisplays::open(const std::string& waylandDisplay, std::string* error) {
    std::shared_ptr<KWinDisplays> displays(new KWinDisplays());
    displays->display_ = waylandDisplay;
    std::string why;
    std::weak_ptr<KWinDisplays> weak = displays;
    displays->connection_ = KWinConnection::open(
        waylandDisplay,
        [weak] {
            if (auto d = weak.lock()) d->refresh();
        },
        why);
    if (!displays->connection_) {
        if (error) *error = why;
        return nullptr;
    }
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

namespace {

class KWinVirtualDisplay final : public VirtualDisplays::Display {
public:
    KWinVirtualDisplay(std::weak_ptr<KWinDisplays> displays, std::string name)
        : displays_(std::move(displays)), name_(std::move(name)) {}
    ~KWinVirtualDisplay() override {
        if (!cast_) return;
        cast_.reset();
        Log::info(kKWinDisplaysCategory, "removed virtual display " + connector_);
        if (auto displays = displays_.lock()) {
            // KWin removes the output once the cast has gone.
            for (int i = 0; i < 200 && displays->refresh() && displays->output(id_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::uint32_t displayID() const override { return id_; }

    common::Status apply(const VirtualDisplaySettings& settings) override {
        const auto wanted = makeableMode(settings);
        if (!wanted) return common::Status::invalidArgument("the virtual display's settings name no mode KWin can make");
        if (cast_) return common::Status::unsupported("KWin's virtual outputs keep the mode they were made with");
        auto displays = displays_.lock();
        if (!displays) return common::Status::unavailable("KWin's displays are gone");
        displays->refresh();
        const auto before = displays->onlineDisplays();
        std::string why;
        cast_ = displays->connection().streamVirtualOutput(name_, wanted->width, wanted->height, true, why);
        if (!cast_)
            return Log::warned(kKWinDisplaysCategory, common::Status::unavailable("KWin made no virtual output: " + why));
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
            return Log::warned(kKWinDisplaysCategory, common::Status::timedOut("KWin's virtual output did not appear"));
        }
        Log::info(kKWinDisplaysCategory, "virtual display " + connector_ + " at " + std::to_string(wanted->width) + "x" +
                                             std::to_string(wanted->height));
        return {};
    }

private:
    std::weak_ptr<KWinDisplays> displays_;
    std::string name_;
    std::unique_ptr<KWinCast> cast_;
    std::uint32_t id_ = 0;
    std::string connector_;
};

}  // namespace

std::unique_ptr<VirtualDisplays::Display> KWinDisplays::create(const VirtualDisplayDescriptor& descriptor,
                                                               std::function<void()>) {
    // KWin names the output after the request; each gets a name of its own.
    static std::atomic<unsigned> made{0};
    const std::string base = descriptor.name.empty() ? std::string("Virtual") : descriptor.name;
    return std::make_unique<KWinVirtualDisplay>(weak_from_this(), base + "-" + std::to_string(++made));
}

}  // namespace tolvane::platform
