#pragma once
// The program's second way to run: started by the system service with
// "--login-window", as root, it streams the computer while nobody is logged
// in. Its log goes to "host.log" in the logs folder.
//
// It follows the seat through logind (the platform's reading of logind's
// files, woken by their changes): while a user's session is the active one
// it waits without taking any port; once the
// login screen (the greeter) is active it finds the greeter's X display and
// authority file (the X server's "-auth" argument and its display, as GDM on
// Xorg, LightDM and SDDM start it) and starts the engine. A greeter on
// Wayland (GDM's default: GNOME Shell on Mutter) is found through logind as
// the seat's active session of class "greeter": the engine then streams that
// session's desktop, its bus (/run/user/<uid>/bus) joined as the greeter's
// user, through the same Mutter backends as a user's GNOME session. When
// someone logs in, and on the interrupt and terminate signals, it hands
// over: the session ends as the user session changes, and the process exits
// with status 0 (the service starts it again, waiting for the next login
// screen). A Wayland greeter without Mutter's services has nothing the host
// can show; the host then streams its own software display and says so in
// its log (GDM's WaylandEnable=false is the way out, and moves every user's
// GNOME to Xorg too).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Platform/Platform.h"

namespace tolvane {

class LoginWindowHost {
public:
    // "host.log" is rotated past this size, at start and while running,
    // keeping logCopiesKept older copies.
    static constexpr std::uintmax_t maxLogBytes = 4 * 1024 * 1024;
    static constexpr int logCopiesKept = 3;
    static constexpr const char* notRootMessage =
        "Korvel: --login-window only runs when the system starts it at the login screen.";
    static constexpr const char* noGreeterMessage =
        "the login screen offers neither an X display nor Mutter's remote-desktop services: streaming the host's own "
        "display. WaylandEnable=false in /etc/gdm3/daemon.conf runs GDM's login screen on X, and moves every user's "
        "GNOME session to Xorg too";

    // seat0 as the platform reads it from logind.
    struct Seat {
        // Whether a user's session (class "user") is the active one; false
        // for the greeter or no session; none when unknown.
        std::function<std::optional<bool>()> userSessionActive;
        // Calls its argument on a thread of its own at each change logind
        // makes, until the handle it gives is dropped (which waits for a
        // call under way); a null handle when changes cannot be followed.
        std::function<std::shared_ptr<void>(std::function<void()> changed)> follow;
    };

    // Never returns: exits with status 0 or 1. `makePlatform` gives the
    // engine its platform once the login screen is found.
    // `user`: the login screen's session when the engine streams it (a
    // Wayland greeter), none for the X display or the host's own.
    using MakePlatform = std::function<platform::Platform(const std::optional<platform::DesktopUser>& user)>;
    [[noreturn]] static void run(const MakePlatform& makePlatform, const Seat& seat);

    // Writes one message to the system log.
    static void systemLog(const std::string& message);

    // The log file "host.log" in `logsDirectory`, its folder made (0700,
    // the service's own) and the file rotated past maxLogBytes; nothing (and
    // a system-log line through `sysLog`) when the folder cannot be made or
    // is a link or someone else's.
    static std::optional<std::filesystem::path> prepareLog(const std::filesystem::path& logsDirectory,
                                                           const std::function<void(const std::string&)>& sysLog);
    // Sends standard output and error to `file` (0600, appended, kept below
    // maxLogBytes while running). False (and a system-log line) when it
    // could not.
    static bool redirectOutput(const std::filesystem::path& file,
                               const std::function<void(const std::string&)>& sysLog);

    // --- the greeter's X display
    struct XServer {
        std::optional<std::string> display;     // ":N" from the arguments
        std::optional<std::string> xauthority;  // the "-auth" file
    };
    // An X server's arguments (/proc/<pid>/cmdline split at NULs); none when
    // the program is not an X server (Xorg, X, Xorg.bin; Xwayland is not a
    // screen of its own).
    static std::optional<XServer> parseXServerArguments(const std::vector<std::string>& argv);
    // /proc/net/unix: socket inode to path ("@" for abstract names).
    static std::map<std::uint64_t, std::string> parseUnixSockets(std::string_view procNetUnix);
    // "/tmp/.X11-unix/X3" or "@/tmp/.X11-unix/X3" to ":3".
    static std::optional<std::string> displayOfSocket(std::string_view path);
    struct Greeter {
        std::string display;
        std::optional<std::string> xauthority;
        bool operator==(const Greeter&) const = default;
    };
    // Every running X server found in `proc` (normally "/proc"), by display number.
    static std::vector<Greeter> findXServers(const std::filesystem::path& proc = "/proc");
    // The lowest of them; none when there is none (a Wayland greeter).
    static std::optional<Greeter> findGreeter(const std::filesystem::path& proc = "/proc");

    // --- the seat, through logind
    // Runs a program (argument vector) and gives its standard output; none
    // when it could not run or failed.
    using Runner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
    // Runs the program found on PATH (5 s at most), its errors discarded.
    static Runner programRunner();
    // The active session of seat0 when it is the login screen's (class
    // "greeter"): its id, user and type ("wayland", "x11"); none otherwise
    // (and without busctl or logind).
    struct GreeterSession {
        std::string id;
        uid_t uid = 0;
        std::string type;
        bool operator==(const GreeterSession&) const = default;
    };
    // Asked through busctl (logind's properties of seat0 and its session).
    static std::optional<GreeterSession> greeterSession(const Runner& run);
    // The values busctl prints for a property ("(so) \"c1\" \"/org/...\"" gives
    // c1 and the path), unquoted, without the type.
    static std::vector<std::string> busctlValues(std::string_view output);
    // The desktop of a Wayland greeter's session for the engine: its user
    // (group from the password database) and runtime folder under
    // `runtimeRoot`; none for another type or an unknown user.
    static std::optional<platform::DesktopUser> greeterDesktop(const GreeterSession& session,
                                                               const std::filesystem::path& runtimeRoot = "/run/user");

    // Reports the seat's first answer and then each change logind makes
    // to it through `onChange`, on the thread that starts it and then on
    // the seat's own. An unknown answer counts as no user session.
    class SeatWatch {
    public:
        SeatWatch(Seat seat, std::function<void(bool userActive)> onChange);
        // Stops following, waiting for a change being followed.
        ~SeatWatch();
        SeatWatch(const SeatWatch&) = delete;
        SeatWatch& operator=(const SeatWatch&) = delete;
        // Follows logind's changes and reads the seat once at once.
        void start();

    private:
        void check();

        Seat seat_;
        std::function<void(bool)> onChange_;
        std::mutex mutex_;
        std::optional<bool> last_;  // the last answer; under mutex_
        std::shared_ptr<void> following_;
    };
};

}  // namespace tolvane
