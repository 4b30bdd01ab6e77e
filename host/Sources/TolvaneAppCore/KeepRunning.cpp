/*
 * Keeps a small file whose presence and text tell another process what state the app is in, and
 * names login entries from the same identifier. The constructor fixes folder and identifier, and
 * the marker path and both entry names derive from these, so objects built alike share one marker.
 * Nothing is cached: each marking goes straight to disk. The login check is static and looks at
 * the program folder instead.
 */
#include "TolvaneAppCore/KeepRunning.h"

#include <unistd.h>

#include <system_error>

#include "HostCore/Core/Brand.h"
#include "Platform/ProgramFolder.h"
#include "common/Files.h"

namespace tolvane {

namespace fs = std::filesystem;

// An empty identifier counts as none; otherwise the marker would be named just ".keep-running".
KeepRunning::KeepRunning(fs::path stateDirectory, std::optional<std::string> appIdentifier)
    : stateDirectory_(std::move(stateDirectory)),
      identifier_(appIdentifier && !appIdentifier->empty() ? *appIdentifier : fallbackIdentifier) {}

fs::path KeepRunning::marker() const { return stateDirectory_ / (identifier_ + ".keep-running"); }

void KeepRunning::write(std::string_view contents) const {
    std::error_code ec;
    // An existing folder is no error here. If creation fails, the write below fails too, and that
    // result is dropped as well.
    fs::create_directories(stateDirectory_, ec);
    (void)common::writeFileAtomically(marker(), common::view(contents), 0600);
}

void KeepRunning::markRunning() const { write(""); }

void KeepRunning::markUpdating() const { write("updating"); }

void KeepRunning::clearMarker() const {
    std::error_code ec;
    fs::remove(marker(), ec);
}

platform::Autostart::Item KeepRunning::agent() const {
    return {platform::Autostart::Kind::agent, identifier_ + ".watchdog"};
}

platform::Autostart::Item KeepRunning::mainApp() const { return {platform::Autostart::Kind::mainApp, identifier_}; }

// The checks run in order and the first obstacle found becomes the text.
std::optional<std::string> KeepRunning::startAtLoginUnavailable(const std::optional<fs::path>& programFolder) {
    using platform::ProgramFolder;
    const std::string product(Brand::name);
    if (!programFolder) {
        return "This copy of " + product + " runs from a build folder, not from its installed package, so it can't "
               "start at login.";
    }
    const fs::path watchdog = ProgramFolder::file(*programFolder, ProgramFolder::watchdogProgram);
    if (::access(watchdog.c_str(), X_OK) != 0) {
        return "This copy of " + product + " has no watchdog program (" + std::string(ProgramFolder::watchdogProgram) +
               ") beside it, so it can't start at login.";
    }
    std::error_code ec;
    // Tests for presence, not for a valid signature. With `ec`, an unreadable path gives false
    // instead of throwing.
    if (!fs::is_regular_file(ProgramFolder::file(*programFolder, ProgramFolder::signatureFile), ec)) {
        return "This copy of " + product + " isn't the installed package (its files aren't signed), so the watchdog "
               "wouldn't open it at login.";
    }
    return std::nullopt;
}

}  // namespace tolvane
