#pragma once
// logind for tests: python3-dbusmock's logind template (run by
// /usr/bin/python3) on a private bus that stands for the system bus, with
// helpers to add sessions and set their properties as logind would. Tests
// skip when dbus-daemon or python3-dbusmock is missing.

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/Process.h"
#include "common/testing/DBusDaemon.h"

namespace tolvane::platform::testing {

class MockLogind {
public:
    static bool available();
    // Nothing (the reason in `error`) when the bus or the mock cannot start.
    static std::unique_ptr<MockLogind> start(std::string* error);
    ~MockLogind();
    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    // The private system bus's address.
    const std::string& address() const { return bus_->address(); }

    // Adds session `id` on seat0 for `uid` (made the seat's active one when
    // `active`), of class `sessionClass`, type `type`, X display `display`
    // and leader `leader`; false when the mock refused.
    bool addSession(const std::string& id, uid_t uid, const std::string& sessionClass, const std::string& type,
                    const std::string& display, pid_t leader, bool active = true);
    // Makes `id` the seat's active session ("" for none).
    bool activate(const std::string& id);
    // Stops answering (logind gone).
    void stop();

private:
    MockLogind() = default;
    bool call(const std::string& path, const std::string& interface, const std::string& member,
              const std::string& signature, const std::vector<std::string>& arguments);

    std::unique_ptr<common::testing::DBusDaemon> bus_;
    std::unique_ptr<common::Subprocess> mock_;
};

}  // namespace tolvane::platform::testing
