/*
 * Keeps one sink running on the virtual microphone by funnelling each trigger into refresh(),
 * which looks the device up and then keeps, replaces or drops the sink. Triggers are the public
 * calls, two sound-server notifications and a repeating timer, and they reach the state through
 * the monitor queue, so its fields need no lock. Status changes go through publish(), which drops
 * repeats and posts the rest to a second queue. checkOutput() compares the rendered-frame counter
 * with its last value and forces a refresh once the count has stood still for long enough.
 */
#include "PipeSource/PipeSourceWriterSupervisor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/SerialQueue.h"
#include "common/TaskRunner.h"

namespace vxl {

// Held by shared_ptr so that notification blocks and queued tasks can carry weak pointers to it;
// one that arrives after the supervisor has gone finds nothing to act on.
struct PipeSourceWriterSupervisor::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<AudioDeviceLocating> locator, std::shared_ptr<SoundServer> hal, std::shared_ptr<SPSCRing> ring,
          std::shared_ptr<Counters> counters, std::shared_ptr<AtomicU64> expectAudio, Factory factory,
          common::Scheduler& scheduler)
        : locator(std::move(locator)),
          hal(std::move(hal)),
          ring(std::move(ring)),
          counters(std::move(counters)),
          expectAudio(std::move(expectAudio)),
          factory(std::move(factory)),
          scheduler(scheduler),
          monitorQueue("com.ostrevane.sonoquill.hal-monitor", scheduler),
          callbackQueue("com.ostrevane.sonoquill.hal-monitor-callbacks", scheduler) {}

    const std::shared_ptr<AudioDeviceLocating> locator;
    const std::shared_ptr<SoundServer> hal;
    const std::shared_ptr<SPSCRing> ring;
    const std::shared_ptr<Counters> counters;
    const std::shared_ptr<AtomicU64> expectAudio;
    const Factory factory;
    common::Scheduler& scheduler;
    // Declared before the monitor queue so that it outlives the queue's
    // last task.
    std::unique_ptr<PipeSourceWriterControlling> sink;
    common::Timer timer;
    // Empty means not registered, which is how listen() avoids registering twice and
    // stopMonitoring() knows what to remove.
    std::optional<SoundServer::ListenerID> deviceListListener;
    std::optional<SoundServer::ListenerID> serviceRestartListener;
    // The last status published, not only the last computed: publish() compares against it. It
    // begins as stopped, so stopping a supervisor that was never started publishes nothing.
    PipeSourceWriterStatus storedStatus = PipeSourceWriterStatus::stopped();
    std::function<void(const PipeSourceWriterStatus&)> storedCallback;
    std::function<void(int)> storedStallCallback;
    std::uint64_t lastFramesRendered = 0;
    int stalledChecks = 0;
    // Reset only when frames move again, not by a rebuild. Otherwise a device that never renders
    // would be rebuilt every 3 checks for good.
    int stallLimit = initialStallLimit;
    common::SequenceChecker onMonitor{common::SequenceChecker::detached};

    common::SerialQueue monitorQueue;
    mutable common::SerialQueue callbackQueue;

    // Everything below runs on the monitor queue.

    void publish(const PipeSourceWriterStatus& status) {
        // Equality covers kind, device and message, so a failure that recurs on each tick is
        // reported once.
        if (status == storedStatus) return;
        storedStatus = status;
        // The task takes its own copy of the callback, so replacing the callback later does not
        // affect statuses already posted.
        if (storedCallback) callbackQueue.post([cb = storedCallback, status] { cb(status); });
    }

    void takeSinkAway() {
        // The move empties the member before stop() runs; with no sink this does nothing.
        if (auto old = std::move(sink)) old->stop();
    }

    // Unforced, it leaves a running sink on the same device alone, so it is cheap to repeat;
    // forced, it rebuilds even then. A lookup that throws counts as failed, while one that finds
    // nothing counts as driverMissing, and both drop the sink.
    void refresh(bool forced) {
        TOLVANE_CHECK_SEQUENCE(onMonitor);
        std::optional<AudioDeviceID> device;
        try {
            device = locator->deviceID(std::string(microphoneSourceName));
        } catch (...) {
            takeSinkAway();
            publish(PipeSourceWriterStatus::failed(lookupFailedMessage));
            return;
        }
        if (!device) {
            takeSinkAway();
            publish(PipeSourceWriterStatus::driverMissing());
            return;
        }
        // Compares ids as well as presence: a device that returns under the same UID with a new id
        // gets a new sink.
        if (!forced && sink && sink->deviceID() == *device && storedStatus.kind() == PipeSourceWriterStatus::Kind::running)
            return;
        if (sink) {
            auto old = std::move(sink);
            // Needed for a rebuild on the same device: without this step the later running status
            // would equal the stored one and publish() would drop it.
            publish(PipeSourceWriterStatus::driverMissing());
            old->stop();
        }
        try {
            auto fresh = factory(*device, ring, counters, expectAudio);
            if (!fresh) throw std::runtime_error("no sink");
            fresh->start();
            // Assigned only after start() has succeeded, so a sink held here has been started. A
            // factory that throws or returns null, or a failing start(), leaves the member empty
            // and the next refresh tries again.
            sink = std::move(fresh);
        } catch (...) {
            publish(PipeSourceWriterStatus::failed(outputFailedMessage));
            return;
        }
        // The counter is shared by successive sinks, so the new one is measured from the present
        // value rather than from zero.
        lastFramesRendered = counters->framesRendered.value();
        stalledChecks = 0;
        publish(PipeSourceWriterStatus::running(*device));
    }

    void checkOutput() {
        TOLVANE_CHECK_SEQUENCE(onMonitor);
        if (!sink || storedStatus.kind() != PipeSourceWriterStatus::Kind::running) {
            stalledChecks = 0;
            return;
        }
        const std::uint64_t frames = counters->framesRendered.value();
        if (frames != lastFramesRendered) {
            lastFramesRendered = frames;
            stalledChecks = 0;
            stallLimit = initialStallLimit;
            return;
        }
        // With the limit at 3, two checks without progress return here and the third reports 3 and
        // doubles the limit to 6. After 48 the doubling gives 96, which is cut to 60.
        if (++stalledChecks < stallLimit) return;
        const int count = stalledChecks;
        stalledChecks = 0;
        stallLimit = std::min(stallLimit * 2, maxStallLimit);
        if (storedStallCallback) callbackQueue.post([cb = storedStallCallback, count] { cb(count); });
        // Forced, because the device is unchanged and the status still says running. The stall
        // report is posted first, so it reaches its callback before the statuses of the rebuild.
        refresh(true);
    }

    // Runs `fn` on the monitor queue later, if the supervisor still exists.
    static std::function<void()> later(const std::weak_ptr<State>& weak, void (*fn)(State*)) {
        // The state is checked twice, when the notification arrives and when the posted task runs,
        // since it may go away in between.
        return common::bindWeak(weak, [weak, fn](State* s) { s->monitorQueue.post(common::bindWeak(weak, fn)); });
    }

    // A backend that cannot follow the property leaves the changes to the
    // timer's checks.
    void listen(std::optional<SoundServer::ListenerID>& listener, SoundServer::Property property,
                std::function<void()> block) {
        if (listener) return;
        // A refused registration leaves the optional empty, so the next startMonitoring() tries
        // again.
        if (auto added = hal->addListener(property, std::move(block)); added.ok()) listener = *added;
    }

    // Calling it again while monitoring adds no second listener or timer and keeps the first
    // interval; it only refreshes.
    void startMonitoring(common::Duration interval) {
        std::weak_ptr<State> weak = weak_from_this();
        // Forced, since after a restart the device may show the same id while the status still
        // says running, and a plain refresh would keep the old sink.
        listen(serviceRestartListener, SoundServer::Property::serviceRestarted,
               later(weak, [](State* s) { s->refresh(true); }));
        listen(deviceListListener, SoundServer::Property::devices, later(weak, [](State* s) { s->refresh(false); }));
        if (!timer.active()) {
            timer = monitorQueue.postRepeating(interval,
                                               common::bindWeak(weak, [](State* s) {
                                                   s->refresh(false);
                                                   s->checkOutput();
                                               }),
                                               std::chrono::milliseconds(100));
        }
        refresh(false);
    }

    // Timer and listeners are cancelled before the sink is dropped, so that they raise no new
    // refresh to bring it back.
    void stopMonitoring() {
        timer.cancel();
        if (deviceListListener) hal->removeListener(*deviceListListener);
        if (serviceRestartListener) hal->removeListener(*serviceRestartListener);
        deviceListListener.reset();
        serviceRestartListener.reset();
        takeSinkAway();
        publish(PipeSourceWriterStatus::stopped());
    }
};

PipeSourceWriterSupervisor::PipeSourceWriterSupervisor(std::shared_ptr<AudioDeviceLocating> locator, std::shared_ptr<SoundServer> hal,
                                         std::shared_ptr<SPSCRing> ring, std::shared_ptr<Counters> counters,
                                         std::shared_ptr<AtomicU64> expectAudio, Factory factory,
                                         common::Scheduler& scheduler) {
    if (!factory) {
        // Captures its own copy of hal, so this has to come before hal is moved into the state
        // below.
        factory = [hal](AudioDeviceID device, std::shared_ptr<SPSCRing> r, std::shared_ptr<Counters> c,
                        std::shared_ptr<AtomicU64> e) -> std::unique_ptr<PipeSourceWriterControlling> {
            return std::make_unique<PipeSourceWriter>(hal, device, std::move(r), std::move(c), std::move(e));
        };
    }
    state_ = std::make_shared<State>(std::move(locator), std::move(hal), std::move(ring), std::move(counters),
                                     std::move(expectAudio), std::move(factory), scheduler);
}

PipeSourceWriterSupervisor::~PipeSourceWriterSupervisor() {
    // Waits for the monitor queue, so the sink is stopped before the state is released.
    state_->monitorQueue.sync([s = state_.get()] { s->stopMonitoring(); });
}

void PipeSourceWriterSupervisor::setOnStatusChange(std::function<void(const PipeSourceWriterStatus&)> callback) {
    state_->monitorQueue.sync([&] { state_->storedCallback = std::move(callback); });
}

void PipeSourceWriterSupervisor::setOnOutputStalled(std::function<void(int)> callback) {
    state_->monitorQueue.sync([&] { state_->storedStallCallback = std::move(callback); });
}

PipeSourceWriterStatus PipeSourceWriterSupervisor::status() const {
    // Queues behind work already posted, so the answer includes refreshes that were waiting.
    return state_->monitorQueue.syncResult([&] { return state_->storedStatus; });
}

void PipeSourceWriterSupervisor::startMonitoring(common::Duration interval) {
    state_->monitorQueue.sync([&] { state_->startMonitoring(interval); });
}

void PipeSourceWriterSupervisor::stopMonitoring() {
    state_->monitorQueue.sync([&] { state_->stopMonitoring(); });
}

void PipeSourceWriterSupervisor::refresh() {
    state_->monitorQueue.sync([&] { state_->refresh(false); });
}

void PipeSourceWriterSupervisor::restartIfPresent() {
    state_->monitorQueue.sync([&] { state_->refresh(true); });
}

void PipeSourceWriterSupervisor::checkOutput() {
    state_->monitorQueue.sync([&] { state_->checkOutput(); });
}

void PipeSourceWriterSupervisor::flushCallbacks() const {
    // The order matters: draining the monitor queue first lets its tasks post their callbacks,
    // which the second wait then covers.
    state_->monitorQueue.sync([] {});
    state_->callbackQueue.sync([] {});
}

}  // namespace vxl
