#include "Platform/linux/shared/SdBus.h"

#include <cstring>

namespace tolvane::platform::sdbus {

Bus open(Which which, const std::optional<std::string>& address, std::string& why) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address) {
        r = sd_bus_new(&raw);
        if (r >= 0) r = sd_bus_set_address(raw, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_negotiate_fds(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
    } else {
        r = which == Which::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    }
    Bus bus(raw);
    if (r < 0) {
        why = std::string(which == Which::system ? "no system bus: " : "no session bus: ") + std::strerror(-r);
        return nullptr;
    }
    return bus;
}

bool hasOwner(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", name);
    int owned = 0;
    if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
}

std::string errorText(const sd_bus_error& error, int r) {
    if (error.message && *error.message) return error.message;
    if (error.name && *error.name) return error.name;
    return std::strerror(r < 0 ? -r : r);
}

void drain(sd_bus* bus) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
}

}  // namespace tolvane::platform::sdbus
