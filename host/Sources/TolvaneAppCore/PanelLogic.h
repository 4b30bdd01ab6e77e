#pragma once
// The decisions and texts of the menu-bar panel, its cards, the pairing view
// and the setup window's frame, apart from drawing: which card shows, what
// each line says. The windows of the front end show these; the sample
// renderings use them with sample values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/Streaming/HostStatus.h"
#include "TolvaneAppCore/AppSeams.h"
#include "TolvaneAppCore/FriendlyProblem.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppCore/WayBack.h"

namespace tolvane {

class HostModel;

namespace panel {

enum class HeroKind { starting, error, setup, streaming, waiting };
enum class PillKind { starting, error, setup, live, ready };

HeroKind heroKind(const HostModel& model);
PillKind pillKind(HeroKind hero);
// "via Korvel Roamwise…" for a laptop that came through Roamwise (its agent
// reported the session); "through a tunnel on this computer" for another
// client on this computer (ssh -L); none for a laptop on the network.
std::optional<std::string> tunnelLabel(const HostStatus& status, const RoamwiseState& roamwise);
std::string setupMessage(bool screenRecordingOK, bool accessibilityOK);

// The remote-access status line: the state's label and its dot, or "Sign in
// first" while remote access is on and no account is signed in (the agent
// can't connect without one, so "Starting" would never end).
struct RoamwiseLine {
    enum class Mark { none, direct, relay, error, signIn };
    std::string text;
    Mark mark = Mark::none;
    bool operator==(const RoamwiseLine&) const = default;
};
RoamwiseLine roamwiseLine(bool enabled, const RoamwiseState& state,
                          const std::optional<RoamwiseAccount::Status>& account);
RoamwiseLine roamwiseLine(const HostModel& model);
std::string micText(MicState state);
// "Version <v> · <mic text>"; `version` none gives "dev". With the laptop's
// microphone switched off (`micOn` false) the mic is "Mic off", unless its
// driver is missing or it can't run at all, which it tells as it is.
std::string footerText(const std::optional<std::string>& version, MicState state, bool micOn = true);

// A keyboard shortcut; `option` is the Alt key and `command` the Super
// (Windows) key of a PC keyboard.
struct Shortcut {
    bool control = false;
    bool option = false;
    bool shift = false;
    bool command = false;
    char key = 'q';
};
// As this desktop writes shortcuts: "Ctrl+Q", "Ctrl+Alt+Shift+Super+Q".
std::string shortcutLabel(const Shortcut& shortcut);

// The failed-start card.
struct ErrorCard {
    std::string title;
    std::string message;
    std::string details;
    std::string primary;       // "Open Setup" or "Quit & Reopen"
    bool primaryOpensSetup = false;
    std::string secondary;     // "Open Log"
};
ErrorCard errorCard(const std::optional<std::string>& startupError);

// The streaming card's texts.
std::string elapsed(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);
std::optional<std::string> fpsText(std::optional<double> fps);
std::optional<std::string> mbpsText(std::optional<double> mbps);
std::string clientName(const HostStatus& status);
std::string detailLine(const HostStatus& status, const std::optional<std::string>& tunnel);

// The waiting card's texts.
std::string waitingTitle(std::int64_t pairedCount);
std::string waitingSubtitle(std::int64_t pairedCount, const std::optional<std::string>& address);

struct Chip {
    std::string title;
    bool on = false;
    std::string detail;
};
// The four quick-setting chips, in panel order.
std::vector<Chip> chips(const HostModel& model);

// The paired count the panel and the setup model show.
std::int64_t pairedCount(const HostModel& model);

}  // namespace panel

namespace pairing {

enum class Phase { paired, code, waiting, ended };

Phase phase(const HostModel& model);
std::string subtitle(Phase phase);
// How a GameStream client pairs: by the PIN it shows, typed in the dialog
// that opens on this computer when the client asks (the code of Pair a
// Laptop is for a client that asks for one).
std::string pinPairingAdvice();
std::string endedMessage(const HostModel& model);
// Whether the ended phase offers "New Code".
bool canPair(const HostModel& model);
std::string timeLeft(common::Duration remaining);

// A live pairing view came on screen / went away: keeps one code open while
// at least one view is shown.
void viewAppeared(HostModel& model);
void viewDisappeared(HostModel& model);

}  // namespace pairing

namespace setupwindow {

// `tray`: the app's icon is in a tray; else the panel is a window, which
// the person gets back by starting the app again (`way`).
std::string footerText(int done, bool tray, const WayBack& way);
std::string progressText(int done);
// What happens after a restart: the encrypted disk's passphrase, and whether
// the app starts when someone logs in (its autostart entry; `unavailable`:
// why this copy can't have one).
std::string restartNote(bool diskEncrypted, bool startsAtLogin, const std::optional<std::string>& unavailable);

struct Step {
    // The optional steps have no number; which one a step is.
    enum class Kind { numbered, shellExtension, roamwise };
    std::optional<int> number;
    std::string title;
    StepStatus status = StepStatus::todo;
    Kind kind = Kind::numbered;
};
// The numbered steps and the optional ones, in window order: the shell
// extension's after the picture's where the desktop needs it (GNOME on
// Wayland), remote access's before pairing when `withRoamwise`.
std::vector<Step> steps(const SetupState& state, bool keepAwake, bool withRoamwise, const RoamwiseState& roamwise);

}  // namespace setupwindow

}  // namespace tolvane
