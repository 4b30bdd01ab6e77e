#include "TolvaneAppCore/KeepRunning.h"

#include <system_error>

#include "common/Files.h"

namespace tolvane {

namespace fs = std::filesystem;

KeepRunning::KeepRunning(fs::path stateDirectory, std::optional<std::string> bundleIdentifier)
    : stateDirectory_(std::move(stateDirectory)),
      identifier_(bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : fallbackIdentifier) {}

fs::path KeepRunning::marker() const { return stateDirectory_ / (identifier_ + ".keep-running"); }

void KeepRunning::write(std::string_view contents) const {
    std::error_code ec;
    fs::create_directories(stateDirectory_, ec);
    (void)common::writeFileAtomically(marker(), common::view(contents), 0600);
}

void KeepRunning::markRunning() const { write(""); }

void KeepRunning::markUpdating() const { write("updating"); }

void KeepRunning::clearMarker() const {
    std::error_code ec;
    fs::remove(marker(), ec);
}

platform::LoginItems::Item KeepRunning::agent() const {
    return {platform::LoginItems::Kind::agent, identifier_ + ".watchdog.plist"};
}

platform::LoginItems::Item KeepRunning::mainApp() const { return {platform::LoginItems::Kind::mainApp, identifier_}; }

}  // namespace tolvane
