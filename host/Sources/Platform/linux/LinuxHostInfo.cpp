/*
 * Reports the machine's display name, the current user's name and the program's path. For the
 * display name, localizedName reads the machine-info file and hands its text to prettyHostname,
 * which unquotes the value with shellValue; without a result it asks the kernel. Each call reads
 * its source again, as only the file's path is stored.
 */
#include "Platform/linux/LinuxHostInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <system_error>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

// The value of a shell-style assignment: unquoted, or in single or double
// quotes (with backslash escapes inside double quotes and unquoted).
std::string shellValue(std::string_view v) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // Tested before the backslash, so that inside single quotes a backslash stays an ordinary
        // character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < v.size()) {
            // Takes the next character literally, so \" does not end a quoted value. A backslash
            // at the very end has nothing to escape and is kept.
            out += v[++i];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

LinuxHostInfo::LinuxHostInfo(std::filesystem::path machineInfo) : machineInfo_(std::move(machineInfo)) {}

std::optional<std::string> LinuxHostInfo::prettyHostname(std::string_view machineInfo) {
    std::optional<std::string> name;
    for (const auto& rawLine : common::split(machineInfo, '\n', false)) {
        const auto line = common::trim(rawLine);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.substr(0, key.size()) != key) continue;
        // No break here: the last assignment wins, and if that one is empty the result is nullopt.
        name = shellValue(line.substr(key.size()));
    }
    if (name && name->empty()) return std::nullopt;
    return name;
}

std::optional<std::string> LinuxHostInfo::localizedName() const {
    if (auto text = common::readTextFile(machineInfo_, 1 << 16)) {
        if (auto pretty = prettyHostname(*text)) return pretty;
    }
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
    // it is cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return std::nullopt;
    return std::string(buf);
}

std::string LinuxHostInfo::userName() const {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the user has no entry, so `found` must be checked. The name
    // points into buf and is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name) return pw.pw_name;
    if (auto user = common::environment("USER")) return *user;
    return std::to_string(::geteuid());
}

std::filesystem::path LinuxHostInfo::executablePath() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace tolvane::platform
