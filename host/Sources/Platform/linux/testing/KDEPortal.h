#pragma once
// KDE Plasma's own desktop portal beside a test's KWin: xdg-desktop-portal
// (the portal the programs call), Plasma's backend xdg-desktop-portal-kde
// (its screen-sharing dialog, its screen casts through KWin) and
// xdg-permission-store (where the portal keeps a grant that lasts), started
// on the KWin session's bus and runtime folder as Plasma starts them
// (XDG_CURRENT_DESKTOP=KDE, Qt on KWin's Wayland socket); stopped when the
// object goes. The backend reaches KWin's screen casts through its own
// installed desktop file, as it does on a desktop.
//
// A person at the computer: answer() picks the monitor in the portal's
// screen-sharing dialog and presses Share, pointing and clicking through
// KWin's fake input (which the KWin session must allow this test program),
// the dialog found among KWin's windows (a script of KWin's, KWinWindows).
// dialogShown() says whether the dialog is on the screen.
//
// Needs the Debian packages xdg-desktop-portal, xdg-desktop-portal-kde and
// qml-module-org-kde-pipewire (the dialog's previews; without it the backend
// shows no dialog); start() says which is missing.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Geometry.h"
#include "common/Process.h"
#include "common/testing/KWinSession.h"

namespace tolvane::platform {
class KWinDisplays;
class KWinInputEvents;
class KWinWindows;
}  // namespace tolvane::platform

namespace tolvane::platform::testing {

class KDEPortal {
public:
    // Whether everything it needs is installed; the reason when not.
    static bool available(std::string* why = nullptr);
    // Starts the portal in `kwin`'s session (the session outlives it) and
    // waits for it on the bus; nothing (and `why`) when it does not start.
    static std::unique_ptr<KDEPortal> start(common::testing::KWinSession& kwin, std::string& why);
    ~KDEPortal();
    KDEPortal(const KDEPortal&) = delete;
    KDEPortal& operator=(const KDEPortal&) = delete;

    // The portal's screen-sharing dialog, where KWin shows it.
    std::optional<Rect> dialog();
    bool dialogShown() { return dialog().has_value(); }
    // Waits (at most `limit`) for the dialog and answers it: the monitor
    // (the last choice, after "New Virtual Output") picked, "Allow restoring
    // on future sessions" left as the dialog has it (on), Share pressed;
    // again while the dialog stays. False when no dialog came or it stayed.
    bool answer(std::chrono::milliseconds limit);

    // Kills the portal the programs call and Plasma's backend (SIGKILL), as
    // when the desktop's portal goes away.
    void kill();
    // What the portal's processes wrote (for a failing test's message).
    std::string output() const;

private:
    KDEPortal() = default;

    common::testing::KWinSession* kwin_ = nullptr;
    std::filesystem::path log_;
    std::vector<std::unique_ptr<common::Subprocess>> processes_;
    std::shared_ptr<KWinDisplays> displays_;
    std::unique_ptr<KWinWindows> windows_;
    std::unique_ptr<KWinInputEvents> input_;
    std::int32_t backendPid_ = 0;
};

}  // namespace tolvane::platform::testing
