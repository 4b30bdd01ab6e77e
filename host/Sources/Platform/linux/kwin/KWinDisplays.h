#pragma once
// Displays of KDE Plasma on Wayland through KWin's output devices
// (kde_output_device_v2): each enabled output with its name, monitor,
// position, modes and scale, the first of KWin's output order primary;
// changes heard on the connection's thread ("kwin.outputs"). Arrangements
// and modes go through kde_output_management_v2 (for this login session
// only), the output at the origin made primary.
//
// A virtual display is a virtual output KWin makes for a screen cast of its
// own (stream_virtual_output) at exactly the client's mode: windows can go
// there like on any output, and KWin removes it when the handle drops the
// cast. KWin offers that only to programs its desktop file allows.

#include <memory>
#include <mutex>
#include <string>

#include "Platform/linux/kwin/KWinConnection.h"
#include "Platform/linux/shared/WaylandDisplays.h"

namespace tolvane::platform {

class KWinDisplays final : public WaylandDisplays, public std::enable_shared_from_this<KWinDisplays> {
public:
    // Connects to the compositor of `waylandDisplay`; the connection's status
    // when it is not KWin or does not answer.
    static common::StatusOr<std::shared_ptr<KWinDisplays>> open(const std::string& waylandDisplay);
    ~KWinDisplays() override;

    const std::string& waylandDisplay() const { return display_; }
    // The connection the screen casts go through.
    KWinConnection& connection() { return *connection_; }

    // From now on no virtual outputs are made: the picture goes a way that
    // streams none of them (the ScreenCast portal shares the output the
    // person chose). A virtual display's mode is then refused with `why`.
    void refuseVirtualOutputs(std::string why);

    // VirtualDisplays
    std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                    std::function<void()> onTerminated) override;

protected:
    std::optional<std::vector<CompositorOutput>> read() override;
    common::Status arrange(const std::vector<CompositorOutput>& outputs) override;

private:
    KWinDisplays() = default;
    std::string display_;
    std::unique_ptr<KWinConnection> connection_;
    std::mutex refusedMutex_;
    std::string refused_;
};

}  // namespace tolvane::platform
