/*
 * Runs a private desktop session as another user, for tests that must reach into one from root.
 * start() checks the tools, prepares a runtime folder for that user and brings up a session bus,
 * PipeWire and WirePlumber, followed by the compositor: headless mutter, or GNOME Shell nested in
 * an X server with mocked system services. Started processes are kept in processes_ in starting
 * order with the compositor last, which compositorPid() relies on and the destructor walks
 * backwards. A start that fails returns nothing, and destroying the half-built session stops what
 * already runs.
 */
#include "Platform/linux/testing/GreeterSession.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/Descriptors.h"
#include "common/testing/GnomeShellParts.h"
#include "common/testing/PipeWireSession.h"
#include "common/testing/StopProcess.h"
#include "common/testing/XServer.h"

namespace tolvane::platform::testing {

namespace {

namespace gnomeshell = common::testing::gnomeshell;

// A start on a loaded machine takes up to some 20 s; one that has not said
// it is ready by then has stalled (see GnomeShellSession).
constexpr auto kReadyWithin = std::chrono::seconds(45);
// Each try has its own time limit, so three stalled ones take 3 x 45 = 135 s before startShell()
// gives up.
constexpr int kTries = 3;

// Runs the shell (as root first, then as its user) in a mount namespace
// whose /run/systemd (or, where the machine has none, /run) is a private
// tmpfs with a "seats" folder, and where the system root's (the second
// argument, when not empty) usr/share, var/lib and etc/dconf lie over the
// machine's; its output into the log file (the first argument). The third
// is "uid:gid" of its user; the fourth, when not empty, the control group
// the shell moves into first.
constexpr const char* kShellScript =
    "log=$1; root=$2; user=$3; unit=$4; shift 4; "
    "if [ -n \"$unit\" ]; then echo $$ >\"$unit/cgroup.procs\" || exit 1; fi; "
    "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd || exit 1; "
    "else mount -t tmpfs tmpfs /run || exit 1; fi; "
    "mkdir -p /run/systemd/seats || exit 1; "
    "if [ -n \"$root\" ]; then for f in usr/share var/lib etc/dconf; do "
    "if [ -d \"$root/$f\" ] && [ -d \"/$f\" ]; then "
    "mount -t overlay overlay -o \"lowerdir=$root/$f:/$f\" \"/$f\" || exit 1; fi; done; fi; "
    "exec setpriv --reuid=${user%:*} --regid=${user#*:} --clear-groups -- gnome-shell \"$@\" >>\"$log\" 2>&1";
// Moves itself into the control group (the first argument), then runs the
// rest of its arguments.
constexpr const char* kEnterGroupScript = "echo $$ >\"$1/cgroup.procs\" || exit 1; shift; exec \"$@\"";

// A datagram socket at `path` that anyone may send to, as a service
// manager's notification socket.
common::UniqueFd notifySocket(const std::filesystem::path& path) {
    // Zeroed, so the path copied in below stays terminated. The length check keeps one byte for
    // that: with Linux's 108-byte sun_path, a path of 107 characters fits and one of 108 is
    // refused.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return {};
    std::memcpy(address.sun_path, text.data(), text.size());
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Sending to a Unix socket needs write permission on its file. The socket is made by root and
    // the shell sends as its own user, hence the chmod.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(text.c_str(), 0777) != 0)
        return {};
    return fd;
}

// Whether "READY=1" comes on `fd` within `patience`.
bool awaitReady(int fd, std::chrono::seconds patience) {
    // A fixed end, so that other notifications arriving in between do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Rounded down to whole milliseconds: a remainder under 1 ms counts as expired, and poll
        // never gets a negative timeout, which would wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char message[4096];
        const ssize_t n = ::recv(fd, message, sizeof message, 0);
        // One datagram may carry several assignments, such as "READY=1" followed by a status line,
        // so the text is searched rather than compared whole.
        if (n > 0 && std::string_view(message, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos)
            return true;
    }
}

}  // namespace

GreeterSession::GreeterSession() = default;

std::unique_ptr<common::Subprocess> GreeterSession::spawn(std::vector<std::string> argv, std::string* error,
                                                          const std::vector<std::string>& extra, bool asUser) {
    common::ProcessOptions po;
    // The switch of user is done by setpriv in front of the command. Without asUser the command
    // stays root, which the shell's launch needs for its mounts.
    if (asUser)
        po.argv = {"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid), "--clear-groups",
                   "--"};
    po.argv.insert(po.argv.end(), argv.begin(), argv.end());
    // Points the program at the session's own bus and folders, so that its settings and state stay
    // in the runtime folder and not in a real home.
    std::vector<std::string> environment{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + runtime().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_CONFIG_HOME=" + (runtime() / "config").string(),
        "XDG_DATA_HOME=" + (runtime() / "data").string(),
        "XDG_STATE_HOME=" + (runtime() / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    po.environment = std::move(environment);
    po.stdoutMode = common::ProcessOptions::Output::null;
    po.stderrMode = common::ProcessOptions::Output::null;
    int launchError = 0;
    auto process = common::Subprocess::spawn(po, &launchError);
    if (!process && error) *error = "could not start " + argv[0] + ": " + std::strerror(launchError);
    return process;
}

std::unique_ptr<GreeterSession> GreeterSession::start(int width, int height, std::string* error) {
    Options options;
    options.width = width;
    options.height = height;
    return start(options, error);
}

std::unique_ptr<GreeterSession> GreeterSession::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<GreeterSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (::geteuid() != 0) return fail("joining another user's session needs root");
    std::vector<const char*> programs{"setpriv", "dbus-daemon", "pipewire", "wireplumber"};
    if (options.gnomeShell) {
        for (const char* program : {"gnome-shell", "unshare"}) programs.push_back(program);
        if (!common::testing::XServer::available(common::testing::XServer::Kind::xvfb))
            return fail("Xvfb is not installed (GNOME Shell is nested in it)");
        if (!gnomeshell::pythonHasDbusmock()) return fail("python3-dbusmock is not installed (GNOME Shell's logind)");
    } else {
        programs.push_back("mutter");
    }
    // Checked up front because, behind setpriv, a missing program would show as a child that exits
    // and not as a failed launch.
    for (const char* program : programs) {
        if (!common::findProgram(program)) return fail(std::string(program) + " is not installed");
    }
    // From here on, a failed return destroys the session, and with it the processes already in
    // processes_.
    std::unique_ptr<GreeterSession> session(new GreeterSession());
    // The user reaches its runtime folder through the test's folder.
    ::chmod(session->dir_.path().c_str(), 0711);
    std::error_code ec;
    std::filesystem::create_directories(session->runtime(), ec);
    // Opens each folder between the runtime folder and the test's folder for passing through. It
    // climbs by parent_path() until it meets dir_.path(), so runtime() must lie below that folder
    // or the loop would not end. The runtime folder itself is then closed to others again.
    for (auto folder = session->runtime(); folder != session->dir_.path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    ::chmod(session->runtime().c_str(), 0700);
    if (ec || ::chown(session->runtime().c_str(), kUid, kGid) != 0) return fail("could not make the runtime folder");
    std::string why;
    // Starts one program and waits for its socket; an empty path means there is none to wait for.
    // The process is stored before the result is looked at, so one that never opened its socket is
    // stopped with the session too.
    auto started = [&](std::vector<std::string> argv, const std::filesystem::path& socket,
                       const std::vector<std::string>& extra = {}) {
        auto process = session->spawn(std::move(argv), &why, extra);
        if (!process) return false;
        const bool up = socket.empty() || common::testing::waitForSocket(socket, *process);
        session->processes_.push_back(std::move(process));
        if (!up) why = "no socket " + socket.string();
        return up;
    };
    // The order matters: the bus is up before the programs that are given its address, and
    // PipeWire before WirePlumber, which is its client. The || stops at the first failure, leaving
    // its reason in why.
    if (!started({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                  "--address=unix:path=" + (session->runtime() / "bus").string()},
                 session->runtime() / "bus") ||
        !started({"pipewire"}, session->pipeWireSocket()) || !started({"wireplumber"}, {}))
        return fail(why);
    if (options.gnomeShell) {
        if (!session->startShell(options, why)) return fail(why);
        return session;
    }
    // The size becomes the virtual monitor's mode: 1280 by 720 gives "1280x720". The memory
    // backend keeps settings out of dconf.
    if (!started({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                  std::to_string(options.width) + "x" + std::to_string(options.height)},
                 session->waylandDisplay(), {"XDG_SESSION_TYPE=wayland", "GSETTINGS_BACKEND=memory"}))
        return fail(why);
    return session;
}

// Brings up what the shell expects to find, in order: an X server, a system bus, the mocked
// services, their setup and a notification socket. Then it tries the shell itself up to kTries
// times. On false, why holds the reason, which for a stalled shell is that of the last try.
bool GreeterSession::startShell(const Options& options, std::string& why) {
    common::testing::XServer::Options x;
    x.width = options.width;
    x.height = options.height;
    x_ = common::testing::XServer::start(x, &why);
    if (!x_) {
        why = "the X server GNOME Shell is nested in: " + why;
        return false;
    }
    // The shell's system bus, its user's own, where its logind and display
    // manager are mocked; and its user's service manager on its session bus.
    const auto system = dir_.path() / "system";
    std::filesystem::create_directories(system);
    ::chown(system.c_str(), kUid, kGid);
    const std::string systemBus = "unix:path=" + (system / "bus").string();
    // Started with the session configuration although it serves as the system bus: that policy
    // lets an ordinary user own names such as org.gnome.DisplayManager.
    auto bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", "--address=" + systemBus}, &why);
    if (!bus) return false;
    const bool busUp = common::testing::waitForSocket(system / "bus", *bus);
    processes_.push_back(std::move(bus));
    if (!busUp) {
        why = "GNOME Shell's system bus did not start";
        return false;
    }
    const std::string onSystem = "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus;
    // The first two mocks go on the private system bus, named by onSystem; the third goes on the
    // session bus, whose address spawn() puts into every environment.
    for (std::vector<std::string> mock :
         {std::vector<std::string>{gnomeshell::python, "-m", "dbusmock", "--system", "--template", "logind"},
          std::vector<std::string>{gnomeshell::python, "-m", "dbusmock", "--system", "org.gnome.DisplayManager",
                                   "/org/gnome/DisplayManager/Manager", "org.gnome.DisplayManager.Manager"},
          std::vector<std::string>{gnomeshell::python, "-m", "dbusmock", "--session", "--template", "systemd"}}) {
        auto process = spawn(std::move(mock), &why, {onSystem});
        if (!process) return false;
        processes_.push_back(std::move(process));
    }
    common::ProcessOptions setUp;
    // As the buses' user: they let no one else in.
    setUp.argv = {"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid), "--clear-groups", "--",
                  gnomeshell::python, "-c", gnomeshell::setUpMocks, systemBus, busAddress(), std::to_string(kUid),
                  "nobody"};
    setUp.stdoutMode = common::ProcessOptions::Output::null;
    setUp.stderrMode = common::ProcessOptions::Output::pipe;
    // Unlike the mocks, this program runs to its end before the shell is started; its error output
    // becomes part of the reason when it fails.
    const auto told = common::runProcess(setUp, {}, std::chrono::seconds(30));
    if (!told.succeeded()) {
        why = "GNOME Shell's mocked logind and display manager: " + told.err;
        return false;
    }

    const auto notifyPath = dir_.path() / "notify";
    // Bound before the first try, so the shell finds the socket there when it reports. All tries
    // share it.
    auto notify = notifySocket(notifyPath);
    if (!notify) {
        why = "no notification socket for GNOME Shell";
        return false;
    }
    // The script opens this file while it is still root, before setpriv, so the shell's user needs
    // no right to create files in the test's folder.
    const auto log = dir_.path() / "gnome-shell.log";
    std::vector<std::string> environment{"DISPLAY=" + x_->displayName(), onSystem, "XDG_SESSION_TYPE=wayland",
                                         "XDG_SESSION_ID=c1", "XDG_SESSION_CLASS=greeter",
                                         "XDG_CURRENT_DESKTOP=GNOME-Greeter:GNOME", "NO_AT_BRIDGE=1",
                                         "NOTIFY_SOCKET=" + notifyPath.string()};
    // As GDM starts its login screen: its settings through dconf's profile
    // "gdm", found among GDM's data folders.
    if (options.systemRoot) {
        environment.push_back("DCONF_PROFILE=gdm");
        environment.push_back("XDG_DATA_DIRS=/usr/share/gdm/greeter:/usr/share");
    } else {
        environment.push_back("GSETTINGS_BACKEND=memory");
    }
    // The script splits this at the colon: "1000:1001" gives uid 1000 and gid 1001.
    const std::string user = std::to_string(kUid) + ":" + std::to_string(kGid);
    // An empty string tells the script to lay nothing over the machine's folders.
    const std::string root = options.systemRoot ? options.systemRoot->string() : std::string();
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        std::string noGroup;
        group_ = gnomeshell::ShellGroup::make(kUid, noGroup);
        std::vector<std::string> argv;
        // With a control group, an outer script enters the group's root before unshare runs,
        // because a new cgroup namespace takes the group its creator is in as its root. The inner
        // script then moves into the unit. Without a group the fourth argument is passed empty,
        // not left out: the script shifts four arguments away, and "--nested" would otherwise be
        // taken for the unit. The "sh" after each script is its $0, so the log is $1.
        if (group_)
            argv = {"/bin/sh", "-c", kEnterGroupScript, "sh", group_->root().string(), "unshare", "--mount", "--cgroup",
                    "--propagation", "private", "/bin/sh", "-c", kShellScript, "sh", log.string(), root, user,
                    group_->unit().string()};
        else
            argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kShellScript, "sh",
                    log.string(), root, user, ""};
        for (const char* arg : {"--nested", "--wayland", "--wayland-display", "wayland-0", "--mode=gdm"})
            argv.push_back(arg);
        std::error_code ec;
        // The script appends to the log, so its length now marks where this try's lines begin. If
        // the first try left 5000 bytes and the log then grows to 7000, only the last 2000 are
        // quoted for the second.
        const auto before = std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
        // Launched as root for the namespace and the mounts; the script itself changes to the
        // user. Every stage replaces itself by exec, so this process's pid ends up being the
        // shell's.
        auto shell = spawn(argv, &why, environment, false);
        if (!shell) return false;
        // Both are required: the ready message first, then the Wayland socket that clients connect
        // to.
        const bool ready = awaitReady(notify.get(), kReadyWithin) &&
                           common::testing::waitForSocket(waylandDisplay(), *shell);
        processes_.push_back(std::move(shell));
        if (ready) return true;
        const auto text = output();
        why = "GNOME Shell did not say it was ready within " + std::to_string(kReadyWithin.count()) + " s (try " +
              std::to_string(attempt) + " of " + std::to_string(kTries) + "); its last lines:\n" +
              gnomeshell::lastLines(text.size() > before ? text.substr(before) : std::string(), 25);
        std::fprintf(stderr, "GreeterSession: %s\n", why.c_str());
        // Kills what the shell started along with it, then stops the shell and drops it from
        // processes_, so the next try's shell is again the last entry. The group is released after
        // that, as a control group with processes in it cannot be removed.
        if (group_) group_->killAll();
        common::testing::stopProcess(*processes_.back());
        processes_.pop_back();
        group_.reset();
    }
    return false;
}

// Relies on the compositor being the last process stored; anything added after it would be
// returned instead. Gives 0 when nothing was started.
pid_t GreeterSession::compositorPid() const {
    return processes_.empty() ? 0 : processes_.back()->pid();
}

// Empty for a mutter session, since only startShell() makes an X server.
std::string GreeterSession::xDisplay() const {
    return x_ ? x_->displayName() : std::string();
}

// Reads the whole log, all tries included. A mutter session writes none, so the file does not open
// and the result is empty.
std::string GreeterSession::output() const {
    std::ifstream in(dir_.path() / "gnome-shell.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

GreeterSession::~GreeterSession() {
    // The shell and what it started first, then the rest, the latest first.
    if (group_) group_->killAll();
    // The compositor goes before the PipeWire and bus processes it uses. The X server and the
    // test's folder are members, released after this body, so they outlast every process here.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) common::testing::stopProcess(**it);
    group_.reset();
}

}  // namespace tolvane::platform::testing
