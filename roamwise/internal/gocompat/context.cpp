/*
 * Carries one end signal down a tree of contexts. Context::end stores the reason under the
 * context's lock and then raises its event, whose callbacks end the children the same way. A child
 * owns its parent, while parent hooks and timers hold only weak references to the child.
 */
#include "roamwise/internal/gocompat/context.h"

#include <vector>

namespace roamwise::gocompat {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

bool Event::raise() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (raised_) return false;
        raised_ = true;
        // Taken out so they run without mu_ held; a callback may then call back into this event
        // without deadlocking.
        callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
    return true;
}

bool Event::raised() const {
    std::lock_guard lock(mu_);
    return raised_;
}

void Event::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
}

bool Event::waitFor(Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return raised_; });
}

std::uint64_t Event::onRaise(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!raised_) {
            const auto id = next_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    // Ids start at 1, so 0 means nothing was registered, and ~Context skips the removal.
    return 0;
}

void Event::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::child(const ContextPtr& parent) {
    ContextPtr c(new Context());
    c->parent_ = parent;
    if (parent) {
        std::weak_ptr<Context> weak = c;
        // The raw parent pointer is valid whenever lock() succeeds, because a live child holds its
        // parent through parent_. If the parent has already ended, this hook runs at once and the
        // child is born ended.
        c->parentHook_ = parent->event_.onRaise([weak, p = parent.get()] {
            if (auto self = weak.lock()) self->end(p->Err());
        });
    }
    return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return child(parent); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout, common::Scheduler& scheduler) {
    ContextPtr c = child(parent);
    std::weak_ptr<Context> weak = c;
    auto fire = [weak] {
        if (auto self = weak.lock()) self->end(DeadlineExceeded);
    };
    if (timeout <= Duration::zero()) {
        c->end(DeadlineExceeded);
    } else {
        auto t = common::Timer::after(scheduler, std::chrono::duration_cast<common::Duration>(timeout), fire);
        std::lock_guard lock(c->mu_);
        c->timer_ = std::move(t);
    }
    return c;
}

Context::~Context() {
    if (parent_ && parentHook_) parent_->event_.remove(parentHook_);
}

void Context::end(const Error& why) {
    {
        std::lock_guard lock(mu_);
        if (err_) return;
        err_ = why ? why : Canceled;
    }
    // Raised after mu_ is released, since the children's hooks call Err() on this context, which
    // takes mu_ again.
    event_.raise();
}

Error Context::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

}  // namespace roamwise::gocompat
