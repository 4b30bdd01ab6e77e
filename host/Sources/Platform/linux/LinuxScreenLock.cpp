#include "Platform/linux/LinuxScreenLock.h"

#include <chrono>

#include "common/Log.h"
#include "common/Process.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

std::optional<bool> yesNo(std::string_view v) {
    if (v == "yes") return true;
    if (v == "no") return false;
    return std::nullopt;
}

}  // namespace

std::string loginSession() {
    auto id = common::environment("XDG_SESSION_ID");
    if (id && !id->empty()) return *id;
    return "auto";
}

LinuxScreenLockState::LinuxScreenLockState(std::optional<std::string> loginctl)
    : loginctl_(loginctl ? loginctl : common::findProgram("loginctl")) {}

std::optional<ScreenLockState::Session> LinuxScreenLockState::parse(std::string_view output) {
    Session s;
    bool any = false;
    std::size_t from = 0;
    while (from <= output.size()) {
        auto end = output.find('\n', from);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(from, end - from);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            const auto key = line.substr(0, eq);
            const auto value = line.substr(eq + 1);
            if (key == "LockedHint") s.screenIsLocked = yesNo(value), any = true;
            if (key == "Active") s.onConsole = yesNo(value), any = true;
        }
        from = end + 1;
    }
    if (!any) return std::nullopt;
    return s;
}

std::optional<ScreenLockState::Session> LinuxScreenLockState::currentSession() const {
    if (!loginctl_) return std::nullopt;
    common::ProcessOptions options;
    options.argv = {*loginctl_, "show-session", loginSession(), "-p", "LockedHint", "-p", "Active"};
    options.stderrMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, kTimeout);
    if (!result.succeeded()) return std::nullopt;
    return parse(result.out);
}

LinuxScreenLocker::LinuxScreenLocker(std::optional<std::string> loginctl)
    : loginctl_(loginctl ? loginctl : common::findProgram("loginctl")) {}

void LinuxScreenLocker::lockScreen() {
    if (!loginctl_) return;
    common::ProcessOptions options;
    options.argv = {*loginctl_, "lock-session", loginSession()};
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, kTimeout);
    if (!result.succeeded()) {
        Log::warn("lock", "loginctl lock-session failed: " + std::string(common::trim(result.err)));
    }
}

LinuxNotifications::LinuxNotifications(std::optional<std::string> notifySend)
    : notifySend_(notifySend ? notifySend : common::findProgram("notify-send")) {}

void LinuxNotifications::post(const Notice& notice) {
    // Shown off the caller's thread: a session's teardown never waits for it.
    common::globalPool().async([tool = notifySend_, notice] {
        if (tool) {
            common::ProcessOptions options;
            // "--" ends the options: a title that starts with "-" stays a title.
            options.argv = {*tool, "--app-name=Korvel", "--", notice.title, notice.body};
            options.stdoutMode = common::ProcessOptions::Output::null;
            options.stderrMode = common::ProcessOptions::Output::null;
            if (common::runProcess(options, {}, kTimeout).succeeded()) return;
        }
        Log::info("notice", notice.title + ": " + notice.body);
    });
}

}  // namespace tolvane::platform
