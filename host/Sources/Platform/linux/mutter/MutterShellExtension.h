#pragma once
// The host's own GNOME Shell extension (tolvane@brisalt.com, shipped in
// /usr/share/gnome-shell/extensions), asked over the session bus.
//
// GNOME Shell inhibits remote access whenever its session mode forbids
// screen casts, its lock screen's and its login screen's included: Mutter
// then closes every remote-desktop session, and refuses new ones. While the
// host asks it to (only while a paired laptop streams), the extension keeps
// remote access allowed, so the stream goes on through a lock and the
// laptop types the password; it also tells which window lies under a point.
//
// The extension answers only the host's program, by what the bus and the
// kernel say of the calling process: the package's installed program, or
// for a build tree the program the person turned the extension on with
// (MutterShellExtensionSetting records its path, recordFile()). It keeps
// remote access only for the host's own remote-desktop session, until that
// session closes or this connection goes (the host quit or crashed). This
// object asks for the bus name com.brisalt.Tolvane.Host on a connection of
// its own, queued behind whoever holds it, so that another program holding
// the name is seen: the log says which, once, and summary() too. Calls wait
// at most `callLimit`; a shell that does not answer is taken for one without
// the extension.
//
// Threads: every call is safe from any thread (one mutex over the connection).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Geometry.h"
#include "Platform/linux/shared/DesktopWindows.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/Status.h"

namespace tolvane::platform {

namespace gnomeshell {
inline constexpr const char* kUuid = "tolvane@brisalt.com";
inline constexpr const char* kVersion = "2";
// The program the extension answers when it is the package's.
inline constexpr const char* kInstalledProgram = "/usr/lib/korvel/Tolvane";
// Where, below $XDG_CONFIG_HOME, the program the person turned the extension
// on with is recorded (its path and a newline), for a build tree's program:
// the user's own copy of the extension answers that program too.
inline constexpr const char* kRecordFile = "Korvel/gnome-shell-host-program";
// The versions of GNOME Shell the extension runs on (its metadata's
// "shell-version"), for a person: GNOME 45 changed how the shell loads
// extensions, and a shell of another version does not load it at all.
inline constexpr const char* kRunsOn = "it works on GNOME 43 and 44 only";
inline constexpr const char* kShell = "org.gnome.Shell";
inline constexpr const char* kPath = "/com/brisalt/Tolvane/Shell";
inline constexpr const char* kInterface = "com.brisalt.Tolvane.Shell";
inline constexpr const char* kHostName = "com.brisalt.Tolvane.Host";
// The process that holds the host's bus name on `bus`, when another than
// this one does: its program and id ("/home/sam/x (pid 104)").
std::optional<std::string> nameHeldByAnother(sd_bus* bus);
}  // namespace gnomeshell

class MutterShellExtension {
public:
    static constexpr std::chrono::milliseconds callLimit{2000};

    // On the session bus at `busAddress` (the user's when none).
    explicit MutterShellExtension(std::optional<std::string> busAddress);
    ~MutterShellExtension();
    MutterShellExtension(const MutterShellExtension&) = delete;
    MutterShellExtension& operator=(const MutterShellExtension&) = delete;

    // The extension's version: `unavailable` when the shell has no such
    // extension enabled (or does not answer), `permissionDenied` when it
    // refuses this process (the host's name is another's).
    common::StatusOr<std::string> version();
    // Keeps remote access allowed (true) or lets the shell inhibit it again
    // where it wants (false).
    common::Status keepRemoteAccess(bool keep);
    // The window under `point` (global display coordinates); nothing when
    // none is there (the bare desktop); an error when the extension does
    // not answer. It answers only during a drop: while this program's
    // remote-desktop session runs, for the point the pointer was moved to.
    common::StatusOr<std::optional<DesktopWindows::Window>> windowAt(Point point);

    // What the "desktop:" line of the log says about the extension: its
    // version, or why it is not there, and which program holds the host's
    // bus name when another does.
    std::string summary();

private:
    // Connects and takes the host's name when there is no live connection;
    // under `mutex_`.
    common::Status connectLocked();
    common::Status callLocked(const char* method, const std::function<int(sd_bus_message*)>& append,
                              const std::function<int(sd_bus_message*)>& read);

    std::optional<std::string> busAddress_;
    std::mutex mutex_;
    sdbus::Bus bus_;
    // Who held the name when it was asked for, if another did.
    std::optional<std::string> heldBy_;
};

// GNOME on Wayland's windows, as the extension tells them: only the one
// under a point (GNOME lists its windows to no one). Without the extension
// what lies under a point is not known.
class MutterShellWindows final : public DesktopWindows {
public:
    explicit MutterShellWindows(std::shared_ptr<MutterShellExtension> extension) : extension_(std::move(extension)) {}
    std::vector<Window> windows() override;
    At windowAt(Point point) override;

private:
    std::shared_ptr<MutterShellExtension> extension_;
};

}  // namespace tolvane::platform
