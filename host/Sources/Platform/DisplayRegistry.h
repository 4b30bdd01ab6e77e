#pragma once
// An in-process model of the displays: the monitors it is told about and the
// virtual displays made through it, each with its modes, origin and state.
// The sim backend scripts it; the Linux backend seeds it with the connected
// monitors and keeps its virtual displays here, in software.
//
// Reconfiguration callbacks run on the thread that made the change, after
// the registry's lock is released.

#include <map>
#include <memory>
#include <mutex>

#include "Platform/DisplayConfiguration.h"
#include "Platform/VirtualDisplays.h"

namespace tolvane::platform {

class DisplayRegistry : public VirtualDisplays, public DisplayConfiguration {
public:
    // Reconfiguration flags besides beginConfigurationFlag.
    static constexpr std::uint32_t addFlag = 1u << 4;
    static constexpr std::uint32_t removeFlag = 1u << 5;
    static constexpr std::uint32_t movedFlag = 1u << 1;
    static constexpr std::uint32_t modeFlag = 1u << 3;

    struct Entry {
        std::uint32_t id = 0;
        std::optional<std::string> name;
        Point origin;
        std::optional<DisplayMode> mode;
        std::vector<DisplayMode> modes;
        bool online = false;
        bool active = false;
        std::uint32_t mirrors = 0;
        bool isVirtual = false;
        // Whether configure() may change its origin and mode.
        bool movable = true;
    };

    DisplayRegistry();
    ~DisplayRegistry() override;

    // Adds an online, active monitor with one mode (points = pixels / scale)
    // at `origin`, or to the right of the displays there are when none is
    // given. Answers its identifier (the next free one from 1 when 0).
    std::uint32_t addMonitor(std::optional<std::string> name, int pixelWidth, int pixelHeight, int scale = 1,
                             double refreshRate = 60, std::optional<Point> origin = std::nullopt, std::uint32_t id = 0,
                             bool movable = true);
    void removeDisplay(std::uint32_t id);
    void setMirrors(std::uint32_t display, std::uint32_t mirrorsDisplay);
    std::vector<Entry> entries() const;
    std::optional<Entry> entry(std::uint32_t id) const;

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

    // The modes a virtual display offers for its settings: each mode as
    // given and, when HiDPI, each also at twice the pixels for the same
    // points.
    static std::vector<DisplayMode> modesFor(const VirtualDisplaySettings& settings);

    // Ends a virtual display as the system would on its own: its
    // termination handler runs and it goes offline.
    void terminate(std::uint32_t id);

    struct State;

protected:
    // Hooks for a scripted backend: refuse a creation, refuse settings,
    // keep a new display offline, refuse a configuration.
    virtual bool refuseCreate(const VirtualDisplayDescriptor&) { return false; }
    virtual bool refuseSettings(const VirtualDisplaySettings&) { return false; }
    virtual bool keepOffline() { return false; }
    virtual bool refuseConfiguration(const Change&) { return false; }

private:
    class VirtualHandle;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::platform
