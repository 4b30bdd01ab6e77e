#pragma once
// The system-facing half of the setup window: probes of the settings that
// decide whether a laptop can reach and wake the computer (wake for network
// access, disk encryption, the application firewall), the fixed
// administrator commands and their prompts, and `AdminScript`, which runs an
// administrator command on its own serial queue through the platform's
// administrator shell.
//
// Every value put into a shell command is single-quoted (shellQuoted); no
// command is ever built from unquoted outside input.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace platform {
class AdministratorShell;
}

namespace SetupChecks {

struct Firewall {
    bool enabled = false;
    bool blocksAll = false;
    std::optional<bool> appBlocked;
    bool stopsConnections() const { return enabled && (blocksAll || appBlocked.value_or(false)); }
    bool operator==(const Firewall&) const = default;
};

struct Snapshot {
    std::optional<bool> wakeForNetwork;
    std::optional<bool> fileVaultOn;
    std::optional<Firewall> firewall;
    bool operator==(const Snapshot&) const = default;
};

enum class RemoteDesktop { notNeeded, unconfirmed, confirmed };
RemoteDesktop remoteDesktopState(bool entitled, bool confirmed);
inline bool isSettled(RemoteDesktop r) {
    return r != RemoteDesktop::unconfirmed;
}

inline constexpr const char* persistentContentCaptureEntitlement = "com.apple.developer.persistent-content-capture";
inline constexpr const char* screenRecordingSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char* wakeForNetworkCommand = "/usr/bin/pmset -a womp 1";
inline constexpr const char* firewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";

namespace AdminPrompt {
inline constexpr const char* wakeForNetwork =
    "Korvel wants to turn on Wake for network access, so your laptop can wake this Mac.";
inline constexpr const char* firewall = "Korvel wants to let your laptop through the firewall.";
inline constexpr const char* microphone =
    "Korvel wants to install the Korvel Microphone, so Mac apps can hear your laptop's mic.";
inline constexpr const char* generic = "Korvel wants to change a setting so your laptop can reach this Mac.";
}  // namespace AdminPrompt

// Runs a tool and answers its standard output (UTF-8), or nothing when it
// cannot start, runs longer than 5 s (it is killed) or prints something
// that is not UTF-8.
using ToolRunner = std::function<std::optional<std::string>(const std::string& tool,
                                                            const std::vector<std::string>& arguments)>;
std::optional<std::string> output(const std::string& tool, const std::vector<std::string>& arguments);

// The five probes, one after the other; `runner` defaults to output().
Snapshot run(const std::string& appPath, const ToolRunner& runner = nullptr);

std::optional<bool> parseWakeForNetwork(std::string_view text);
std::optional<bool> parseFileVault(std::string_view text);
std::optional<long long> parseState(std::string_view text);
std::optional<Firewall> parseFirewall(std::string_view globalState, std::string_view blockAll, std::string_view app);

// The running program has the persistent content capture entitlement
// (never on this platform).
bool hasPersistentContentCapture();

// 'value', with each ' written as '\''.
std::string shellQuoted(std::string_view value);
// "text", with backslashes doubled and then double quotes escaped.
std::string appleScriptString(std::string_view text);
std::string allowInFirewallCommand(const std::string& appPath);
// The administrator script's text form: do shell script ... with prompt ...
std::string adminScript(const std::string& command, const std::string& prompt);
// Runs `command` as the administrator and waits; nothing on success.
std::optional<std::string> runAsAdmin(const std::string& command, const std::string& prompt);

}  // namespace SetupChecks

namespace AdminScript {

inline constexpr int cancelNumber = -128;

// The administrator shell every later run uses (set once by the engine).
void use(std::shared_ptr<platform::AdministratorShell> shell);
// Runs one command on the calling thread; the error text or nothing.
std::optional<std::string> runHere(const std::string& command, const std::string& prompt);
// Runs on the queue "com.brisalt.korvel.admin-script"; `done` gets the
// result on the main loop.
void run(const std::string& command, const std::string& prompt, std::function<void(std::optional<std::string>)> done);
// Runs on the same queue and waits for the result.
std::optional<std::string> runAndWait(const std::string& command, const std::string& prompt);
bool isCancel(std::string_view message);

}  // namespace AdminScript

}  // namespace tolvane
