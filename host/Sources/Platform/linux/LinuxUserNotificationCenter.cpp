#include "Platform/linux/LinuxUserNotificationCenter.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/Files.h"
#include "common/Process.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

std::optional<std::filesystem::path> onPath(const std::string& name) {
    const auto path = common::environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

LinuxUserNotificationCenter::LinuxUserNotificationCenter(std::optional<std::filesystem::path> tool, std::string appName)
    : tool_(tool ? tool : onPath("notify-send")), appName_(std::move(appName)) {}

void LinuxUserNotificationCenter::requestAuthorization(AuthorizationDone done) {
    const bool granted = tool_ && ::access(tool_->c_str(), X_OK) == 0;
    if (done) done(granted);
}

std::vector<std::string> LinuxUserNotificationCenter::arguments(const Request& request, bool clickable) const {
    std::vector<std::string> argv{tool_ ? tool_->string() : std::string("notify-send"), "--app-name=" + appName_,
                                  "--category=" + request.identifier};
    if (clickable) {
        argv.push_back("--action=default=Open");
        argv.push_back("--wait");
    }
    argv.insert(argv.end(), {"--", request.title, request.body});
    return argv;
}

void LinuxUserNotificationCenter::setClickHandler(ClickHandler handler) {
    std::lock_guard lock(mutex_);
    clickHandler_ = std::move(handler);
}

void LinuxUserNotificationCenter::add(const Request& request, AddDone done) {
    if (!tool_) {
        if (done) done(std::string("notify-send is not installed"));
        return;
    }
    ClickHandler onClick;
    {
        std::lock_guard lock(mutex_);
        onClick = clickHandler_;
    }
    common::ProcessOptions options;
    options.argv = arguments(request, static_cast<bool>(onClick));
    options.stdoutMode = common::ProcessOptions::Output::pipe;
    options.stderrMode = common::ProcessOptions::Output::pipe;
    common::globalPool().async([options = std::move(options), request, done = std::move(done), onClick] {
        int launchError = 0;
        auto child = common::Subprocess::spawn(options, &launchError);
        if (!child) {
            if (done) done(std::string("couldn't run notify-send: ") + std::strerror(launchError));
            return;
        }
        // A clickable notice waits for the person; the add counts as done once it shows.
        if (onClick && done) done(std::nullopt);
        const auto result = child->communicate({}, onClick ? std::optional<common::Duration>() : std::chrono::seconds(5));
        if (onClick) {
            if (result.succeeded() && result.out.starts_with("default")) onClick(request);
            return;
        }
        if (!done) return;
        if (result.succeeded()) {
            done(std::nullopt);
        } else {
            done("notify-send failed" + (result.err.empty() ? std::string() : ": " + result.err));
        }
    });
}

}  // namespace tolvane::platform
