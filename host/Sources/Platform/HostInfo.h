#pragma once
// Facts about the computer and the process: the name people know the
// computer by, the user the process runs as, the running program.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

class HostInfo {
public:
    virtual ~HostInfo() = default;
    // The computer's name as shown to people, or none when the system has none.
    virtual std::optional<std::string> localizedName() const = 0;
    // The short name of the user the process runs as.
    virtual std::string userName() const = 0;
    // The path of the running program.
    virtual std::filesystem::path executablePath() const = 0;
};

}  // namespace tolvane::platform
