#pragma once
// The front end's pieces, shared by its source files. Qt types are only
// forward-declared here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/System/SessionReport.h"
#include "Platform/PinPrompt.h"

#include <QMessageBox>

class QWidget;
class QIcon;
class QImage;
class QPushButton;
class QRect;
class QPainter;
class QRectF;
class QColor;

namespace common {
class MainLoop;
}

namespace tolvane {

namespace platform {
class PinPrompt;
}

class HostModel;
class RoamwiseState;

class SetupModel;
class Updater;
struct WayBack;
enum class MenuBarState;

namespace thiscomputer {
struct Facts;
}

namespace ui {

// Opens a window by identifier: "setup", "pair", "sessions", "feedback",
// "acknowledgements"; an open window comes to the front.
using OpenWindow = std::function<void(const std::string& id)>;

// What closing the panel's window does where the desktop has no tray, as
// Settings shows and changes it: ask, keep running, or quit.
enum class CloseChoice { ask, keepRunning, quit };

struct PanelActions {
    OpenWindow openWindow;
    std::function<void()> openLog;
    std::function<void()> quitAndReopen;
    std::function<void()> quit;
    // The kept choice and its change; none: Settings leaves it out.
    std::function<CloseChoice()> closeChoice;
    std::function<void(CloseChoice)> setCloseChoice;
};

// The panel: rebuilt on every change of the model.
QWidget* makeMenuPanel(std::shared_ptr<HostModel> model, std::shared_ptr<Updater> updater, PanelActions actions,
                       std::optional<std::string> version);
QWidget* makeSetupWindow(std::shared_ptr<HostModel> model, std::shared_ptr<SetupModel> setup, PanelActions actions);
// `live`: asks for codes and counts itself among the pairing views (false
// for a sample that only shows the model's pairing state).
QWidget* makePairWindow(std::shared_ptr<HostModel> model, bool live = true);
// The setup window's remote-access step alone.
QWidget* makeRoamwiseStep(std::shared_ptr<HostModel> model);
// Asks for the account service's address and the credential it issued and
// signs in; stays open with the reason while the sign-in fails. Modal: the
// caller holds `model` until it returns.
void askRoamwiseSignIn(QWidget* parent, HostModel& model);
// A filled-in form, for snapshots.
struct FeedbackSample {
    std::string message;
    std::string email;
    std::optional<std::string> error;
    bool sent = false;
    bool busy = false;
};
QWidget* makeFeedbackWindow(std::shared_ptr<HostModel> model, std::optional<FeedbackSample> sample = std::nullopt);
// `sample`: shown instead of the session log.
QWidget* makeSessionsWindow(std::optional<std::vector<SessionReport>> sample = std::nullopt);
QWidget* makeAcknowledgementsWindow(std::optional<std::string> text);
// The remote-access state line (panel::roamwiseLine): a dot for the
// connected, failed and signed-out states and the line's text.
QWidget* roamwiseStatusLine(const HostModel& model);
// The app's PIN prompt: a modal dialog on the application's thread that
// names the laptop and how long it has waited, takes four digits (or a
// block) and closes after its time limit (a timer of `main`, the loop the
// application's thread pumps) or when the laptop gives up; after Pair it
// shows how the pairing went until the person closes it.
std::shared_ptr<platform::PinPrompt> makePinPrompt(common::MainLoop& main);
// The PIN dialog alone, for snapshots: `client` asks, `typed` is in the
// field; `checking`: Pair was pressed; `result`: how it went.
QWidget* makePinDialogSample(const std::string& client, const std::string& typed, bool checking = false,
                             const std::optional<platform::PinPrompt::Result>& result = std::nullopt);
// How to add this computer by hand: its addresses (each with where it is)
// and, unless `compact`, a line that names the computer and the ports.
QWidget* thisComputerBlock(const thiscomputer::Facts& facts, bool withPorts);
// The tray icon's image for the state: the mark in `trayInk` on a tile of
// `trayTile` edged in `trayEdge` (0xRRGGBB), which shows on a panel of any
// colour.
inline constexpr unsigned trayTile = 0x1F2430, trayEdge = 0xF2F4F7, trayInk = 0xFFFFFF;
QImage trayImage(MenuBarState state);
QIcon markIcon(MenuBarState state);
// Where the app's tray icon is on the screen, asked of the X server where the
// icon is embedded in an X tray (the toolkit does not hear of a tray that
// moves after it took the icon in: the icon's place in it stays); none
// elsewhere, or before the icon is in a tray.
std::optional<QRect> trayIconOnScreen();
// Sizes and places a window for a screen's available area (logical
// pixels): never larger than the area, its minimum giving way where the area
// is smaller, centred in it.
void fitToScreen(QWidget* window, const QRect& available);
// The available area of the screen under the pointer (else the primary one).
QRect availableArea();
// A question whose `button` does something that can't be taken back; the
// safe button, "Cancel" (`safe`), is its default, so Enter never does it.
struct Confirmation {
    std::unique_ptr<QMessageBox> box;
    QPushButton* act = nullptr;
    QPushButton* safe = nullptr;
};
Confirmation makeConfirmation(const std::string& message, const std::string& informative, const std::string& button);
// Closing the panel's window where the desktop has no tray: says how to
// come back to the app (`way`) and asks whether it keeps running (true) or quits.
bool askKeepRunningWithoutTray(QWidget* parent, const WayBack& way);
// The product mark with the state's badge, fitted into `box`, in `ink`.
void drawMark(QPainter& painter, const QRectF& box, MenuBarState state, const QColor& ink);
// The plain tile mark fitted into `box`.
void drawTileMark(QPainter& painter, const QRectF& box, const QColor& colour);

}  // namespace ui
}  // namespace tolvane
