#pragma once
// Autostart kept in memory: a status per item (not registered by default),
// scripted failures, and a record of every call.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Autostart.h"

namespace tolvane::platform {

class SimAutostart final : public Autostart {
public:
    Status status(const Item& item) const override;
    std::optional<std::string> registerItem(const Item& item) override;
    std::optional<std::string> unregisterItem(const Item& item) override;
    void openSettings() override;

    void setStatus(const Item& item, Status status);
    // Later register and unregister calls fail with this text (none: succeed).
    void failChanges(std::optional<std::string> error);

    // "register <name>", "unregister <name>", "settings", in call order.
    std::vector<std::string> calls() const;

private:
    static std::string key(const Item& item);
    mutable std::mutex mutex_;
    std::map<std::string, Status> statuses_;
    std::optional<std::string> error_;
    std::vector<std::string> calls_;
};

}  // namespace tolvane::platform
