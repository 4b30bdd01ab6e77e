#pragma once
// Notices shown to the person at the computer at once: an identifier, a
// title and a body.

#include <string>

namespace tolvane::platform {

class Notifications {
public:
    struct Notice {
        std::string identifier;
        std::string title;
        std::string body;
        bool operator==(const Notice&) const = default;
    };

    virtual ~Notifications() = default;
    virtual void post(const Notice& notice) = 0;
};

}  // namespace tolvane::platform
