#pragma once
// Displays of GNOME on Wayland through Mutter's org.gnome.Mutter.DisplayConfig
// on the session bus: the logical monitors of GetCurrentState with their
// connector, monitor, current and offered modes, scale and primary flag;
// arrangements and modes through ApplyMonitorsConfig with the temporary
// method (for this login session only, nothing asked of the person);
// MonitorsChanged, heard on a thread of its own ("mutter.events"), reads
// them again.
//
// A virtual display is a monitor Mutter makes for a screen cast of its own
// (RecordVirtual) at exactly the client's mode: windows can go there like on
// any monitor, and it goes when its handle drops the cast.

#include <memory>
#include <optional>
#include <string>

#include "Platform/linux/shared/WaylandDisplays.h"
#include "common/Status.h"

struct sd_bus;

namespace tolvane::platform {

class MutterDisplays final : public WaylandDisplays, public std::enable_shared_from_this<MutterDisplays> {
public:
    // `busAddress`: the session bus (the user's when none); `pipeWireSocket`:
    // the PipeWire daemon Mutter streams through (the session's when empty).
    // Why not when the bus cannot be reached or Mutter's DisplayConfig does
    // not answer (`unavailable`).
    static common::StatusOr<std::shared_ptr<MutterDisplays>> open(const std::optional<std::string>& busAddress,
                                                                  const std::string& pipeWireSocket = {});
    ~MutterDisplays() override;

    // The connector ("Meta-0") of a display.
    std::optional<std::string> connector(std::uint32_t display) const;
    const std::optional<std::string>& busAddress() const;
    const std::string& pipeWireSocket() const;

    // VirtualDisplays
    std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                    std::function<void()> onTerminated) override;

    struct State;

protected:
    std::optional<std::vector<CompositorOutput>> read() override;
    common::Status arrange(const std::vector<CompositorOutput>& outputs) override;

private:
    MutterDisplays() = default;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::platform
