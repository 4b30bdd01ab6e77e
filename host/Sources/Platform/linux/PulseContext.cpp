#include "Platform/linux/PulseContext.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "common/Log.h"
#include "common/SerialQueue.h"

namespace tolvane::platform {

namespace {

constexpr std::chrono::milliseconds kLongestReconnectWait{5000};

void pulseContextStateChanged(pa_context* c, void* owner) {
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: static_cast<PulseContextOwner*>(owner)->contextReady(); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: static_cast<PulseContextOwner*>(owner)->contextLost(); break;
    default: break;
    }
}

}  // namespace

bool connectPulseContext(pa_context*& context, pa_mainloop_api* api, const char* name, PulseContextOwner& owner) {
    context = pa_context_new(api, name);
    if (!context) return false;
    pa_context_set_state_callback(context, &pulseContextStateChanged, &owner);
    // A server that cannot be reached fails the context at once: then the
    // owner has heard of it already (and dropped the context).
    return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 || !context;
}

void dropPulseContext(pa_context*& context) {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

std::string pulseContextError(pa_context* context) {
    return pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

PulseEvents::PulseEvents(Options options, common::SerialQueue& queue, std::function<void(unsigned)> notices)
    : options_(std::move(options)), queue_(queue), notices_(std::move(notices)), wait_(options_.reconnectInterval) {}

PulseEvents::~PulseEvents() {
    if (!loop_) return;
    common::Timer retry;
    pa_threaded_mainloop_lock(loop_);
    stopping_ = true;
    dropPulseContext(context_);
    retry = std::move(retry_);
    pa_threaded_mainloop_unlock(loop_);
    // Nothing is told from here on: tellings still queued see stopping_ and
    // tell nothing, one under way ends before the queue's sync below
    // returns, and the handles are invalidated on the queue that reads them.
    retry.cancel();
    // A reconnection under way on the queue finishes before the loop goes.
    if (queue_.runsTasksInCurrentSequence())
        weak_.invalidate();
    else
        queue_.sync([this] { weak_.invalidate(); });
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseEvents::start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_set_name(loop_, "audio.events");
    pa_threaded_mainloop_lock(loop_);
    connect();
    pa_threaded_mainloop_unlock(loop_);
    started_ = pa_threaded_mainloop_start(loop_) >= 0;
    return started_;
}

pa_mainloop_api* PulseEvents::api() { return pa_threaded_mainloop_get_api(loop_); }

void PulseEvents::connect() {
    if (!connectPulseContext(context_, api(), options_.client.c_str(), *this)) contextLost();
}

void PulseEvents::contextReady() {
    wait_ = options_.reconnectInterval;
    subscribed_ = serverGone_ ? Notice::subscribedAgain : Notice::subscribed;
    if (serverGone_) {
        serverGone_ = false;
        Log::info(options_.category, options_.backLine);
    }
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
            static_cast<PulseEvents*>(self)->eventCame(type);
        },
        this);
    // Once subscribed, the owner can look at what changed before.
    auto* op = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(options_.mask),
        [](pa_context*, int, void* self) {
            auto* events = static_cast<PulseEvents*>(self);
            events->tell(events->subscribed_);
        },
        this);
    if (op) pa_operation_unref(op);
}

// The server went away, refused, or never answered.
void PulseEvents::contextLost() {
    const std::string why = pulseContextError(context_);
    dropPulseContext(context_);
    if (stopping_) return;
    tell(Notice::lost);
    if (!serverGone_) {
        serverGone_ = true;
        Log::warn(options_.category, options_.lostLine + " (" + why + "); trying again until it is there");
    }
    retry_ = queue_.postDelayed(wait_, [this] {
        pa_threaded_mainloop_lock(loop_);
        if (!stopping_ && !context_) connect();
        pa_threaded_mainloop_unlock(loop_);
    });
    wait_ = std::min(wait_ * 2, kLongestReconnectWait);
}

void PulseEvents::eventCame(std::uint32_t type) {
    if (!options_.matters || options_.matters(type)) tell(Notice::event);
}

void PulseEvents::tell(Notice notice) {
    if (stopping_ || pending_.fetch_or(notice) != 0) return;
    queue_.post(common::bindWeak(weak_.handle(), [](PulseEvents* self) {
        TOLVANE_CHECK_SEQUENCE(self->onQueue_);
        if (self->stopping_) return;
        // Notices from here on post another telling.
        self->notices_(self->pending_.exchange(0));
    }));
}

}  // namespace tolvane::platform
