#include "common/testing/KWinSession.h"

#include <cstdlib>
#include <fstream>


namespace common::testing {

bool KWinSession::available() {
    return findProgram("kwin_wayland") && PipeWireSession::available();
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
    if (!session->startSession(why)) return fail(why);
    const auto home = session->home();
    std::error_code ec;
    std::filesystem::create_directories(home / "bin", ec);
    std::filesystem::create_directories(home / "data" / "applications", ec);
    const auto program = home / "bin" / "kwin_wayland";
    // A plain copy leaves the file capability behind.
    if (!std::filesystem::copy_file(*installed, program, ec) || ec)
        return fail("could not copy kwin_wayland: " + ec.message());
    std::filesystem::permissions(program, std::filesystem::perms(0755), ec);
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
                                  std::to_string(options.outputs), "--socket", "wayland-0", "--no-lockscreen",
                                  "--no-global-shortcuts"};
    if (const char* log = std::getenv("TOLVANE_KWIN_LOG")) {
        // KWin's own account of what it does, for finding out why.
        std::string command = "exec";
        for (const auto& a : argv) command += " '" + a + "'";
        argv = {"/bin/sh", "-c", command + " >>" + log + " 2>&1"};
        extra.emplace_back("QT_LOGGING_RULES=kwin_*.debug=true");
    }
    if (!session->startCompositor("kwin_wayland", argv, extra, why)) return fail(why);
    return session;
}

}  // namespace common::testing
