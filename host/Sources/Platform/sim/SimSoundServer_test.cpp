/*
 * These tests drive the in-memory sound server through timed rendering and through its scripted
 * failures. The first advances a manual clock in steps and waits after each one, so counts and
 * recorded samples can be compared exactly although the callback runs on another thread. The
 * second sets a failure, checks that the call returns it, then clears it and repeats the call.
 */
#include "Platform/sim/SimSoundServer.h"

#include <gtest/gtest.h>

#include "common/Thread.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// The render callback's context. It fills each request with the request's own number, so the
// recorded audio shows which request produced which samples. The fields have no lock: the test
// reads them after flushRendering() has waited for the callback.
struct Calls {
    int count = 0;
    std::string thread;
    static void render(void* context, std::uint32_t*, std::uint64_t, std::uint32_t, std::uint32_t frames,
                       SoundServer::BufferList* list) {
        auto* self = static_cast<Calls*>(context);
        ++self->count;
        self->thread = common::currentThreadName();
        auto* out = static_cast<float*>(list->buffers[0].data);
        // Expects one interleaved stereo buffer: 4 frames make 8 floats.
        for (std::uint32_t i = 0; i < 2 * frames; ++i) out[i] = float(self->count);
    }
};

TEST(SimSoundServer, TimedRenderingAsksRunningUnitsOfPresentDevicesOnItsIOQueueAndRecordsTheirAudio) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    SimSoundServer hal;
    const auto device = hal.addDevice("Mic");
    auto made = hal.newOutputUnit();
    ASSERT_TRUE(made.ok()) << made.status().text();
    auto unit = std::move(made).value();
    Calls calls;
    ASSERT_TRUE(unit->setCurrentDevice(device).ok());
    ASSERT_TRUE(unit->setRenderCallback(&Calls::render, &calls).ok());
    ASSERT_TRUE(unit->initialize().ok());
    hal.startRendering(scheduler, 10ms, 4);
    // One request per 10 ms step; each step waits for it.
    auto advance = [&](int steps) {
        // Steps are taken singly because a tick that comes while the last one still waits is
        // skipped; one 30 ms jump need not give three requests.
        for (int i = 0; i < steps; ++i) {
            clock.advance(10ms);
            hal.flushRendering();
        }
    };
    advance(2);
    EXPECT_EQ(calls.count, 0);  // not started yet
    ASSERT_TRUE(unit->start().ok());
    advance(3);
    EXPECT_EQ(calls.count, 3);
    EXPECT_EQ(calls.thread, "audio.io");
    // Three requests of 4 stereo frames give 24 samples, 8 for each request number.
    EXPECT_EQ(hal.rendered(device), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3,
                                                         3, 3, 3, 3}));
    hal.setHalted(device, true);  // a stalled device
    advance(3);
    EXPECT_EQ(calls.count, 3);
    // The halt is lifted first, so that only the removal can explain the silence that follows.
    hal.setHalted(device, false);
    hal.removeDevice(device);  // a vanished one
    advance(3);
    EXPECT_EQ(calls.count, 3);
    hal.stopRendering();
    // The server's record outlives the unit, which is how its disposal can still be seen.
    unit.reset();
    EXPECT_TRUE(hal.units()[0].disposed);
}

TEST(SimSoundServer, ScriptedFailuresAreReturnedUntilClearedAndMissingUnitsAreUnsupported) {
    SimSoundServer hal;
    const auto device = hal.addDevice("Mic");
    const auto gone = common::Status::unavailable("the audio service is restarting");
    hal.failReadDevices(gone);
    EXPECT_EQ(hal.readDevices().status(), gone);
    // An empty status is success and clears the script.
    hal.failReadDevices({});
    ASSERT_TRUE(hal.readDevices().ok());
    EXPECT_EQ(*hal.readDevices(), std::vector<SoundServer::DeviceID>{device});

    hal.failUnitStep(SimSoundServer::UnitStep::start, gone);
    auto unit = std::move(hal.newOutputUnit()).value();
    ASSERT_TRUE(unit->setCurrentDevice(device).ok());
    ASSERT_TRUE(unit->initialize().ok());
    EXPECT_EQ(unit->start(), gone);
    // The same unit is started again: the refused start must not have used it up.
    hal.failUnitStep(SimSoundServer::UnitStep::start, {});
    EXPECT_TRUE(unit->start().ok());
    EXPECT_EQ(unit->setCurrentDevice(999).code(), common::StatusCode::notFound);

    hal.setOutputUnitAvailable(false);
    EXPECT_EQ(hal.newOutputUnit().status().code(), common::StatusCode::unsupported);
    hal.refuseListeners(true);
    EXPECT_FALSE(hal.addListener(SoundServer::Property::devices, [] {}).ok());
}

}  // namespace
}  // namespace tolvane::platform
