/*
 * Drives timed rendering with a manual clock, so callback counts can be compared exactly. One unit
 * is set up, started, halted and removed from under its device in turn while the clock moves on.
 * The count may grow only while the unit runs on a device that is present and not halted.
 */
#include "Platform/sim/SimAudioHAL.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

struct Calls {
    int count = 0;
    static AudioHAL::Status render(void* context, std::uint32_t*, std::uint64_t, std::uint32_t, std::uint32_t frames,
                                   AudioHAL::BufferList* list) {
        auto* self = static_cast<Calls*>(context);
        ++self->count;
        auto* out = static_cast<float*>(list->buffers[0].data);
        // Two samples per frame, each holding the number of the call, so the recorded audio shows
        // which call wrote it.
        for (std::uint32_t i = 0; i < 2 * frames; ++i) out[i] = float(self->count);
        return AudioHAL::noError;
    }
};

TEST(SimAudioHAL, TimedRenderingAsksRunningUnitsOfPresentDevicesAndRecordsTheirAudio) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    SimAudioHAL hal;
    const auto device = hal.addDevice("Mic");
    std::unique_ptr<AudioHAL::OutputUnit> unit;
    ASSERT_EQ(hal.newOutputUnit(unit), AudioHAL::noError);
    Calls calls;
    unit->setCurrentDevice(device);
    unit->setRenderCallback(&Calls::render, &calls);
    unit->initialize();
    hal.startRendering(scheduler, 10ms, 4);
    clock.advance(20ms);
    EXPECT_EQ(calls.count, 0);  // not started yet
    unit->start();
    clock.advance(30ms);
    // 30 ms at a 10 ms period makes three calls of 4 frames with 2 samples each: eight 1s, eight
    // 2s, eight 3s.
    EXPECT_EQ(calls.count, 3);
    EXPECT_EQ(hal.rendered(device), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3,
                                                         3, 3, 3, 3}));
    hal.setHalted(device, true);  // a stalled device
    clock.advance(30ms);
    EXPECT_EQ(calls.count, 3);
    // Unhalted first, so only the removal can account for the count staying at 3.
    hal.setHalted(device, false);
    hal.removeDevice(device);  // a vanished one
    clock.advance(30ms);
    EXPECT_EQ(calls.count, 3);
    hal.stopRendering();
    unit.reset();
    EXPECT_TRUE(hal.units()[0].disposed);
}

}  // namespace
}  // namespace tolvane::platform
