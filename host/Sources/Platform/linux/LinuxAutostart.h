#pragma once
// Login items as XDG autostart entries: one desktop file per item in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). The watchdog
// agent "<id>.watchdog.plist" becomes "<id>.watchdog.desktop" starting the
// application folder's "Contents/MacOS/TolvaneWatchdog"; the app item "<id>"
// becomes "<id>.desktop" starting "Contents/MacOS/Tolvane". An item whose
// file exists is enabled; Linux never asks for approval.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Autostart.h"

namespace tolvane::platform {

class LinuxAutostart final : public Autostart {
public:
    // `bundle`: the application folder the app runs from (none: not from
    // one; registering then fails). `autostart`: none selects the XDG folder.
    explicit LinuxAutostart(std::optional<std::filesystem::path> bundle,
                             std::optional<std::filesystem::path> autostart = std::nullopt);

    Status status(const Item& item) const override;
    std::optional<std::string> registerItem(const Item& item) override;
    std::optional<std::string> unregisterItem(const Item& item) override;
    void openSettings() override;

    // The item's desktop file, or none for a name that is not a plain
    // identifier (letters, digits, '-', '.').
    std::optional<std::filesystem::path> entryFile(const Item& item) const;
    // A desktop-file Exec value that starts `program` with no arguments.
    static std::string execValue(const std::filesystem::path& program);
    // The application folder of a program in its "Contents/MacOS", or none.
    static std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable);

private:
    std::optional<std::filesystem::path> bundle_;
    std::filesystem::path autostart_;
};

}  // namespace tolvane::platform
