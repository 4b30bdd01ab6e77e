#pragma once
// Installs, checks and removes what streaming at the login screen needs: a
// root-owned copy of the app, a root-owned copy of the certificate identity
// and unique identifier, and a systemd system service that runs the copy
// with "--login-window" as root (the login-window host, which waits for the
// display manager's greeter and hands over when someone logs in).
// Installing and removing each run one shell script as the administrator
// (AdminScript). Every path in a script is single-quoted; the unit enters as
// base64.
//
// The program's "own requirement" is the SHA-256 of its executable: the
// install script copies the app and refuses a copy whose executable is not
// the running program.
//
// System paths take a root prefix (default "/") so that tests aim at a
// scratch tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace tolvane {

class AdminScript;

namespace LoginWindowAccess {

inline constexpr const char* label = "com.brisalt.tolvane.loginwindow";
// The service unit (its name is the label) and the link that starts it with
// the graphical target.
inline constexpr const char* unitPath = "/etc/systemd/system/com.brisalt.tolvane.loginwindow.service";
inline constexpr const char* unitLink =
    "/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service";
// The copy is software the administrator added outside the package system,
// so it lives under /opt; what it keeps goes under /var/lib, its logs under
// /var/log.
inline constexpr const char* logsDirectory = "/var/log/korvel";
inline constexpr const char* runtimeDirectory = "/var/lib/korvel";
inline constexpr const char* stateCopy = "/var/lib/korvel/state";
// The copy is of the whole program folder (Platform/ProgramFolder.h).
inline constexpr const char* appDirectory = "/opt/korvel";
inline constexpr const char* appCopy = "/opt/korvel/lib";
inline constexpr const char* executableCopy = "/opt/korvel/lib/Tolvane";
inline constexpr const char* workDirectory = "/opt/korvel/install";
// Where earlier versions kept the copy in /opt; an install or an uninstall
// removes it (the package's upgrade moves it to appCopy, packaging/postinst).
inline constexpr const char* earlierAppCopies[] = {"/opt/korvel/Korvel.app"};
// Where earlier versions kept the copy with its state, and the logs, the
// latest first; an install moves what is worth keeping (the latest file of a
// name wins) and removes them.
inline constexpr const char* earlierRuntimeDirectories[] = {"/Library/Application Support/Korvel",
                                                            "/Library/Application Support/Tolvane"};
inline constexpr const char* earlierLogsDirectories[] = {"/Library/Logs/Korvel", "/Library/Logs/Tolvane"};
inline constexpr const char* identityFiles[] = {"cert.pem", "key.pem", "identity.p12", "uniqueid"};

struct Options {
    std::filesystem::path systemRoot = "/";
    // The running program's requirement; none: unavailable.
    std::function<std::optional<std::string>()> ownRequirement;
    // Where the staging folder goes; none: the temporary folder.
    std::optional<std::filesystem::path> temporaryDirectory;
    // Owner and group of what the script installs (tests: their own).
    std::string owner = "root";
    std::string group = "root";
    // Required by install and uninstall: runs their script as the administrator.
    AdminScript* admin = nullptr;
};

bool isInstalled(const std::filesystem::path& systemRoot = "/");
// Nothing on success, else a text for the user ("Cancelled." for a cancel).
std::optional<std::string> install(const std::filesystem::path& programFolder,
                                   const std::filesystem::path& stateDirectory, const Options& options = {});
std::optional<std::string> uninstall(const Options& options = {});
bool copyIsCurrent(const std::filesystem::path& programFolder, const std::filesystem::path& systemRoot = "/");

// "sha256:" and the hex digest of the running program's executable; none
// when it cannot be read.
std::optional<std::string> ownRequirement();
// A requirement that any code of the same signing team meets; none for a
// requirement without a team clause (every requirement on this platform).
std::optional<std::string> teamRequirement(const std::optional<std::string>& own);

// The service unit's text.
std::string unit(const std::string& pairedFile);
// A value as one double-quoted word of a unit file (specifiers and escapes
// made literal).
std::string unitQuoted(const std::string& value);
std::string installCommand(const std::string& programFolder, const std::string& staging, const std::string& requirement,
                           common::ByteView job, const std::string& root, const std::string& owner = "root",
                           const std::string& group = "root");
std::string migrateCommand(const std::string& root);
std::string uninstallCommand(const std::string& root = "");
// Runs a script through `admin`; a cancel becomes "Cancelled.".
std::optional<std::string> runAsAdmin(AdminScript& admin, const std::string& script, const std::string& prompt);

}  // namespace LoginWindowAccess

}  // namespace tolvane
