/*
 * Carries out administrator tasks for a caller: firewall ports, wake-on-LAN, input and sound
 * access, GDM's settings, the login-screen service and the disk's one-time unlock. run() checks a
 * task's arguments and hands it to the method for its verb, which returns an exit code and
 * explains a failure in message. System paths go through under(), which places them below
 * options_.root, and tools are looked up by program(), which finds none when that root came
 * without programs. Files from the caller's home are read with the caller's rights, checked, and
 * only then copied by writeRootFile.
 */
#include "HostCore/System/AdministratorHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "HostCore/Core/HostState.h"
#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/OneTimeUnlock.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/CodeSignature.h"
#include "Platform/ProgramFolder.h"
#include "common/Crypto.h"
#include "common/Descriptors.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;
using AdministratorTasks::Task;
using AdministratorTasks::Verb;

namespace {

// The effective user and group switched to the caller's while it lives (when
// the caller is not root), so root reads nothing the caller could not.
class AsCaller {
public:
    // Does nothing when the caller is root or the process isn't, as there are no rights to give
    // up. The group changes first, because a process whose effective user is no longer root may
    // not switch to an arbitrary group. If the user can't be changed, the group is put back, so
    // the switch is never left half done.
    AsCaller(uid_t uid, gid_t gid) {
        if (uid == 0 || ::geteuid() != 0) return;
        if (::setegid(gid) != 0) return;
        if (::seteuid(uid) != 0) {
            (void)::setegid(0);
            return;
        }
        switched_ = true;
    }
    // Reverse order of the constructor: the user becomes root again first, since setting the group
    // back needs root's rights.
    ~AsCaller() {
        if (!switched_) return;
        (void)::seteuid(0);
        (void)::setegid(0);
    }
    // True only when root had to give up its rights and could not; a user must check it before
    // opening files. It is false when a process of user 1000 serves user 1000, since nothing had
    // to be switched.
    bool failed(uid_t uid) const { return uid != 0 && ::geteuid() == 0 && !switched_; }
    AsCaller(const AsCaller&) = delete;
    AsCaller& operator=(const AsCaller&) = delete;

private:
    bool switched_ = false;
};

// Strips only the line breaks at the end. Text of several lines keeps its inner breaks, which
// wakeOnLan relies on to notice an answer of more than one line.
std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The chmod sets the exact mode whatever the umask, and also when the folder was already there.
// Parents made on the way keep the default mode.
bool makeFolder(const fs::path& path, unsigned mode, std::string& message) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || ::chmod(path.c_str(), mode) != 0) {
        message = "couldn't make " + path.string() + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    return true;
}

// Makes missing parent folders too. The message takes its reason from ec when a folder failed,
// else from errno.
bool writeRootFile(const fs::path& path, std::string_view text, unsigned mode, std::string& message) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec || !common::writeFileAtomically(path, common::view(text), mode)) {
        message = "couldn't write " + path.string() + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    return true;
}

// The mode bits of `path`, when it is there.
std::optional<unsigned> modeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Keeps the permission bits with set-user, set-group and sticky, and drops the file type: a
    // regular file with mode 0644 gives 0644, not 0100644.
    return st.st_mode & 07777;
}

// Looks at the path itself, not at what a link points to. An error counts as true, so
// loginScreenOff, which deletes only when this is false, leaves a path it can't examine alone.
bool isLinkOrMissing(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    return ec || type == fs::file_type::not_found || type == fs::file_type::symlink;
}

// What `fd` holds until its end, at most `limit` bytes within `wait`; none
// when it holds more, or its end does not come in time.
std::optional<std::string> readSecret(int fd, std::size_t limit, std::chrono::milliseconds wait) {
    // One deadline for the whole read, so a sender that trickles bytes can't extend it: with a
    // wait of 10 s and 4 s gone, the next poll waits 6 s at most.
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string data;
    data.reserve(limit);  // never moved, so no copy is left behind unwiped
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // The time is up (0), or the wait failed: errno speaks only of a call just made.
        const ssize_t n = ready > 0 ? ::read(fd, buffer, sizeof buffer) : -1;
        if (ready > 0 && n < 0 && errno == EINTR) continue;
        // Zero bytes mean that the other end closed, the one way out of the loop with a result;
        // input that closes at once gives an empty string, not none.
        if (n == 0) break;
        // Checked before the append, so data never outgrows its reserved space. With a limit of
        // 1024, exactly 1024 bytes pass and one more is refused. Both buffers are wiped on this
        // way out.
        if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit) {
            common::crypto::wipe(buffer, sizeof buffer);
            common::crypto::wipe(data.data(), data.size());
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    common::crypto::wipe(buffer, sizeof buffer);
    return data;
}

// Puts the separator between entries only: 80 and 443 with "," give "80,443", and an empty list
// gives "".
std::string joined(const std::vector<unsigned>& ports, const char* separator) {
    std::string out;
    for (const unsigned p : ports) {
        if (!out.empty()) out += separator;
        out += std::to_string(p);
    }
    return out;
}

}  // namespace

AdministratorHelper::AdministratorHelper(Options options) : options_(std::move(options)) {}

// relative_path() drops the leading slash; joined as it is, an absolute path would replace the
// root altogether. With the root /tmp/r, "/etc/x" becomes /tmp/r/etc/x.
fs::path AdministratorHelper::under(const std::string& path) const {
    return options_.root / fs::path(path).relative_path();
}

std::optional<std::string> AdministratorHelper::program(const std::string& name) const {
    // Aimed at another system root without that root's programs, nothing of
    // this computer's runs: its firewall, its devices and its packages stay
    // as they are.
    if (!options_.systemPrograms) return std::nullopt;
    // The folders are tried in their order, and the first executable file of that name wins.
    for (const auto& folder : options_.programFolders) {
        const std::string path = folder + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

std::string AdministratorHelper::missingProgram(const std::string& name) const {
    if (!options_.systemPrograms) {
        return name + " isn't run for the system root " + options_.root.string() + " (no programs were given for it).";
    }
    return name + " isn't installed.";
}

// argv must start with a bare program name, which is swapped for the path program() finds. On
// failure the message is the tool's error output, or its name when it wrote none, followed by the
// exit status, as in "ufw failed (1)".
bool AdministratorHelper::runTool(std::vector<std::string> argv, std::string& message, bool quiet) const {
    const auto path = program(argv[0]);
    if (!path) {
        message = missingProgram(argv[0]);
        return false;
    }
    argv[0] = *path;
    common::ProcessOptions options;
    options.argv = std::move(argv);
    // The C locale keeps the tools' messages in one language, and the Debian setting stops package
    // scripts from asking questions that nobody could answer here.
    options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                                   "DEBIAN_FRONTEND=noninteractive"};
    options.stdoutMode = quiet ? common::ProcessOptions::Output::null : common::ProcessOptions::Output::pipe;
    const auto result = common::runProcess(options, {}, std::chrono::minutes(10));
    if (result.succeeded()) return true;
    message = lastLine(result.err);
    if (message.empty()) message = fs::path(options.argv[0]).filename().string() + " failed";
    message += " (" + std::to_string(result.exitStatus) + ")";
    return false;
}

// For steps that may fail without failing the task: neither the result nor the message reaches the
// caller.
void AdministratorHelper::tryTool(std::vector<std::string> argv) const {
    if (!options_.systemPrograms) return;
    std::string ignored;
    (void)runTool(std::move(argv), ignored, true);
}

// Appends only the lines the file lacks, so repeating a task doesn't make it grow: with "80/tcp"
// there, a call with "80/tcp" and "443/tcp" adds just the second. When nothing is missing, the
// file isn't written at all.
bool AdministratorHelper::recordForUndo(const std::string& name, const std::vector<std::string>& lines,
                                        std::string& message) const {
    const fs::path file = under(SetupChecks::undoFolder) / name;
    std::string text = common::readTextFile(file, maxFileSize).value_or("");
    const auto have = common::splitLines(text);
    std::vector<std::string> added;
    for (const auto& line : lines)
        if (std::find(have.begin(), have.end(), line) == have.end()) added.push_back(line);
    if (added.empty()) return true;
    // Without this, the first new line would run on from an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const auto& line : added) text += line + "\n";
    return writeRootFile(file, text, 0644, message);
}

// The check has to come first: the methods index into the task and dereference parsed values
// without testing them again.
int AdministratorHelper::run(const Task& task, std::string& message) {
    if (auto wrong = AdministratorTasks::checkArguments(task)) {
        message = *wrong;
        return badArguments;
    }
    switch (*AdministratorTasks::verbNamed(task[0])) {
        case Verb::allowPorts: return allowPorts(task, message);
        case Verb::wakeOnLan: return wakeOnLan(task[1], message);
        case Verb::inputAccess: return inputAccess(message);
        case Verb::soundTools: return soundTools(message);
        case Verb::gdmUseX: return gdmUseX(message);
        case Verb::loginScreenOn: return loginScreenOn(message);
        case Verb::loginScreenOff: return loginScreenOff(message);
        case Verb::syncPaired: return syncPaired(message);
        case Verb::readSettings: return readSettings(task, message);
        case Verb::armRestart: return armRestart(task[1], message);
        case Verb::disarmRestart: return disarmRestart(message);
    }
    return badArguments;
}

// --- Firewall

int AdministratorHelper::allowPorts(const Task& task, std::string& message) {
    // These dereferences count on run() having refused a task with a malformed port list.
    const auto tcp = *AdministratorTasks::parsePortList(task[2]);
    const auto udp = *AdministratorTasks::parsePortList(task[3]);
    if (task[1] == "firewalld") {
        std::vector<std::string> args, record;
        for (const auto& [ports, protocol] : {std::pair{&tcp, "/tcp"}, std::pair{&udp, "/udp"}}) {
            for (const unsigned p : *ports) {
                // TCP port 80 becomes the argument "--add-port=80/tcp" and the undo record
                // "80/tcp".
                args.push_back("--add-port=" + std::to_string(p) + protocol);
                record.push_back(std::to_string(p) + protocol);
            }
        }
        // firewalld keeps its stored and its running settings apart: --permanent changes only what
        // later starts load, and the plain call only what applies now, so both are needed.
        std::vector<std::string> lasting{"firewall-cmd", "--permanent"}, now{"firewall-cmd"};
        lasting.insert(lasting.end(), args.begin(), args.end());
        now.insert(now.end(), args.begin(), args.end());
        if (!runTool(lasting, message) || !runTool(now, message)) return failed;
        return recordForUndo("firewalld", record, message) ? ok : failed;
    }
    if (task[1] == "ufw") {
        // One rule per protocol takes the whole comma-separated list; ufw accepts several ports in
        // a rule only when the protocol is named.
        const std::string tcpPorts = joined(tcp, ","), udpPorts = joined(udp, ",");
        if (!runTool({"ufw", "allow", "proto", "tcp", "to", "any", "port", tcpPorts}, message) ||
            !runTool({"ufw", "allow", "proto", "udp", "to", "any", "port", udpPorts}, message))
            return failed;
        return recordForUndo("ufw", {"proto tcp to any port " + tcpPorts, "proto udp to any port " + udpPorts},
                             message)
                   ? ok
                   : failed;
    }
    // nftables: the live chain now; with "lasting", the same rules in a file
    // of the host's own that nftables.conf includes at its end (after the
    // chain exists). nftables.conf changes only when nft accepts it whole, so
    // a bad include can never leave the machine without its firewall at the
    // next start.
    const std::string &family = task[4], &table = task[5], &chain = task[6];
    // An nft set lets one rule match all ports of a protocol: 80 and 443 become "{ 80, 443 }".
    const std::string udpSet = "{ " + joined(udp, ", ") + " }", tcpSet = "{ " + joined(tcp, ", ") + " }";
    // insert puts a rule at the head of the chain, ahead of one that drops the packet; add would
    // append it behind, where it might never be reached.
    if (!runTool({"nft", "insert", "rule", family, table, chain, "udp", "dport", udpSet, "accept"}, message) ||
        !runTool({"nft", "insert", "rule", family, table, chain, "tcp", "dport", tcpSet, "accept"}, message))
        return failed;
    // Otherwise the rules live only in the running ruleset and are gone after a restart.
    if (task[7] != "lasting") return ok;
    const std::string where = family + " " + table + " " + chain;
    if (!writeRootFile(under(std::string("/") + SetupChecks::nftablesRules),
                       "insert rule " + where + " udp dport " + udpSet + " accept\n" + "insert rule " + where +
                           " tcp dport " + tcpSet + " accept\n",
                       0644, message))
        return failed;
    const fs::path conf = under(std::string("/") + SetupChecks::nftablesConf);
    // Names the rule file by its path on the running system, without options_.root, though the
    // file itself was written below that root.
    const std::string include = "include \"/" + std::string(SetupChecks::nftablesRules) + "\"";
    const auto text = common::readTextFile(conf, 1u << 20);
    if (!text) {
        message = "couldn't read " + conf.string();
        return failed;
    }
    const auto lines = common::splitLines(*text);
    // The include is there from an earlier run. The rule file was rewritten above, so the new
    // ports still count from the next start, and no second include is added.
    if (std::find(lines.begin(), lines.end(), include) != lines.end()) return ok;
    // Lies beside nftables.conf, so the rename stays within one file system and replaces the old
    // file in a single step.
    const fs::path fresh = conf.string() + ".korvel-new";
    std::string changed = *text;
    changed += "\n" + include + "\n";
    // The new file takes over the old one's mode; the chmod makes it exact whatever the umask took
    // away.
    if (!common::writeFile(fresh, common::view(changed), modeOf(conf).value_or(0644)) ||
        ::chmod(fresh.c_str(), modeOf(conf).value_or(0644)) != 0) {
        message = "couldn't write " + fresh.string();
        return failed;
    }
    std::string checked;
    // -c has nft check the whole file, including the new rule file, without applying anything. The
    // rename happens only after that, and a failure of either leaves nftables.conf as it was. The
    // live rules above stay, which is what the message says.
    if (!runTool({"nft", "-c", "-f", fresh.string()}, checked) || ::rename(fresh.c_str(), conf.c_str()) != 0) {
        ::unlink(fresh.c_str());
        message = "The firewall lets the laptop in until this computer restarts; nftables.conf could not include "
                  "the rule file.";
        return failed;
    }
    return ok;
}

int AdministratorHelper::readSettings(const Task& task, std::string& message) {
    std::vector<std::string> argv;
    if (task[1] == "nftables") argv = {"nft", "list", "ruleset"};
    else if (task[1] == "ufw") argv = {"ufw", "status", "verbose"};
    else if (task[1] == "firewalld") argv = {"firewall-cmd", "--list-ports"};
    else argv = {"ethtool", task[2]};
    const auto path = program(argv[0]);
    if (!path) {
        message = missingProgram(argv[0]);
        return failed;
    }
    argv[0] = *path;
    common::ProcessOptions options;
    options.argv = std::move(argv);
    options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    // Unlike in runTool, the tool writes straight to this process's own output and error streams,
    // where the caller reads the settings.
    options.stdoutMode = common::ProcessOptions::Output::inherit;
    options.stderrMode = common::ProcessOptions::Output::inherit;
    const auto result = common::runProcess(options, {}, std::chrono::seconds(30));
    // A negative status counts as a tool that didn't run, so what is returned below is never
    // negative.
    if (!result.started() || result.exitStatus < 0) {
        message = "couldn't run " + options.argv[0];
        return failed;
    }
    // The tool's own status is passed on, cut at 125: a 3 stays 3, a 127 becomes 125. Shells use
    // the values from 126 up for commands that could not run or were ended by a signal.
    return std::min(result.exitStatus, 125);
}

// --- Wake-on-LAN, input, sound

int AdministratorHelper::wakeOnLan(const std::string& interface, std::string& message) {
    // Turns on waking by magic packet right away, but the setting lasts only until the interface
    // is set up anew, hence the steps below.
    if (!runTool({"ethtool", "-s", interface, "wol", "g"}, message)) return failed;
    // For good: NetworkManager's connection of the interface, else a udev rule.
    if (program("nmcli")) {
        const auto nmcli = program("nmcli");
        common::ProcessOptions options;
        options.argv = {*nmcli, "-g", "GENERAL.CONNECTION", "device", "show", interface};
        options.environment = std::vector<std::string>{"LC_ALL=C"};
        options.stderrMode = common::ProcessOptions::Output::null;
        const auto result = common::runProcess(options, {}, std::chrono::seconds(10));
        const std::string connection = result.succeeded() ? lastLine(result.out) : "";
        // An interface without a connection gives an empty answer, and several lines name no
        // single connection; both fall through to the udev rule. Once a connection is named, its
        // result is final, and a failed change isn't followed by the rule.
        if (!connection.empty() && connection.find('\n') == std::string::npos) {
            return runTool({"nmcli", "connection", "modify", connection, "802-3-ethernet.wake-on-lan", "magic"},
                           message)
                       ? ok
                       : failed;
        }
    }
    // For eth0 the rule matches KERNEL=="eth0" and runs "ethtool -s eth0 wol g" whenever the
    // kernel adds that interface.
    const std::string rule = "ACTION==\"add\", SUBSYSTEM==\"net\", KERNEL==\"" + interface +
                             "\", RUN+=\"/usr/sbin/ethtool -s " + interface + " wol g\"\n";
    return writeRootFile(under(std::string("/") + AdministratorTasks::wakeOnLanRule), rule, 0644, message) ? ok
                                                                                                        : failed;
}

int AdministratorHelper::inputAccess(std::string& message) {
    // Writing the files must work; udev and the module may be absent (a
    // container has neither), and the rule then applies from the next start.
    if (!writeRootFile(under(std::string("/") + AdministratorTasks::inputRuleFile),
                       std::string(AdministratorTasks::inputRule) + "\n", 0644, message) ||
        !writeRootFile(under(std::string("/") + AdministratorTasks::inputModuleFile), "uinput\n", 0644, message))
        return failed;
    // The order matters: the module creates the device, the reload makes udev read the new rule,
    // and the trigger then replays the device's event so that the rule applies to it.
    tryTool({"modprobe", "uinput"});
    tryTool({"udevadm", "control", "--reload-rules"});
    tryTool({"udevadm", "trigger", "--subsystem-match=misc", "--sysname-match=uinput"});
    return ok;
}

int AdministratorHelper::soundTools(std::string& message) {
    return runTool({"apt-get", "install", "-y", "--no-install-recommends", AdministratorTasks::soundToolsPackage},
                   message)
               ? ok
               : failed;
}

// --- GDM

int AdministratorHelper::gdmUseX(std::string& message) {
    // The settings file the installed GDM reads, and no other.
    const auto gdm = GdmLoginScreen::installed(options_.root);
    if (!gdm) {
        message = "GDM is not installed here; nothing was changed.";
        return failed;
    }
    if (!gdm->settings) {
        message = gdm->program + " names none of the settings files Korvel knows; nothing was changed.";
        return failed;
    }
    const fs::path conf = under(gdm->settings->path);
    const fs::path saved = under(std::string("/") + GdmLoginScreen::undoFolder) / gdm->settings->undoName;
    // An empty marker that there was no settings file at first, so that undoing can tell this from
    // a file that was empty.
    const fs::path absent = saved.string() + ".absent";
    std::error_code ec;
    const bool confThere = fs::exists(conf, ec);
    // The file as it was before the first change is kept for the package's
    // removal, which puts the setting back; and the file as this left it, by
    // which the removal tells whether anyone changed it since.
    if (!fs::exists(saved, ec) && !fs::exists(absent, ec)) {
        // Reached only while neither record exists. A later run must not come here, or it would
        // save the already changed file as the original.
        if (confThere) {
            const auto before = common::readTextFile(conf, 1u << 20);
            if (!before || !writeRootFile(saved, *before, modeOf(conf).value_or(0644), message)) {
                // writeRootFile fills in the message when it fails, so an empty one means that the
                // read failed.
                if (message.empty()) message = "couldn't read " + conf.string();
                return failed;
            }
        } else if (!writeRootFile(absent, "", 0644, message)) {
            return failed;
        }
    }
    // A missing file counts as empty text, which withX then extends; a file that is there but
    // can't be read ends the task instead of being overwritten.
    const auto text = confThere ? common::readTextFile(conf, 1u << 20) : std::optional<std::string>("");
    if (!text) {
        message = "couldn't read " + conf.string();
        return failed;
    }
    const std::string after = GdmLoginScreen::withX(*text);
    const unsigned mode = modeOf(conf).value_or(0644);
    // The ".after" copy comes second, so it is renewed only once the settings file itself has been
    // written.
    if (!writeRootFile(conf, after, mode, message) || !writeRootFile(saved.string() + ".after", after, mode, message))
        return failed;
    return ok;
}

// --- The caller's files

std::optional<std::string> AdministratorHelper::readCallersFile(const std::string& name, std::string& error,
                                                                bool* missing) const {
    const uid_t uid = options_.callerUid;
    // Lives until the method returns, so every open and read below happens with the caller's
    // rights, and root's come back on each way out.
    AsCaller as(uid, options_.callerGid);
    if (as.failed(uid)) {
        error = "couldn't take on the caller's rights";
        return std::nullopt;
    }
    // A link in the path of the home folder is still followed here; links are refused only in the
    // folders below it.
    common::UniqueFd dir(::open(options_.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = "couldn't open the home folder " + options_.home.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    fs::path where = options_.home;
    for (const auto& part : fs::path(stateFolder)) {
        where /= part;
        // Each folder is opened relative to the descriptor of the one before, not by its full
        // path, so renaming or replacing a folder already passed can't redirect the rest of the
        // walk.
        common::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) {
            error = where.string() + " isn't a folder (a link is not followed): " + std::strerror(errno);
            return std::nullopt;
        }
        // The owner is read from the open descriptor, so it belongs to the very folder that the
        // next step uses.
        if (st.st_uid != uid) {
            error = where.string() + " belongs to another user";
            return std::nullopt;
        }
        // The move closes the previous folder's descriptor; the last one stays open for reading
        // the file.
        dir = std::move(next);
    }
    where /= name;
    auto read = common::readRegularFile(dir.get(), name, maxFileSize, [uid](uid_t owner) { return owner == uid; });
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    const auto failure = std::get<common::RegularFileFailure>(read);
    using Step = common::RegularFileFailure::Step;
    switch (failure.step) {
        case Step::open:
            // Set only when the file itself can't be opened, and true only when it doesn't exist.
            // A missing state folder fails earlier as an ordinary error, so callersPairedList
            // refuses it rather than taking it for an empty list.
            if (missing) *missing = failure.error == ENOENT;
            // ELOOP is what open reports for a link it was told not to follow.
            error = failure.error == ELOOP ? where.string() + " is a link"
                                           : "couldn't open " + where.string() + ": " + std::strerror(failure.error);
            break;
        case Step::notRegular: error = where.string() + " isn't a regular file"; break;
        case Step::owner: error = where.string() + " belongs to another user"; break;
        case Step::size: error = where.string() + " is larger than " + std::to_string(maxFileSize) + " bytes"; break;
        case Step::read: error = "couldn't read " + where.string() + ": " + std::strerror(failure.error); break;
        case Step::changed: error = where.string() + " changed while it was read"; break;
    }
    return std::nullopt;
}

std::optional<std::string> AdministratorHelper::callersPairedList(std::string& message) const {
    std::string error;
    bool missing = false;
    auto text = readCallersFile(pairedFile, error, &missing);
    if (!text) {
        // No list yet: no laptop is paired.
        if (missing) return std::string("[]");
        message = "the paired list was refused: " + error;
        return std::nullopt;
    }
    // Copied as root only when it is what the host writes: a list of paired
    // clients, nothing nested deeper (which is not parsed at all).
    if (!common::jsonNestsAtMost(*text, 2)) {
        message = "the paired list was refused: it nests deeper than a list of records";
        return std::nullopt;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
        message = "the paired list was refused: it isn't a JSON list";
        return std::nullopt;
    }
    // Decoding serves only as the check: the caller's text is returned as it was read, not written
    // out anew.
    if (!HostState::decode(*text)) {
        message = "the paired list was refused: not every entry is a paired laptop (uniqueID, certFingerprint, "
                  "pairedAt and an optional name)";
        return std::nullopt;
    }
    return text;
}

// --- The login-screen service

int AdministratorHelper::loginScreenOn(std::string& message) {
    namespace L = LoginWindowAccess;
    // Only the package's own programs run as root at the login screen.
    if (!options_.signature) {
        message = "Korvel shows the login screen only when it is installed from its package.";
        return notThePackage;
    }
    // Checked before anything is read or written, so a refusal leaves the system as it was.
    if (const auto status = options_.signature->checkSignature(options_.programs); !status.ok()) {
        message = "Korvel shows the login screen only when it is installed from its package: " + status.message();
        return notThePackage;
    }
    const fs::path executable = platform::ProgramFolder::file(options_.programs, platform::ProgramFolder::appProgram);
    // The host's identity and paired list, as the person keeps them.
    std::vector<std::pair<std::string, std::string>> files;
    // The identity files and the list are all gathered in memory before the first write, so one
    // that is refused leaves an existing service and its copies untouched.
    for (const char* name : L::identityFiles) {
        std::string error;
        auto data = readCallersFile(name, error);
        if (!data) {
            message = "the host's identity was refused: " + error;
            return failed;
        }
        files.emplace_back(name, std::move(*data));
    }
    auto paired = callersPairedList(message);
    if (!paired) return failed;
    files.emplace_back(pairedFile, std::move(*paired));
    // Records who turned the login screen on, for user 1000 as "1000" and a line break; syncPaired
    // later lets only this user change the list.
    files.emplace_back(ownerFile, std::to_string(options_.callerUid) + "\n");

    // The service's log folder is closed to other users (its log names who knocked).
    if (!makeFolder(under(L::logsDirectory), 0700, message) || !makeFolder(under(L::runtimeDirectory), 0755, message) ||
        !makeFolder(under(L::stateCopy), 0700, message))
        return failed;
    for (const auto& [name, data] : files)
        if (!writeRootFile(under(L::stateCopy) / name, data, 0600, message)) return failed;
    const fs::path link = under(L::unitLink);
    // The unit carries the list's path as the running system sees it, without options_.root, while
    // the unit file itself is written below that root.
    if (!writeRootFile(under(L::unitPath), L::unit(executable.string(), std::string(L::stateCopy) + "/" + pairedFile),
                       0644, message) ||
        !makeFolder(link.parent_path(), 0755, message))
        return failed;
    std::error_code ec;
    // The old link goes first, since create_symlink fails when the name is taken; a failed removal
    // therefore shows up as a failed link below.
    fs::remove(link, ec);
    fs::create_symlink(std::string("../") + L::label + ".service", link, ec);
    if (ec) {
        message = "couldn't link " + link.string() + ": " + ec.message();
        return failed;
    }
    // A copy of the programs that earlier versions made goes: the package's run now.
    fs::remove_all(under(L::appDirectory), ec);
    // What earlier layouts kept: the display layout moves over, the rest goes;
    // logs move over (the newer file wins) and their old folder becomes a
    // link to where they are now.
    const fs::path layout = under(L::runtimeDirectory) / "display-layout.json";
    for (const char* earlier : L::earlierRuntimeDirectories) {
        const fs::path old = under(earlier);
        // The path itself must be a folder; a link is skipped, so what it points to is neither
        // moved nor deleted.
        if (!fs::is_directory(fs::symlink_status(old, ec))) continue;
        // A layout already in the new folder stays, and the earlier one is then deleted with its
        // folder.
        if (fs::is_regular_file(fs::symlink_status(old / "display-layout.json", ec)) && !fs::exists(layout, ec))
            fs::rename(old / "display-layout.json", layout, ec);
        fs::remove_all(old, ec);
    }
    for (const char* earlier : L::earlierLogsDirectories) {
        const fs::path old = under(earlier);
        // After the first run the old path is a link, so later runs skip it here.
        if (!fs::is_directory(fs::symlink_status(old, ec))) continue;
        for (const auto& entry : fs::directory_iterator(old, ec)) {
            const fs::path target = under(L::logsDirectory) / entry.path().filename();
            // A log whose name is already taken in the new folder isn't moved and goes with the
            // old folder below.
            if (!fs::exists(fs::symlink_status(target, ec))) fs::rename(entry.path(), target, ec);
        }
        fs::remove_all(old, ec);
        fs::create_symlink(L::logsDirectory, old, ec);
    }
    // On the running system the service starts now: it waits for the login
    // screen, so it takes over at the next log-out.
    if (options_.systemPrograms) {
        // systemd has to read the new unit before the restart, or it would go on with the one it
        // knows. The restart, unlike a start, also makes a service that is already running load
        // the files copied above.
        tryTool({"systemctl", "daemon-reload"});
        if (!runTool({"systemctl", "restart", std::string(L::label) + ".service"}, message)) return failed;
    }
    return ok;
}

int AdministratorHelper::loginScreenOff(std::string& message) {
    namespace L = LoginWindowAccess;
    // The service stops first (it may hold the ports).
    tryTool({"systemctl", "stop", std::string(L::label) + ".service"});
    std::error_code ec;
    // Errors are ignored here and for the earlier folders, but not for the next two removals.
    for (const char* path : {L::unitLink, L::unitPath}) fs::remove(under(path), ec);
    for (const char* path : {L::stateCopy, L::appDirectory}) {
        // A path that isn't there counts as removed, so turning the login screen off twice works.
        // A failure is reported, because the copies of the host's identity would otherwise stay
        // behind unnoticed.
        fs::remove_all(under(path), ec);
        if (ec) {
            message = "couldn't remove " + under(path).string() + ": " + ec.message();
            return failed;
        }
    }
    for (const char* earlier : L::earlierRuntimeDirectories)
        if (!isLinkOrMissing(under(earlier))) fs::remove_all(under(earlier), ec);
    // Makes systemd forget the unit whose file was just removed.
    tryTool({"systemctl", "daemon-reload"});
    return ok;
}

int AdministratorHelper::syncPaired(std::string& message) {
    namespace L = LoginWindowAccess;
    if (!L::isInstalled(options_.root)) {
        message = "The login screen isn't shown on laptops.";
        return notYours;
    }
    const auto owner = common::readTextFile(under(L::stateCopy) / ownerFile, 64);
    // trim drops the line break, so the stored "1000" and a break match user 1000. A missing or
    // unreadable owner file refuses every caller.
    if (!owner || common::trim(*owner) != std::to_string(options_.callerUid)) {
        message = "Only the person who turned on the login screen can change who reaches it.";
        return notYours;
    }
    auto paired = callersPairedList(message);
    if (!paired) return failed;
    // Only the list is replaced; the identity copied by loginScreenOn stays as it is.
    return writeRootFile(under(L::stateCopy) / pairedFile, *paired, 0600, message) ? ok : failed;
}

// --- The disk's one-time unlock

namespace {

// The one-time unlock's programs: the system's (or a test's), with the C
// locale, the TPM named by `tcti`, the input on a pipe.
OneTimeUnlock::Options unlockOptions(const AdministratorHelper::Options& o,
                                     std::function<std::optional<std::string>(const std::string&)> program) {
    OneTimeUnlock::Options u;
    u.root = o.root;
    // Naming a TPM through tcti turns this off, and the commands below then get that name in
    // TPM2TOOLS_TCTI.
    u.tpmDevice = !o.tcti;
    u.clevisLimit = o.clevisLimit;
    u.hasProgram = [program](const std::string& name) { return program(name).has_value(); };
    // program and tcti are captured by value, since the closure outlives this function's
    // parameters. The program callback given by armRestart and disarmRestart points back to the
    // helper, so the options must not outlive it.
    u.run = [program, tcti = o.tcti](const std::string& name, const std::vector<std::string>& arguments,
                                     std::string_view input,
                                     std::chrono::milliseconds limit) -> std::optional<DiskUnlock::Answer> {
        const auto path = program(name);
        // None means that the program never ran; one that ran and failed or timed out comes back
        // as an Answer with its status and output.
        if (!path) return std::nullopt;
        common::ProcessOptions options;
        options.argv.push_back(*path);
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        if (tcti) environment.push_back("TPM2TOOLS_TCTI=" + *tcti);
        options.environment = std::move(environment);
        options.stdinMode = common::ProcessOptions::Input::pipe;
        const auto result = common::runProcess(options, common::view(input), limit);
        if (!result.started()) return std::nullopt;
        return DiskUnlock::Answer{result.exitStatus, result.out, result.err, result.timedOut};
    };
    return u;
}

}  // namespace

int AdministratorHelper::armRestart(const std::string& pcrs, std::string& message) {
    // Taken from a descriptor rather than an argument, because a process's arguments can be read
    // by other users while it runs.
    auto passphrase = readSecret(options_.input, 1024, std::chrono::seconds(10));
    if (!passphrase) {
        message = "the passphrase didn't come on standard input (at most 1024 bytes)";
        // A passphrase that is too long or late gives the same exit code as a wrong one; only the
        // message tells them apart.
        return wrongPassphrase;
    }
    const auto result =
        OneTimeUnlock::arm(unlockOptions(options_, [this](const std::string& name) { return program(name); }),
                           *passphrase, pcrs);
    // Wiped as soon as arm() returns and before its result is looked at, so each outcome below
    // leaves no passphrase in this buffer.
    common::crypto::wipe(passphrase->data(), passphrase->size());
    message = result.message;
    switch (result.kind) {
        case OneTimeUnlock::Result::Kind::done: return ok;
        case OneTimeUnlock::Result::Kind::wrongPassphrase: return wrongPassphrase;
        // Both outcomes give the same exit code; the difference is only in the message copied
        // above.
        case OneTimeUnlock::Result::Kind::refused:
        case OneTimeUnlock::Result::Kind::failed: return notArmed;
    }
    return notArmed;
}

int AdministratorHelper::disarmRestart(std::string& message) {
    const auto result =
        OneTimeUnlock::disarm(unlockOptions(options_, [this](const std::string& name) { return program(name); }));
    message = result.message;
    // There is no separate code for a refusal here: whatever isn't done counts as failed.
    return result.kind == OneTimeUnlock::Result::Kind::done ? ok : failed;
}

}  // namespace tolvane
