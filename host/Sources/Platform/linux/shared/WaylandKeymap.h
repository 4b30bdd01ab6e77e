#pragma once
// The keymap a Wayland compositor gives its programs: the XKB text its seat's
// keyboard sends (wl_keyboard.keymap), which is the session's layout as the
// compositor configured it. It comes as soon as a program asks for the
// keyboard, focus or not. A seat without a keyboard sends none.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Status.h"

struct wl_display;
struct xkb_context;
struct xkb_keymap;

namespace tolvane::platform::WaylandKeymap {

// XKB keycodes are evdev codes plus 8.
constexpr unsigned xkbOffset = 8;

// The keymap of the seat of `display`, an open connection, as xkbcommon
// writes it out. Unavailable when the compositor has no seat, its seat no
// keyboard or it closes the connection; failed when it sends no keymap or one
// xkbcommon cannot read. Dispatches the connection's default queue.
common::StatusOr<std::string> read(wl_display* display);
// The same over a connection of its own to `display` (a socket name or
// path); unavailable when no compositor answers there.
common::StatusOr<std::string> read(const std::string& display);
// The text of a keymap as wl_keyboard.keymap hands it over (`fd` is closed);
// failed when it is no XKB text keymap or cannot be mapped. Not compiled.
common::StatusOr<std::string> received(std::uint32_t format, int fd, std::uint32_t size);
// `text` compiled and written out again; failed when it does not compile.
common::StatusOr<std::string> checked(std::string_view text);
// `text` (up to its first NUL) compiled in `context`, or null when it does
// not compile. The one way keymap texts are compiled here: xkbcommon 1.5's
// parser writes through a null pointer on some texts that are no keymap,
// which are refused before they reach it.
xkb_keymap* compile(xkb_context* context, std::string_view text);

}  // namespace tolvane::platform::WaylandKeymap
