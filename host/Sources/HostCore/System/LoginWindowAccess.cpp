/*
 * Asks for the login screen service to be turned on or off or given a new paired list, and writes
 * the text of its unit. The changes themselves are made by administrator tasks: install(),
 * uninstall() and syncPaired() each send one verb through runAsAdmin(), and install() first checks
 * the program and state folders. isInstalled() and copyIsCurrent() read the unit file afresh at
 * each call, so no state is kept here.
 */
#include "HostCore/System/LoginWindowAccess.h"

#include <sys/stat.h>

#include "HostCore/System/AdministratorTasks.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/ProgramFolder.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Required.h"

namespace tolvane {

namespace LoginWindowAccess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoginWindowAccessCategory = "loginscreen";

// Joining an absolute path would replace the root, so the leading slash goes first: /tmp/x and
// /etc/a give /tmp/x/etc/a.
fs::path under(const fs::path& root, const char* absolute) {
    return root / fs::path(absolute).relative_path();
}

// Runs one task through `admin`; a cancel becomes "Cancelled.".
std::optional<std::string> runAsAdmin(AdminScript& admin, AdministratorTasks::Verb verb) {
    const auto& info = AdministratorTasks::info(verb);
    auto result = admin.runAndWait({info.name}, info.message);
    if (result && AdminScript::isCancel(*result)) return "Cancelled.";
    return result;
}

// The program as ExecStart= names it: one quoted word, a literal dollar
// doubled (ExecStart= also expands $NAME).
std::string execWord(const std::string& executable) {
    std::string exec = unitQuoted(executable);
    // The search resumes two places on, past both dollars. One place on it would find the same
    // dollar again and never end. /opt/a$b becomes /opt/a$$b.
    for (std::size_t at = exec.find('$'); at != std::string::npos; at = exec.find('$', at + 2)) exec.insert(at, "$");
    return exec;
}

}  // namespace

std::optional<std::string> packageProblem(const fs::path& programFolder) {
    using platform::ProgramFolder;
    const std::string files[] = {"", ProgramFolder::appProgram, AdministratorTasks::helperProgram,
                                 ProgramFolder::manifestFile, ProgramFolder::signatureFile};
    for (const auto& name : files) {
        // The empty name stands for the folder itself. Joining it would add a trailing slash, and
        // lstat() would then follow a link instead of reporting it.
        const fs::path path = name.empty() ? programFolder : programFolder / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path.string() + " is missing";
        // Tested ahead of the mode, since a link on Linux shows mode 0777 and would be reported as
        // open to others.
        if (S_ISLNK(st.st_mode)) return path.string() + " is a link";
        if (st.st_uid != 0) return path.string() + " isn't root's";
        // Either write bit is enough: 0755 passes, 0775 does not.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may change " + path.string();
    }
    return std::nullopt;
}

// Looks at the unit file alone, not at whether the service is enabled or running. A link counts
// even if its target is gone; a path that cannot be examined counts as not installed.
bool isInstalled(const fs::path& systemRoot) {
    std::error_code ec;
    return fs::symlink_status(under(systemRoot, unitPath), ec).type() != fs::file_type::not_found && !ec;
}

std::string unitQuoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            // A raw line break would end the setting and let the rest of the value be read as a
            // new line of the unit.
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

std::string unit(const std::string& executable, const std::string& pairedFile) {
    const std::string exec = execWord(executable);
    // copyIsCurrent() looks for the ExecStart line exactly as written here, so the two must change
    // together. The sandbox lines have to stay ahead of [Install] to belong to [Service].
    return "[Unit]\n"
           "Description=Korvel at the login screen\n"
           "After=display-manager.service systemd-logind.service\n"
           "Wants=display-manager.service\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + exec + " --login-window\n"
           "Environment=" + unitQuoted(std::string("VDHOST_PAIRED_FILE=") + pairedFile) + "\n"
           "Environment=" + unitQuoted(std::string("VDHOST_LOGS_DIR=") + logsDirectory) + "\n"
           "Restart=always\n"
           "RestartSec=2\n"
           + std::string(sandbox) +
           "\n"
           "[Install]\n"
           "WantedBy=graphical.target\n";
}

std::optional<std::string> install(const fs::path& programFolder, const fs::path& stateDirectory,
                                   const Options& options) {
    AdminScript& admin = common::required(options.admin, "the administrator script");
    // Only the package's programs run as root: a build tree is told so before
    // any password is asked for.
    const auto problem = options.packageProblem ? options.packageProblem(programFolder) : packageProblem(programFolder);
    // The log gets the exact reason, the user a fixed text that says what to do.
    if (problem) {
        Log::warn(kLoginWindowAccessCategory,
                  "the login screen runs only the installed package's programs; " + programFolder.string() +
                      " is not: " + *problem);
        return installThePackage;
    }
    // The helper takes the host's identity from the state folder below the
    // person's home, and from nowhere else.
    std::error_code ec;
    const fs::path expected = options.home.value_or(common::homeFolder()) / ".local/share/Korvel";
    // Compares the folders themselves, not their spelling, so a link to the expected folder
    // passes. With the error code given, a missing folder makes this false instead of throwing,
    // and is refused too.
    if (!fs::equivalent(stateDirectory, expected, ec)) {
        Log::warn(kLoginWindowAccessCategory, "the state folder " + stateDirectory.string() + " is not " +
                                                  expected.string() + ", where the login screen's helper reads it");
        return "Korvel shows the login screen only with its state folder in the usual place (" + expected.string() +
               "); it is in " + stateDirectory.string() + ".";
    }
    // Only the task's name and prompt are sent. The two folders are checked above but not passed
    // on.
    return runAsAdmin(admin, AdministratorTasks::Verb::loginScreenOn);
}

std::optional<std::string> uninstall(const Options& options) {
    AdminScript& admin = common::required(options.admin, "the administrator script");
    return runAsAdmin(admin, AdministratorTasks::Verb::loginScreenOff);
}

std::optional<std::string> syncPaired(const Options& options) {
    AdminScript& admin = common::required(options.admin, "the administrator script");
    // With no service there is no copy to update, so this counts as success and asks for nothing.
    if (!isInstalled(options.systemRoot)) return std::nullopt;
    auto result = runAsAdmin(admin, AdministratorTasks::Verb::syncPaired);
    if (result) Log::warn(kLoginWindowAccessCategory, "the login screen's paired list stays as it was: " + *result);
    else Log::info(kLoginWindowAccessCategory, "the login screen's paired list follows the app's");
    return result;
}

bool copyIsCurrent(const fs::path& programFolder, const fs::path& systemRoot) {
    if (!isInstalled(systemRoot)) return true;
    const auto text = common::readTextFile(under(systemRoot, unitPath), 1u << 16);
    // A unit that exists but cannot be read is reported as not current.
    if (!text) return false;
    const std::string executable =
        platform::ProgramFolder::file(programFolder, platform::ProgramFolder::appProgram).string();
    // The line breaks at both ends make the whole line match, so another program or extra
    // arguments do not pass. Differences elsewhere in the unit, such as in the sandbox, are not
    // noticed.
    return text->find("\nExecStart=" + execWord(executable) + " --login-window\n") != std::string::npos;
}

}  // namespace LoginWindowAccess

}  // namespace tolvane
