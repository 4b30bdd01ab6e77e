#pragma once
// Programs the desktop starts when the user logs in ("start at login"): the
// app's watchdog agent ("<app id>.watchdog") and, from earlier versions, the
// app itself ("<app id>").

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
    // Whether the item's entry starts the programs this copy runs from; an
    // entry that an earlier version wrote may name another path (registering
    // the item again writes this copy's).
    virtual bool startsThisCopy(const Item& item) const {
        (void)item;
        return true;
    }
    // Shows the system's list of programs started at login to the person.
    virtual void openSettings() = 0;
};

}  // namespace tolvane::platform
