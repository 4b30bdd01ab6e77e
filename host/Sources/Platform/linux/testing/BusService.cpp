/*
 * Puts a fake service on a bus and answers its method calls from a table of handlers. start()
 * connects, claims the names, installs a message filter and then starts a thread running serve(),
 * which feeds incoming messages to dispatch(). Both serve() and emit() use the one connection
 * under lock_, which serve() gives up while it waits. The destructor stops the thread before it
 * releases the connection.
 */
#include "Platform/linux/testing/BusService.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolvane::platform::testing {

std::unique_ptr<BusService> BusService::start(const std::string& address, const std::vector<std::string>& names,
                                              std::vector<Method> methods) {
    std::unique_ptr<BusService> service(new BusService());
    int r = sd_bus_new(&service->bus_);
    if (r >= 0) r = sd_bus_set_address(service->bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(service->bus_, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(service->bus_, 1);
    if (r >= 0) r = sd_bus_start(service->bus_);
    // Each step runs only while r is still non-negative, so r ends up as the first error, which
    // the failure below reports.
    for (const auto& name : names) {
        if (r >= 0) r = sd_bus_request_name(service->bus_, name.c_str(), 0);
    }
    if (r >= 0) r = sd_bus_add_filter(service->bus_, &service->slot_, &BusService::dispatch, service.get());
    if (r < 0) {
        ADD_FAILURE() << "stand-in service: " << std::strerror(-r);
        return nullptr;
    }
    // Filled before the thread starts, so dispatch() can read the table without further locking.
    service->methods_ = std::move(methods);
    service->thread_ = std::thread([raw = service.get()] { raw->serve(); });
    return service;
}

BusService::~BusService() {
    stopping_ = true;
    // The thread uses the connection until it ends; after a failed start there is none to join.
    if (thread_.joinable()) thread_.join();
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

int BusService::dispatch(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<BusService*>(data);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (!path || !interface || !member) return 0;
    for (auto& method : self->methods_) {
        if (method.path == path && method.interface == interface && method.member == member) {
            return method.handler(m) < 0 ? -EIO : 1;
        }
    }
    // Zero passes the message on to sd-bus's own handling.
    return 0;
}

void BusService::serve() {
    while (!stopping_) {
        {
            std::lock_guard guard(lock_);
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
        }
        // Waits outside the lock so that emit() gets a turn; 20000 microseconds bound how late
        // stopping_ is noticed.
        sd_bus_wait(bus_, 20000);
    }
}

void BusService::emit(const std::string& path, const std::string& interface, const std::string& member,
                      const std::function<int(sd_bus_message*)>& append) {
    std::lock_guard guard(lock_);
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus_, &signal, path.c_str(), interface.c_str(), member.c_str());
    if (r >= 0 && append) r = append(signal);
    if (r >= 0) r = sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_flush(bus_);
    EXPECT_GE(r, 0) << "stand-in signal " << member;
}

}  // namespace tolvane::platform::testing
