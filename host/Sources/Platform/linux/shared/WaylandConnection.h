#pragma once
// Every connection the platform makes to the Wayland compositor goes
// through connectWayland: by the display's name, or, once a process is
// handed its connections (the login screen's engine, an account of its own
// that may not reach the greeter's runtime folder), through the one that
// hands them.

#include <functional>
#include <string>

#include "common/Status.h"

struct wl_display;

namespace tolvane::platform {

// A connection to the compositor at `display` (a socket name or path), or
// null when none answers. While a connector is set, `display` only names
// the compositor in messages and the connection is the connector's.
wl_display* connectWayland(const std::string& display);

// From now on the compositor is reached through connections `connect`
// makes (each a connected socket, which the connection then owns). Set
// before the desktop is chosen.
void connectWaylandThrough(std::function<common::StatusOr<int>()> connect);

}  // namespace tolvane::platform
