/*
 * Opens connections to the Wayland compositor, either by the display's name or through a
 * process-wide connector once one is set. The connector sits behind a mutex, so setting it and
 * connecting may happen on different threads.
 */
#include "Platform/linux/shared/WaylandConnection.h"

#include <unistd.h>
#include <wayland-client.h>

#include <mutex>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

struct Connector {
    std::mutex mutex;
    std::function<common::StatusOr<int>()> connect;
};

Connector& connector() {
    static auto* c = new Connector;
    return *c;
}

}  // namespace

void connectWaylandThrough(std::function<common::StatusOr<int>()> connect) {
    auto& c = connector();
    std::lock_guard lock(c.mutex);
    c.connect = std::move(connect);
}

wl_display* connectWayland(const std::string& display) {
    std::function<common::StatusOr<int>()> connect;
    {
        auto& c = connector();
        std::lock_guard lock(c.mutex);
        // Copied out so that the connector runs without the mutex held: a slow one does not block
        // connectWaylandThrough().
        connect = c.connect;
    }
    if (!connect) return wl_display_connect(display.c_str());
    auto fd = connect();
    if (!fd.ok()) {
        Log::warn("display", "no connection to the Wayland display " + display + ": " + fd.status().text());
        return nullptr;
    }
    wl_display* connected = wl_display_connect_to_fd(*fd);
    if (!connected) ::close(*fd);
    return connected;
}

}  // namespace tolvane::platform
