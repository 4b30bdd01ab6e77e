/*
 * Runs the portal's three processes inside a test's KWin session and plays the person who answers
 * the screen-sharing dialog. start() launches them into one shared log, waits for their bus names,
 * then opens the KWin clients for displays, windows and input. dialog() finds the backend's window
 * by the pid kept from start(), and answer() clicks at fixed offsets from that window's frame
 * until it goes away. The order of processes_ carries meaning: permission store, backend, front
 * end, which kill() and the destructor both rely on.
 */
#include "Platform/linux/testing/KDEPortal.h"

#include <signal.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <thread>

#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinInputEvents.h"
#include "Platform/linux/kwin/KWinWindows.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/SentEvents.h"
#include "common/testing/StopProcess.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

namespace {

using namespace std::chrono_literals;
using common::testing::firstExisting;

std::optional<std::filesystem::path> frontEnd() {
    return firstExisting({"/usr/libexec/xdg-desktop-portal", "/usr/lib/xdg-desktop-portal"});
}
std::optional<std::filesystem::path> backEnd() {
    return firstExisting({"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                          "/usr/libexec/xdg-desktop-portal-kde"});
}
std::optional<std::filesystem::path> permissionStore() {
    return firstExisting({"/usr/libexec/xdg-permission-store"});
}

// Where the dialog of Plasma 5.27's portal has what the person clicks, from
// its frame (the title bar's included) on a screen of KWin's default look:
// the last choice's middle, from the frame's top right, and Share's, from
// its bottom right.
constexpr Point kLastChoiceFromTopRight{151, 247};
constexpr Point kShareFromBottomRight{138, 25};

}  // namespace

bool KDEPortal::available(std::string* why) {
    auto fail = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!frontEnd() || !permissionStore()) return fail("xdg-desktop-portal is not installed");
    if (!backEnd()) return fail("xdg-desktop-portal-kde is not installed");
    // The backend would start without this module, and its absence would show only later, as
    // answer() running out its limit.
    if (!firstExisting({"/usr/lib/x86_64-linux-gnu/qt5/qml/org/kde/pipewire/qmldir"}))
        return fail("qml-module-org-kde-pipewire (the KDE portal's dialog) is not installed");
    return true;
}

std::unique_ptr<KDEPortal> KDEPortal::start(common::testing::KWinSession& kwin, std::string& why) {
    // Passing this check is also what makes it valid to dereference the program paths below
    // without testing them.
    if (!available(&why)) return nullptr;
    // Owned from here on, so every early return runs the destructor, which stops whichever
    // processes have already started.
    std::unique_ptr<KDEPortal> portal(new KDEPortal());
    portal->kwin_ = &kwin;
    portal->log_ = kwin.runtime().parent_path() / "portal.log";
    // As Plasma's session starts them: on KWin, in software (no GPU here).
    const std::vector<std::string> plasma{"XDG_CURRENT_DESKTOP=KDE", "XDG_SESSION_TYPE=wayland",
                                          "QT_QPA_PLATFORM=wayland", "QT_QUICK_BACKEND=software"};
    auto spawn = [&](const std::filesystem::path& program) -> common::Subprocess* {
        // With exec the program takes the shell's place and keeps its pid. Without it backendPid_
        // would be the shell's, and dialog() would match no window. Appending lets the three
        // processes share one log without truncating each other's lines.
        const std::string command = "exec '" + program.string() + "' >>'" + portal->log_.string() + "' 2>&1";
        auto process = kwin.spawn({"/bin/sh", "-c", command}, &why, plasma);
        if (!process) return nullptr;
        portal->processes_.push_back(std::move(process));
        return portal->processes_.back().get();
    };
    // Must stay the first one started: kill() spares index 0.
    if (!spawn(*permissionStore())) return nullptr;
    auto* backend = spawn(*backEnd());
    if (!backend) return nullptr;
    portal->backendPid_ = backend->pid();
    if (!spawn(*frontEnd())) return nullptr;
    auto bus = sdbus::open(sdbus::Which::session, kwin.busAddress());
    if (!bus.ok()) {
        why = bus.status().text();
        return nullptr;
    }
    // A running process may not be serving yet, so readiness means that all three names have an
    // owner.
    const bool up = common::testing::waitFor([&] {
        return sdbus::hasOwner(bus->get(), "org.freedesktop.portal.Desktop") &&
               sdbus::hasOwner(bus->get(), "org.freedesktop.impl.portal.desktop.kde") &&
               sdbus::hasOwner(bus->get(), "org.freedesktop.impl.portal.PermissionStore");
    }, 20s);
    if (!up) {
        why = "the KDE portal did not come onto the bus: " + portal->output();
        return nullptr;
    }
    auto displays = KWinDisplays::open(kwin.waylandDisplay());
    if (!displays.ok()) {
        why = displays.status().text();
        return nullptr;
    }
    // Shared with input_, which is built on the same displays.
    portal->displays_ = *displays;
    portal->windows_ = std::make_unique<KWinWindows>(kwin.busAddress());
    portal->input_ = std::make_unique<KWinInputEvents>(kwin.waylandDisplay(), portal->displays_);
    return portal;
}

// Also runs after a start() that failed halfway, when the three clients may still be null and
// processes_ holds only what was started.
KDEPortal::~KDEPortal() {
    input_.reset();
    windows_.reset();
    displays_.reset();
    // The portal the programs call first, the permission store last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) common::testing::stopProcess(**it);
}

// A failed query of KWin's windows gives nothing, just as when no dialog is up. Windows without an
// area are passed over, since the click positions are measured from the frame.
std::optional<Rect> KDEPortal::dialog() {
    auto windows = windows_->ask();
    if (!windows.ok()) return std::nullopt;
    for (const auto& w : *windows) {
        if (w.window.pid == backendPid_ && w.window.bounds.width > 0 && w.window.bounds.height > 0)
            return w.window.bounds;
    }
    return std::nullopt;
}

// True only once a dialog was seen and is then gone. The sleeps add up to about 2.5 s in the first
// round and 1.5 s in later ones, and the closing is noticed on the next pass, so `limit` has to
// leave room beyond that.
bool KDEPortal::answer(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto click = [&](Point at) {
        // The pointer arrives first and rests a moment, so the press lands on a control that
        // already has it. Results are ignored because the loop judges success by the dialog
        // closing.
        input_->post(sentPointer(EventType::mouseMoved, at)).ignore();
        std::this_thread::sleep_for(100ms);
        input_->post(sentPointer(EventType::leftMouseDown, at)).ignore();
        input_->post(sentPointer(EventType::leftMouseUp, at)).ignore();
    };
    bool seen = false;
    while (std::chrono::steady_clock::now() < end) {
        const auto shown = dialog();
        if (!shown) {
            if (seen) return true;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (!seen) {
            // Its choices are laid out a moment after the window shows.
            seen = true;
            std::this_thread::sleep_for(1s);
        }
        // With a frame whose right edge is at 1000, top at 100 and bottom at 600, the choice is
        // clicked at (849, 347) and Share at (862, 575).
        click({shown->maxX() - kLastChoiceFromTopRight.x, shown->minY() + kLastChoiceFromTopRight.y});
        std::this_thread::sleep_for(300ms);
        click({shown->maxX() - kShareFromBottomRight.x, shown->maxY() - kShareFromBottomRight.y});
        // Time for the dialog to close; if it is still there, both clicks are made again at its
        // current place.
        std::this_thread::sleep_for(1s);
    }
    return false;
}

void KDEPortal::kill() {
    // The portal the programs call and Plasma's backend; the permission store stays.
    for (std::size_t i = 1; i < processes_.size(); ++i) {
        if (processes_[i]->exited()) continue;
        processes_[i]->kill(SIGKILL);
        // Waiting after the signal means the process has ended by the time kill() returns.
        processes_[i]->wait();
    }
}

// Reads the log as it stands at this moment; a log that cannot be opened gives an empty string.
std::string KDEPortal::output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tolvane::platform::testing
