/*
 * Turns typed characters into keysyms and finishes each request on a Wayland connection by
 * flushing it and draining replies without waiting.
 */
#include "Platform/linux/shared/WaylandInput.h"

#include <poll.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>

namespace tolvane::platform::WaylandInput {

// Line feed needs its own case, since xkbcommon would map it to Linefeed rather than Return.
std::uint32_t keysymOf(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XKB_KEY_Return;
        case U'\t':
            return XKB_KEY_Tab;
        case U'\b':
            return XKB_KEY_BackSpace;
        default:
            return xkb_utf32_to_keysym(std::uint32_t(c));
    }
}

common::Status send(wl_display* display, const std::string& lost) {
    // A full socket keeps the rest for the next flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) return common::Status::fromErrno(lost);
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        wl_display_read_events(display);
    } else {
        // Every successful prepare_read has to end in a read or a cancel, or other threads reading
        // this display would block.
        wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
    if (wl_display_get_error(display) != 0) return common::Status::unavailable(lost);
    return {};
}

}  // namespace tolvane::platform::WaylandInput
