#pragma once
// KDE Plasma's windows, as KWin tells them to a script of the host's: KWin
// lists its windows to no Wayland client but its own scripts, so each
// question loads a small script through KWin's scripting service
// (org.kde.KWin /Scripting, org.kde.kwin.Scripting.loadScript), runs it once
// and unloads it. The script lists the windows on the current desktop, front
// to back (program, title, process, frame, layer), and calls the host back on
// the session bus with them.
//
// Who reports: the host takes the report only from the connection that owns
// org.kde.KWin (the one it handed the script to, which must be this user's),
// carrying the question's token, a random word written into this question's
// script alone (a 0600 file in a 0700 folder of its own, removed when the
// question ends); any other call is refused with AccessDenied. KWin asked
// through its unique name, so the script runs in that process.
//
// A question waits at most `answerLimit` in all (KWin not on the bus,
// refusing the script, stopped or slow): then what lies under the pointer is
// not known, and a drop goes to the downloads folder. The report is read
// with limits (its size, the number of windows, the length of each text)
// before anything is kept.
//
// Threads: every call is safe from any thread; questions go one at a time
// (one mutex over the connection), each waiting on its caller's thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/linux/shared/DesktopWindows.h"
#include "common/Status.h"

namespace tolvane::platform {

namespace kwinscript {
inline constexpr const char* kKWin = "org.kde.KWin";
inline constexpr const char* kScriptingPath = "/Scripting";
inline constexpr const char* kScripting = "org.kde.kwin.Scripting";
inline constexpr const char* kScript = "org.kde.kwin.Script";
// Where the script reports to, on the host's own connection.
inline constexpr const char* kReportPath = "/com/brisalt/Tolvane/KWinWindows";
inline constexpr const char* kReportInterface = "com.brisalt.Tolvane.KWinWindows";
inline constexpr const char* kReportMethod = "Report";  // (s token, s windows as JSON)
}  // namespace kwinscript

class KWinWindows final : public DesktopWindows {
public:
    static constexpr std::chrono::milliseconds answerLimit{2000};
    // The report's limits.
    static constexpr std::size_t maxReportBytes = 1 << 20;
    static constexpr std::size_t maxWindows = 512;
    static constexpr std::size_t maxTextBytes = 1024;

    // On the session bus at `busAddress` (the user's when none).
    explicit KWinWindows(std::optional<std::string> busAddress, std::chrono::milliseconds limit = answerLimit);
    ~KWinWindows() override;
    KWinWindows(const KWinWindows&) = delete;
    KWinWindows& operator=(const KWinWindows&) = delete;

    // The windows KWin shows, front to back; empty when KWin does not tell.
    std::vector<Window> windows() override;
    // The front window at `point` of those KWin tells, this process's own
    // passed over; not known when KWin does not tell.
    At windowAt(Point point) override;

    // Asks KWin once: its windows, front to back, or why it did not tell.
    common::StatusOr<std::vector<Window>> ask();

    // The script that reports to connection `host` with `token` (both
    // written as JavaScript string literals).
    static std::string script(std::string_view host, std::string_view token);
    // The windows of a report (a JSON array, front to back), within the
    // limits above; an error when it is no such array. Entries of another
    // shape are passed over.
    static common::StatusOr<std::vector<Window>> readReport(std::string_view json);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
};

}  // namespace tolvane::platform
