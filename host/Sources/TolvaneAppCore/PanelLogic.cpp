/*
 * Turns the app's state into the texts and choices shown by the panel, the pairing window and the
 * setup window. Nearly all of it only reads: a function takes the model, a status or a setup state
 * and returns a text, a kind or a list. The exceptions are pairing::viewAppeared and
 * pairing::viewDisappeared, which count the open pairing views in the model and request or close
 * the pairing code. Where several conditions can hold at once, the order of the tests is the order
 * of priority.
 */
#include "TolvaneAppCore/PanelLogic.h"

#include <cmath>
#include <cstdio>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "TolvaneAppCore/HostModel.h"

namespace tolvane {

namespace {
// A std::string, so it can stand first in a + with a literal.
const std::string panelLogicProduct(Brand::name);
}

namespace panel {

// The first match wins: a startup error hides everything else, and a missing permission shows
// setup even while a laptop streams.
HeroKind heroKind(const HostModel& model) {
    if (model.startupError()) return HeroKind::error;
    if (!model.running()) return HeroKind::starting;
    if (!model.screenRecordingOK() || !model.accessibilityOK()) return HeroKind::setup;
    return model.status().streaming ? HeroKind::streaming : HeroKind::waiting;
}

PillKind pillKind(HeroKind hero) {
    switch (hero) {
        case HeroKind::starting: return PillKind::starting;
        case HeroKind::error: return PillKind::error;
        case HeroKind::setup: return PillKind::setup;
        case HeroKind::streaming: return PillKind::live;
        case HeroKind::waiting: return PillKind::ready;
    }
    return PillKind::ready;
}

// Empty when no client is connected or when it connects directly. Without Roamwise, a loopback
// address means the stream reaches the host through something on this computer; the IPv4,
// IPv4-mapped IPv6 and IPv6 spellings are compared as exact text. With Roamwise, relay or direct
// is named only while the state says which.
std::optional<std::string> tunnelLabel(const HostStatus& status, const RoamwiseState& roamwise) {
    const auto& client = status.client;
    if (!client) return std::nullopt;
    if (!status.viaRoamwise) {
        if (*client == "127.0.0.1" || *client == "::ffff:127.0.0.1" || *client == "::1")
            return std::string("through a tunnel on this computer");
        return std::nullopt;
    }
    if (roamwise.kind() == RoamwiseState::Kind::connectedRelay) return "via Korvel Roamwise (relay)";
    if (roamwise.kind() == RoamwiseState::Kind::connectedDirect) return "via Korvel Roamwise (direct)";
    return "via Korvel Roamwise";
}

// Expects at least one argument to be false, as in heroKind's setup case. If the screen is fine,
// input must be what is missing; if input is fine, it is the screen; otherwise both are. With both
// true it would still return the first text, so the caller has to check beforehand.
std::string setupMessage(bool screenRecordingOK, bool accessibilityOK) {
    if (screenRecordingOK) return "Allow a virtual keyboard and mouse so a laptop's typing and clicks reach this computer.";
    if (accessibilityOK) return "Log in to the desktop on this computer so a laptop can see it.";
    return "Log in to the desktop and allow a virtual keyboard and mouse so a laptop can see and control this computer.";
}

// Being signed out outranks the connection state, but only when Roamwise is on and the account's
// status is known. An empty account falls through to the state's own label, and just the mark is
// chosen here.
RoamwiseLine roamwiseLine(bool enabled, const RoamwiseState& state,
                          const std::optional<RoamwiseAccount::Status>& account) {
    using Kind = RoamwiseState::Kind;
    using Mark = RoamwiseLine::Mark;
    if (enabled && account && !account->signedIn) return {"Sign in first", Mark::signIn};
    switch (state.kind()) {
        case Kind::connectedDirect: return {state.label(), Mark::direct};
        case Kind::connectedRelay: return {state.label(), Mark::relay};
        case Kind::error: return {state.label(), Mark::error};
        default: return {state.label(), Mark::none};
    }
}

RoamwiseLine roamwiseLine(const HostModel& m) {
    return roamwiseLine(m.roamwiseEnabled(), m.roamwiseState(), m.roamwiseAccount());
}

std::string micText(MicState state) {
    switch (state) {
        case MicState::driverMissing: return "Mic driver missing";
        case MicState::waiting: return "Mic ready";
        case MicState::receiving: return "Mic receiving";
        case MicState::unavailable: return "Mic unavailable";
    }
    return {};
}

// A driver problem shows even with the mic off. With micOn false, driverMissing gives "Mic driver
// missing" while waiting gives "Mic off". A missing version reads "Version dev".
std::string footerText(const std::optional<std::string>& version, MicState state, bool micOn) {
    const bool aProblem = state == MicState::driverMissing || state == MicState::unavailable;
    return "Version " + version.value_or("dev") + " \xC2\xB7 " + (micOn || aProblem ? micText(state) : "Mic off");
}

// Modifiers come in a fixed order, whatever order they were pressed in. Only a to z are raised to
// capitals, by arithmetic and so without the locale: 'k' is 107 - 97 + 65 = 75, 'K', and with
// control and shift the label is "Ctrl+Shift+K". Other keys are kept as they are.
std::string shortcutLabel(const Shortcut& s) {
    std::string out;
    if (s.control) out += "Ctrl+";
    if (s.option) out += "Alt+";
    if (s.shift) out += "Shift+";
    if (s.command) out += "Super+";
    out += static_cast<char>(s.key >= 'a' && s.key <= 'z' ? s.key - 'a' + 'A' : s.key);
    return out;
}

// A missing error is handled like an empty one.
ErrorCard errorCard(const std::optional<std::string>& startupError) {
    const FriendlyProblem p = FriendlyProblem::startup(startupError.value_or(""));
    ErrorCard card;
    card.title = panelLogicProduct + " couldn't start";
    card.message = p.summary + " " + p.nextStep;
    card.details = p.details;
    // Set before the button's text, which depends on it: only a screen recording problem leads to
    // Setup, any other offers to quit and reopen.
    card.primaryOpensSetup = p.kind == FriendlyProblem::Kind::screenRecording;
    card.primary = card.primaryOpensSetup ? "Open Setup" : "Quit & Reopen";
    card.secondary = "Open Log";
    return card;
}

// Hours appear from 3600 s on: 3725 s gives "1:02:05" and 125 s gives "2:05". The system clock can
// be set back, which would put to before from; such a negative span shows as "0:00".
std::string elapsed(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
    char text[48];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        if (seconds < 0) seconds = 0;
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    }
    return text;
}

std::optional<std::string> fpsText(std::optional<double> fps) {
    if (!fps || !std::isfinite(*fps)) return std::nullopt;
    return std::to_string(static_cast<long long>(std::round(*fps)));
}

// One decimal: 12.34 gives "12.3". snprintf cuts a huge value at the buffer's size instead of
// writing past it.
std::optional<std::string> mbpsText(std::optional<double> mbps) {
    if (!mbps) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", *mbps);
    return std::string(text);
}

std::string clientName(const HostStatus& status) { return status.clientName.value_or("your laptop"); }

// The tunnel label takes the place of the client's address, so the two never appear together. The
// separator is added only before a second part: one part stands alone, and none gives the empty
// text.
std::string detailLine(const HostStatus& status, const std::optional<std::string>& tunnel) {
    std::vector<std::string> parts;
    if (tunnel) {
        parts.push_back(*tunnel);
    } else if (status.client) {
        parts.push_back(*status.client);
    }
    if (status.settings) parts.push_back(*status.settings);
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += " \xC2\xB7 ";
        out += p;
    }
    return out;
}

std::string waitingTitle(std::int64_t pairedCount) {
    return pairedCount != 0 ? "Waiting for your laptop" : "Pair your first laptop";
}

// Zero paired laptops gives instructions instead of a count, and one has its own singular text.
// The address, when known, follows in all three cases.
std::string waitingSubtitle(std::int64_t pairedCount, const std::optional<std::string>& address) {
    std::string first = pairedCount == 1   ? std::string("1 laptop paired")
                         : pairedCount == 0 ? std::string("Add this computer in your laptop's client, then type the PIN "
                                                          "it shows into the dialog that opens on this computer")
                                            : std::to_string(pairedCount) + " laptops paired";
    if (address) first += " \xC2\xB7 " + *address;
    return first;
}

// For the Ctrl key chip, off is a choice of its own, so its text names the key in use instead of
// saying "Off".
std::vector<Chip> chips(const HostModel& m) {
    auto onOff = [](bool on) { return std::string(on ? "On" : "Off"); };
    return {
        {"Laptop mic", m.micSwitchesInput(), m.micSwitchesInput() ? "Default input" : "Off"},
        {"Keep awake", m.keepAwake(), onOff(m.keepAwake())},
        // Which of the laptop's keys makes this desktop's Ctrl shortcuts: its
        // own Ctrl (on), or its Super key, the one with the logo (off; the
        // laptop's Ctrl then arrives as Super).
        {"Ctrl key", m.swapControlAndCommand(), m.swapControlAndCommand() ? "Laptop's Ctrl" : "Laptop's Super"},
        {"Hide pointer", m.hidePointer(), onOff(m.hidePointer())},
    };
}

// A live engine's count wins; previewPairedCount is read only without an engine, and unset counts
// as 0.
std::int64_t pairedCount(const HostModel& model) {
    if (HostController* engine = model.host()) return static_cast<std::int64_t>(engine->state().pairedCount());
    return model.previewPairedCount.value_or(0);
}

}  // namespace panel

namespace pairing {

// A paired name wins over a code that is still there, and a code wins over the reason an earlier
// one ended. Without an engine or a preview that can pair, no code can come, so the phase is ended
// at once. Waiting is what remains: pairing is possible, but there is neither a code nor an end
// reason yet.
Phase phase(const HostModel& m) {
    if (m.pairedName()) return Phase::paired;
    if (m.pairCode()) return Phase::code;
    if (!m.host() && !m.previewCanPair) return Phase::ended;
    if (!m.pairEnded()) return Phase::waiting;
    return Phase::ended;
}

std::string subtitle(Phase phase) {
    if (phase == Phase::paired) return "You can close this window.";
    return pinPairingAdvice() + " A client that asks for a code takes the one below.";
}

std::string pinPairingAdvice() {
    return "In your laptop's GameStream client, add this computer by its name or address, then type the PIN the "
           "client shows into the dialog that opens on this computer.";
}

// The missing engine is tested first, as its message holds whatever pairEnded says. Close reasons
// other than expiry and too many attempts, and no reason at all, share the last text.
std::string endedMessage(const HostModel& m) {
    using Kind = PairingCodeWindow::CloseReason::Kind;
    if (!m.host() && !m.previewCanPair) return panelLogicProduct + " couldn't start, so it can't pair right now.";
    if (m.pairEnded() && m.pairEnded()->kind == Kind::expired) {
        return "This code ran out. Get a new one when your laptop is ready.";
    }
    if (m.pairEnded() && m.pairEnded()->kind == Kind::tooManyAttempts) {
        return "Too many wrong codes. Get a new code to try again.";
    }
    return "This code closed. Get a new one to pair a laptop.";
}

bool canPair(const HostModel& m) { return m.host() || m.previewCanPair; }

// Rounds up, so 61 s reads as 2 minutes and both 60 s and 1 s as 1. With zero and below handled
// first, the text never says 0 minutes.
std::string timeLeft(common::Duration remaining) {
    const double r = std::chrono::duration<double>(remaining).count();
    if (r <= 0) return "This code ran out.";
    const auto minutes = static_cast<long long>(std::ceil(r / 60.0));
    if (minutes == 1) return "Works for 1 more minute";
    return "Works for " + std::to_string(minutes) + " more minutes";
}

// Each call must be matched by one to viewDisappeared. A further view shares the code already
// showing; the first view, or one that finds no code, asks for a new one.
void viewAppeared(HostModel& m) {
    const int n = m.pairingViewers;
    m.pairingViewers = n + 1;
    if (n > 0 && m.pairCode()) return;
    m.newPairingCode();
}

// Only the last view to go closes the code: with two open, the first to leave brings the count to
// 1 and the code stays valid for the other. The floor of 0 keeps an unmatched call from making the
// count negative, which would throw off later first and last views.
void viewDisappeared(HostModel& m) {
    m.pairingViewers = std::max(m.pairingViewers - 1, 0);
    if (m.pairingViewers == 0) {
        if (HostController* engine = m.host()) engine->server().codeWindow().close();
    }
}

}  // namespace pairing

namespace setupwindow {

// way is used only without a tray, where starting the program again is a way back to the window.
std::string footerText(int done, bool tray, const WayBack& way) {
    if (tray) {
        if (done == 5) return "All set. " + panelLogicProduct + " keeps running in the system tray.";
        return "You can come back here any time from " + panelLogicProduct + "'s icon in the system tray.";
    }
    // Begins in lower case and ends with the full stop because it completes both sentences below.
    const std::string back = "start " + panelLogicProduct + " again " + way.phrase() + ".";
    if (done == 5) return "All set. " + panelLogicProduct + " keeps running in its window. To come back, " + back;
    return "You can come back here any time from " + panelLogicProduct + "'s window, or " + back;
}

std::string progressText(int done) { return std::to_string(done) + " of 5 done"; }

// The disk's passphrase comes first because it is needed before anyone can log in. After it at
// most one sentence follows: the reason automatic start is unavailable outranks the Start at Login
// advice. Automatic login is suggested only for an unencrypted disk, so an encrypted one with
// Start at Login on gets the passphrase sentence alone.
std::string restartNote(bool diskEncrypted, bool startsAtLogin, const std::optional<std::string>& unavailable) {
    std::string note;
    if (diskEncrypted) {
        note = "The disk is encrypted. After this computer restarts, someone has to type the disk's passphrase at the "
               "computer once before " + panelLogicProduct + " can show the screen.";
    }
    // Adds the space only when a sentence already stands there.
    auto add = [&note](const std::string& sentence) { note += (note.empty() ? "" : " ") + sentence; };
    if (unavailable) {
        add("After a restart, " + panelLogicProduct + " doesn't start by itself. " + *unavailable);
    } else if (!startsAtLogin) {
        add("After a restart, " + panelLogicProduct + " doesn't start by itself: turn on Start at Login in its "
            "Settings.");
    } else if (!diskEncrypted) {
        add("After a restart, " + panelLogicProduct + " starts when someone logs in. Turn on automatic login in the "
            "desktop's user settings to skip that step.");
    }
    return note;
}

// Steps 1 to 5 are always listed, matching the fixed 5 in progressText and footerText. The shell
// extension and Roamwise steps come and go, so they carry no number and are told apart by their
// kind; adding them leaves the numbering as it is.
std::vector<Step> steps(const SetupState& s, bool keepAwake, bool withRoamwise, const RoamwiseState& roamwise) {
    auto status = [](bool done) { return done ? StepStatus::done : StepStatus::todo; };
    // A ready picture is not enough for step 1: it stays to do while the remote desktop state is
    // unconfirmed.
    std::vector<Step> out{
        {1, "Let " + panelLogicProduct + " see the screen",
         status(s.pictureReady() && s.remoteDesktop != RemoteDesktop::unconfirmed)}};
    if (s.shellExtensionApplies) {
        out.push_back({std::nullopt, "Stream the lock screen and the login screen", status(s.shellExtensionOn()),
                       Step::Kind::shellExtension});
    }
    // The mic step counts as done once the mic is ready, whether or not sound arrives; a missing
    // driver or an unavailable mic leaves it to do.
    out.insert(out.end(), {
        {2, "Let your laptop use the keyboard and mouse", status(s.inputReady())},
        {3, "Use your laptop's mic on this computer",
         status(s.mic == MicState::waiting || s.mic == MicState::receiving)},
        {4, "Stay reachable", status(s.reachable(keepAwake))},
    });
    if (withRoamwise) {
        using K = RoamwiseState::Kind;
        // Done when Roamwise is ready, even with no laptop connected through it.
        out.push_back({std::nullopt, "Reach this computer with " + panelLogicProduct + " Roamwise",
                       status(roamwise.kind() == K::ready || roamwise.isConnected()), Step::Kind::roamwise});
    }
    out.push_back({5, "Pair your laptop", status(s.pairedCount >= 1)});
    return out;
}

}  // namespace setupwindow

}  // namespace tolvane
