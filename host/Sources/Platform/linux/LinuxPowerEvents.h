#pragma once
// PowerEvents on Linux through logind over D-Bus (sd-bus): while watching it
// holds a "delay" inhibitor lock for "shutdown" (org.freedesktop.login1.
// Manager.Inhibit), and logind's PrepareForShutdown(true) signal calls the
// handler; the lock is let go when the handler calls `done`, so logind goes
// on with the power-off (at the latest after its InhibitDelayMaxSec).
// PrepareForShutdown(false), a power-off that was called off, takes a new
// lock. The bus is served on the thread "power.events".
//
// Without a system bus or logind, start() answers false and logs one line.

#include <memory>
#include <optional>
#include <string>

#include "Platform/PowerEvents.h"

namespace tolvane::platform {

class LinuxPowerEvents final : public PowerEvents {
public:
    // `busAddress`: the bus to use (tests); none: the system bus.
    explicit LinuxPowerEvents(std::optional<std::string> busAddress = std::nullopt);
    ~LinuxPowerEvents() override;
    LinuxPowerEvents(const LinuxPowerEvents&) = delete;
    LinuxPowerEvents& operator=(const LinuxPowerEvents&) = delete;

    common::Status start(Handler willPowerOff) override;
    void stop() override;

    // Whether a delay lock is held now.
    bool holdingDelay() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
