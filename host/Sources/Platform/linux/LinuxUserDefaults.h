#pragma once
// UserDefaults kept as one JSON object in a file, by default
// $XDG_CONFIG_HOME/Korvel/defaults.json (~/.config/Korvel/defaults.json).
// The file is read once when the object is made and rewritten whole (by
// rename, mode 0600 in a 0700 folder) after every change. A missing or
// unreadable file starts empty; JSON values of other kinds read as absent.

#include <filesystem>
#include <map>
#include <mutex>

#include "Platform/UserDefaults.h"

namespace tolvane::platform {

class LinuxUserDefaults final : public UserDefaults {
public:
    explicit LinuxUserDefaults(std::filesystem::path file = defaultFile());

    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

    static std::filesystem::path defaultFile();
    const std::filesystem::path& file() const { return file_; }

private:
    void save();  // with mutex_ held

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    bool reportedSaveFailure_ = false;
};

}  // namespace tolvane::platform
