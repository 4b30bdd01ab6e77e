#pragma once
// The port offset of a test's host: every port of its PortLayout reserved for
// the test process against the tests of other processes, and free now.

#include <cstdint>

#include "HostCore/Core/PortLayout.h"
#include "common/testing/PortReservations.h"

namespace tolvane::testing {

// An offset whose HTTPS, HTTP, RTSP and file TCP ports and video, control,
// audio and microphone UDP ports no other test process holds and nothing
// has bound, above the kernel's local port range where it leaves room; the
// ports stay the process's until it ends, so a session that binds its UDP
// ports only at launch still finds them free. Two calls give layouts that
// share no port.
inline std::uint16_t reservedPortOffset() {
    return common::testing::reservedPortOffset({PortLayout::httpsBase, PortLayout::httpBase, PortLayout::videoBase,
                                                PortLayout::controlBase, PortLayout::audioBase, PortLayout::rtspBase,
                                                PortLayout::micBase, PortLayout::filesBase});
}

}  // namespace tolvane::testing
