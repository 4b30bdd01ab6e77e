#pragma once
// A port offset under which the streaming ports are free right now, so that
// tests of sessions and the streaming host run beside each other.

#include <cstdint>

namespace tolvane::testing {

// An offset (from 1000 up, above the kernel's local port range where it
// leaves room) for which the HTTP, HTTPS, RTSP and file TCP ports and
// the video, control, audio and microphone UDP ports are all free.
std::uint16_t freeStreamingPortOffset();

}  // namespace tolvane::testing
