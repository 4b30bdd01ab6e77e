#pragma once
// PowerAssertions on Linux, over D-Bus. Each assertion holds what the
// desktop and the system obey for its kind:
// - the desktop: the inhibit portal (org.freedesktop.portal.Inhibit: the
//   "suspend" flag keeps the computer from sleeping, the "idle" flag keeps
//   the session from going idle, so the screen neither blanks nor locks),
//   which GNOME and KDE both serve; without a portal, a display assertion
//   falls back to org.freedesktop.ScreenSaver.Inhibit;
// - the system: a logind "block" inhibitor lock ("sleep:idle" for the
//   system kind, "idle" for the display kind), for suspends that logind
//   starts itself or that another program asks for.
// An assertion is held when at least one of them took it, refused when none
// did. The session bus connection stays open while anything is held: the
// portal and the screen saver drop an inhibition when its owner's connection
// goes. Declared user activity goes to the session's screen saver where it
// takes it (org.freedesktop.ScreenSaver.SimulateUserActivity: KDE Plasma,
// Xfce, LXQt), at most a second per call; without one, or one without that
// method (GNOME's), it does nothing and succeeds: input injected through
// uinput, XTEST or Mutter's remote desktop counts as activity already. A
// failed call answers its errno.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/PowerAssertions.h"

namespace tolvane::platform {

class LinuxPowerAssertions final : public PowerAssertions {
public:
    // The buses to use (tests); none: the default system and session buses.
    struct Buses {
        std::optional<std::string> system, session;
    };
    explicit LinuxPowerAssertions(Buses buses = {});
    ~LinuxPowerAssertions() override;
    LinuxPowerAssertions(const LinuxPowerAssertions&) = delete;
    LinuxPowerAssertions& operator=(const LinuxPowerAssertions&) = delete;

    std::optional<std::uint32_t> create(Type type, const std::string& name) override;
    void release(std::uint32_t id) override;
    common::Status declareUserActivity(const std::string& name, std::uint32_t& id) override;

    // What holds assertion `id` now, for tests and the log: "logind", "portal",
    // "screensaver", joined by "+"; empty for an unknown one.
    std::string holders(std::uint32_t id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
