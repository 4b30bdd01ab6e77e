#pragma once
// GDM's login screen and Wayland. GDM runs its login screen on Wayland
// unless its settings say otherwise: GNOME Shell (in its "gdm" mode) on
// Mutter, which the login-screen service streams through Mutter's
// remote-desktop services, once the host's GNOME Shell extension runs there
// (without it that shell refuses remote access). Where the login screen will
// not load the extension, the administrator action below sets
// WaylandEnable=false in the [daemon] section of the file the installed GDM
// reads its settings from: the login screen then runs on X, and so does every
// user's GNOME session (GDM then offers Xorg sessions only). GDM reads the
// file when it starts, so the change takes effect after GDM restarts (at the
// next reboot, or when the last session logs out).
//
// Everything is read from what the installed GDM reads, below a system root
// (tests aim it at a distribution's unpacked package):
//   - its program (usr/sbin/gdm3 on Debian and Ubuntu, gdm elsewhere) names,
//     as texts compiled into it, the settings file it reads (Debian's
//     /etc/gdm3/daemon.conf, Ubuntu's /etc/gdm3/custom.conf, upstream's
//     /etc/gdm/custom.conf), the file its run-time changes go to (which its
//     own rules use to turn Wayland off on some machines), and its account
//     ("Debian-gdm" on Debian, else "gdm"; a User= of [daemon] wins);
//   - its login screen runs with DCONF_PROFILE=gdm as that account: the dconf
//     profile "gdm" as dconf finds it (Debian's and Ubuntu's read the
//     database /usr/share/gdm/generate-config compiles from
//     /usr/share/gdm/dconf before every GDM start; Fedora's and Arch's the
//     system database /etc/dconf/db/gdm, which "dconf update" compiles from
//     /etc/dconf/db/gdm.d), read with dconf's rules (DconfProfile.h) for
//     org.gnome.shell's enabled-extensions, disabled-extensions and
//     disable-user-extensions, as GNOME Shell reads them.
// Never from a file's existence alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::GdmLoginScreen {

// Below the system root.
inline constexpr const char* defaultDisplayManager = "etc/X11/default-display-manager";
inline constexpr const char* displayManagerUnit = "etc/systemd/system/display-manager.service";

// The package's GNOME Shell extension, below the system root, and the dconf
// keyfile that enables it for GDM's login screen, which the package installs
// in both places GDMs compile their login screen's settings from:
// usr/share/gdm/dconf (Debian, Ubuntu: compiled by GDM's generate-config)
// and etc/dconf/db/gdm.d (Fedora, Arch: compiled by dconf update).
inline constexpr const char* shellExtension = "usr/share/gnome-shell/extensions/tolvane@brisalt.com/metadata.json";
inline constexpr const char* shellExtensionUuid = "tolvane@brisalt.com";
inline constexpr const char* keyfileName = "50-korvel-gnome-shell";
inline constexpr const char* debianKeyfolder = "usr/share/gdm/dconf";
inline constexpr const char* systemKeyfolder = "etc/dconf/db/gdm.d";
inline constexpr const char* profileName = "gdm";

// The settings files GDM builds name, each with the name of its undo record
// in the undo folder (below): the first the program names is the one it reads.
struct SettingsFile {
    const char* path;
    const char* undoName;
};
inline constexpr SettingsFile settingsFiles[] = {
    {"/etc/gdm3/daemon.conf", "gdm-daemon.conf"},   // Debian
    {"/etc/gdm3/custom.conf", "gdm3-custom.conf"},  // Ubuntu
    {"/etc/gdm/custom.conf", "gdm-custom.conf"},    // upstream, Fedora, Arch
};
inline constexpr const char* runtimeSettingsFiles[] = {"/run/gdm3/custom.conf", "/run/gdm/custom.conf"};
// GDM's program, where distributions put it.
inline constexpr const char* programs[] = {"usr/sbin/gdm3", "usr/sbin/gdm", "usr/bin/gdm3", "usr/bin/gdm"};

// GDM as installed below a root.
struct Gdm {
    std::string program;                         // "/usr/sbin/gdm3"
    std::optional<SettingsFile> settings;        // none: the program names none of them
    std::optional<std::string> runtimeSettings;  // "/run/gdm3/custom.conf"
    std::string account;                         // "Debian-gdm"
};
// None when no GDM program is there.
std::optional<Gdm> installed(const std::filesystem::path& root = "/");

// Whether GDM's login screen runs on Wayland by its settings texts, read in
// order (none: no file): true unless [daemon] sets WaylandEnable to a false
// value (the last one read counts).
bool greeterOnWayland(const std::vector<std::optional<std::string>>& settingsTexts);
bool greeterOnWayland(const std::optional<std::string>& settingsText);

// Whether the display manager below `root` is GDM: the Debian choice
// (etc/X11/default-display-manager), else where display-manager.service points.
bool isDisplayManager(const std::filesystem::path& root = "/");

// Whether GDM's login screen loads the host's extension, and the words that
// say why (or why not), from GDM's dconf profile as its account reads it.
struct ExtensionLoad {
    bool loads = false;
    std::string why;
};
ExtensionLoad greeterLoadsExtension(const std::filesystem::path& root, const Gdm& gdm);

// Whether the administrator action that moves the login screen to X would
// help here, and one line that says why: offered only where GDM is the
// installed display manager, its account exists, its login screen runs on
// Wayland and will not be streamed there (`greeterHasMutter` false: this
// system's GNOME has no remote-desktop services; or the login screen will
// not load the host's extension).
struct Finding {
    bool offerX = false;
    std::string why;
    bool operator==(const Finding&) const = default;
};
Finding examine(const std::filesystem::path& root, bool greeterHasMutter);

// GDM's settings text with WaylandEnable=false under [daemon]: other lines
// stay as they are, an earlier WaylandEnable of that section gives way, a
// missing section is added at the end. The administrator task gdm-use-x
// (AdministratorHelper) writes it in place of the settings file the
// installed GDM reads (replaced whole, its mode kept, never left
// half-written); without GDM, or with a GDM whose file is not known, it
// changes nothing. The first time, the file as it was is copied to the undo
// folder under the file's undo name (or, when there was none, that name +
// ".absent" is made), and the file as it leaves it to that name + ".after":
// purging the package puts the old file back when no one changed it since,
// else only the old setting.
inline constexpr const char* undoFolder = "var/lib/korvel/undo";
std::string withX(std::string_view settingsText);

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
