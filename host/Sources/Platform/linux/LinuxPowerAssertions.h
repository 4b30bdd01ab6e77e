#pragma once
// PowerAssertions on Linux: each assertion is a `systemd-inhibit` child that
// holds a logind "idle" inhibitor for as long as it runs (with the reason as
// its "why"); releasing ends the child. Without systemd-inhibit every
// assertion is refused. Input injected through uinput already counts as
// activity to the desktop, so declaring user activity does nothing and
// succeeds.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PowerAssertions.h"

namespace common {
class Subprocess;
}

namespace tolvane::platform {

class LinuxPowerAssertions final : public PowerAssertions {
public:
    // `program`: the inhibitor tool; none: systemd-inhibit found on PATH.
    explicit LinuxPowerAssertions(std::optional<std::string> program = std::nullopt);
    ~LinuxPowerAssertions() override;

    std::optional<std::uint32_t> create(Type type, const std::string& name) override;
    void release(std::uint32_t id) override;
    int declareUserActivity(const std::string& name, std::uint32_t& id) override;

    // The child's argument vector (the reason is one argument, never parsed
    // by a shell).
    static std::vector<std::string> inhibitorArguments(const std::string& program, Type type,
                                                       const std::string& name);

private:
    std::mutex mutex_;
    std::optional<std::string> program_;
    std::map<std::uint32_t, std::unique_ptr<common::Subprocess>> children_;
    std::uint32_t next_ = 1;
};

}  // namespace tolvane::platform
