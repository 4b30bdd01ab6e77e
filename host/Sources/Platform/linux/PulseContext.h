#pragma once
// The libpulse connection the Linux sound backends share (the system sound
// capture, the output devices' change events): a context on its owner's
// libpulse loop, connected to the default sound server (PULSE_SERVER, or
// libpulse's own lookup) without ever spawning one. Its owner hears on the
// loop's thread when the context is ready and when it is lost (the server
// refused, never answered or went away). A lost context is not used again:
// the owner drops it and connects a new one when it wants to try again.
// Every call here runs on the loop's thread or under its lock.
//
// PulseEvents follows the server's change events on a threaded loop of its
// own (thread "audio.events"): one connection that subscribes to `mask` and
// tells its owner, on `queue`, of the events its filter lets through and of
// each subscription (saying whether a lost server came back). What comes in
// while a telling waits on the queue joins it; a telling under way leaves
// the next notice for another. A server that goes away (or is not there) is
// tried again on `queue` after a wait that doubles per failure up to 5 s; the
// first failure is logged once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/Scheduler.h"
#include "common/TaskRunner.h"

struct pa_context;
struct pa_mainloop_api;
struct pa_threaded_mainloop;

namespace common {
class SerialQueue;
}

namespace tolvane::platform {

class PulseContextOwner {
public:
    virtual void contextReady() = 0;
    virtual void contextLost() = 0;

protected:
    ~PulseContextOwner() = default;
};

// Makes `context` (named `name`, for the server's list of clients) and
// connects it. False when that failed at once and `owner` has not been told:
// libpulse made no context (`context` stays empty) or refused to connect.
bool connectPulseContext(pa_context*& context, pa_mainloop_api* api, const char* name, PulseContextOwner& owner);
// Disconnects and releases the context; its owner hears nothing more of it.
void dropPulseContext(pa_context*& context);
// libpulse's text for the context's last error.
std::string pulseContextError(pa_context* context);

class PulseEvents final : private PulseContextOwner {
public:
    // What a telling carries: bits of these.
    enum Notice : unsigned {
        subscribed = 1,       // the first connection is subscribed
        subscribedAgain = 2,  // subscribed after the server was lost (or absent)
        event = 4,            // an event the filter let through
        lost = 8,             // the server went away (or refused); followed again from subscribedAgain
    };
    struct Options {
        // The client's name in the server's list of clients.
        std::string client;
        // Log category and the two lines logged: the server lost (libpulse's
        // reason follows in brackets) and the server back.
        std::string category = "audio";
        std::string lostLine;
        std::string backLine;
        // pa_subscription_mask_t bits.
        std::uint32_t mask = 0;
        // Whether an event (pa_subscription_event_type_t) matters; empty:
        // every one does.
        std::function<bool(std::uint32_t type)> matters;
        // The first wait before connecting again.
        std::chrono::milliseconds reconnectInterval{500};
    };

    // `notices` runs on `queue` with the Notice bits gathered since the last
    // telling. `queue` outlives this object.
    PulseEvents(Options options, common::SerialQueue& queue, std::function<void(unsigned notices)> notices);
    // Disconnects, cancels a pending reconnection, drops tellings not yet
    // started and ends the loop's thread. Best deleted on `queue`
    // (common::SequenceOwned): elsewhere it waits there for a telling under way.
    ~PulseEvents();
    PulseEvents(const PulseEvents&) = delete;
    PulseEvents& operator=(const PulseEvents&) = delete;

    // Starts the thread and the first connection; false when libpulse could
    // not make or start its loop.
    bool start();

private:
    pa_mainloop_api* api();
    void connect();
    void contextReady() override;
    void contextLost() override;
    void eventCame(std::uint32_t type);
    // On the loop's thread, which holds libpulse's loop lock: no lock of the
    // owner is taken here, the telling is posted.
    void tell(Notice notice);

    const Options options_;
    common::SerialQueue& queue_;
    const std::function<void(unsigned)> notices_;
    std::atomic<unsigned> pending_{0};
    pa_threaded_mainloop* loop_ = nullptr;
    bool started_ = false;
    // On the loop's thread (or under its lock).
    pa_context* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool serverGone_ = false;
    Notice subscribed_ = Notice::subscribed;  // what the subscription under way tells
    std::chrono::milliseconds wait_;
    common::Timer retry_;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};  // the tellings run on queue_
    common::WeakFactory<PulseEvents> weak_{this};
};

}  // namespace tolvane::platform
