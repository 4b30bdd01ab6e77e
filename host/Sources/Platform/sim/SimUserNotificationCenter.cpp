/*
 * Stands in for the notification centre by holding requests, delivered notifications and the click
 * handler under one mutex. Callbacks are copied or moved out and run after the lock is released,
 * so they may call back into this object without deadlock.
 */
#include "Platform/sim/SimUserNotificationCenter.h"

namespace tolvane::platform {

void SimUserNotificationCenter::requestAuthorization(AuthorizationDone done) {
    std::optional<bool> now;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (autoAnswer_) {
            now = autoAnswer_;
        } else {
            waiting_.push_back(std::move(done));
        }
    }
    // If the callback was queued above, `now` is empty and the moved-from `done` is left alone.
    if (now && done) done(*now);
}

void SimUserNotificationCenter::add(const Request& request, AddDone done) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(mutex_);
        error = addError_;
        // A refused notification is not recorded, so it cannot be clicked later.
        if (!error) delivered_.push_back(request);
    }
    if (done) done(error);
}

void SimUserNotificationCenter::setClickHandler(ClickHandler handler) {
    std::lock_guard lock(mutex_);
    clickHandler_ = std::move(handler);
}

// Searches from the newest, so of several notifications with one identifier the latest is clicked.
// False means no match or no handler.
bool SimUserNotificationCenter::click(const std::string& identifier, const std::string& action) {
    std::optional<Request> found;
    ClickHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (auto it = delivered_.rbegin(); it != delivered_.rend(); ++it) {
            if (it->identifier == identifier) {
                found = *it;
                break;
            }
        }
        handler = clickHandler_;
    }
    if (!found || !handler) return false;
    handler(*found, action);
    return true;
}

void SimUserNotificationCenter::answer(bool granted) {
    std::vector<AuthorizationDone> waiting;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list first gives each caller one answer; a request made from within a
        // callback waits for the next answer().
        waiting.swap(waiting_);
    }
    for (auto& done : waiting) {
        if (done) done(granted);
    }
}

// Affects later requests only; those already waiting still need answer().
void SimUserNotificationCenter::setAutoAnswer(std::optional<bool> granted) {
    std::lock_guard lock(mutex_);
    autoAnswer_ = granted;
}

void SimUserNotificationCenter::failAdds(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    addError_ = std::move(error);
}

int SimUserNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SimUserNotificationCenter::waitingAnswers() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<UserNotificationCenter::Request> SimUserNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

}  // namespace tolvane::platform
