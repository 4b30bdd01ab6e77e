#pragma once
// The program's second way to run: started by the system at the login
// window with "--login-window", as root, it streams the computer while
// nobody is logged in. Its log goes to "host.log" in the logs folder; the
// interrupt and terminate signals mean the login window is going away: the
// engine hands over (the session ends as the user session changes) and the
// process exits with status 0.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tolvane {

class LoginWindowHost {
public:
    static constexpr std::uintmax_t maxLogBytes = 10485760;
    static constexpr const char* notRootMessage =
        "Korvel: --login-window only runs when the system starts it at the login window.";

    // Never returns: exits with status 0 or 1.
    [[noreturn]] static void run();

    // Writes one message to the system log.
    static void systemLog(const std::string& message);

    // The log file "host.log" in `logsDirectory`, its folder made and the
    // file rotated at 10 MiB; nothing (and a system-log line through
    // `sysLog`) when the folder cannot be made.
    static std::optional<std::filesystem::path> prepareLog(const std::filesystem::path& logsDirectory,
                                                           const std::function<void(const std::string&)>& sysLog);
    // Reopens standard output and error onto `file` in append mode, standard
    // output line-buffered. False (and a system-log line) when it could not.
    static bool redirectOutput(const std::filesystem::path& file,
                               const std::function<void(const std::string&)>& sysLog);
};

}  // namespace tolvane
