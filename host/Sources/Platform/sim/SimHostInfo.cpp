/*
 * Getters return copies made under the mutex, so a test can change a value while another thread
 * reads, and a value already handed out stays as it was. Each setter replaces one value and leaves
 * the other two alone.
 */
#include "Platform/sim/SimHostInfo.h"

namespace tolvane::platform {

std::optional<std::string> SimHostInfo::localizedName() const {
    std::lock_guard lock(mutex_);
    return name_;
}

std::string SimHostInfo::userName() const {
    std::lock_guard lock(mutex_);
    return user_;
}

std::filesystem::path SimHostInfo::executablePath() const {
    std::lock_guard lock(mutex_);
    return executable_;
}

void SimHostInfo::setLocalizedName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void SimHostInfo::setUserName(std::string name) {
    std::lock_guard lock(mutex_);
    user_ = std::move(name);
}

void SimHostInfo::setExecutablePath(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    executable_ = std::move(path);
}

}  // namespace tolvane::platform
