/*
 * Supplies the pieces a test needs to run GNOME Shell: a check for dbusmock, the script that fills
 * the mocks, a control group and a log trimmer. ShellGroup::make() creates a folder tree in the
 * cgroup2 hierarchy, into which the caller moves the shell. Killing and removal both walk that
 * tree from root_, and an empty root_ means there is nothing to clean up.
 */
#include "common/testing/GnomeShellParts.h"

#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "common/Process.h"
#include "common/testing/WaitFor.h"

namespace common::testing::gnomeshell {

namespace {

// The shell as a unit of the service manager of `uid` sees it in its
// control group: where a desktop's session runs it.
std::filesystem::path shellUnit(uid_t uid) {
    const auto id = std::to_string(uid);
    return std::filesystem::path("user.slice") / ("user-" + id + ".slice") / ("user@" + id + ".service") /
           "app.slice" / "org.gnome.Shell@wayland.service";
}

// The unified control-group hierarchy (cgroup2), where the service manager
// keeps its units: /sys/fs/cgroup itself, or beside the legacy controllers
// its "unified" folder; nothing when the machine has none.
std::optional<std::filesystem::path> unifiedHierarchy() {
    constexpr long kCgroup2Magic = 0x63677270;
    for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs fs {};
        // The folder's existence is not enough: with legacy controllers /sys/fs/cgroup is another
        // file system, so the type decides and the loop moves on to "unified".
        if (::statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic) return path;
    }
    return std::nullopt;
}

// The pids in a control group's folder tree.
std::vector<pid_t> groupProcesses(const std::filesystem::path& root) {
    // Each cgroup.procs lists only the processes directly in its own folder, so the subfolders are
    // read as well. A folder that cannot be opened adds no pids, and an error in the walk ends it
    // with those found so far.
    std::vector<pid_t> pids;
    std::error_code ec;
    auto read = [&](const std::filesystem::path& folder) {
        std::ifstream procs(folder / "cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) pids.push_back(pid);
    };
    read(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) read(it->path());
    }
    return pids;
}

}  // namespace

// Calling a mock before it owns its name would fail, hence the wait of up to 20 s. sys.exit with a
// text writes it to stderr and exits with status 1, so the caller can report the reason.
const char* const setUpMocks = R"(
import sys, time, dbus
system = dbus.bus.BusConnection(sys.argv[1])
session = dbus.bus.BusConnection(sys.argv[2])
end = time.time() + 20
while not (system.name_has_owner('org.freedesktop.login1') and system.name_has_owner('org.gnome.DisplayManager')
           and session.name_has_owner('org.freedesktop.systemd1')):
    if time.time() > end:
        sys.exit('the mocked logind, display manager and service manager did not take their names')
    time.sleep(0.05)
logind = system.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
logind.AddSession('c1', 'seat0', dbus.UInt32(int(sys.argv[3])), sys.argv[4], True,
                  dbus_interface='org.freedesktop.DBus.Mock')
manager = system.get_object('org.gnome.DisplayManager', '/org/gnome/DisplayManager/Manager')
manager.AddProperty('org.gnome.DisplayManager.Manager', 'Version', '43.0', dbus_interface='org.freedesktop.DBus.Mock')
systemd = session.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')
for unit in ('org.freedesktop.IBus.session.GNOME.service', 'gnome-session-x11-services-ready.target',
             'gnome-session-x11-services.target'):
    systemd.AddMockUnit(unit, dbus_interface='org.freedesktop.DBus.Mock')
)";

bool pythonHasDbusmock() {
    ProcessOptions po;
    po.argv = {python, "-c", "import dbusmock, dbus"};
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    return runProcess(po, {}, std::chrono::seconds(20)).succeeded();
}

ShellGroup::~ShellGroup() {
    // Empty when make() failed to create the folders.
    if (root_.empty()) return;
    // The kernel refuses to remove a control group that still holds processes, so they have to go
    // first.
    killAll();
    // The deepest folders first.
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) folders.push_back(it->path());
    }
    // A folder's path is a prefix of its children's paths and sorts before them, so descending
    // order puts children first: "a/b/c", "a/b", "a". rmdir needs this, as it fails on a group
    // that has child groups.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.string() > b.string(); });
    folders.push_back(root_);
    for (const auto& folder : folders) ::rmdir(folder.c_str());
}

std::unique_ptr<ShellGroup> ShellGroup::make(uid_t uid, std::string& why) {
    const auto hierarchy = unifiedHierarchy();
    if (!hierarchy) {
        why = "the machine has no unified control-group hierarchy (cgroup2)";
        return nullptr;
    }
    static std::atomic<int> count{0};
    std::unique_ptr<ShellGroup> group(new ShellGroup());
    group->uid_ = uid;
    // The pid separates test processes running at the same time, the counter the groups made
    // within one process.
    group->root_ = *hierarchy / ("tolvane-test-gnome-shell-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(count++));
    std::error_code ec;
    std::filesystem::create_directories(group->root_ / shellUnit(uid), ec);
    if (ec) {
        why = "could not make the control group " + group->root_.string() + ": " + ec.message();
        // Makes the destructor, which runs on this return, leave at once.
        group->root_.clear();
        return nullptr;
    }
    return group;
}

std::filesystem::path ShellGroup::unit() const {
    return root_ / shellUnit(uid_);
}

void ShellGroup::killAll() {
    // A process may fork while it is killed: again until none is left.
    waitFor(
        [&] {
            // True only when a pass finds no pids at all. A pass that sent signals returns false,
            // so the next one checks that those processes have gone and catches new children.
            const auto pids = groupProcesses(root_);
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            return pids.empty();
        },
        std::chrono::seconds(10));
}

std::string lastLines(const std::string& text, int count) {
    auto at = text.size();
    // A final newline ends the last line and does not start another. With "a\nb\nc\n" and count 2,
    // `at` goes from 6 to 5, then to the newlines at 3 and 1, and the result is "b\nc\n".
    if (at > 0 && text[at - 1] == '\n') --at;
    while (count-- > 0 && at > 0) {
        const auto newline = text.rfind('\n', at - 1);
        // Fewer lines than asked for: the whole text is the answer.
        if (newline == std::string::npos) return text;
        at = newline;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

}  // namespace common::testing::gnomeshell
