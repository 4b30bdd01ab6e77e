/*
 * Registers two services and checks that ids differ and that a missing daemon is logged once,
 * whichever way the machine is set up.
 */
#include "Platform/linux/LinuxServiceAdvertiser.h"

#include <gtest/gtest.h>

#include "common/Log.h"

namespace tolvane::platform {
namespace {

TEST(LinuxServiceAdvertiser, CarriesOnWithoutADaemonAndSaysSoOnce) {
    Log::Capture log;
    LinuxServiceAdvertiser adv;
    const auto a = adv.advertise({"Tolvane Test", "_nvstream._tcp", 47989});
    const auto b = adv.advertise({"Tolvane Test 2", "_nvstream._tcp", 48989});
    EXPECT_NE(a, b);
    if (adv.connected()) {
        // A daemon runs on this machine: the services went to it.
        EXPECT_EQ(log.count("not advertising on the local network"), 0u);
    } else {
        EXPECT_EQ(log.count("WARN [avahi] not advertising on the local network: "), 1u);
    }
    adv.stop(a);
    adv.stop(b);
    // A second stop of the same id has to be harmless.
    adv.stop(a);
}

}  // namespace
}  // namespace tolvane::platform
