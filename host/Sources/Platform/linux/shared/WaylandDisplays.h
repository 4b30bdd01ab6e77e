#pragma once
// Displays of a Wayland compositor, as the compositor reports its outputs:
// the part every compositor backend shares (sway's IPC, Mutter's
// DisplayConfig). A backend reads the outputs (read), applies a whole new
// arrangement (arrange) and makes virtual outputs (makeVirtual); this class
// keeps the last reading, answers DisplayConfiguration from it, works out
// the arrangement a Change asks for, and tells the reconfiguration
// callbacks what changed after every refresh().
//
// Identifiers stay the same across reconnections and restarts: they come
// from the output's connector name and the monitor's make, model and serial.
// Coordinates are the compositor's logical ones (points); a scaled output
// has more pixels than points.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/VirtualDisplays.h"
#include "common/Status.h"

namespace tolvane::platform {

struct CompositorOutput {
    std::uint32_t id = 0;
    std::string connector;  // "HEADLESS-1", "DP-1", "Meta-0"
    std::string product;    // the monitor's make and model, as people read it
    int x = 0;              // points
    int y = 0;
    int width = 0;  // points
    int height = 0;
    DisplayMode mode;  // the current one
    std::vector<DisplayMode> modes;
    bool primary = false;
    bool operator==(const CompositorOutput&) const = default;
};

// The first mode asked of a virtual display, when a compositor can make it
// (positive, at most 16384 pixels a side); nothing otherwise.
std::optional<VirtualDisplayModeSpec> makeableMode(const VirtualDisplaySettings& settings);

// The identifier of an output: never 0.
std::uint32_t compositorOutputID(const std::string& connector, const std::string& make, const std::string& model,
                                 const std::string& serial);

// Follows the compositor's wl_output globals on a thread of its own
// ("wayland.outputs"): calls `changed` after an output came, went, or told a
// new mode, position or scale. The core protocol says this on every
// compositor, where their own IPC may not.
class WaylandOutputWatch {
public:
    // Nothing when the compositor does not answer.
    static std::unique_ptr<WaylandOutputWatch> start(const std::string& waylandDisplay, std::function<void()> changed);
    ~WaylandOutputWatch();

    struct Impl;

private:
    WaylandOutputWatch() = default;
    std::shared_ptr<Impl> impl_;
};

class WaylandDisplays : public DisplayConfiguration, public VirtualDisplays {
public:
    WaylandDisplays();
    ~WaylandDisplays() override;

    // Reads the outputs again and tells the callbacks what changed; false
    // when the compositor did not answer (the last reading stays).
    bool refresh();
    std::vector<CompositorOutput> outputs() const;
    std::optional<CompositorOutput> output(std::uint32_t id) const;
    // The output `id` to capture, the outputs read again when it is not
    // known yet; notFound when there is none.
    common::StatusOr<CompositorOutput> outputToCapture(std::uint32_t id);
    // Whether `displays` still lists the output `id` (false once they are
    // gone): what a capture of it asks before each picture.
    static std::function<bool()> listing(std::weak_ptr<WaylandDisplays> displays, std::uint32_t id);

    // DisplayConfiguration
    std::vector<std::uint32_t> onlineDisplays(std::size_t max = maxDisplays) const override;
    std::vector<std::uint32_t> activeDisplays(std::size_t max = maxDisplays) const override;
    std::uint32_t mirrorsDisplay(std::uint32_t display) const override;
    std::uint32_t mainDisplay() const override;
    bool isActive(std::uint32_t display) const override;
    Rect bounds(std::uint32_t display) const override;
    std::optional<DisplayMode> currentMode(std::uint32_t display) const override;
    std::vector<DisplayMode> modes(std::uint32_t display) const override;
    std::pair<int, int> pixelSize(std::uint32_t display) const override;
    std::optional<std::string> name(std::uint32_t display) const override;
    common::Status configure(const Change& change) override;
    std::uint64_t addReconfigurationCallback(Callback callback) override;
    void removeReconfigurationCallback(std::uint64_t token) override;

    // The arrangement `change` asks of `outputs`: nothing when it names an
    // unknown display or a mode the output does not offer.
    static std::optional<std::vector<CompositorOutput>> arranged(std::vector<CompositorOutput> outputs,
                                                                 const Change& change);

protected:
    // The outputs as the compositor has them now; nothing when it does not answer.
    virtual std::optional<std::vector<CompositorOutput>> read() = 0;
    // Applies every output's origin and mode at once, for this login session
    // only; a failure says what the compositor refused (and is logged once).
    virtual common::Status arrange(const std::vector<CompositorOutput>& outputs) = 0;

private:
    mutable std::mutex mutex_;
    std::vector<CompositorOutput> outputs_;
    std::mutex callbacksMutex_;
    std::vector<std::pair<std::uint64_t, Callback>> callbacks_;
    std::uint64_t nextToken_ = 1;
    std::mutex refreshMutex_;
};

}  // namespace tolvane::platform
