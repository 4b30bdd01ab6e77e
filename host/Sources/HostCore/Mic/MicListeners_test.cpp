/*
 * Runs the device lookup and the process snapshot against a simulated sound server whose reads can
 * be made to fail. The listening decision is tested on hand-built lists, and the last test chains
 * all three calls.
 */
#include "HostCore/Mic/MicListeners.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimSoundServer.h"

namespace tolvane {
namespace {

using platform::SimSoundServer;
using MicListeners::AudioProcess;

constexpr std::int32_t ownPID = 4242;

TEST(MicListeners, FindsTheFirstDeviceWithTheUIDAndSkipsUnreadableOnes) {
    SimSoundServer hal;
    // Three devices share this UID: the first can't be read, so the second must be returned, and
    // the third shows that the earliest readable match wins.
    const auto unreadable = hal.addDevice("korvel_microphone");
    hal.setUIDReadable(unreadable, false);
    hal.addDevice("BuiltIn");
    const auto bridge = hal.addDevice("korvel_microphone");
    hal.addDevice("korvel_microphone");
    EXPECT_EQ(MicListeners::device(hal, "korvel_microphone"), bridge);
    EXPECT_EQ(MicListeners::device(hal, "Nope"), std::nullopt);
    // Once the device list fails, the UID that was found a moment ago gives no device.
    hal.failReadDevices(common::Status::unavailable("the audio service is restarting"));
    EXPECT_EQ(MicListeners::device(hal, "korvel_microphone"), std::nullopt);
}

TEST(MicListeners, ReadsEveryProcessAndTakesFailedReadsAsNothing) {
    SimSoundServer hal;
    hal.addProcess({101, true, std::vector<std::uint32_t>{40, 41}});
    // Nothing can be read for this process, yet it keeps its place in the list with pid -1, not
    // running input and no devices.
    hal.addProcess({std::nullopt, std::nullopt, std::nullopt});
    hal.addProcess({103, false, std::vector<std::uint32_t>{}});
    const auto list = MicListeners::processes(hal);
    EXPECT_EQ(list, (std::vector<AudioProcess>{{101, true, {40, 41}}, {-1, false, {}}, {103, false, {}}}));

    hal.failProcessList(common::Status::unavailable("the audio service is restarting"));
    EXPECT_TRUE(MicListeners::processes(hal).empty());
}

TEST(MicListeners, ListeningNeedsAnotherProcessRunningInputOnTheBridge) {
    constexpr std::uint32_t bridge = 77;
    const struct {
        const char* name;
        std::vector<AudioProcess> processes;
        bool expected;
    } cases[] = {
        {"nobody", {}, false},
        {"another app records from it", {{500, true, {12, bridge}}}, true},
        {"only the host itself", {{ownPID, true, {bridge}}}, false},
        {"lists it but is not recording", {{500, false, {bridge}}}, false},
        {"records from another device", {{500, true, {12}}}, false},
        {"the host and another app", {{ownPID, true, {bridge}}, {501, true, {bridge}}}, true},
    };
    // The host's own entry must be ignored without hiding the others: in the last case pid 501
    // still makes the result true.
    for (const auto& c : cases) {
        EXPECT_EQ(MicListeners::listening(c.processes, bridge, ownPID), c.expected) << c.name;
    }
}

// How the session's watch asks: without the device, the process list is not
// read at all.
TEST(MicListeners, WithoutTheVirtualMicrophoneTheProcessListIsNotRead) {
    SimSoundServer hal;
    hal.addProcess({500, true, std::vector<std::uint32_t>{40}});
    bool listening = false;
    // No device was added, so the lookup gives nullopt and processes() isn't called: the read
    // count stays 0 although process 500 is running input.
    if (auto bridge = MicListeners::device(hal, MicListeners::bridgeUID))
        listening = MicListeners::listening(MicListeners::processes(hal), *bridge, ownPID);
    EXPECT_FALSE(listening);
    EXPECT_EQ(hal.processListReads(), 0);
}

}  // namespace
}  // namespace tolvane
