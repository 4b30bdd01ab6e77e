// TolvaneWatchdog: what starts the app at login. It runs for the logged-in
// user, watches the program folder it was installed in and opens the app at
// login and after an unexpected quit (see WatchdogCore/Watchdog.h). It takes no option
// but "--help" and "--version" (which answer and end) and refuses anything
// else with status 2; otherwise it never exits by itself; it is stopped from
// outside (SIGTERM).
//
// The program folder (Platform/ProgramFolder.h) is the one this program lies
// in, beside "Tolvane": /usr/lib/korvel when installed. The keep-running
// marker is read from the app's state folder, $XDG_DATA_HOME/Korvel
// (default ~/.local/share/Korvel), where the app writes it. The log goes to
// syslog (to standard error as well when that is a terminal). The app's
// signature is the program folder's signed manifest, checked with the key the
// package build gave (Platform/linux/LinuxCodeSignature.h).

#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "ManifestKey.h"
#include "Platform/linux/LinuxAppLauncher.h"
#include "Platform/linux/LinuxCodeSignature.h"
#include "WatchdogCore/Watchdog.h"
#include "common/CommandLine.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/Process.h"

namespace {

namespace fs = std::filesystem;

// This program's own path with links resolved: the kernel's record of the
// executable, else the first argument.
fs::path ownExecutable(const char* argv0) {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (!ec && !exe.empty()) {
        if (constexpr std::string_view deleted = " (deleted)"; exe.ends_with(deleted)) {
            exe.resize(exe.size() - deleted.size());
        }
        return exe;
    }
    const fs::path resolved = fs::weakly_canonical(fs::absolute(argv0 ? argv0 : "", ec), ec);
    return ec ? fs::path(argv0 ? argv0 : "") : resolved;
}

}  // namespace

int main(int argc, char** argv) {
    common::CommandLineSyntax syntax;
    syntax.program = "TolvaneWatchdog";
    syntax.summary =
        "Korvel's watchdog: opens the Korvel app at login and again when it quits without the person choosing\n"
        "Quit, once the program folder it lies in checks out against its signed manifest. The desktop\n"
        "starts it at login when Korvel's \"Start at Login\" is on; it logs to the system log.";
    syntax.version = TOLVANE_VERSION;
    if (const auto status = common::CommandLine::parse(syntax, argc, argv).finish(std::cout, std::cerr)) return *status;

    ::openlog("TolvaneWatchdog", LOG_PID | (::isatty(STDERR_FILENO) ? LOG_PERROR : 0), LOG_USER);
    common::ignoreSigpipe();

    const fs::path appFolder = tolvane::Watchdog::folderOf(ownExecutable(argv[0]));
    const fs::path markerFolder =
        common::xdgFolder("XDG_DATA_HOME", ".local/share") / std::string(tolvane::Watchdog::stateFolderName);

    tolvane::platform::LinuxAppLauncher launcher;
    // The app is opened only when its folder matches the manifest signed
    // with the key built in here; a build without one opens nothing.
    const auto signatures = tolvane::platform::LinuxCodeSignature::withKey(tolvane::manifestPublicKey);
    if (!signatures.hasKey()) {
        tolvane::Watchdog::systemLog(std::string(tolvane::Watchdog::logPrefix) +
                                     "no manifest key is built into this watchdog; the app's signature can't check out");
    }
    common::MainLoop loop;
    tolvane::Watchdog watchdog(appFolder, markerFolder, launcher, signatures, tolvane::Watchdog::systemLog, loop);
    loop.post([&watchdog] { watchdog.start(); });
    loop.run();
    return 0;
}
