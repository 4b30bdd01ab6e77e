#include "Platform/sim/SimRestartActions.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::platform {

bool SimRestartActions::fileVaultOn() {
    std::lock_guard guard(mutex_);
    return fileVault_;
}

std::optional<RestartActions::Failure> SimRestartActions::armAuthenticatedRestart(
    const std::string& user, const std::string&, const std::filesystem::path& credentialsPipe) {
    bool readPipe;
    {
        std::lock_guard guard(mutex_);
        user_ = user;
        readPipe = readPipe_;
    }
    if (readPipe) {
        std::string got;
        const int fd = ::open(credentialsPipe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        std::lock_guard guard(mutex_);
        credentials_ = got;
    }
    std::lock_guard guard(mutex_);
    return armFailure_;
}

std::optional<std::string> SimRestartActions::politeRestart() {
    std::lock_guard guard(mutex_);
    ++restarts_;
    return restartError_;
}

void SimRestartActions::setFileVaultOn(bool on) {
    std::lock_guard guard(mutex_);
    fileVault_ = on;
}

void SimRestartActions::setArmResult(std::optional<Failure> failure, bool readPipe) {
    std::lock_guard guard(mutex_);
    armFailure_ = std::move(failure);
    readPipe_ = readPipe;
}

void SimRestartActions::setRestartError(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    restartError_ = std::move(error);
}

std::string SimRestartActions::credentialsRead() const {
    std::lock_guard guard(mutex_);
    return credentials_;
}

std::string SimRestartActions::armedUser() const {
    std::lock_guard guard(mutex_);
    return user_;
}

int SimRestartActions::restarts() const {
    std::lock_guard guard(mutex_);
    return restarts_;
}

bool SimRestartActions::politeRestartAsksAppsToQuit() {
    std::lock_guard guard(mutex_);
    return asksAppsToQuit_;
}

void SimRestartActions::setRestartAsksAppsToQuit(bool asks) {
    std::lock_guard guard(mutex_);
    asksAppsToQuit_ = asks;
}

}  // namespace tolvane::platform
