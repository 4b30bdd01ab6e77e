#pragma once
// The keymap a Wayland compositor gives its programs: the XKB text its seat's
// keyboard sends (wl_keyboard.keymap), which is the session's layout as the
// compositor configured it. It comes as soon as a program asks for the
// keyboard, focus or not. A seat without a keyboard sends none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct wl_display;

namespace tolvane::platform::WaylandKeymap {

// XKB keycodes are evdev codes plus 8.
constexpr unsigned xkbOffset = 8;

// The keymap of the seat of `display`, an open connection, as xkbcommon
// writes it out; nothing (and why) when the seat has no keyboard or sends a
// keymap xkbcommon cannot read. Dispatches the connection's default queue.
std::optional<std::string> read(wl_display* display, std::string* why = nullptr);
// The same over a connection of its own to `display` (a socket name or path).
std::optional<std::string> read(const std::string& display, std::string* why = nullptr);
// The text of a keymap as wl_keyboard.keymap hands it over (`fd` is closed);
// nothing (and why) when it is no XKB text keymap or cannot be mapped. Not
// compiled.
std::optional<std::string> received(std::uint32_t format, int fd, std::uint32_t size, std::string* why = nullptr);
// `text` compiled and written out again; nothing (and why) when it does not compile.
std::optional<std::string> checked(std::string_view text, std::string* why = nullptr);

}  // namespace tolvane::platform::WaylandKeymap
