#pragma once
// Start at login as XDG autostart entries: one desktop file per item in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), "<name>.desktop"
// starting a program of the program folder (Platform/ProgramFolder.h): the
// watchdog agent "<id>.watchdog" starts "TolvaneWatchdog", the app item
// "<id>" (of earlier versions) starts "Tolvane". An item whose file exists is
// enabled; Linux never asks for approval.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Autostart.h"

namespace tolvane::platform {

class LinuxAutostart final : public Autostart {
public:
    // `programFolder`: the folder the app runs from (none: not from one;
    // registering then fails). `autostart`: none selects the XDG folder.
    explicit LinuxAutostart(std::optional<std::filesystem::path> programFolder,
                            std::optional<std::filesystem::path> autostart = std::nullopt);

    Status status(const Item& item) const override;
    // Writes the entry (only when its text changes).
    std::optional<std::string> registerItem(const Item& item) override;
    std::optional<std::string> unregisterItem(const Item& item) override;
    // The entry is there and its text is the one registerItem writes.
    bool startsThisCopy(const Item& item) const override;
    void openSettings() override;

    // The item's desktop file, or none for a name that is not a plain
    // identifier (letters, digits, '-', '.').
    std::optional<std::filesystem::path> entryFile(const Item& item) const;
    // A desktop-file Exec value that starts `program` with no arguments.
    static std::string execValue(const std::filesystem::path& program);

private:
    // The entry's text, or the reason there is none.
    std::optional<std::string> entryText(const Item& item, std::string& why) const;

    std::optional<std::filesystem::path> programFolder_;
    std::filesystem::path autostart_;
};

}  // namespace tolvane::platform
