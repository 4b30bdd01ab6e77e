#pragma once
// Programs the system starts when the user logs in: the app's watchdog agent
// (named by its property list, "<bundle id>.watchdog.plist") and, from earlier
// versions, the app itself (named by its bundle identifier).

#include <optional>
#include <string>

namespace tolvane::platform {

class Autostart {
public:
    enum class Kind { agent, mainApp };
    struct Item {
        Kind kind = Kind::agent;
        std::string name;
        bool operator==(const Item&) const = default;
    };
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~Autostart() = default;
    virtual Status status(const Item& item) const = 0;
    // Nothing on success, else the reason.
    virtual std::optional<std::string> registerItem(const Item& item) = 0;
    virtual std::optional<std::string> unregisterItem(const Item& item) = 0;
    // Shows the system's list of login items to the person.
    virtual void openSettings() = 0;
};

}  // namespace tolvane::platform
