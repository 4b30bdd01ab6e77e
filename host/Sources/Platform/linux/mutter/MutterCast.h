#pragma once
// A screen-cast session of Mutter's (org.gnome.Mutter.ScreenCast): the
// capture records a monitor through one, and a virtual display is a virtual
// monitor that one keeps in being.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/linux/shared/ScreenCasts.h"
#include "common/Status.h"

namespace tolvane::platform {

// One screen cast of Mutter's (a screen-cast session of its own, on a
// connection of its own), alive as long as this object. Its streams cannot
// be added to the shared remote-desktop session: Mutter starts no stream
// recorded after that session started, and which monitor a capture records
// (and whether with the pointer) is known only then.
class MutterCast final : public ScreenCast {
public:
    // A cast of the monitor on `connector`; a failure when Mutter refuses.
    static common::StatusOr<std::unique_ptr<MutterCast>> recordMonitor(const std::optional<std::string>& busAddress,
                                                                       const std::string& connector, bool cursor);
    // A cast of a new virtual monitor, whose size is the one its PipeWire
    // consumer asks for.
    static common::StatusOr<std::unique_ptr<MutterCast>> recordVirtual(const std::optional<std::string>& busAddress,
                                                                       bool cursor);
    ~MutterCast() override;

    std::uint32_t nodeId() const override;
    // Whether Mutter closed the session (reads what the bus has): for a
    // cast not watched on a loop.
    bool closed();
    // From now on the cast's bus is served on `loop` (its signals handled as
    // they come; closed() is not called any more).
    void whenClosed(common::IoLoop& loop, std::function<void()> closed) override;

    struct Impl;

private:
    MutterCast() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
