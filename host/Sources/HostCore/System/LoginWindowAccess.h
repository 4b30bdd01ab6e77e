#pragma once
// Installs, checks and removes what streaming at the login window needs: a
// root-owned copy of the app, a root-owned copy of the certificate identity
// and unique identifier, and a launch agent of the login-window session that
// runs the copy with "--login-window". Installing and removing each run one
// shell script as the administrator (AdminScript). Every path in a script is
// single-quoted; the property list enters as base64.
//
// System paths take a root prefix (default "/") so that tests aim at a
// scratch tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace tolvane {

namespace LoginWindowAccess {

inline constexpr const char* label = "com.brisalt.tolvane.loginwindow";
inline constexpr const char* plistPath = "/Library/LaunchAgents/com.brisalt.tolvane.loginwindow.plist";
inline constexpr const char* logsDirectory = "/Library/Logs/Korvel";
inline constexpr const char* runtimeDirectory = "/Library/Application Support/Korvel";
inline constexpr const char* appCopy = "/Library/Application Support/Korvel/Korvel.app";
inline constexpr const char* stateCopy = "/Library/Application Support/Korvel/state";
inline constexpr const char* executableCopy = "/Library/Application Support/Korvel/Korvel.app/Contents/MacOS/Tolvane";
inline constexpr const char* workDirectory = "/Library/Application Support/Korvel/install";
inline constexpr const char* identityFiles[] = {"cert.pem", "key.pem", "identity.p12", "uniqueid"};

struct Options {
    std::filesystem::path systemRoot = "/";
    // The running program's designated requirement; none: unavailable.
    std::function<std::optional<std::string>()> ownRequirement;
    // Where the staging folder goes; none: the temporary folder.
    std::optional<std::filesystem::path> temporaryDirectory;
};

bool isInstalled(const std::filesystem::path& systemRoot = "/");
// Nothing on success, else a text for the user ("Cancelled." for a cancel).
std::optional<std::string> install(const std::filesystem::path& appBundle, const std::filesystem::path& stateDirectory,
                                   const Options& options = {});
std::optional<std::string> uninstall();
bool copyIsCurrent(const std::filesystem::path& appBundle, const std::filesystem::path& systemRoot = "/");

// The running program's designated requirement: none on this platform,
// which has no code requirements.
std::optional<std::string> ownRequirement();
std::optional<std::string> teamRequirement(const std::optional<std::string>& own);

// The launch agent's XML property list.
std::string plist(const std::string& pairedFile);
std::string installCommand(const std::string& appBundle, const std::string& staging, const std::string& requirement,
                           common::ByteView job, const std::string& root);
std::string migrateCommand(const std::string& root);
std::string uninstallCommand(const std::string& root = "");
// Runs a script as the administrator; a cancel becomes "Cancelled.".
std::optional<std::string> runAsAdmin(const std::string& script, const std::string& prompt);

}  // namespace LoginWindowAccess

}  // namespace tolvane
