#pragma once
// What the input protocols on a Wayland connection of their own share
// (wlroots' virtual keyboard and pointer, KWin's fake input): the keysym of a
// typed character, and the end of an event on the connection.

#include <cstdint>
#include <string>

#include "common/Status.h"

struct wl_display;

namespace tolvane::platform::WaylandInput {

// The keysym a character of typed text stands for (a line break is Return,
// a tab Tab, a backspace BackSpace); 0 for none.
std::uint32_t keysymOf(char32_t c);

// Sends what the requests queued and reads what the compositor sent without
// waiting, so that its messages never pile up. A failure says the connection
// is gone, in the words of `lost`.
common::Status send(wl_display* display, const std::string& lost);

}  // namespace tolvane::platform::WaylandInput
