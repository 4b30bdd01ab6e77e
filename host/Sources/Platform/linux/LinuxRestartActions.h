#pragma once
// RestartActions on Linux. The polite restart goes through the desktop's session
// manager, which asks every program to quit and lets them object (GNOME:
// org.gnome.SessionManager.Reboot, its end-session dialog with a countdown;
// KDE Plasma: org.kde.Shutdown.logoutAndReboot); without one it is logind's
// interactive reboot (org.freedesktop.login1.Manager.Reboot, which polkit may
// allow for the user at the seat), which asks no program anything.
// The unattended restart is logind's Reboot with interactive false: polkit
// allows it (the user at the seat, alone) or logind refuses it at once, as it
// does while a program blocks shutdown; once accepted, systemd stops every
// session's programs and restarts.

#include <optional>
#include <string>

#include "Platform/RestartActions.h"

namespace tolvane::platform {

class LinuxRestartActions final : public RestartActions {
public:
    // The buses to use (tests); none: the default system and session buses.
    struct Buses {
        std::optional<std::string> system, session;
    };
    explicit LinuxRestartActions(Buses buses = {}) : buses_(std::move(buses)) {}

    std::optional<std::string> politeRestart() override;
    bool politeRestartAsksAppsToQuit() override;
    std::optional<std::string> unattendedRestart() override;

private:
    Buses buses_;
};

}  // namespace tolvane::platform
