#include "HostCore/System/SetupChecks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <future>
#include <mutex>

#include "HostCore/Core/Log.h"
#include "HostCore/Core/MainRunLoop.h"
#include "Platform/AdministratorShell.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Lines at every newline character, empty ones dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > start) out.push_back(text.substr(start, end - start));
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = 0;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') width = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) width = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            width = 3;
        if (width) {
            flush(i);
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    flush(text.size());
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::mutex& shellLock() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<platform::AdministratorShell>& theShell() {
    static auto* s = new std::shared_ptr<platform::AdministratorShell>();
    return *s;
}

common::SerialQueue& adminQueue() {
    static auto* q = new common::SerialQueue("com.brisalt.korvel.admin-script");
    return *q;
}

}  // namespace

namespace SetupChecks {

RemoteDesktop remoteDesktopState(bool entitled, bool confirmed) {
    if (!entitled) return RemoteDesktop::notNeeded;
    return confirmed ? RemoteDesktop::confirmed : RemoteDesktop::unconfirmed;
}

std::optional<std::string> output(const std::string& tool, const std::vector<std::string>& arguments) {
    common::ProcessOptions options;
    options.argv.push_back(tool);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.stderrMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, kProbeLimit);
    if (!result.started() || result.timedOut) return std::nullopt;
    if (!common::isValidUtf8(result.out)) return std::nullopt;
    return result.out;
}

Snapshot run(const std::string& appPath, const ToolRunner& runner) {
    const ToolRunner& probe = runner ? runner : ToolRunner(output);
    const auto pmset = probe("/usr/bin/pmset", {"-g"});
    const auto fdesetup = probe("/usr/bin/fdesetup", {"status"});
    const auto global = probe(firewallTool, {"--getglobalstate"});
    const auto blockAll = probe(firewallTool, {"--getblockall"});
    const auto app = probe(firewallTool, {"--getappblocked", appPath});
    Snapshot s;
    if (pmset) s.wakeForNetwork = parseWakeForNetwork(*pmset);
    if (fdesetup) s.fileVaultOn = parseFileVault(*fdesetup);
    if (global) s.firewall = parseFirewall(*global, blockAll.value_or(""), app.value_or(""));
    return s;
}

std::optional<bool> parseWakeForNetwork(std::string_view text) {
    for (const auto line : lines(text)) {
        const auto w = words(line);
        if (w.size() >= 2 && w[0] == "womp") return w[1] == "1";
    }
    return std::nullopt;
}

std::optional<bool> parseFileVault(std::string_view text) {
    if (contains(text, "FileVault is On")) return true;
    if (contains(text, "FileVault is Off")) return false;
    return std::nullopt;
}

std::optional<long long> parseState(std::string_view text) {
    const auto at = text.find("State = ");
    if (at != std::string_view::npos) {
        std::size_t i = at + 8, j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i) return std::nullopt;
        long long n = 0;
        if (std::from_chars(text.data() + i, text.data() + j, n).ec != std::errc()) return std::nullopt;
        return n;
    }
    if (contains(text, "Firewall is disabled")) return 0;
    if (contains(text, "Firewall is enabled")) return 1;
    return std::nullopt;
}

std::optional<Firewall> parseFirewall(std::string_view globalState, std::string_view blockAll, std::string_view app) {
    const auto state = parseState(globalState);
    if (!state) return std::nullopt;
    Firewall f;
    f.enabled = *state != 0;
    f.blocksAll = *state == 2 || contains(blockAll, "set to enabled");
    if (contains(app, "is blocked"))
        f.appBlocked = true;
    else if (contains(app, "is permitted"))
        f.appBlocked = false;
    return f;
}

bool hasPersistentContentCapture() {
    return false;
}

std::string shellQuoted(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string appleScriptString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out.push_back(c);
    }
    return out + "\"";
}

std::string allowInFirewallCommand(const std::string& appPath) {
    return std::string(firewallTool) + " --add " + shellQuoted(appPath) + " && " + firewallTool + " --unblockapp " +
           shellQuoted(appPath);
}

std::string adminScript(const std::string& command, const std::string& prompt) {
    return "do shell script " + appleScriptString(command) + " with prompt " + appleScriptString(prompt) +
           " with administrator privileges";
}

std::optional<std::string> runAsAdmin(const std::string& command, const std::string& prompt) {
    return AdminScript::runAndWait(command, prompt);
}

}  // namespace SetupChecks

namespace AdminScript {

void use(std::shared_ptr<platform::AdministratorShell> shell) {
    std::lock_guard guard(shellLock());
    theShell() = std::move(shell);
}

std::optional<std::string> runHere(const std::string& command, const std::string& prompt) {
    std::shared_ptr<platform::AdministratorShell> shell;
    {
        std::lock_guard guard(shellLock());
        shell = theShell();
    }
    if (!shell) {
        Log::error("setup", "couldn't build the administrator script");
        return "Korvel couldn't ask for an administrator password.";
    }
    auto message = shell->run(command, prompt);
    if (message && !isCancel(*message)) Log::warn("setup", "administrator command failed: " + *message);
    return message;
}

void run(const std::string& command, const std::string& prompt, std::function<void(std::optional<std::string>)> done) {
    adminQueue().async([command, prompt, done = std::move(done)] {
        auto result = runHere(command, prompt);
        onMainRunLoop([done, result] {
            if (done) done(result);
        });
    });
}

std::optional<std::string> runAndWait(const std::string& command, const std::string& prompt) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    adminQueue().async([command, prompt, promise] { promise->set_value(runHere(command, prompt)); });
    return future.get();
}

bool isCancel(std::string_view message) {
    const std::string suffix = "(" + std::to_string(cancelNumber) + ")";
    if (message.size() >= suffix.size() && message.substr(message.size() - suffix.size()) == suffix) return true;
    std::string lowered(message);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("user canceled") != std::string::npos;
}

}  // namespace AdminScript

}  // namespace tolvane
