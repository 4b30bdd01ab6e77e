#pragma once
// GDM's login screen and Wayland. GDM runs its login screen on Wayland
// unless its configuration says otherwise: GNOME Shell on Mutter, which the
// login-window host streams through Mutter's remote-desktop services. Only a
// login screen without them leaves the host nothing to stream; for that the
// administrator action below sets WaylandEnable=false in the [daemon] section
// of GDM's configuration: the login screen then runs on X, and so does every
// user's GNOME session (GDM then offers Xorg sessions only). GDM reads the
// file when it starts, so the change takes effect after GDM restarts (at the
// next reboot, or when the last session logs out).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::GdmLoginScreen {

// Below the system root.
inline constexpr const char* daemonConf = "etc/gdm3/daemon.conf";
inline constexpr const char* defaultDisplayManager = "etc/X11/default-display-manager";
inline constexpr const char* displayManagerUnit = "etc/systemd/system/display-manager.service";

// The package's GNOME Shell extension, and the dconf keyfile that enables it
// for GDM's login screen (GNOME Shell's "gdm" mode refuses remote access
// without it), below the system root.
inline constexpr const char* shellExtension = "usr/share/gnome-shell/extensions/tolvane@brisalt.com/metadata.json";
inline constexpr const char* shellExtensionKeyfile = "etc/dconf/db/gdm.d/50-korvel-gnome-shell";
inline constexpr const char* shellExtensionUuid = "tolvane@brisalt.com";
// Whether GDM's login screen runs the extension: it is installed, and the
// keyfile names it and is compiled into GDM's database (etc/dconf/db/gdm).
bool greeterRunsExtension(const std::filesystem::path& root = "/");

// Whether GDM's login screen runs on Wayland by this configuration text
// (none: no file): true unless [daemon] sets WaylandEnable to a false value.
bool greeterOnWayland(const std::optional<std::string>& daemonConfText);

// Whether the display manager below `root` is GDM: the Debian choice
// (etc/X11/default-display-manager), else where display-manager.service points.
bool isDisplayManager(const std::filesystem::path& root = "/");

// GDM is the display manager and its login screen runs on Wayland.
bool needsX(const std::filesystem::path& root = "/");

// GDM's configuration text with WaylandEnable=false under [daemon]: other
// lines stay as they are, an earlier WaylandEnable of that section gives way,
// a missing section is added at the end. The administrator task gdm-use-x
// (AdministratorHelper) writes it in place of the file (replaced whole, its
// mode kept, never left half-written). The first time, the file as it was is
// copied to `savedDaemonConf` (or, when there was none, `savedDaemonConf` +
// ".absent" is made), and the file as it leaves it to `savedDaemonConf` +
// ".after": purging the package puts the old file back when no one changed it
// since, else only the old setting.
inline constexpr const char* savedDaemonConf = "var/lib/korvel/undo/gdm-daemon.conf";
std::string withX(std::string_view daemonConfText);

// The prompt of the password dialog, and what the setting says it does.
inline constexpr const char* prompt =
    "Korvel wants to run the login screen on X instead of Wayland, so your laptop can show it. Every user's GNOME "
    "session will run on Xorg too.";
inline constexpr const char* explanation =
    "The login screen runs on Wayland without the remote-desktop services Korvel shows it through (on GNOME, "
    "Korvel's GNOME Shell extension is not enabled for the login screen: its package sets that up). Korvel can "
    "switch it to X (GDM's WaylandEnable=false): this moves every user's GNOME session to Xorg too, and takes effect "
    "after GDM restarts: at the next reboot, or once everyone has logged out.";

}  // namespace tolvane::GdmLoginScreen
