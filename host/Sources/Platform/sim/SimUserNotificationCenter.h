#pragma once
// Notifications kept in memory: authorisation requests wait until the test
// answers them (or are answered at once when an answer is preset), added
// notices are recorded, and adding can be made to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserNotificationCenter.h"

namespace tolvane::platform {

class SimUserNotificationCenter final : public UserNotificationCenter {
public:
    void requestAuthorization(AuthorizationDone done) override;
    void add(const Request& request, AddDone done) override;
    void setClickHandler(ClickHandler handler) override;
    // The person clicks the delivered notice with this identifier (or its
    // action `action`); false when there is none.
    bool click(const std::string& identifier, const std::string& action = defaultAction);

    // Answers every waiting authorisation request.
    void answer(bool granted);
    // Answers later requests at once with `granted` (none: they wait).
    void setAutoAnswer(std::optional<bool> granted);
    // Later adds report this error (none: they succeed).
    void failAdds(std::optional<std::string> error);

    int authorizationRequests() const;
    std::size_t waitingAnswers() const;
    std::vector<Request> delivered() const;

private:
    mutable std::mutex mutex_;
    std::vector<AuthorizationDone> waiting_;
    std::optional<bool> autoAnswer_;
    std::optional<std::string> addError_;
    int requests_ = 0;
    std::vector<Request> delivered_;
    ClickHandler clickHandler_;
};

}  // namespace tolvane::platform
