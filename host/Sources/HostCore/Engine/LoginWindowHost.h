#pragma once
// The program's second way to run: started by the system service with
// "--login-window", as root, it streams the computer while nobody is logged
// in. Its log goes to "host.log" in the logs folder. Root only finds the
// login screen: the network engine runs in a process of its own as the
// service's account ("the root part and the network engine" below).
//
// It follows the seat through logind (the platform's reading of logind's
// files, woken by their changes): while a user's session is the active one
// it waits without taking any port; once the
// login screen (the greeter) is active it asks logind for the greeter's
// session (its type, X display, leader and user). On X it takes the X server
// that root or the greeter's user runs on that display, and the bytes of
// its authority file (the "-auth" argument, as GDM on Xorg, LightDM and SDDM
// start it), and hands both to the engine. A greeter on Wayland (GDM's
// default: GNOME Shell on Mutter): the engine is handed that session's bus,
// PipeWire and Wayland display, each connection made by root as the
// greeter's user, for the same Mutter backends as a user's GNOME session.
// When
// someone logs in, and on the interrupt and terminate signals, it hands
// over: the engine is stopped and the process exits
// with status 0 (the service starts it again, waiting for the next login
// screen). A Wayland greeter without Mutter's services has nothing the host
// can show; the host then streams its own software display and says so in
// its log (GDM's WaylandEnable=false is the way out, and moves every user's
// GNOME to Xorg too). The engine runs in a sandbox of its own
// (EngineSandbox.h).

#include <chrono>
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
#include "common/Descriptors.h"
#include "common/PrivilegeDrop.h"
#include "common/Status.h"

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
        "display. WaylandEnable=false in GDM's settings (/etc/gdm3/daemon.conf on Debian, custom.conf elsewhere) runs "
        "GDM's login screen on X, and moves every user's GNOME session to Xorg too";

    // The seat's active session while it is the login screen's (class
    // "greeter"), as logind describes it.
    struct GreeterSession {
        std::string id;
        uid_t uid = 0;
        std::string type;     // "x11", "wayland", ...
        std::string display;  // an X11 greeter's display (":0"); empty otherwise
        pid_t leader = 0;
        bool operator==(const GreeterSession&) const = default;
    };

    // seat0 as the platform reads it from logind.
    struct Seat {
        // Whether a user's session (class "user") is the active one; false
        // for the greeter or no session; none when unknown.
        std::function<std::optional<bool>()> userSessionActive;
        // Calls its argument on a thread of its own at each change logind
        // makes, until the handle it gives is dropped (which waits for a
        // call under way); a null handle when changes cannot be followed.
        std::function<std::shared_ptr<void>(std::function<void()> changed)> follow;
        // The active session when it is the greeter's; none when another
        // session or none is active, or logind does not answer.
        std::function<std::optional<GreeterSession>()> greeter;
    };

    // Never returns: exits with status 0 or 1. `makePlatform` gives the
    // engine its platform once the login screen is found.
    // `user`: the login screen's session when the engine streams it (a
    // Wayland greeter), none for the X display or the host's own.
    using MakePlatform = std::function<platform::Platform(const std::optional<platform::DesktopUser>& user)>;

    // What the service is told by its settings (its unit's environment).
    struct Options {
        // The account the network engine runs as: VDHOST_LOGIN_SCREEN_ACCOUNT,
        // else the package's own.
        std::string account = "korvel";
        // The login screen's state copy (its identity), and the paired list
        // (VDHOST_PAIRED_FILE; none: the copy's own).
        std::filesystem::path stateCopy;
        std::optional<std::filesystem::path> pairedFile;
        // Where users' runtime folders are (a Wayland greeter's sockets).
        std::filesystem::path greeterRuntimes = "/run/user";
        static Options fromEnvironment();
    };
    [[noreturn]] static void run(const MakePlatform& makePlatform, const Seat& seat,
                                 const Options& options = Options::fromEnvironment());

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
    //
    // Only logind says where the login screen is: an X server is taken for
    // it only when the process that listens on that session's display is
    // root's or the greeter session's user's, as the kernel tells whoever
    // connects to the display's socket (SO_PEERCRED); no text another user
    // can write (a socket's name in /proc/net/unix) is believed. Whatever
    // else runs an X server (a user's Xvfb named "Xorg", one left by a
    // logged-out user, one holding the display's socket name) is never
    // streamed and never receives the laptop's keys.

    // The "-auth" file of an X server's arguments.
    static std::optional<std::string> authArgument(const std::vector<std::string>& argv);
    // A /proc/<pid>/cmdline text as its arguments (each ends with a nul).
    static std::vector<std::string> commandLine(std::string_view cmdline);
    // logind's display text (":3", ":3.0") as ":3"; none for a display
    // that is not local.
    static std::optional<std::string> localDisplay(std::string_view display);
    // The process that listens on a local display's socket, as the kernel
    // tells a connection to it: its abstract name ("@/tmp/.X11-unix/X3")
    // first, as the service's /tmp is a private one, else the socket file;
    // none when nothing listens there or the kernel names no process.
    struct Listener {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    static std::optional<Listener> displayListener(std::string_view display);
    struct Greeter {
        std::string display;
        std::optional<std::string> xauthority;  // the server's "-auth" file
        pid_t pid = 0;
        bool operator==(const Greeter&) const = default;
    };
    // The X server of the greeter `session`: the listener on the session's
    // display, when it and its process (looked for in `proc`, normally
    // "/proc": its real, effective, saved and file-system uids) are all
    // root's or the session's user's; none when no such process serves it.
    static std::optional<Greeter> findGreeter(const GreeterSession& session,
                                              const std::filesystem::path& proc = "/proc");
    // The same, for a listener already found.
    static std::optional<Greeter> serverOf(const GreeterSession& session, const Listener& listener,
                                           const std::filesystem::path& proc = "/proc");
    // An X authority file's bytes: opened without following a link in its
    // place and without blocking (a FIFO gives nothing at once), a regular
    // file of 64 KiB at most, owned by root or by `serverUser` (the user of
    // the X server that named it, who could otherwise point root at any file
    // it may not read itself); none otherwise.
    static std::optional<std::string> readXAuthority(const std::filesystem::path& file, uid_t serverUser);
    // --- the root part and the network engine
    //
    // The root part finds the login screen (above) and does nothing a
    // stranger can reach: the network engine (HTTPS, RTSP, ENet and every
    // parser behind them) runs in a process of its own, forked before any
    // thread starts, given a sandbox (EngineSandbox.h: the users' folders
    // hidden, a system-call filter) and dropped to `Options::account` with no
    // capability (common/PrivilegeDrop.h). Root then hands it what it may
    // not reach itself over a descriptor channel (EngineHandover.h): the X
    // authority's bytes in a sealed memory file, or, for a Wayland greeter,
    // each connection to the greeter's bus, PipeWire or compositor, made as
    // the greeter's user. The engine's standard output and error come to root
    // through a pipe and go into host.log under "[engine] " (EngineOutput).
    // Root ends the engine
    // when someone logs in or on a stop signal, and ends with it.

    // A file of at most `maxBytes` as root may read one another user could
    // have put there: opened without following a link in its place and
    // without blocking (a FIFO gives nothing at once), a regular file only.
    static std::optional<std::string> readPrivately(const std::filesystem::path& file, std::size_t maxBytes,
                                                    std::optional<uid_t> owner = std::nullopt);
    // The engine's state folder: a new folder in `runtime` (made 0700 as
    // root, so nothing was put there before) with copies of the identity
    // files of `stateCopy` and of the paired list (`pairedFile`, else the
    // copy's "paired.json"), then given to `account`; its path, or why not.
    static common::StatusOr<std::filesystem::path> makeEngineFolder(const std::filesystem::path& runtime,
                                                                    const std::filesystem::path& stateCopy,
                                                                    const std::optional<std::filesystem::path>& pairedFile,
                                                                    const common::Account& account);
    // A socket connected to `path` as `uid` and `gid` (on a thread of its
    // own, whose credentials alone change), so that the peer takes it for
    // that user's; or why not.
    static common::StatusOr<common::UniqueFd> connectAs(uid_t uid, gid_t gid, const std::filesystem::path& path);
    // The service's runtime folder: systemd's RUNTIME_DIRECTORY, else /run/korvel.
    static std::filesystem::path runtimeFolder();
    // The seat's greeter session, asked again for `patience` while logind
    // has none yet (the display manager still starting it) and no user's
    // session is active; none after that.
    static std::optional<GreeterSession> awaitGreeter(const Seat& seat,
                                                      std::chrono::milliseconds patience = std::chrono::seconds(10));
    // The desktop of a Wayland greeter's session for the engine: its user
    // (group from the password database) and runtime folder under
    // `runtimeRoot`; none for another type or an unknown user.
    static std::optional<platform::DesktopUser> greeterDesktop(const GreeterSession& session,
                                                               const std::filesystem::path& runtimeRoot = "/run/user");

    // The engine's standard output and error as root passes them into its
    // log: line by line, each under "[engine] " with its control bytes
    // escaped (Log::passOn), a line longer than a message cut into
    // message-long lines, so the engine writes nothing that reads as a
    // line of root's.
    class EngineOutput {
    public:
        static constexpr const char* source = "engine";
        void write(std::string_view bytes);
        // What is left of a last line without its newline.
        void end();

    private:
        std::string pending_;
    };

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
