/*
 * Launches a headless KWin for a test and keeps what it prints. start() gets the base session
 * running first, then fills its home with a copy of the program, desktop files and, when a lock
 * screen is asked for, PAM files, and launches KWin last, through a shell that appends its output
 * to `log_`. output() reads that same file back. When start() gives up it returns null, and the
 * half-built session is destroyed with its unique_ptr.
 */
#include "common/testing/KWinSession.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <optional>

#include "common/testing/TempDir.h"


namespace common::testing {

// Says nothing about the lock screen's needs, which lockScreenAvailable() checks apart; a test
// with `lockScreen` set has to ask both.
bool KWinSession::available() {
    return findProgram("kwin_wayland") && PipeWireSession::available();
}

namespace {

// The library's place differs between distributions, so the known ones are tried in turn; empty
// when none exists.
std::optional<std::filesystem::path> pamWrapper() {
    return firstExisting({"/usr/lib/x86_64-linux-gnu/libpam_wrapper.so", "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so.0",
                          "/usr/lib/libpam_wrapper.so", "/usr/lib64/libpam_wrapper.so"});
}

std::optional<std::filesystem::path> pamMatrix() {
    return firstExisting({"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so", "/usr/lib/pam_wrapper/pam_matrix.so",
                          "/usr/lib64/pam_wrapper/pam_matrix.so"});
}

}  // namespace

// Stops at the first missing piece, so `why` names one reason even when several are missing, and
// is left untouched on success.
bool KWinSession::lockScreenAvailable(std::string* why) {
    auto fail = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!firstExisting({"/usr/lib/x86_64-linux-gnu/libexec/kscreenlocker_greet", "/usr/libexec/kscreenlocker_greet"}))
        return fail("KWin's screen locker greeter (kscreenlocker_greet) is not installed");
    if (!firstExisting({"/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so"}))
        return fail("Qt 5's Wayland platform (qtwayland5) is not installed");
    if (!firstExisting({"/usr/lib/x86_64-linux-gnu/qt5/plugins/wayland-shell-integration/liblayer-shell.so"}))
        return fail("layer-shell-qt is not installed");
    if (!firstExisting({"/usr/share/plasma/look-and-feel/org.kde.breeze.desktop"}))
        return fail("Plasma's lock screen (plasma-workspace) is not installed");
    if (!pamWrapper() || !pamMatrix()) return fail("pam_wrapper (libpam-wrapper) is not installed");
    return true;
}

std::unique_ptr<KWinSession> KWinSession::start(const Options& options, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<KWinSession> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    const auto installed = findProgram("kwin_wayland");
    if (!installed) return fail("kwin_wayland is not installed");
    std::unique_ptr<KWinSession> session(new KWinSession());
    std::string why;
    // Has to come before the rest: everything below is written into the session's home.
    if (!session->startSession(why)) return fail(why);
    const auto home = session->home();
    // Errors of the two folder calls are not looked at: a missing "bin" shows up as a failed copy
    // below, and copy_file clears `ec` when it succeeds.
    std::error_code ec;
    std::filesystem::create_directories(home / "bin", ec);
    std::filesystem::create_directories(home / "data" / "applications", ec);
    const auto program = home / "bin" / "kwin_wayland";
    // A plain copy leaves the file capability behind.
    if (!std::filesystem::copy_file(*installed, program, ec) || ec)
        return fail("could not copy kwin_wayland: " + ec.message());
    std::filesystem::permissions(program, std::filesystem::perms(0755), ec);
    // Numbers the files from 1, so two entries for the same executable still get a file each. A
    // first entry with the interfaces a and b becomes allowed-1.desktop, ending in
    // "X-KDE-Wayland-Interfaces=a,b".
    int n = 0;
    for (const auto& allowed : options.allowed) {
        std::ofstream file(home / "data" / "applications" / ("allowed-" + std::to_string(++n) + ".desktop"));
        file << "[Desktop Entry]\nType=Application\nName=Allowed " << n << "\nExec=" << allowed.executable
             << "\nX-KDE-Wayland-Interfaces=";
        for (std::size_t i = 0; i < allowed.interfaces.size(); ++i) file << (i ? "," : "") << allowed.interfaces[i];
        file << "\n";
    }
    std::vector<std::string> extra{"XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_SESSION_TYPE=wayland"};
    if (!options.permissionChecks) extra.emplace_back("KWIN_WAYLAND_NO_PERMISSION_CHECKS=1");
    std::vector<std::string> argv{program.string(), "--virtual", "--width", std::to_string(options.width),
                                  "--height", std::to_string(options.height), "--output-count",
                                  std::to_string(options.outputs), "--socket", "wayland-0"};
    if (options.lockScreen) {
        // This check also guards the unconditional dereferences of pamMatrix() and pamWrapper()
        // below.
        if (!lockScreenAvailable(&why)) return fail(why);
        // PAM's service "kde" (the greeter's) of this session alone.
        const auto services = home / "pam";
        std::filesystem::create_directories(services, ec);
        const struct passwd* user = ::getpwuid(::getuid());
        if (!user) return fail("this user has no name");
        {
            // One line of user:password:service, such as "tester:open sesame:kde". The inner block
            // closes the stream, so the line is on disk before KWin starts.
            std::ofstream passdb(home / "pam-passdb");
            passdb << user->pw_name << ":" << options.lockPassword << ":kde\n";
        }
        // pam_wrapper wants "other" too, as PAM falls back to it.
        for (const char* name : {"kde", "other"}) {
            std::ofstream service(services / name);
            for (const char* kind : {"auth", "account", "password"})
                service << kind << " required " << pamMatrix()->string()
                        << " passdb=" << (home / "pam-passdb").string() << "\n";
            service << "session required " << pamMatrix()->string() << "\n";
        }
        // These go into `extra`, which is handed to startCompositor() alone; the programs
        // startSession() launched earlier do not get them from here.
        extra.emplace_back("LD_PRELOAD=" + pamWrapper()->string());
        extra.emplace_back("PAM_WRAPPER=1");
        extra.emplace_back("PAM_WRAPPER_SERVICE_DIR=" + services.string());
        // With KWin's debug output, pam_wrapper's account of the greeter's checks.
        if (std::getenv("TOLVANE_KWIN_LOG")) extra.emplace_back("PAM_WRAPPER_DEBUGLEVEL=3");
    } else {
        argv.emplace_back("--no-lockscreen");
    }
    argv.emplace_back("--no-global-shortcuts");
    // KWin's own account of what it does (its warnings, and with
    // TOLVANE_KWIN_LOG its debug lines), kept across its restarts.
    session->log_ = home / "kwin.log";
    // The caller's file is appended to, not emptied, so output() then also returns whatever it
    // held before this session.
    if (const char* log = std::getenv("TOLVANE_KWIN_LOG")) {
        session->log_ = log;
        extra.emplace_back("QT_LOGGING_RULES=kwin_*.debug=true");
    }
    // `exec` makes the shell turn into KWin, keeping its process id, so a signal sent to the
    // started process hits KWin and not a shell around it. The quotes keep a path with spaces one
    // argument.
    std::string command = "exec";
    for (const auto& a : argv) command += " '" + a + "'";
    // `>>` lets a later run add to the log instead of wiping it, and 2>&1 must follow it so that
    // standard error goes to the file too.
    argv = {"/bin/sh", "-c", command + " >>'" + session->log_.string() + "' 2>&1"};
    if (!session->startCompositor("kwin_wayland", argv, extra, why)) return fail(why);
    return session;
}

// Reads the whole file anew at each call, so a test can poll it while KWin runs; a log that does
// not exist yet gives an empty string.
std::string KWinSession::output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace common::testing
