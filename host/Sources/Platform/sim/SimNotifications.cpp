/*
 * Plays the notification service: permission requests are answered at once or held until answer(),
 * added notifications are logged as delivered or turned down with the set error, and click() hands
 * a delivered one to the handler. Callbacks run on the calling thread after the mutex is released,
 * so they may call back into this object.
 */
#include "Platform/sim/SimNotifications.h"

namespace tolvane::platform {

void SimNotifications::requestAuthorization(AuthorizationDone done) {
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
    // When the request was parked, done has been moved from, and now is still empty, which keeps
    // it from being called here.
    if (now && done) done(*now);
}

void SimNotifications::add(const Request& request, AddDone done) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(mutex_);
        error = addError_;
        if (!error) delivered_.push_back(request);
    }
    if (done) done(error);
}

void SimNotifications::setClickHandler(ClickHandler handler) {
    std::lock_guard lock(mutex_);
    clickHandler_ = std::move(handler);
}

bool SimNotifications::click(const std::string& identifier) {
    std::optional<Request> found;
    ClickHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Searched from the newest, so if an identifier was added twice the click carries the
        // later request.
        for (auto it = delivered_.rbegin(); it != delivered_.rend(); ++it) {
            if (it->identifier == identifier) {
                found = *it;
                break;
            }
        }
        handler = clickHandler_;
    }
    if (!found || !handler) return false;
    handler(*found);
    return true;
}

void SimNotifications::answer(bool granted) {
    std::vector<AuthorizationDone> waiting;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the list before anyone is called, so each callback is answered once,
        // and a request parked from inside a callback waits for the next answer().
        waiting.swap(waiting_);
    }
    for (auto& done : waiting) {
        if (done) done(granted);
    }
}

// Applies to later requests only; those already waiting still need answer().
void SimNotifications::setAutoAnswer(std::optional<bool> granted) {
    std::lock_guard lock(mutex_);
    autoAnswer_ = granted;
}

void SimNotifications::failAdds(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    addError_ = std::move(error);
}

int SimNotifications::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SimNotifications::waitingAnswers() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<Notifications::Request> SimNotifications::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

}  // namespace tolvane::platform
