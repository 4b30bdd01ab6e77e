#pragma once
// Displays on an X server, as RandR has them: every active RandR monitor of
// the screen is one display, with an identifier that stays the same across
// reconnections and host restarts (derived from the monitor's name and its
// first output's EDID), its position in root-window coordinates (one pixel
// is one point), its refresh rate and the primary monitor as the main one.
// Changes made by anyone (hotplug, another arrangement, a mode change) are
// learnt from RandR events on a thread of its own, never by polling.
//
// Arrangements and mode changes go to the server through RandR; a change
// the server refuses (a protocol error, a failed CRTC configuration, an
// origin left of or above the screen's, a mode the output does not offer)
// makes configure() fail with what the server refused. Moving a display to the origin (0, 0)
// also makes it the primary monitor.
//
// Virtual displays are real RandR outputs: an output that nothing drives
// (disconnected, without a CRTC) is given a new mode of exactly the asked
// size and rate and a free CRTC, placed to the right of the other monitors,
// and the screen grows to hold it; window managers and applications see it
// as a monitor. Dropping its handle turns the output off, deletes the mode
// and shrinks the screen back. A server without such an output and CRTC
// (Xvfb, for one) makes no virtual display: create() answers nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/VirtualDisplays.h"

struct _XDisplay;

namespace tolvane::platform {

// One active RandR monitor, as read from the server.
struct X11Monitor {
    std::uint32_t id = 0;
    std::string name;     // the monitor's RandR name (the output's, for an output's own monitor)
    std::string product;  // the monitor's own name from its EDID, when it has one
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    unsigned long output = 0;  // first output (0 when the monitor has none)
    unsigned long crtc = 0;    // that output's CRTC (0 when none)
    double refreshRate = 0;
    std::vector<DisplayMode> modes;  // the output's modes
    bool operator==(const X11Monitor&) const = default;
};

// The active monitors of the default screen, in the server's order; empty
// when RandR is missing or the connection is broken.
std::vector<X11Monitor> readX11Monitors(_XDisplay* display);

class X11Displays final : public DisplayConfiguration, public VirtualDisplays {
public:
    // Opens `displayName` (":0"); why not when it cannot be reached (the
    // connection's status) or has no RandR (`unsupported`).
    static common::StatusOr<std::shared_ptr<X11Displays>> open(const std::string& displayName);
    ~X11Displays() override;

    // A snapshot of the monitors as last read.
    std::vector<X11Monitor> monitors() const;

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

    // VirtualDisplays
    std::unique_ptr<Display> create(const VirtualDisplayDescriptor& descriptor,
                                    std::function<void()> onTerminated) override;

    struct State;

private:
    X11Displays() = default;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::platform
