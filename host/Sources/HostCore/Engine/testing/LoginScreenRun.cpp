/*
 * Runs the login-screen service in a forked child that enters a sandbox and then executes this
 * test program again, and watches it from outside through /proc. The unit's text supplies the
 * capability mask, which start() reads before the fork. After start() comes awaitEngine(), which
 * finds the engine by its HTTPS port, and then stop(). The two process ids are the shared state:
 * zero means there is nothing left to kill, and the destructor goes by that.
 */
#include "HostCore/Engine/testing/LoginScreenRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "HostCore/System/LoginWindowAccess.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

namespace {

// The service's sandbox as its unit asks systemd for it, as far as a test
// can give it to the service's process before it starts (in the forked
// child; false when a step failed): the unit's capability bounding set, no
// new privileges, a private /tmp into which the test's `folders` are bound
// (as BindPaths= would), read-only homes.
bool enterUnitSandbox(std::uint64_t bounding, const std::vector<std::string>& folders) {
    // Goes over all 64 bits of the mask; EINVAL only means that the kernel has no such capability.
    // Dropping from the bounding set leaves the current capabilities alone, so the mounts below
    // still work, and the limit takes hold at the exec.
    for (int cap = 0; cap < 64; ++cap)
        if (!(bounding & (std::uint64_t{1} << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return false;
    // The new mount namespace is made private all the way down, or the mounts below could spread
    // to the system's own namespace.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::vector<int> held;
    // Opened before the tmpfs hides /tmp: the descriptors still lead to the real folders
    // afterwards. A failed open is kept as -1, so the indexes stay in step with the folders, and
    // is refused in the loop below.
    for (const auto& folder : folders) held.push_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::error_code ec;
        // The fresh /tmp is empty, so each mount point has to be made again. An error here needs
        // no check, since the bind mount then fails.
        fs::create_directories(folders[i], ec);
        if (held[i] < 0 || ::mount(("/proc/self/fd/" + std::to_string(held[i])).c_str(), folders[i].c_str(), nullptr,
                                   MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    // Each home is first bound onto itself to become a mount of its own, since a bind takes the
    // read-only flag only in a second, remounting call.
    for (const char* home : {"/home", "/root"})
        if (fs::is_directory(home) && (::mount(home, home, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                                       ::mount(nullptr, home, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
            return false;
    return true;
}

}  // namespace

// Works in two passes: the port gives the inodes of the listening sockets, and the inodes give a
// process that holds one. Where several processes share the socket, the first one found is
// returned.
pid_t listenerOf(std::uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto text = common::readTextFile(table, 16u << 20).value_or("");
        for (const auto line : common::splitLines(text)) {
            const auto words = common::split(line, ' ', false);
            // Word 1 is the local address, which ends in the port in hex (8080 gives ":1F90"),
            // word 3 is the state, where 0A means listening, and word 9 is the socket's inode.
            if (words.size() >= 10 && words[1].ends_with(suffix) && words[3] == "0A") inodes.insert(words[9]);
        }
    }
    if (inodes.empty()) return 0;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const auto pid = common::parseDigits(process.path().filename().string());
        if (!pid) continue;
        // A process may end during the walk, or its descriptors may be closed to this user; with
        // its own error code such a folder just yields nothing.
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const std::string link = fs::read_symlink(fd.path(), linkError).string();
            // The link reads like "socket:[12345]": 14 characters, of which the 14 - 9 = 5 from
            // position 8 on are the inode.
            if (!linkError && link.starts_with("socket:[") && inodes.count(link.substr(8, link.size() - 9)))
                return static_cast<pid_t>(*pid);
        }
    }
    return 0;
}

std::optional<std::uint64_t> unitCapabilities() {
    const std::string unit = LoginWindowAccess::unit("/usr/lib/korvel/Tolvane", "/var/lib/korvel/state/paired.json");
    // The line break in front ties the match to the start of a line in the unit.
    const std::string key = "\nCapabilityBoundingSet=";
    const auto at = unit.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = unit.find('\n', at + key.size());
    const std::map<std::string, int> numbers = {
        {"CAP_CHOWN", CAP_CHOWN},       {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE}, {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
        {"CAP_FOWNER", CAP_FOWNER},     {"CAP_KILL", CAP_KILL},                 {"CAP_SETGID", CAP_SETGID},
        {"CAP_SETUID", CAP_SETUID},     {"CAP_SETPCAP", CAP_SETPCAP},           {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
        {"CAP_SYS_PTRACE", CAP_SYS_PTRACE}};
    std::uint64_t set = 0;
    for (const auto& name : common::split(unit.substr(at + key.size(), end - at - key.size()), ' ', false)) {
        const auto it = numbers.find(name);
        // An unknown name fails the test instead of being left out, which would run the service
        // with fewer capabilities than its unit grants.
        if (it == numbers.end()) {
            ADD_FAILURE() << "the test does not know " << name;
            return std::nullopt;
        }
        // Each name sets the bit of its number: CAP_CHOWN (0) and CAP_KILL (5) together give 1 +
        // 32 = 33.
        set |= std::uint64_t{1} << it->second;
    }
    return set;
}

LoginScreenRun::LoginScreenRun(Settings settings) : settings_(std::move(settings)) {}

LoginScreenRun::~LoginScreenRun() {
    if (service_ > 0) {
        ::kill(service_, SIGKILL);
        ::waitpid(service_, nullptr, 0);
    }
    // The engine is the service's child, not this process's, so it can be killed here but not
    // waited for.
    if (engine_ > 0) ::kill(engine_, SIGKILL);
}

bool LoginScreenRun::start() {
    const auto bounding = unitCapabilities();
    if (!bounding) return false;
    // The test's folders the service reads and writes: its own, logind's
    // bus's, and those it was given.
    const std::string& address = settings_.logindAddress;
    // Takes what lies between the first "=" and the first comma: "unix:path=/tmp/bus/sock,guid=ab"
    // gives "/tmp/bus/sock", whose folder is then bound. With no comma the rest of the address is
    // taken.
    const auto socket = address.substr(address.find('=') + 1, address.find(',') - address.find('=') - 1);
    std::vector<std::string> folders = {settings_.folder.string(), fs::path(socket).parent_path().string()};
    for (const auto& folder : settings_.folders) folders.push_back(folder.string());
    const std::string offset = std::to_string(settings_.ports.offset);
    service_ = ::fork();
    if (service_ < 0) return false;
    if (service_ == 0) {
        // The child leaves through _exit, so the exit handlers and buffered output copied from the
        // parent do not run twice. The parent has already gone on by then; awaitEngine() sees such
        // an early end.
        if (!enterUnitSandbox(*bounding, folders)) ::_exit(126);
        // A fresh image of this program, as the system starts the service:
        // a fork alone would copy the state of threads earlier tests left
        // (a lock one of them held, a queue whose thread is gone).
        ::setenv("VDHOST_LOGS_DIR", (settings_.folder / "logs").c_str(), 1);
        ::setenv("RUNTIME_DIRECTORY", (settings_.folder / "run").c_str(), 1);
        ::setenv("VDHOST_PORT_OFFSET", offset.c_str(), 1);
        ::setenv(logindVariable, address.c_str(), 1);
        ::setenv(accountVariable, settings_.account.c_str(), 1);
        ::setenv(stateVariable, (settings_.folder / "state").c_str(), 1);
        if (settings_.greeterRuntimes) ::setenv(greeterRuntimesVariable, settings_.greeterRuntimes->c_str(), 1);
        // The display and bus variables would lead the service to the session the tests run in.
        // The gtest ones could shard away the one test asked for, or overwrite the parent's
        // report.
        for (const char* variable : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                     "XDG_RUNTIME_DIR", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_OUTPUT"})
            ::unsetenv(variable);
        ::execl("/proc/self/exe", "HostCore_tests", "--gtest_filter=LoginScreenServiceProcess.DISABLED_Run",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return true;
}

pid_t LoginScreenRun::awaitEngine() {
    for (int i = 0; i < 600; ++i) {
        if (const pid_t pid = listenerOf(settings_.ports.https())) return engine_ = pid;
        if (::waitpid(service_, nullptr, WNOHANG) == service_) {
            // The child has been reaped and its id may be used again, so it is forgotten before
            // the destructor could signal it.
            service_ = 0;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

int LoginScreenRun::stop() {
    ::kill(service_, SIGTERM);
    // Read as a wait status, -1 is not a normal exit, so a wait that runs out after 300 rounds of
    // 100 ms returns -1, as a death by signal does.
    int status = -1;
    for (int i = 0; i < 300 && ::waitpid(service_, &status, WNOHANG) != service_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service_ = 0;
    // The root part ends only once its engine has gone.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) engine_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LoginScreenRun::log() const {
    return common::readTextFile(settings_.folder / "logs" / "host.log", 16u << 20).value_or("");
}

}  // namespace tolvane::testing
