#pragma once
// PackageUpdates through PackageKit on the system bus (sd-bus): a look is a
// GetUpdates transaction that picks the program's own package ("korvel") from
// the updates it lists; the download is UpdatePackages with the
// only-trusted and only-download flags, the install UpdatePackages with
// only-trusted (PackageKit asks polkit, which may ask for an administrator's
// password). Each transaction runs on the queue "update.packagekit" and is
// followed until it finishes, fails or takes too long.
//
// Updates are available only when the running program sits in the
// package's folder (/usr/lib/korvel) and PackageKit answers on the bus.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/PackageUpdates.h"

namespace tolvane::platform {

class LinuxPackageUpdates final : public PackageUpdates {
public:
    struct Options {
        std::optional<std::string> busAddress;        // none: the system bus
        std::string packageName = "korvel";
        std::filesystem::path packageFolder = "/usr/lib/korvel";
        std::optional<std::filesystem::path> program;  // none: the running program
        std::chrono::seconds lookLimit{120};           // a look that takes longer fails
        std::chrono::seconds changeLimit{1800};        // the same for a download or install
    };
    explicit LinuxPackageUpdates(Options options);
    LinuxPackageUpdates() : LinuxPackageUpdates(Options{}) {}
    ~LinuxPackageUpdates() override;
    LinuxPackageUpdates(const LinuxPackageUpdates&) = delete;
    LinuxPackageUpdates& operator=(const LinuxPackageUpdates&) = delete;

    std::optional<std::string> unavailable() override;
    void check(Found found) override;
    void download(const Update& update, Done done) override;
    void install(const Update& update, Done done) override;

    // The name and version in a PackageKit package id ("name;version;arch;data").
    static std::optional<Update> parsePackageId(const std::string& id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
