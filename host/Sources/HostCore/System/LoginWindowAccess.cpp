#include "HostCore/System/LoginWindowAccess.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "HostCore/System/SetupChecks.h"
#include "Platform/ProgramFolder.h"
#include "common/Crypto.h"
#include "common/Log.h"
#include "common/Required.h"
#include "common/Uuid.h"

namespace tolvane {

namespace LoginWindowAccess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoginWindowAccessCategory = "loginscreen";

std::string q(const std::string& value) {
    return SetupChecks::shellQuoted(value);
}

std::optional<common::Bytes> readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    common::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

fs::path under(const fs::path& root, const char* absolute) {
    return root / fs::path(absolute).relative_path();
}

}  // namespace

bool isInstalled(const fs::path& systemRoot) {
    std::error_code ec;
    return fs::symlink_status(under(systemRoot, unitPath), ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> ownRequirement() {
    const auto executable = readAll("/proc/self/exe");
    if (!executable || executable->empty()) return std::nullopt;
    const auto digest = common::crypto::sha256(common::ByteView(executable->data(), executable->size()));
    return "sha256:" + common::hex(common::ByteView(digest.data(), digest.size()));
}

std::optional<std::string> teamRequirement(const std::optional<std::string>& own) {
    if (!own) return std::nullopt;
    if (own->find("certificate leaf[subject.OU]") == std::string::npos) return std::nullopt;
    // What follows the leading clause `identifier "<anything but a quote>" and `.
    constexpr std::string_view head = "identifier \"";
    constexpr std::string_view tail = "\" and ";
    if (own->compare(0, head.size(), head) != 0) return std::nullopt;
    const auto close = own->find('"', head.size());
    if (close == std::string::npos || own->compare(close, tail.size(), tail) != 0) return std::nullopt;
    return own->substr(close + tail.size());
}

std::string unitQuoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

std::string unit(const std::string& pairedFile) {
    std::string exec = unitQuoted(executableCopy);
    // ExecStart= also expands $NAME: a literal dollar is doubled.
    for (std::size_t at = exec.find('$'); at != std::string::npos; at = exec.find('$', at + 2)) exec.insert(at, "$");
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
           "\n"
           "[Install]\n"
           "WantedBy=graphical.target\n";
}

std::string installCommand(const std::string& programFolder, const std::string& staging, const std::string& requirement,
                           common::ByteView job, const std::string& root, const std::string& owner,
                           const std::string& group) {
    const std::string LOGS = q(root + logsDirectory), SUPPORT = q(root + runtimeDirectory),
                      APPDIR = q(root + appDirectory),
                      WORK = q(root + workDirectory), WORKAPP = q(root + workDirectory + "/lib"),
                      WORKEXE = q(root + workDirectory + "/lib/Tolvane"),
                      WORKJOB = q(root + workDirectory + "/job.service"), APP = q(root + appCopy),
                      STATE = q(root + stateCopy), UNIT = q(root + unitPath), LINK = q(root + unitLink),
                      WANTS = q(root + fs::path(unitLink).parent_path().string()), JOB = q(common::base64(job)),
                      SOURCE = q(programFolder), OWNER = q(owner), GROUP = q(group), BOTH = q(owner + ":" + group);
    constexpr std::string_view digestPrefix = "sha256:";
    const std::string DIGEST =
        q(requirement.rfind(digestPrefix, 0) == 0 ? requirement.substr(digestPrefix.size()) : requirement);
    std::string s = "set -e; ";
    // The service's log folder is closed to other users (its log names who knocked).
    s += "mkdir -p " + LOGS + " " + SUPPORT + " " + APPDIR + "; chown " + BOTH + " " + LOGS + " " + SUPPORT + " " +
         APPDIR + "; chmod 700 " + LOGS + "; chmod 755 " + SUPPORT + " " + APPDIR + "; ";
    s += "rm -rf " + WORK + "; mkdir -m 700 " + WORK + "; chown " + BOTH + " " + WORK + "; ";
    s += "cp -R " + SOURCE + " " + WORKAPP + "; chown -R " + BOTH + " " + WORKAPP + "; ";
    // The copy must run exactly the program that asked for it.
    s += "printf '%s  %s\\n' " + DIGEST + " " + WORKEXE + " | sha256sum -c --status - || { rm -rf " + WORK +
         "; exit 1; }; ";
    s += "printf %s " + JOB + " | base64 -d > " + WORKJOB + "; ";
    s += "head -n 1 " + WORKJOB + " | grep -qx '\\[Unit\\]' || { rm -rf " + WORK + "; exit 1; }; ";
    s += "rm -rf " + APP + "; mv " + WORKAPP + " " + APP + "; ";
    for (const char* earlier : earlierAppCopies) s += "rm -rf " + q(root + earlier) + "; ";
    s += "mkdir -p " + STATE + "; chown " + BOTH + " " + STATE + "; chmod 700 " + STATE + "; ";
    for (const char* file : identityFiles) {
        s += "install -m 600 -o " + OWNER + " -g " + GROUP + " " + q(staging + "/" + file) + " " +
             q(root + stateCopy + "/" + file) + "; ";
    }
    s += "mkdir -p " + WANTS + "; install -m 644 -o " + OWNER + " -g " + GROUP + " " + WORKJOB + " " + UNIT +
         "; ln -sfn " + q(std::string("../") + label + ".service") + " " + LINK + "; ";
    s += "rm -rf " + WORK + "; ";
    s += migrateCommand(root);
    // On the running system the service starts now: it waits for the login
    // screen, so it takes over at the next log-out.
    if (root.empty()) s += "; systemctl daemon-reload; systemctl restart " + q(std::string(label) + ".service");
    return s;
}

std::string migrateCommand(const std::string& root) {
    const std::string NEWLAYOUT = q(root + runtimeDirectory + "/display-layout.json"),
                      NEWLOGS = q(root + logsDirectory);
    std::string s;
    // The display layout is kept; the rest of an earlier copy (the program
    // and its state) was just installed anew.
    for (const char* earlier : earlierRuntimeDirectories) {
        const std::string OLD = q(root + earlier), OLDLAYOUT = q(root + earlier + "/display-layout.json");
        s += "if [ -d " + OLD + " ] && [ ! -L " + OLD + " ]; then ";
        s += "if [ -f " + OLDLAYOUT + " ] && [ ! -e " + NEWLAYOUT + " ]; then mv " + OLDLAYOUT + " " + NEWLAYOUT +
             "; fi; ";
        s += "rm -rf " + OLD + "; fi; ";
    }
    // Logs move over (the newer file wins), and the earlier folder becomes a
    // link to where they are now.
    for (const char* earlier : earlierLogsDirectories) {
        const std::string OLD = q(root + earlier);
        s += "if [ -d " + OLD + " ] && [ ! -L " + OLD + " ]; then ";
        s += "for f in " + OLD + "/*; do if [ -e \"$f\" ] && [ ! -e " + NEWLOGS +
             "/\"$(basename \"$f\")\" ]; then mv \"$f\" " + NEWLOGS + "/; fi; done; ";
        s += "rm -rf " + OLD + "; ln -s " + q(logsDirectory) + " " + OLD + "; fi; ";
    }
    s += "true";
    return s;
}

std::string uninstallCommand(const std::string& root) {
    const std::string SERVICE = q(std::string(label) + ".service");
    std::string s;
    // On the running system the service stops first (it may hold the ports).
    if (root.empty()) s += "systemctl stop " + SERVICE + " || true; ";
    s += "rm -f " + q(root + unitLink) + " " + q(root + unitPath) + "; rm -rf " + q(root + appCopy) + " " +
         q(root + stateCopy) + " " + q(root + workDirectory) + "; ";
    for (const char* earlier : earlierAppCopies) s += "rm -rf " + q(root + earlier) + "; ";
    s += "rmdir " + q(root + appDirectory) + " 2>/dev/null || true; ";
    for (const char* earlier : earlierRuntimeDirectories) {
        const std::string OLD = q(root + earlier);
        s += "if [ ! -L " + OLD + " ]; then rm -rf " + OLD + "; fi; ";
    }
    s += "true";
    if (root.empty()) s += "; systemctl daemon-reload";
    return s;
}

std::optional<std::string> runAsAdmin(AdminScript& admin, const std::string& script, const std::string& prompt) {
    auto result = admin.runAndWait(script, prompt);
    if (result && AdminScript::isCancel(*result)) return "Cancelled.";
    return result;
}

std::optional<std::string> install(const fs::path& programFolder, const fs::path& stateDirectory,
                                   const Options& options) {
    AdminScript& admin = common::required(options.admin, "the administrator script");
    // The program's own signature requirement, which the copy must meet.
    const auto requirement = options.ownRequirement ? options.ownRequirement() : ownRequirement();
    if (!requirement) return "Korvel couldn't read its own signature.";
    // A staging folder for the copy.
    std::error_code ec;
    const fs::path temp = options.temporaryDirectory ? *options.temporaryDirectory : fs::temp_directory_path(ec);
    const fs::path staging = temp / ("tv-loginwindow-" + common::uuidUpper());
    const auto removeStaging = [&] {
        std::error_code rm;
        fs::remove_all(staging, rm);
        if (rm) Log::warn(kLoginWindowAccessCategory, "couldn't remove " + staging.string() + ": " + rm.message());
    };
    // The host's identity files and the service unit, staged.
    std::string job;
    const std::string root = options.systemRoot == "/" ? "" : options.systemRoot.string();
    try {
        if (::mkdir(staging.c_str(), 0700) != 0) throw fs::filesystem_error("mkdir", staging, std::error_code(errno, std::generic_category()));
        for (const char* file : identityFiles) {
            fs::copy_file(stateDirectory / file, staging / file);
        }
        job = unit((stateDirectory / "paired.json").string());
    } catch (const fs::filesystem_error& e) {
        Log::error(kLoginWindowAccessCategory, "couldn't prepare the login screen's copy in " + staging.string() + ": " + e.what());
        removeStaging();
        return "Couldn't prepare the login screen's copy: " + e.code().message();
    }
    // Install the copy and the service as the administrator.
    const auto script = installCommand(programFolder.string(), staging.string(), *requirement, common::view(job), root,
                                       options.owner, options.group);
    auto result = runAsAdmin(admin, script, "Korvel wants to show this computer's login screen on your laptop.");
    removeStaging();
    return result;
}

std::optional<std::string> uninstall(const Options& options) {
    const std::string root = options.systemRoot == "/" ? "" : options.systemRoot.string();
    AdminScript& admin = common::required(options.admin, "the administrator script");
    return runAsAdmin(admin, uninstallCommand(root), "Korvel wants to stop showing this computer's login screen on your laptop.");
}

bool copyIsCurrent(const fs::path& programFolder, const fs::path& systemRoot) {
    if (!isInstalled(systemRoot)) return true;
    const auto mine = readAll(platform::ProgramFolder::file(programFolder, platform::ProgramFolder::appProgram));
    if (!mine) return false;
    const auto copy = readAll(under(systemRoot, executableCopy));
    if (!copy) return false;
    return *mine == *copy;
}

}  // namespace LoginWindowAccess

}  // namespace tolvane
