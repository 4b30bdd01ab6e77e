#pragma once
// A stand-in D-Bus service for tests: it owns the given names on a (private)
// bus and answers the listed methods from handlers, on a thread of its own,
// so the code under test can make its calls synchronously. Calls to methods
// it does not list get D-Bus's unknown-method error (the bus's own calls,
// such as Peer.Ping, are answered as usual).

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/DBusDaemon.h"

namespace tolvane::platform::testing {

class BusService {
public:
    // Answers `call` (sd_bus_reply_method_return/_error); runs on the
    // service's thread.
    using Handler = std::function<int(sd_bus_message* call)>;
    struct Method {
        std::string path, interface, member;
        Handler handler;
    };

    // Nothing (and a test failure) when the bus or a name cannot be had.
    static std::unique_ptr<BusService> start(const std::string& address, const std::vector<std::string>& names,
                                             std::vector<Method> methods);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Emits a signal from the service's connection (any thread, a handler too; serialised
    // with the service's own work).
    void emit(const std::string& path, const std::string& interface, const std::string& member,
              const std::function<int(sd_bus_message*)>& append);

private:
    BusService() = default;
    static int dispatch(sd_bus_message* m, void* data, sd_bus_error* error);
    void serve();

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::vector<Method> methods_;
    std::atomic<bool> stopping_{false};
    std::recursive_mutex lock_;  // the connection is used by the serving thread and emit() (handlers may emit)
    std::thread thread_;
};

// A fixture with two private buses standing for the system and the session
// bus; skipped without dbus-daemon.
class TwoBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        std::string why;
        system_ = common::testing::DBusDaemon::start(&why);
        session_ = common::testing::DBusDaemon::start(&why);
        ASSERT_TRUE(system_ && session_) << why;
    }

    std::unique_ptr<common::testing::DBusDaemon> system_, session_;
};

}  // namespace tolvane::platform::testing
