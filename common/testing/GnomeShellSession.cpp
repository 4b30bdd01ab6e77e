#include "common/testing/GnomeShellSession.h"

#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/testing/GnomeShellParts.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace common::testing {

using gnomeshell::ShellGroup;
using gnomeshell::lastLines;
using gnomeshell::pythonHasDbusmock;
constexpr const char* kPython = gnomeshell::python;

namespace {

// The shell says "GNOME Shell started" only outside its gdm mode: an
// extension of the tests' own says when its start is complete in every mode.
constexpr const char* kReadyUuid = "ready@tests.tolvane.invalid";
constexpr const char* kReadyLine = "test shell: start complete";
constexpr const char* kReadyMetadata = R"({"uuid": "ready@tests.tolvane.invalid", "name": "ready",
"description": "Says when the shell has started.", "shell-version": ["43", "44"],
"session-modes": ["user", "unlock-dialog", "gdm"]})";
constexpr const char* kReadyExtension = R"(const Main = imports.ui.main;
function init() {
    return {
        enable() {
            const say = () => log('test shell: start complete');
            if (Main.layoutManager._startingUp)
                this._id = Main.layoutManager.connect('startup-complete', say);
            else
                say();
        },
        disable() {
            if (this._id)
                Main.layoutManager.disconnect(this._id);
            this._id = 0;
        },
    };
}
)";
// A start on a loaded machine (a build beside the tests) takes up to some
// 20 s; a start that has not completed by then has stalled.
constexpr auto kStartedWithin = std::chrono::seconds(45);
constexpr int kTries = 3;
// Lines of the shell's output a failed start reports.
constexpr int kTailLines = 25;

// Runs the shell in a mount namespace whose /run/systemd (or, where the
// machine has none, /run) is a private tmpfs with a "seats" folder, its
// output into the log file (the first argument). The second argument, when
// not empty, is the control group the shell moves into first.
constexpr const char* kShellScript =
    "log=$1; unit=$2; shift 2; "
    "if [ -n \"$unit\" ]; then echo $$ >\"$unit/cgroup.procs\" || exit 1; fi; "
    "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd || exit 1; "
    "else mount -t tmpfs tmpfs /run || exit 1; fi; "
    "mkdir -p /run/systemd/seats && exec gnome-shell \"$@\" >>\"$log\" 2>&1";
// Moves itself into the control group (the first argument), then runs the
// rest of its arguments.
constexpr const char* kEnterGroupScript = "echo $$ >\"$1/cgroup.procs\" || exit 1; shift; exec \"$@\"";

}  // namespace

bool GnomeShellSession::available(std::string* why) {
    auto no = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!findProgram("gnome-shell")) return no("GNOME Shell (gnome-shell) is not installed");
    if (!findProgram("unshare")) return no("unshare is not installed (GNOME Shell's private /run/systemd)");
    if (::geteuid() != 0) return no("GNOME Shell's private /run/systemd needs root");
    if (!XServer::available(XServer::Kind::xvfb)) return no("Xvfb is not installed (GNOME Shell is nested in it)");
    if (!PipeWireSession::available()) return no("pipewire or wireplumber is not installed (GNOME Shell's casts)");
    if (!pythonHasDbusmock()) return no("python3-dbusmock is not installed (GNOME Shell's logind)");
    return true;
}

std::filesystem::path GnomeShellSession::hostExtension() {
    return sourceDir() / "packaging" / "gnome-shell" / "tolvane@brisalt.com";
}

std::vector<std::string> GnomeShellSession::shellEnvironment() const {
    return {"DISPLAY=" + x_->displayName(),
            "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->address(),
            "XDG_SESSION_TYPE=wayland",
            "XDG_SESSION_ID=c1",
            "XDG_CURRENT_DESKTOP=GNOME",
            "GSETTINGS_BACKEND=keyfile",
            "NO_AT_BRIDGE=1"};
}

std::unique_ptr<Subprocess> GnomeShellSession::spawnClient(std::vector<std::string> argv, std::string* error,
                                                           const std::vector<std::string>& extra) {
    auto environment = shellEnvironment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return spawn(std::move(argv), error, environment);
}

std::filesystem::path GnomeShellSession::extensionsFolder() const {
    return home() / "data" / "gnome-shell" / "extensions";
}

std::filesystem::path GnomeShellSession::settingsFile() const {
    return home() / "config" / "glib-2.0" / "settings" / "keyfile";
}

std::vector<std::string> GnomeShellSession::userEnvironment() const {
    return {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (home() / "config").string(),
            "XDG_DATA_HOME=" + (home() / "data").string(), "GSETTINGS_BACKEND=keyfile"};
}

std::string GnomeShellSession::output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void GnomeShellSession::stopShell() {
    // The shell's own processes too (Xwayland, a child it forked), then the
    // shell itself.
    if (group_) group_->killAll();
    killCompositor();
}

bool GnomeShellSession::startShell(const Options& options, std::string& why) {
    std::string noGroup;
    group_ = ShellGroup::make(::geteuid(), noGroup);
    std::vector<std::string> argv;
    if (group_) {
        // The shell runs in a control group of its own, as a unit of the
        // user's service manager (inside a control-group namespace whose
        // root is that group), as GNOME's session runs it: it then asks the
        // service manager (mocked on the session bus) for the input method's
        // unit instead of starting ibus-daemon itself. GNOME Shell 43 starts
        // it with a JavaScript function run in the forked child before exec,
        // which hangs for good when another thread of the shell held a lock
        // of GLib's type system at the fork (the shell then waits for that
        // child for ever, its start stalled after "Failed to get PolKit
        // permission"; the more the machine is loaded, the more often).
        argv = {"/bin/sh", "-c", kEnterGroupScript, "sh", group_->root().string(),
                "unshare", "--mount", "--cgroup", "--propagation", "private", "/bin/sh", "-c", kShellScript, "sh",
                log_.string(), group_->unit().string()};
    } else {
        std::fprintf(stderr, "GnomeShellSession: %s; GNOME Shell may stall starting ibus-daemon\n", noGroup.c_str());
        argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kShellScript, "sh",
                log_.string(), ""};
    }
    for (const char* arg : {"--nested", "--wayland", "--wayland-display", "wayland-0"}) argv.push_back(arg);
    if (options.mode == Mode::gdm) argv.push_back("--mode=gdm");
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        std::error_code ec;
        const auto before = std::filesystem::exists(log_, ec) ? std::filesystem::file_size(log_, ec) : 0;
        const auto thisStart = [&] {
            const auto text = output();
            return text.size() > before ? text.substr(before) : std::string();
        };
        std::string failed;
        if (!startCompositor("GNOME Shell", argv, shellEnvironment(), failed)) {
            why = failed;
        } else if (waitFor([&] { return thisStart().find(kReadyLine) != std::string::npos; }, kStartedWithin)) {
            return true;
        } else {
            why = "GNOME Shell did not complete its start within " + std::to_string(kStartedWithin.count()) +
                  " s (try " + std::to_string(attempt) + " of " + std::to_string(kTries) + ")";
        }
        why += "; its last lines:\n" + lastLines(thisStart(), kTailLines);
        // Said at once: a start that had to be tried again is a fault to find.
        std::fprintf(stderr, "GnomeShellSession: %s\n", why.c_str());
        stopShell();
    }
    return false;
}

std::unique_ptr<GnomeShellSession> GnomeShellSession::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<GnomeShellSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    std::string why;
    if (!available(&why)) return fail(why);
    std::unique_ptr<GnomeShellSession> session(new GnomeShellSession());
    if (!session->startSession(why)) return fail(why);
    session->log_ = session->home() / "gnome-shell.log";
    XServer::Options x;
    x.width = options.width;
    x.height = options.height;
    session->x_ = XServer::start(x, &why);
    if (!session->x_) return fail("the X server GNOME Shell is nested in: " + why);
    session->systemBus_ = DBusDaemon::start(&why);
    if (!session->systemBus_) return fail("GNOME Shell's system bus: " + why);
    const std::string system = "DBUS_SYSTEM_BUS_ADDRESS=" + session->systemBus_->address();
    for (std::vector<std::string> mock :
         {std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", "logind"},
          std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "org.gnome.DisplayManager",
                                   "/org/gnome/DisplayManager/Manager", "org.gnome.DisplayManager.Manager"}}) {
        auto process = session->spawn(std::move(mock), &why, {system});
        if (!process) return fail("GNOME Shell's mocked logind: " + why);
        session->mocks_.push_back(std::move(process));
    }
    // The user's service manager, on the session bus.
    auto systemd = session->spawn({kPython, "-m", "dbusmock", "--session", "--template", "systemd"}, &why);
    if (!systemd) return fail("GNOME Shell's mocked service manager: " + why);
    session->mocks_.push_back(std::move(systemd));
    ProcessOptions setUp;
    setUp.argv = {kPython, "-c", gnomeshell::setUpMocks, session->systemBus_->address(), session->busAddress(), "0",
                  "root"};
    setUp.stdoutMode = ProcessOptions::Output::null;
    setUp.stderrMode = ProcessOptions::Output::pipe;
    const auto told = runProcess(setUp, {}, std::chrono::seconds(30));
    if (!told.succeeded()) return fail("GNOME Shell's mocked logind and display manager: " + told.err);
    // The extensions, and the shell's settings that enable them.
    const auto extensions = session->extensionsFolder();
    std::error_code ec;
    std::filesystem::create_directories(extensions / kReadyUuid, ec);
    std::ofstream(extensions / kReadyUuid / "metadata.json") << kReadyMetadata;
    std::ofstream(extensions / kReadyUuid / "extension.js") << kReadyExtension;
    std::ostringstream enabled;
    enabled << "'" << kReadyUuid << "'";
    for (const auto* list : {&options.extensions, &options.installedOnly}) {
        for (const auto& folder : *list) {
            std::filesystem::copy(folder, extensions / folder.filename(), std::filesystem::copy_options::recursive, ec);
            if (ec) return fail("could not install the GNOME Shell extension " + folder.string() + ": " + ec.message());
            if (list == &options.extensions) enabled << ", '" << folder.filename().string() << "'";
        }
    }
    std::filesystem::create_directories(session->settingsFile().parent_path(), ec);
    std::ofstream(session->settingsFile()) << "[org/gnome/shell]\nenabled-extensions=[" << enabled.str() << "]\n";
    if (options.beforeStart && !options.beforeStart(session->userEnvironment(), why)) return fail(why);
    if (!session->startShell(options, why)) return fail(why);
    return session;
}

GnomeShellSession::~GnomeShellSession() {
    // The shell first, then its mocks, then what it is nested in and talks to.
    stopShell();
    group_.reset();
    for (auto& mock : mocks_) {
        mock->kill(SIGKILL);
        mock->wait();
    }
}

}  // namespace common::testing
