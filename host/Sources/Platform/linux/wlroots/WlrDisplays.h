#pragma once
// Displays of sway (and compositors that speak its IPC) through the IPC
// socket SWAYSOCK names: the active outputs with their logical position,
// size, scale and modes (GET_OUTPUTS); arrangements and modes as one
// "output" command for all of them; changes learnt from the compositor's
// wl_output globals (WaylandOutputWatch: sway 1.7's IPC has no output
// events). sway has no primary output: the main display is the one at the
// origin.
//
// A virtual display is a headless output (create_output) given exactly the
// client's mode; dropping its handle unplugs it. sway 1.7 cannot unplug, and
// on its headless backend cannot switch an output off either: the output
// then stays in the compositor, is no longer listed here, and the next
// virtual display takes it over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/shared/WaylandDisplays.h"
#include "common/Status.h"

namespace tolvane::platform {

class WlrDisplays final : public WaylandDisplays, public std::enable_shared_from_this<WlrDisplays> {
public:
    // Connects to the IPC socket at `socketPath` and follows the outputs of
    // the Wayland display `waylandDisplay`; why not when sway does not
    // answer.
    static common::StatusOr<std::shared_ptr<WlrDisplays>> open(const std::string& socketPath,
                                                               const std::string& waylandDisplay);
    ~WlrDisplays() override;

    // Runs sway commands; the first refusal in sway's words, `unavailable`
    // when sway does not answer.
    common::Status command(const std::string& commands);

    // VirtualDisplays
    std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                    std::function<void()> onTerminated) override;

    struct State;

    // The active outputs of sway's GET_OUTPUTS reply as JSON text, leaving
    // out those named in `spare`; nothing when the text is no JSON array.
    // Whatever sway (or what runs in its place) answers, this gives outputs
    // or nothing and never throws.
    static std::optional<std::vector<CompositorOutput>> outputsFrom(const std::string& reply,
                                                                    const std::vector<std::string>& spare);

protected:
    std::optional<std::vector<CompositorOutput>> read() override;

    common::Status arrange(const std::vector<CompositorOutput>& outputs) override;

private:
    WlrDisplays() = default;
    std::shared_ptr<State> state_;
    std::unique_ptr<WaylandOutputWatch> watch_;
};

}  // namespace tolvane::platform
