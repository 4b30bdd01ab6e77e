#include "HostCore/System/LoginWindowAccess.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "HostCore/Core/Log.h"
#include "HostCore/System/SetupChecks.h"
#include "common/PropertyList.h"
#include "common/Uuid.h"

namespace tolvane {

namespace LoginWindowAccess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCategory = "loginwindow";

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
    return fs::symlink_status(under(systemRoot, plistPath), ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> ownRequirement() {
    return std::nullopt;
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

std::string plist(const std::string& pairedFile) {
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>AssociatedBundleIdentifiers</key>\n\t<array>\n\t\t<string>com.brisalt.tolvane</string>\n\t</array>\n"
         "\t<key>EnvironmentVariables</key>\n\t<dict>\n"
         "\t\t<key>VDHOST_LOGS_DIR</key>\n\t\t<string>"
      << logsDirectory
      << "</string>\n"
         "\t\t<key>VDHOST_PAIRED_FILE</key>\n\t\t<string>"
      << common::plistEscaped(pairedFile)
      << "</string>\n\t</dict>\n"
         "\t<key>KeepAlive</key>\n\t<true/>\n"
         "\t<key>Label</key>\n\t<string>"
      << label
      << "</string>\n"
         "\t<key>LimitLoadToSessionType</key>\n\t<array>\n\t\t<string>LoginWindow</string>\n\t</array>\n"
         "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
         "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>"
      << executableCopy
      << "</string>\n\t\t<string>--login-window</string>\n\t</array>\n"
         "\t<key>RunAtLoad</key>\n\t<true/>\n"
         "</dict>\n</plist>\n";
    return o.str();
}

std::string installCommand(const std::string& appBundle, const std::string& staging, const std::string& requirement,
                           common::ByteView job, const std::string& root) {
    const std::string LOGS = q(root + logsDirectory), SUPPORT = q(root + runtimeDirectory),
                      WORK = q(root + workDirectory), WORKAPP = q(root + workDirectory + "/Korvel.app"),
                      WORKJOB = q(root + workDirectory + "/job.plist"), APP = q(root + appCopy),
                      STATE = q(root + stateCopy), PLIST = q(root + plistPath), REQUIREMENT = q("=" + requirement),
                      JOB = q(common::base64(job)), SOURCE = q(appBundle);
    std::string s = "set -e; ";
    s += "mkdir -p " + LOGS + " " + SUPPORT + "; chown root:wheel " + SUPPORT + "; chmod 755 " + SUPPORT + "; ";
    s += "rm -rf " + WORK + "; mkdir -m 700 " + WORK + "; chown root:wheel " + WORK + "; ";
    s += "/usr/bin/ditto " + SOURCE + " " + WORKAPP + "; chown -R root:wheel " + WORKAPP + "; ";
    s += "/usr/bin/codesign --verify --deep --strict -R " + REQUIREMENT + " " + WORKAPP + " || { rm -rf " + WORK +
         "; exit 1; }; ";
    s += "printf %s " + JOB + " | /usr/bin/base64 -D > " + WORKJOB + "; ";
    s += "/usr/bin/plutil -lint -s " + WORKJOB + " || { rm -rf " + WORK + "; exit 1; }; ";
    s += "rm -rf " + APP + "; mv " + WORKAPP + " " + APP + "; ";
    s += "mkdir -p " + STATE + "; chown root:wheel " + STATE + "; chmod 700 " + STATE + "; ";
    for (const char* file : identityFiles) {
        s += "install -m 600 -o root -g wheel " + q(staging + "/" + file) + " " +
             q(root + stateCopy + "/" + file) + "; ";
    }
    s += "install -m 644 -o root -g wheel " + WORKJOB + " " + PLIST + "; ";
    s += "rm -rf " + WORK + "; ";
    s += migrateCommand(root);
    return s;
}

std::string migrateCommand(const std::string& root) {
    const std::string OLDSUPPORT = q(root + "/Library/Application Support/Tolvane"),
                      OLDLAYOUT = q(root + "/Library/Application Support/Tolvane" + "/display-layout.json"),
                      NEWLAYOUT = q(root + runtimeDirectory + "/display-layout.json"),
                      OLDLOGS = q(root + "/Library/Logs/Tolvane"), NEWLOGS = q(root + "/Library/Logs/Korvel");
    std::string s;
    s += "if [ -d " + OLDSUPPORT + " ] && [ ! -L " + OLDSUPPORT + " ]; then ";
    s += "if [ -f " + OLDLAYOUT + " ] && [ ! -e " + NEWLAYOUT + " ]; then mv " + OLDLAYOUT + " " + NEWLAYOUT +
         "; fi; ";
    s += "rm -rf " + OLDSUPPORT + "; fi; ";
    s += "if [ -d " + OLDLOGS + " ] && [ ! -L " + OLDLOGS + " ]; then ";
    s += "for f in " + OLDLOGS + "/*; do if [ -e \"$f\" ] && [ ! -e " + NEWLOGS +
         "/\"$(basename \"$f\")\" ]; then mv \"$f\" " + NEWLOGS + "/; fi; done; ";
    s += "rm -rf " + OLDLOGS + "; fi; ";
    s += "if [ ! -e " + OLDLOGS + " ] && [ ! -L " + OLDLOGS + " ]; then ln -s " + q("Korvel") + " " + OLDLOGS +
         "; fi";
    return s;
}

std::string uninstallCommand(const std::string& root) {
    const std::string OLDSUPPORT = q(root + "/Library/Application Support/Tolvane");
    return "rm -f " + q(root + plistPath) + "; rm -rf " + q(root + appCopy) + " " + q(root + stateCopy) + " " +
           q(root + workDirectory) + "; if [ ! -L " + OLDSUPPORT + " ]; then rm -rf " + OLDSUPPORT + "; fi";
}

std::optional<std::string> runAsAdmin(const std::string& script, const std::string& prompt) {
    auto result = SetupChecks::runAsAdmin(script, prompt);
    if (result && AdminScript::isCancel(*result)) return "Cancelled.";
    return result;
}

std::optional<std::string> install(const fs::path& appBundle, const fs::path& stateDirectory,
                                   const Options& options) {
    // 1.
    const auto requirement = options.ownRequirement ? options.ownRequirement() : ownRequirement();
    if (!requirement) return "Korvel couldn't read its own signature.";
    // 2.
    std::error_code ec;
    const fs::path temp = options.temporaryDirectory ? *options.temporaryDirectory : fs::temp_directory_path(ec);
    const fs::path staging = temp / ("tv-loginwindow-" + common::uuidUpper());
    const auto removeStaging = [&] {
        std::error_code rm;
        fs::remove_all(staging, rm);
        if (rm) Log::warn(kCategory, "couldn't remove " + staging.string() + ": " + rm.message());
    };
    // 3-5.
    std::string job;
    try {
        if (::mkdir(staging.c_str(), 0700) != 0) throw fs::filesystem_error("mkdir", staging, std::error_code(errno, std::generic_category()));
        for (const char* file : identityFiles) {
            fs::copy_file(stateDirectory / file, staging / file);
        }
        job = plist((stateDirectory / "paired.json").string());
    } catch (const fs::filesystem_error& e) {
        Log::error(kCategory, "couldn't prepare the login window copy in " + staging.string() + ": " + e.what());
        removeStaging();
        return "Couldn't prepare the login window copy: " + e.code().message();
    }
    // 6-8.
    const std::string root = options.systemRoot == "/" ? "" : options.systemRoot.string();
    const auto script = installCommand(appBundle.string(), staging.string(), *requirement, common::view(job), root);
    auto result = runAsAdmin(script, "Korvel wants to show your Mac's login window on your laptop.");
    removeStaging();
    return result;
}

std::optional<std::string> uninstall() {
    return runAsAdmin(uninstallCommand(), "Korvel wants to stop showing your Mac's login window on your laptop.");
}

bool copyIsCurrent(const fs::path& appBundle, const fs::path& systemRoot) {
    if (!isInstalled(systemRoot)) return true;
    const auto mine = readAll(appBundle / "Contents" / "MacOS" / "Tolvane");
    if (!mine) return false;
    const auto copy = readAll(under(systemRoot, executableCopy));
    if (!copy) return false;
    return *mine == *copy;
}

}  // namespace LoginWindowAccess

}  // namespace tolvane
