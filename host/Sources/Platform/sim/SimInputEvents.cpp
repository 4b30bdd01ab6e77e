/*
 * Plays the desktop for posted input: a post either uses up a pending failure or joins the log,
 * and moves and drags also shift the pointer. The pointer can be set directly too, while trust,
 * display bounds and timings change only through their setters. One mutex guards all of it, and
 * readers get copies.
 */
#include "Platform/sim/SimInputEvents.h"

namespace tolvane::platform {

SimInputEvents::SimInputEvents() : pointer_(Point{960, 540}) {
    displays_[1] = Rect{0, 0, 1920, 1080};
}

// Trust is only reported here. post doesn't look at it, so events are still recorded after
// setTrusted(false).
bool SimInputEvents::isTrusted() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}

common::Status SimInputEvents::post(const SyntheticEvent& event) {
    std::lock_guard lock(mutex_);
    // A failing post returns before anything changes, the pointer included. After failNextPosts(2)
    // the first two posts fail and the third is recorded.
    if (failures_ > 0) {
        --failures_;
        return common::Status::failed("the desktop did not take " + describe(event));
    }
    events_.push_back(event);
    // Other event types are recorded but leave the pointer where it was. The location is taken as
    // given and is not held within the bounds of any display.
    switch (event.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            pointer_ = event.location;
            break;
        default:
            break;
    }
    return {};
}

std::optional<Point> SimInputEvents::pointerLocation() const {
    std::lock_guard lock(mutex_);
    return pointer_;
}

Rect SimInputEvents::displayBounds(std::uint32_t displayID) const {
    std::lock_guard lock(mutex_);
    auto it = displays_.find(displayID);
    return it == displays_.end() ? Rect{} : it->second;
}

InputEvents::Seconds SimInputEvents::doubleClickInterval() const {
    std::lock_guard lock(mutex_);
    return doubleClick_;
}

InputEvents::Seconds SimInputEvents::keyRepeatDelay() const {
    std::lock_guard lock(mutex_);
    return repeatDelay_;
}

InputEvents::Seconds SimInputEvents::keyRepeatInterval() const {
    std::lock_guard lock(mutex_);
    return repeatInterval_;
}

std::vector<SyntheticEvent> SimInputEvents::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> SimInputEvents::transcript() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(describe(e));
    return out;
}

// Empties the log only; the pointer, the settings and any pending failures stay.
void SimInputEvents::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void SimInputEvents::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void SimInputEvents::setPointer(std::optional<Point> location) {
    std::lock_guard lock(mutex_);
    pointer_ = location;
}

void SimInputEvents::setDisplayBounds(std::uint32_t displayID, Rect bounds) {
    std::lock_guard lock(mutex_);
    displays_[displayID] = bounds;
}

void SimInputEvents::setDoubleClickInterval(Seconds s) {
    std::lock_guard lock(mutex_);
    doubleClick_ = s;
}

void SimInputEvents::setKeyRepeat(Seconds delay, Seconds interval) {
    std::lock_guard lock(mutex_);
    repeatDelay_ = delay;
    repeatInterval_ = interval;
}

// Replaces the pending count instead of adding to it, so 0 cancels failures that are still due.
void SimInputEvents::failNextPosts(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
}

}  // namespace tolvane::platform
