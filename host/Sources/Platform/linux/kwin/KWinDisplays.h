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
// cast. KWin offers that only to programs its desktop file allows, and makes
// one only on its DRM backend: a KWin that refused one (its other backends
// "Could not find output", which leaves KWin fragile) is not asked again;
// after KWin restarted, the new one is.
//
// KWin going away (its connection lost) leaves the last reading of its
// outputs; the connection is made again, at most once a second, when KWin's
// outputs or its connection are asked for next (a KWin restarted under the
// same socket, as Plasma's wrapper restarts it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // The connection the screen casts go through: a new one once KWin came
    // back after it went away (tried at most once a second; the lost one
    // until then).
    std::shared_ptr<KWinConnection> connection();

    // While `why` says something, no virtual outputs are made and a virtual
    // display's mode is refused with what it says: the picture goes a way
    // that streams none of them (the ScreenCast portal shares the output the
    // person chose).
    void refuseVirtualOutputsWhile(std::function<std::string()> why);

    // VirtualDisplays
    std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                    std::function<void()> onTerminated) override;

protected:
    std::optional<std::vector<CompositorOutput>> read() override;
    common::Status arrange(const std::vector<CompositorOutput>& outputs) override;

private:
    KWinDisplays() = default;
    // The connection and its generation (one for each KWin process
    // connected to); a new one when the last is lost and a second passed
    // since the last try. Whether it made a new one in `renewed`.
    std::pair<std::shared_ptr<KWinConnection>, std::uint64_t> current(bool* renewed = nullptr);
    // Why KWin refused a virtual output on connection `generation`, when it did.
    std::optional<std::string> refusedOn(std::uint64_t generation);
    void refused(std::uint64_t generation, std::string why);

    std::string display_;
    std::mutex connectionMutex_;  // guards what follows
    std::shared_ptr<KWinConnection> connection_;
    std::vector<std::shared_ptr<KWinConnection>> retired_;  // lost ones, let go of with this object
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point lastTry_{};
    std::optional<std::pair<std::uint64_t, std::string>> refusedVirtual_;
    std::function<std::string()> refuseWhile_;
};

}  // namespace tolvane::platform
