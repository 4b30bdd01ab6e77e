#pragma once
// The sample states of the app's snapshot mode: which views are drawn in
// which states, the model values each sets, and the file names. The front end
// draws them; everything here is plain data.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PinPrompt.h"
#include "HostCore/System/SessionReport.h"
#include "TolvaneAppCore/HostModel.h"
#include "TolvaneAppCore/SetupModel.h"
#include "TolvaneAppCore/Theme.h"

namespace tolvane::snapshots {

struct NamedLook {
    const char* name;
    Look look;
};
// Light first, then dark.
const std::vector<NamedLook>& looks();

// The TOLVANE_SNAPSHOT_ONLY filter: absent admits every file; present, only
// file names holding it (case-sensitive), so an empty value admits none.
// Menu-bar images are written regardless.
struct Filter {
    std::optional<std::string> only;
    bool admits(const std::string& fileName) const;
};

// prefix + name + "-" + look + ".png"
std::string fileName(const std::string& prefix, const std::string& name, const char* look);

inline constexpr const char* pairCodes[2] = {"482719", "935064"};
inline constexpr std::chrono::seconds pairCodeLifetime{432};
inline constexpr const char* roamwiseError = "Korvel couldn't reach its server. Check the internet connection.";

struct SetupSample {
    std::string name;
    SetupState state;
    bool keepAwake = true;
    std::optional<AdminAction> working;
    std::optional<SetupModel::AdminProblem> problem;
};
// The seven setup-window samples, first "first-run".
std::vector<SetupSample> setupSamples();

struct RoamwiseEntry {
    std::string name;
    bool enabled;
    RoamwiseState state;
};
std::vector<RoamwiseEntry> roamwiseEntries();

// The panel's base state: values set before every panel entry.
struct PanelBase {
    HostModel::Preview preview;
    std::int64_t pairedCount = 2;
    bool keepAwake = true;
};
PanelBase panelBase();

struct PanelEntry {
    std::string name;
    HostModel::Preview preview;
    std::optional<std::int64_t> pairedCount;  // replaces the base's when set
};
std::vector<PanelEntry> panelEntries(std::chrono::system_clock::time_point now);

struct PairEntry {
    std::string name;
    std::optional<std::string> code;
    bool replaced = false;
    std::optional<std::string> pairedName;
    std::optional<PairingCodeWindow::CloseReason> ended;
};
std::vector<PairEntry> pairEntries();

// The PIN dialog: who asks, how long ago and what is typed; after Pair it
// waits for the laptop (`checking`), then shows how it went (`result`).
struct PinEntry {
    std::string name;
    std::string client;
    std::string typed;
    bool checking = false;
    std::optional<platform::PinPrompt::Result> result;
};
std::vector<PinEntry> pinEntries();

// This computer's addresses in every view that lists them.
std::vector<thiscomputer::Address> sampleAddresses();

// The five sample sessions, oldest last, each `now`-relative.
std::vector<SessionReport> sampleSessions(std::chrono::system_clock::time_point now);

struct SessionsEntry {
    std::string name;
    bool withSamples;
    int width;
    int height;
};
std::vector<SessionsEntry> sessionsEntries();

// "idle", "live", "setupNeeded", "error".
const char* menuBarStateName(MenuBarState state);

}  // namespace tolvane::snapshots
