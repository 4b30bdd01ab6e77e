#pragma once
// Turns on, checks and turns off streaming at the login screen: a systemd
// system service that runs the package's own program (/usr/lib/korvel/Tolvane)
// with "--login-window" as root (the login-window host, which waits for the
// display manager's greeter and hands over when someone logs in), with a
// root-owned copy of the host's identity and of the paired list in its state
// folder. The administrator tasks login-screen-on, login-screen-off and
// sync-paired (AdministratorHelper.h) do the work as root; this side asks for
// them through the AdminScript, and tells a program that does not run from
// the installed package to install it instead: nothing of a user's folder
// ever runs as root.
//
// System paths take a root prefix (default "/") so that tests aim at a
// scratch tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvane {

class AdminScript;

namespace LoginWindowAccess {

inline constexpr const char* label = "com.brisalt.tolvane.loginwindow";
// The service unit (its name is the label) and the link that starts it with
// the graphical target.
inline constexpr const char* unitPath = "/etc/systemd/system/com.brisalt.tolvane.loginwindow.service";
inline constexpr const char* unitLink =
    "/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service";
// What the service keeps goes under /var/lib, its logs under /var/log.
inline constexpr const char* logsDirectory = "/var/log/korvel";
inline constexpr const char* runtimeDirectory = "/var/lib/korvel";
inline constexpr const char* stateCopy = "/var/lib/korvel/state";
// Earlier versions ran a copy of the program folder made in /opt/korvel
// (/opt/korvel/lib, before that /opt/korvel/Korvel.app); turning the service
// on or off removes it, and so does the package's upgrade.
inline constexpr const char* appDirectory = "/opt/korvel";
// Where earlier versions kept the copy with its state, and the logs, the
// latest first; an install moves what is worth keeping (the latest file of a
// name wins) and removes them.
inline constexpr const char* earlierRuntimeDirectories[] = {"/Library/Application Support/Korvel",
                                                            "/Library/Application Support/Tolvane"};
inline constexpr const char* earlierLogsDirectories[] = {"/Library/Logs/Korvel", "/Library/Logs/Tolvane"};
inline constexpr const char* identityFiles[] = {"cert.pem", "key.pem", "identity.p12", "uniqueid"};

struct Options {
    std::filesystem::path systemRoot = "/";
    // Required by install, uninstall and syncPaired: runs their task as the administrator.
    AdminScript* admin = nullptr;
    // Whether the program folder looks like the package's, before a password
    // is asked for (the helper checks its signed manifest in full). Nothing
    // when it does, else why not. Default: packageProblem().
    std::function<std::optional<std::string>(const std::filesystem::path& programFolder)> packageProblem;
    // The person's home; none: common::homeFolder().
    std::optional<std::filesystem::path> home;
};

// What a program outside the installed package is told when asked to show
// the login screen.
inline constexpr const char* installThePackage =
    "Korvel shows the login screen only when it is installed from its package (korvel's .deb), so that nothing of "
    "a user's folder runs as root: install the package, then turn this on again from the installed app.";

// Why `programFolder` is not the installed package's: the folder, its
// program and the administrator helper not root's, writable by others or
// links, or its signed manifest missing. Nothing when none of that.
std::optional<std::string> packageProblem(const std::filesystem::path& programFolder);

bool isInstalled(const std::filesystem::path& systemRoot = "/");
// Nothing on success, else a text for the user ("Cancelled." for a cancel).
// `stateDirectory`: the app's state folder, which must be the one below the
// person's home that the helper reads.
std::optional<std::string> install(const std::filesystem::path& programFolder,
                                   const std::filesystem::path& stateDirectory, const Options& options = {});
std::optional<std::string> uninstall(const Options& options = {});
// Copies the person's paired list to the service (no password asked).
std::optional<std::string> syncPaired(const Options& options = {});
// Whether the installed service runs the program of `programFolder` (true
// when no service is installed).
bool copyIsCurrent(const std::filesystem::path& programFolder, const std::filesystem::path& systemRoot = "/");

// The service's sandbox, as far as systemd gives one to what root still
// does there: it follows the seat through logind, finds the greeter's X
// server (its display's socket, /proc) or connects to its Wayland session
// as its user, reads its authority file, makes the network engine's folder
// in its runtime folder (/run/korvel) and gives the engine a mount
// namespace, a system-call filter and its account, and writes its log
// (/var/log/korvel); nothing else is written. Its capabilities are those:
// taking another user's ids (connections, the drop), giving files to the
// engine's account, reading the greeter's authority file, ending the
// engine, and mounting the engine's namespace (which also needs mount and
// seccomp beside the system-service calls).
inline constexpr const char* sandbox =
    "UMask=0077\n"
    "RuntimeDirectory=korvel\n"
    "RuntimeDirectoryMode=0711\n"
    "LogsDirectory=korvel\n"
    "LogsDirectoryMode=0700\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_READ_SEARCH CAP_KILL CAP_SETGID CAP_SETUID CAP_SETPCAP CAP_SYS_ADMIN\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=mnt\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=mount umount2 seccomp\n"
    "SystemCallErrorNumber=EPERM\n"
    "SystemCallArchitectures=native\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n";

// The service unit's text.
std::string unit(const std::string& executable, const std::string& pairedFile);
// A value as one double-quoted word of a unit file (specifiers and escapes
// made literal).
std::string unitQuoted(const std::string& value);

}  // namespace LoginWindowAccess

}  // namespace tolvane
