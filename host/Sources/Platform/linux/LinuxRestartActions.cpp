/*
 * Restarts the machine over D-Bus: the polite way tries a desktop session manager on the session
 * bus and turns to logind on the system bus when there is none, the unattended way goes straight
 * to logind. Both end in call(), whose result is nothing when the request was accepted and the
 * error's text otherwise. politeRestartAsksAppsToQuit uses the same lookup as politeRestart, so
 * the two agree as long as no manager comes or goes in between. Connections are opened for one
 * call and not kept.
 */
#include "Platform/linux/LinuxRestartActions.h"

#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

struct SessionManager {
    const char* name;
    const char* path;
    const char* interface;
    const char* method;
};

// The session managers that restart politely, in the order they are asked.
constexpr SessionManager kSessionManagers[] = {
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Reboot"},
    {"org.kde.Shutdown", "/Shutdown", "org.kde.Shutdown", "logoutAndReboot"},
};

// The first table entry whose name has an owner wins, so GNOME's is taken if both are owned. The
// pointer is into the static table and outlives the connection.
const SessionManager* runningSessionManager(sd_bus* session) {
    for (const auto& manager : kSessionManagers) {
        if (sdbus::hasOwner(session, manager.name)) return &manager;
    }
    return nullptr;
}

// `interactive`: logind's flag (none: the method takes no arguments).
std::optional<std::string> call(sd_bus* bus, const char* name, const char* path, const char* interface,
                                const char* method, std::optional<bool> interactive) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus reads a "b" argument as an int from the variable arguments, hence 1 or 0.
    const int r = interactive
                      ? sd_bus_call_method(bus, name, path, interface, method, &error, nullptr, "b", *interactive ? 1 : 0)
                      : sd_bus_call_method(bus, name, path, interface, method, &error, nullptr, "");
    std::optional<std::string> failure;
    // The text is taken before the error is freed below.
    if (r < 0) failure = sdbus::errorText(error, r);
    sd_bus_error_free(&error);
    return failure;
}

}  // namespace

bool LinuxRestartActions::politeRestartAsksAppsToQuit() {
    auto session = sdbus::open(sdbus::Which::session, buses_.session).valueOr(nullptr);
    return session && runningSessionManager(session.get());
}

std::optional<std::string> LinuxRestartActions::politeRestart() {
    if (auto session = sdbus::open(sdbus::Which::session, buses_.session).valueOr(nullptr)) {
        // Once a manager is found its answer is final: if the call fails, its error is returned
        // and logind is not asked. A session bus that cannot be opened counts as having no
        // manager.
        if (const auto* manager = runningSessionManager(session.get())) {
            Log::info("restart", std::string("asking ") + manager->name + " to restart");
            return call(session.get(), manager->name, manager->path, manager->interface, manager->method, std::nullopt);
        }
    }
    auto system = sdbus::open(sdbus::Which::system, buses_.system);
    if (!system.ok()) return system.status().text();
    Log::info("restart", "no session manager answers; asking logind to restart");
    return call(system->get(), sdbus::kLogin, sdbus::kLoginPath, sdbus::kLoginManager, "Reboot", true);
}

std::optional<std::string> LinuxRestartActions::unattendedRestart() {
    auto system = sdbus::open(sdbus::Which::system, buses_.system);
    if (!system.ok()) return system.status().text();
    Log::info("restart", "asking logind to restart, with no question on the way");
    return call(system->get(), sdbus::kLogin, sdbus::kLoginPath, sdbus::kLoginManager, "Reboot", false);
}

}  // namespace tolvane::platform
