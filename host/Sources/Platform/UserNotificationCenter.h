#pragma once
// The desktop's user notifications: one authorisation request, then notices
// delivered at once. A notice carries a title, a body, a small dictionary of
// user info that the app reads back when the person clicks it, and actions
// (buttons the desktop may show on it).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::platform {

class UserNotificationCenter {
public:
    using UserInfoValue = std::variant<bool, std::string>;
    // A button on the notice: `key` comes back with its click.
    struct Action {
        std::string key;
        std::string label;
        bool operator==(const Action&) const = default;
    };
    struct Request {
        std::string identifier;
        std::string title;
        std::string body;
        // Empty: the notice has no user info.
        std::map<std::string, UserInfoValue> userInfo;
        std::vector<Action> actions;
        bool operator==(const Request&) const = default;
    };
    // The action of a click on the notice itself.
    static constexpr const char* defaultAction = "default";
    // Whether the person allows notices; any thread.
    using AuthorizationDone = std::function<void(bool granted)>;
    // Nothing when the notice was handed over, else why not; any thread.
    using AddDone = std::function<void(std::optional<std::string> error)>;

    // The person clicked a notice (`action` is defaultAction) or one of its
    // actions (its key); any thread.
    using ClickHandler = std::function<void(const Request& request, const std::string& action)>;

    virtual ~UserNotificationCenter() = default;
    virtual void requestAuthorization(AuthorizationDone done) = 0;
    // Delivers the notice now; a notice with the identifier of an earlier one replaces it.
    virtual void add(const Request& request, AddDone done) = 0;
    // Receives clicks on the notices added from now on.
    virtual void setClickHandler(ClickHandler handler) = 0;
    // Waits at most `limit` until the notices added so far have reached the
    // desktop or failed: a program about to end calls it after its last
    // notice.
    virtual void flush(std::chrono::milliseconds limit) { (void)limit; }
};

}  // namespace tolvane::platform
