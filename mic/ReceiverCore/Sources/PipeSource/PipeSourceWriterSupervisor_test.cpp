/*
 * Runs the supervisor against a simulated sound server and a clock moved by hand, then checks the
 * recorded statuses, stall counts and output units. Callbacks append to vectors under a mutex, and
 * the reading helpers flush the queues before they copy those vectors. A test therefore acts,
 * flushes and compares, without sleeping.
 */
#include "PipeSource/PipeSourceWriterSupervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Platform/sim/SimSoundServer.h"

namespace vxl {
namespace {

using namespace std::chrono_literals;
using tolvane::platform::SimSoundServer;
using Status = PipeSourceWriterStatus;

class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest() { make({}); }

    void make(PipeSourceWriterSupervisor::Factory factory) {
        // The old supervisor is destroyed before the new one is built, so two never compete for
        // the device. Its final stopped status goes into the same vector as the new one's
        // statuses.
        supervisor.reset();
        supervisor = std::make_unique<PipeSourceWriterSupervisor>(std::make_shared<SoundSourceLocator>(hal), hal, ring,
                                                           counters, expectAudio, std::move(factory), scheduler);
        supervisor->setOnStatusChange([this](const Status& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        });
        supervisor->setOnOutputStalled([this](int n) {
            std::lock_guard lock(mutex);
            stalls.push_back(n);
        });
    }
    // One timer interval; the monitor queue and the callbacks catch up.
    void tick() {
        // Moves time by exactly the 1 s interval that the tests pass to startMonitoring(), so one
        // call means one timer tick.
        clock.advance(1s);
        supervisor->flushCallbacks();
    }
    std::vector<Status> published() {
        supervisor->flushCallbacks();
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::vector<int> stallReports() {
        supervisor->flushCallbacks();
        std::lock_guard lock(mutex);
        return stalls;
    }
    void clearPublished() {
        supervisor->flushCallbacks();
        std::lock_guard lock(mutex);
        statuses.clear();
    }

    common::ManualClock clock;
    // Built on the clock, so it must stay declared after it.
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    std::shared_ptr<SPSCRing> ring = std::make_shared<SPSCRing>(12000, 2);
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<AtomicU64> expectAudio = std::make_shared<AtomicU64>(0);
    std::mutex mutex;
    std::vector<Status> statuses;
    std::vector<int> stalls;
    // Declared last so that it is destroyed first, while the mutex and vectors that its callbacks
    // use still exist.
    std::unique_ptr<PipeSourceWriterSupervisor> supervisor;
};

TEST_F(SupervisorTest, MissingDeviceIsPublishedOnceThenTheAddedDeviceRuns) {
    EXPECT_EQ(supervisor->status(), Status::stopped());
    supervisor->startMonitoring(1s);
    tick();
    tick();
    // Three lookups have failed to find the device by now, one at the start and one in each tick,
    // yet the status appears once.
    EXPECT_EQ(published(), std::vector<Status>{Status::driverMissing()});

    const auto device = hal->addDevice("korvel_microphone");  // the device-list listener refreshes
    supervisor->flushCallbacks();
    EXPECT_EQ(published().back(), Status::running(device));
    EXPECT_EQ(hal->runningUnits(), 1);
    EXPECT_TRUE(supervisor->status().driverPresent());

    supervisor->refresh();
    tick();
    EXPECT_EQ(published().size(), 2u);  // nothing new; the same sink
    EXPECT_EQ(hal->units().size(), 1u);
}

TEST_F(SupervisorTest, WithoutNotificationsTheTimerFindsTheDevice) {
    // Adding the device can now trigger nothing by itself, so the status stays driverMissing until
    // the next tick looks again.
    hal->refuseListeners(true);
    supervisor->startMonitoring(1s);
    const auto device = hal->addDevice("korvel_microphone");
    EXPECT_EQ(published(), std::vector<Status>{Status::driverMissing()});
    tick();
    EXPECT_EQ(published().back(), Status::running(device));
}

TEST_F(SupervisorTest, ServiceRestartRebuildsTheSinkThroughDriverMissing) {
    const auto device = hal->addDevice("korvel_microphone");
    supervisor->startMonitoring(1s);
    // Drops the running status from the start, leaving only what the restart causes.
    clearPublished();
    hal->restartService();
    supervisor->flushCallbacks();
    // The device id is the same before and after, so running is published again only because
    // driverMissing comes between.
    EXPECT_EQ(published(), (std::vector<Status>{Status::driverMissing(), Status::running(device)}));
    const auto units = hal->units();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_TRUE(units[0].disposed);
    EXPECT_EQ(units[0].stops, 1);
    EXPECT_TRUE(units[1].running);

    supervisor->restartIfPresent();  // the same by hand
    EXPECT_EQ(hal->units().size(), 3u);
    EXPECT_EQ(hal->runningUnits(), 1);
}

TEST_F(SupervisorTest, DeviceThatGoesAwayStopsTheSink) {
    const auto device = hal->addDevice("korvel_microphone");
    supervisor->startMonitoring(1s);
    hal->removeDevice(device);
    supervisor->flushCallbacks();
    EXPECT_EQ(published().back(), Status::driverMissing());
    EXPECT_EQ(hal->runningUnits(), 0);
}

TEST_F(SupervisorTest, FailingLookupAndFailingSinkAreRetriedEveryTickWithoutNewCallbacks) {
    hal->addDevice("korvel_microphone");
    hal->failDeviceCount(common::Status::unavailable("the audio service is restarting"));
    supervisor->startMonitoring(1s);
    EXPECT_EQ(published(), std::vector<Status>{Status::failed("audio device lookup failed")});

    std::atomic<int> attempts{0};
    // Replaces the fixture's supervisor with one whose sink can never be built, which moves the
    // failure from the lookup to the output.
    make([&](AudioDeviceID, auto, auto, auto) -> std::unique_ptr<PipeSourceWriterControlling> {
        ++attempts;
        throw std::runtime_error("no unit");
    });
    // Clears the lookup failure; otherwise the refresh would end before it reached the factory.
    hal->failDeviceCount({});
    supervisor->startMonitoring(1s);
    tick();
    tick();
    // One attempt from the refresh in startMonitoring() and one from each of the two ticks.
    EXPECT_EQ(attempts.load(), 3);
    const auto all = published();
    EXPECT_EQ(all.back(), Status::failed("virtual device output failed"));
    // Three failed attempts give equal statuses, so only the first is published.
    EXPECT_EQ(std::count(all.begin(), all.end(), Status::failed("virtual device output failed")), 1);
}

TEST_F(SupervisorTest, StalledOutputIsRebuiltWithAGrowingLimit) {
    hal->addDevice("korvel_microphone");
    supervisor->startMonitoring(1s);
    ASSERT_EQ(hal->runningUnits(), 1);

    // The device renders nothing: rebuilt after 3, then after 6 checks.
    tick();
    tick();
    EXPECT_TRUE(stallReports().empty());
    tick();
    EXPECT_EQ(stallReports(), std::vector<int>{3});
    EXPECT_EQ(hal->units().size(), 2u);
    // The rebuild set the count to zero and the limit to 6, so five checks stay silent and the
    // sixth reports.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(stallReports(), std::vector<int>{3});
    tick();
    EXPECT_EQ(stallReports(), (std::vector<int>{3, 6}));

    // Rendering again resets the limit to 3.
    hal->renderOnce(480);
    // This tick sees the new frames and only resets the count and limit. The next two count 1 and
    // 2, and the fourth reaches 3.
    tick();
    tick();
    tick();
    EXPECT_EQ(stallReports(), (std::vector<int>{3, 6}));
    tick();
    EXPECT_EQ(stallReports(), (std::vector<int>{3, 6, 3}));
}

TEST_F(SupervisorTest, StopMonitoringStopsTheSinkAndIgnoresLaterEvents) {
    const auto device = hal->addDevice("korvel_microphone");
    supervisor->startMonitoring(1s);
    supervisor->stopMonitoring();
    EXPECT_EQ(published(), (std::vector<Status>{Status::running(device), Status::stopped()}));
    EXPECT_EQ(hal->runningUnits(), 0);
    EXPECT_EQ(hal->listenerCount(), 0u);
    // With the listeners removed and the timer cancelled, neither a restart, a removal nor a
    // passing interval adds a status to the two already seen.
    hal->restartService();
    hal->removeDevice(device);
    tick();
    EXPECT_EQ(published().size(), 2u);
}

TEST_F(SupervisorTest, ACallbackSetLaterSeesOnlyLaterChanges) {
    // With no callback set a status is still stored but not posted, and setting a callback later
    // does not replay it.
    supervisor->setOnStatusChange({});
    supervisor->startMonitoring(1s);  // driverMissing, unseen
    std::vector<Status> late;
    supervisor->setOnStatusChange([&](const Status& s) { late.push_back(s); });
    const auto device = hal->addDevice("korvel_microphone");
    supervisor->flushCallbacks();
    EXPECT_EQ(late, std::vector<Status>{Status::running(device)});
    supervisor.reset();  // stops: the callback sees stopped before `late` goes
}

}  // namespace
}  // namespace vxl
