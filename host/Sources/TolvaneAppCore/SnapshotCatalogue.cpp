/*
 * Builds the fixed, named sample states that snapshots are made from: setup, the connection panel,
 * pairing by code and by PIN, past sessions and the menu bar. The functions here draw nothing;
 * each returns plain data by value or by reference, and a name in an entry can be tested with
 * Filter::admits and turned into a picture's name with fileName. Time enters only as the now
 * argument of panelEntries and sampleSessions, so the same now gives the same times again. Entry
 * names thus work as keys: renaming one changes both which filters admit it and the file name
 * built from it.
 */
#include "TolvaneAppCore/SnapshotCatalogue.h"

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostError.h"
#include "HostCore/Core/PinQuestion.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/GameStream/PinPairing.h"

namespace tolvane::snapshots {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<NamedLook>& looks() {
    static const std::vector<NamedLook> all = {{"light", Look::light}, {"dark", Look::dark}};
    return all;
}

// With no filter set, every name passes. An empty filter admits nothing; it needs its own check
// because find("") matches at position 0 of any name. Otherwise it is a case-sensitive substring
// test, so "paired" admits "paired-long-name" too.
bool Filter::admits(const std::string& name) const {
    return !only || (!only->empty() && name.find(*only) != std::string::npos);
}

// No separator is put after the prefix, so the caller brings its own: "panel-", "waiting" and
// "dark" give "panel-waiting-dark.png". The look is joined as a C string and must not be null.
std::string fileName(const std::string& prefix, const std::string& name, const char* look) {
    return prefix + name + "-" + look + ".png";
}

// Works in three steps: a literal list, corrections to two of its entries by position, then two
// Wayland entries appended at the end.
std::vector<SetupSample> setupSamples() {
    using Firewall = SetupSnapshot::Firewall;
    using Mic = MicState;
    using Sound = SoundTools;
    // The arguments are positional: the number before the microphone's name is the paired count.
    // Fields not named here, such as the Wayland ones, keep their defaults.
    auto state = [](PictureSource picture, std::optional<std::string> display, InputPath input, Mic mic,
                    std::optional<SetupSnapshot> checks, std::int64_t paired, std::optional<std::string> micName) {
        SetupState s;
        s.picture = picture;
        s.display = std::move(display);
        s.input = input;
        s.mic = mic;
        s.checks = std::move(checks);
        s.pairedCount = paired;
        s.micName = std::move(micName);
        return s;
    };
    const auto x11 = PictureSource::x11;
    const std::string change = std::string("let ") + std::string(Brand::name) + " through the firewall";
    std::optional<FriendlyProblem> failed =
        FriendlyProblem::admin("Error executing command as another user: Not authorized (status 127)", change);
    // The order matters: code below reaches "checking" as out[3] and "admin-failed" as out[5]. An
    // entry inserted or removed above either one shifts these positions and would silently change
    // a different sample.
    std::vector<SetupSample> out = {
        {"first-run",
         state(x11, ":0", InputPath::blocked, Mic::driverMissing,
               SetupSnapshot{false, true, Firewall{true, false, true}, Sound::missing}, 0, std::nullopt),
         true, std::nullopt, std::nullopt},
        {"mixed",
         state(PictureSource::noDisplay, ":1", InputPath::uinput, Mic::waiting,
               SetupSnapshot{std::nullopt, false, Firewall{true, false, std::nullopt}, Sound::ready}, 0, std::nullopt),
         false, std::nullopt, std::nullopt},
        {"all-done",
         state(x11, ":0", InputPath::xtest, Mic::waiting,
               SetupSnapshot{true, true, Firewall{true, false, false}, Sound::ready}, 1, "Korvel Microphone"),
         true, std::nullopt, std::nullopt},
        {"checking", state(x11, ":0", InputPath::xtest, Mic::unavailable, std::nullopt, 2, std::nullopt), true,
         std::nullopt, std::nullopt},
        {"admin-working",
         state(x11, ":0", InputPath::blocked, Mic::driverMissing,
               SetupSnapshot{false, true, Firewall{true, false, false}, Sound::serverDown}, 1, std::nullopt),
         true, AdminAction::input, std::nullopt},
        {"admin-failed",
         state(x11, ":0", InputPath::xtest, Mic::waiting,
               SetupSnapshot{true, false, Firewall{true, false, true}, Sound::ready}, 1, std::nullopt),
         true, std::nullopt, std::nullopt},
        {"no-display",
         state(PictureSource::noDisplay, std::nullopt, InputPath::blocked, Mic::driverMissing,
               SetupSnapshot{std::nullopt, std::nullopt, std::nullopt, Sound::serverDown}, 0, std::nullopt),
         true, std::nullopt, std::nullopt},
    };
    // The error text is no cancellation, so the problem is always there.
    if (failed) out[5].problem = SetupModel::AdminProblem{AdminAction::firewall, *failed};
    // Wayland desktops: GNOME's compositor serves both, then a desktop whose
    // portal waits for the person's consent, then the portal allowed.
    auto wayland = [&](PictureSource picture, std::string desktop, InputPath input) {
        // The Wayland samples share everything but picture source, desktop name and input path:
        // display ":0", finished checks, one paired laptop and a waiting microphone. A sample that
        // needs something else must change it after the call.
        SetupState s = state(picture, ":0", input, Mic::waiting,
                             SetupSnapshot{true, false, Firewall{true, false, false}, Sound::ready}, 1, std::nullopt);
        s.wayland = "wayland-0";
        s.waylandDesktop = std::move(desktop);
        return s;
    };
    // Replaces the whole state of "checking", so the X11 values and the paired count of 2 given in
    // the list don't survive; the count becomes 1. Only the entry's name and its fields outside
    // the state stay.
    out[3].state = wayland(PictureSource::wayland, "GNOME (Mutter)", InputPath::compositor);
    // The helper fills in finished checks and a waiting microphone, so both are put back to the
    // "checking" situation here. This has to follow the assignment, which would overwrite it.
    out[3].state.checks.reset();
    out[3].state.mic = Mic::unavailable;
    out.push_back({"wayland-consent", wayland(PictureSource::needsConsent, "", InputPath::portalConsent), true,
                   std::nullopt, std::nullopt});
    out.push_back({"wayland-portal", wayland(PictureSource::wayland, "the ScreenCast portal", InputPath::portal), true,
                   std::nullopt, std::nullopt});
    return out;
}

// The flag is the switch and the state is what the connection reports, kept apart because a
// switched-on connection may still be starting or failed. Only "off" has the switch off.
std::vector<RoamwiseEntry> roamwiseEntries() {
    return {
        {"off", false, RoamwiseState::off()},
        {"starting", true, RoamwiseState::starting()},
        {"ready", true, RoamwiseState::ready()},
        {"direct", true, RoamwiseState::connectedDirect()},
        {"relay", true, RoamwiseState::connectedRelay()},
        {"error", true, RoamwiseState::error(roamwiseError)},
    };
}

// A calm starting point: nothing running, no problems, permissions granted. The empty optionals
// are written with their full type because, on a field that is itself an optional of an optional,
// nullopt would unset the field instead of setting it to "none".
PanelBase panelBase() {
    PanelBase base;
    HostModel::Preview& p = base.preview;
    p.running = false;
    p.startupError = std::optional<std::string>();
    p.status = HostStatus{};
    p.micState = MicState::waiting;
    p.loginWindowProblem = std::optional<FriendlyProblem>();
    p.screenRecordingOK = true;
    p.accessibilityOK = true;
    p.hostname = "Office Workstation";
    p.roamwiseEnabled = false;
    p.roamwiseState = RoamwiseState::off();
    p.roamwiseAccount = std::optional<RoamwiseAccount::Status>();
    return base;
}

namespace {

HostStatus streamingStatus(std::string client, std::optional<std::chrono::system_clock::time_point> since,
                           std::optional<double> fps, std::optional<double> mbps) {
    HostStatus s;
    s.streaming = true;
    s.client = std::move(client);
    s.since = since;
    // The literal is split after the multiplication sign because a hex escape takes in all hex
    // digits that follow: unsplit, \x97 would swallow "1536" and no longer fit a char. The second
    // escape is ended by its space.
    s.settings = "2304\xC3\x97" "1536 \xC2\xB7 HEVC";
    s.lastSample = "60 fps, 0.9 Mbps";
    s.clientName = "surface7";
    s.fps = fps;
    s.mbps = mbps;
    return s;
}

}  // namespace

std::vector<PanelEntry> panelEntries(std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // Started 724 seconds before now, so a reader counting from the same now gets 12 minutes 4
    // seconds on each run.
    const HostStatus streaming = streamingStatus("192.168.1.96", now - seconds(724), 60, 0.9);
    // A stream that began this instant: no time has passed and neither rate has been measured,
    // which is not the same as a rate of 0.
    const HostStatus firstSeconds = streamingStatus("192.168.1.96", now, std::nullopt, std::nullopt);
    HostStatus tunnel = streamingStatus("127.0.0.1", now - seconds(724), 60, 2.4);
    tunnel.viaRoamwise = true;
    auto error = [](std::string text) {
        HostModel::Preview p;
        p.startupError = std::optional<std::string>(std::move(text));
        return p;
    };
    std::vector<PanelEntry> out;
    // The paired count is optional, so 0 ("first-laptop") stays distinct from no count given, as
    // in most calls below.
    auto add = [&out](std::string name, HostModel::Preview p, std::optional<std::int64_t> paired = std::nullopt) {
        out.push_back(PanelEntry{std::move(name), std::move(p), paired});
    };
    // Designated initializers must follow the order in which Preview declares its fields, and
    // fields left out keep their defaults. Reordering those members breaks these lines at compile
    // time.
    add("starting", {.running = false});
    add("setup", {.running = true, .screenRecordingOK = false, .accessibilityOK = true});
    add("first-laptop", {.running = true}, 0);
    add("waiting", {.running = true}, 2);
    add("streaming", {.status = streaming, .running = true, .micState = MicState::receiving});
    add("streaming-first-seconds", {.status = firstSeconds, .running = true});
    add("error-ports", error(HostError::portInUse(47998, PortTransport::udp, std::nullopt).description()));
    add("error-screen", error("The user declined TCCs for application, window, display capture"));
    add("error-certificate", error("could not load identity (-25300)"));
    add("error-other", error("The operation couldn\xE2\x80\x99t be completed. (OSStatus error -50.)"));
    {
        HostModel::Preview p{.running = true};
        p.loginWindowProblem = FriendlyProblem::loginWindow(
            "Couldn\xE2\x80\x99t prepare the login screen\xE2\x80\x99s copy: \xE2\x80\x9Cidentity.pem\xE2\x80\x9D couldn\xE2\x80\x99t be "
            "copied because you don\xE2\x80\x99t have permission.",
            true);
        add("login-window-problem", p);
    }
    // Switch and state are passed separately, so a caller must keep them consistent; nothing here
    // derives one from the other.
    auto roam = [](bool on, RoamwiseState state) {
        HostModel::Preview p{.running = true, .roamwiseState = std::move(state)};
        p.roamwiseEnabled = on;
        return p;
    };
    add("roamwise-off", roam(false, RoamwiseState::off()));
    add("roamwise-ready", roam(true, RoamwiseState::ready()));
    for (auto [name, state] : {std::pair{"roamwise-direct", RoamwiseState::connectedDirect()},
                               std::pair{"roamwise-relay", RoamwiseState::connectedRelay()}}) {
        HostModel::Preview p = roam(true, state);
        p.status = tunnel;
        p.micState = MicState::receiving;
        add(name, p);
    }
    add("roamwise-error", roam(true, RoamwiseState::error(roamwiseError)));
    {
        // Switched on without an account: asks for the sign-in.
        HostModel::Preview p = roam(true, RoamwiseState::starting());
        // The state is plain "starting", so the account status, filled in as not signed in, is
        // what tells this entry apart.
        p.roamwiseAccount = std::optional<RoamwiseAccount::Status>(RoamwiseAccount::Status{false, "", std::nullopt});
        add("roamwise-sign-in", p);
    }
    return out;
}

// Each entry has exactly one of three things set: a code, a laptop's name or a reason for closing.
// The flag is true only for the replaced code.
std::vector<PairEntry> pairEntries() {
    return {
        {"code", pairCodes[0], false, std::nullopt, std::nullopt},
        {"code-replaced", pairCodes[1], true, std::nullopt, std::nullopt},
        {"paired", std::nullopt, false, "surface7", std::nullopt},
        // A name without spaces wider than the card wraps inside it.
        {"paired-long-name", std::nullopt, false, "SamanthasRiversideEngineeringWorkstation2024", std::nullopt},
        {"expired", std::nullopt, false, std::nullopt, PairingCodeWindow::CloseReason::expired()},
        {"too-many", std::nullopt, false, std::nullopt, PairingCodeWindow::CloseReason::tooManyAttempts()},
    };
}

// The entries follow the dialog from empty to its results. The flag turns true with "checking" and
// stays true in the entries with an outcome, which also keep the typed PIN.
std::vector<PinEntry> pinEntries() {
    const std::string client = PinQuestion::clientText("Sam's Surface", "192.168.1.96");
    const auto outcome = [](PinOutcome::Kind kind) {
        return pinResult(PinOutcome{kind, "0123456789ABCDEF", "Sam's Surface", "192.168.1.96"});
    };
    return {{"empty", client, "", false, std::nullopt},
            {"typed", client, "4821", false, std::nullopt},
            {"unnamed", PinQuestion::clientText(std::nullopt, "192.168.1.96"), "48", false, std::nullopt},
            {"checking", client, "4821", true, std::nullopt},
            {"paired", client, "4821", true, outcome(PinOutcome::Kind::paired)},
            {"wrong-pin", client, "4821", true, outcome(PinOutcome::Kind::wrongPin)},
            {"laptop-gave-up", client, "4821", true, outcome(PinOutcome::Kind::laptopGaveUp)},
            {"timed-out", client, "4821", true, outcome(PinOutcome::Kind::timedOut)}};
}

// Rows run from newest to oldest and give times in seconds. The first began 1440 seconds (24
// minutes) ago and lasted 726, so it ended 714 seconds ago. Keep each length below its startAgo,
// or the session would end in the future.
std::vector<SessionReport> sampleSessions(std::chrono::system_clock::time_point now) {
    struct Row {
        int startAgo, length;
        const char* client;
        int width, height, fps;
        const char* codec;
        double avgFps, minFps, avgMbps, peakMbps;
        int keyframes;
        const char* endReason;
    };
    const Row rows[] = {
        {1440, 726, "192.168.1.96", 2304, 1536, 60, "HEVC", 59.8, 53.8, 0.9, 2.7, 0, "client"},
        {18000, 3840, "192.168.1.96", 2304, 1536, 60, "HEVC", 58.2, 52.2, 4.6, 13.8, 3, "client"},
        {97200, 42, "100.88.12.4", 1920, 1080, 60, "H.264", 41.5, 35.5, 7.9, 23.7, 2, "dropped"},
        {180000, 2280, "100.88.12.4", 1920, 1080, 30, "HEVC", 29.9, 23.9, 2.2, 6.6, 41, "client"},
        {266400, 7860, "192.168.1.120", 2560, 1600, 120, "HEVC", 116.3, 110.3, 12.4, 37.2, 1, "mac"},
    };
    // Whole seconds, as the session log writes them.
    const auto base = std::chrono::time_point_cast<std::chrono::seconds>(now);
    std::vector<SessionReport> out;
    for (const Row& r : rows) {
        SessionReport s;
        s.start = base - std::chrono::seconds(r.startAgo);
        s.end = s.start + std::chrono::seconds(r.length);
        // The client is a C string, so the comparisons below wrap it in string_view; a bare ==
        // would compare pointers, not text.
        s.client = r.client;
        // One laptop of the sample was there before names were kept.
        if (std::string_view(r.client) != "192.168.1.120")
            s.clientName = std::string_view(r.client) == "192.168.1.96" ? "surface7" : "thinkpad-x1";
        s.width = r.width;
        s.height = r.height;
        s.fps = r.fps;
        s.codec = r.codec;
        s.bitrateKbps = 20000;
        // Put together from the row's own numbers, for example "2304x1536 @60", so it can't
        // disagree with width, height and fps.
        s.display = std::to_string(r.width) + "x" + std::to_string(r.height) + " @" + std::to_string(r.fps);
        s.avgFps = r.avgFps;
        s.minFps = r.minFps;
        s.avgMbps = r.avgMbps;
        s.peakMbps = r.peakMbps;
        s.keyframeRequests = r.keyframes;
        s.maxFrameKB = 360;
        s.endReason = r.endReason;
        s.source = "live";
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<thiscomputer::Address> sampleAddresses() {
    return {{"192.168.1.20", "Ethernet (enp3s0)"}, {"100.88.12.7", "tailscale0"}};
}

std::vector<SessionsEntry> sessionsEntries() { return {{"sample", true, 900, 520}, {"empty", false, 900, 420}}; }

// The switch has no default, so compilers that check enum switches can warn when a state is added.
// The return after it covers values outside the named states.
const char* menuBarStateName(MenuBarState state) {
    switch (state) {
        case MenuBarState::idle: return "idle";
        case MenuBarState::live: return "live";
        case MenuBarState::setupNeeded: return "setupNeeded";
        case MenuBarState::error: return "error";
    }
    return "idle";
}

}  // namespace tolvane::snapshots
