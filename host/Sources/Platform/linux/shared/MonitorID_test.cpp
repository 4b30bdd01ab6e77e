/*
 * Checks that equal inputs hash alike and that another name or EDID changes the result.
 */
#include "Platform/linux/shared/MonitorID.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(MonitorID, DependsOnTheNameAndTheEDIDOnly) {
    const std::vector<std::uint8_t> edid(128, 7);
    EXPECT_EQ(monitorID("HDMI-1", edid), monitorID("HDMI-1", edid));
    EXPECT_NE(monitorID("HDMI-1", edid), monitorID("HDMI-2", edid));
    // An empty EDID is accepted: the name and separator alone are hashed.
    EXPECT_NE(monitorID("HDMI-1", edid), monitorID("HDMI-1", {}));
}

}  // namespace
}  // namespace tolvane::platform
