#include "common/testing/GnomeShellSession.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace common::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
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
constexpr auto kStartedWithin = std::chrono::seconds(25);
constexpr int kTries = 3;

// Tells the mocks what the shell asks of them: the session "c1" of root on
// seat0 (the shell's XDG_SESSION_ID) and GDM's version, once each mock has
// its name.
constexpr const char* kSetUpMocks = R"(
import sys, time, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
end = time.time() + 20
while not (bus.name_has_owner('org.freedesktop.login1') and bus.name_has_owner('org.gnome.DisplayManager')):
    if time.time() > end:
        sys.exit('the mocked logind and display manager did not take their names')
    time.sleep(0.05)
logind = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
logind.AddSession('c1', 'seat0', dbus.UInt32(0), 'root', True, dbus_interface='org.freedesktop.DBus.Mock')
manager = bus.get_object('org.gnome.DisplayManager', '/org/gnome/DisplayManager/Manager')
manager.AddProperty('org.gnome.DisplayManager.Manager', 'Version', '43.0', dbus_interface='org.freedesktop.DBus.Mock')
)";

// Runs the shell in a mount namespace whose /run/systemd (or, where the
// machine has none, /run) is a private tmpfs with a "seats" folder, its
// output into the log file (the first argument).
constexpr const char* kShellScript =
    "log=$1; shift; "
    "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd || exit 1; "
    "else mount -t tmpfs tmpfs /run || exit 1; fi; "
    "mkdir -p /run/systemd/seats && exec gnome-shell \"$@\" >>\"$log\" 2>&1";

bool pythonHasDbusmock() {
    ProcessOptions po;
    po.argv = {kPython, "-c", "import dbusmock, dbus"};
    po.stdoutMode = ProcessOptions::Output::null;
    po.stderrMode = ProcessOptions::Output::null;
    return runProcess(po, {}, std::chrono::seconds(20)).succeeded();
}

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

std::string GnomeShellSession::output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool GnomeShellSession::startShell(const Options& options, std::string& why) {
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  kShellScript, "sh", log_.string(),
                                  "--nested", "--wayland", "--wayland-display", "wayland-0"};
    if (options.mode == Mode::gdm) argv.push_back("--mode=gdm");
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        const auto before = output().size();
        if (!startCompositor("GNOME Shell", argv, shellEnvironment(), why)) {
            killCompositor();
            continue;
        }
        const bool started = waitFor(
            [&] { return output().find(kReadyLine, before) != std::string::npos; }, kStartedWithin);
        if (started) return true;
        why = "GNOME Shell did not complete its start (try " + std::to_string(attempt) + ")";
        killCompositor();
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
    ProcessOptions setUp;
    setUp.argv = {kPython, "-c", kSetUpMocks, session->systemBus_->address()};
    setUp.stdoutMode = ProcessOptions::Output::null;
    setUp.stderrMode = ProcessOptions::Output::pipe;
    const auto told = runProcess(setUp, {}, std::chrono::seconds(30));
    if (!told.succeeded()) return fail("GNOME Shell's mocked logind and display manager: " + told.err);
    // The extensions, and the shell's settings that enable them.
    const auto extensions = session->home() / "data" / "gnome-shell" / "extensions";
    std::error_code ec;
    std::filesystem::create_directories(extensions / kReadyUuid, ec);
    std::ofstream(extensions / kReadyUuid / "metadata.json") << kReadyMetadata;
    std::ofstream(extensions / kReadyUuid / "extension.js") << kReadyExtension;
    std::ostringstream enabled;
    enabled << "'" << kReadyUuid << "'";
    for (const auto& folder : options.extensions) {
        std::filesystem::create_directories(extensions, ec);
        std::filesystem::copy(folder, extensions / folder.filename(), std::filesystem::copy_options::recursive, ec);
        if (ec) return fail("could not install the GNOME Shell extension " + folder.string() + ": " + ec.message());
        enabled << ", '" << folder.filename().string() << "'";
    }
    const auto settings = session->home() / "config" / "glib-2.0" / "settings";
    std::filesystem::create_directories(settings, ec);
    std::ofstream(settings / "keyfile") << "[org/gnome/shell]\nenabled-extensions=[" << enabled.str() << "]\n";
    if (!session->startShell(options, why)) return fail(why);
    return session;
}

GnomeShellSession::~GnomeShellSession() {
    // The shell first, then what it is nested in and talks to.
    killCompositor();
}

}  // namespace common::testing
