#pragma once
// One Wayland connection to KWin (KDE Plasma), owned by an I/O loop of its
// own ("kwin.outputs"), for what KWin offers beyond the core protocol: its output
// devices (kde_output_device_v2, each output's name, monitor, position,
// modes, scale and whether it is on), the order of its outputs
// (kde_output_order_v1, the first one primary), their arrangement
// (kde_output_management_v2) and its screen casts (zkde_screencast_unstable_v1,
// each a PipeWire node of an output or of a virtual output KWin makes for it).
//
// Every protocol call runs on the connection's loop; the public calls post
// it there and wait for KWin's answer at most 5 s. `changed` runs on the
// loop after an output came, went or told something new, and once when the
// connection is lost (KWin exited): from then on outputs() is nothing and
// every cast is closed. The connection may be destroyed from `changed`;
// destroyed elsewhere, it waits for a `changed` under way.
//
// KWin offers its screen casts only to programs its desktop file allows
// (X-KDE-Wayland-Interfaces), or to all with its permission checks off; the
// output devices and management are offered to every program.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/shared/ScreenCasts.h"
#include "Platform/linux/shared/WaylandDisplays.h"
#include "common/Status.h"

struct zkde_screencast_stream_unstable_v1;

namespace tolvane::platform {

// A screen cast of KWin's; the stream (and a virtual output made for it)
// exists as long as this object.
class KWinCast final : public ScreenCast {
public:
    ~KWinCast() override;
    KWinCast(const KWinCast&) = delete;
    KWinCast& operator=(const KWinCast&) = delete;

    std::uint32_t nodeId() const override;
    // Whether KWin closed the stream or the connection is gone.
    bool closed();
    // Told on `loop` (posted from the connection's thread) when KWin closes
    // the stream or the connection goes.
    void whenClosed(common::IoLoop& loop, std::function<void()> closed) override;

    struct State;

private:
    friend class KWinConnection;
    KWinCast() = default;
    std::shared_ptr<State> state_;
    std::function<void()> release_;  // closes the stream on the connection's thread
};

class KWinConnection {
public:
    // Connects to `display` (a socket name or path); `unavailable` when it
    // does not answer, `unsupported` when it is not KWin (offers no
    // kde_output_device_v2).
    static common::StatusOr<std::unique_ptr<KWinConnection>> open(const std::string& display,
                                                                  std::function<void()> changed);
    ~KWinConnection();
    KWinConnection(const KWinConnection&) = delete;
    KWinConnection& operator=(const KWinConnection&) = delete;

    // The enabled outputs; nothing once the connection is lost.
    std::optional<std::vector<CompositorOutput>> outputs() const;
    // Whether the connection is lost (KWin exited).
    bool lost() const;
    // The version of zkde_screencast_unstable_v1 offered to this program; 0: none.
    std::uint32_t screencastVersion() const;

    // A cast of the output named `name` ("Virtual-0", "DP-1"), the pointer
    // drawn into the picture or hidden. KWin refusing it (its failed event)
    // is `failed`; KWin going away or closing it at once `unavailable`.
    common::StatusOr<std::unique_ptr<KWinCast>> streamOutput(const std::string& name, bool cursor);
    // A cast of a new virtual output of `width` x `height` pixels named
    // `name`; KWin removes the output when the cast goes.
    common::StatusOr<std::unique_ptr<KWinCast>> streamVirtualOutput(const std::string& name, int width, int height,
                                                                    bool cursor);
    // Applies every output's origin and mode at once, and makes `primary`
    // (an output's id) the primary output when given; what KWin refused.
    common::Status apply(const std::vector<CompositorOutput>& outputs, std::optional<std::uint32_t> primary);

    struct Impl;

private:
    // Sends KWin a cast's request on the connection's thread (`request`
    // returns the new stream, or nothing having closed the cast with why)
    // and waits for KWin's answer.
    using CastRequest = std::function<zkde_screencast_stream_unstable_v1*(Impl&, KWinCast::State&)>;
    common::StatusOr<std::unique_ptr<KWinCast>> startCast(const CastRequest& request);

    KWinConnection() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
