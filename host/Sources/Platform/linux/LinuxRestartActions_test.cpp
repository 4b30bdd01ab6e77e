#include "Platform/linux/LinuxRestartActions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/linux/testing/BusService.h"

namespace tolvane::platform {
namespace {

using testing::BusService;

// The record of received calls, guarded by a mutex because the service handlers add to it while
// the test reads it. all() returns a copy, so the comparison runs without the lock.
struct Calls {
    std::mutex m;
    std::vector<std::string> seen;
    void add(std::string what) {
        std::lock_guard guard(m);
        seen.push_back(std::move(what));
    }
    std::vector<std::string> all() {
        std::lock_guard guard(m);
        return seen;
    }
};

// A service that answers one method, recording the call; `refuse` answers
// with an access-denied error instead.
std::unique_ptr<BusService> answering(const std::string& address, const std::string& name, const std::string& path,
                                      const std::string& interface, const std::string& method, Calls& calls,
                                      bool refuse = false) {
    // The handler keeps a reference to calls, so the list must outlive the service. The fixture's
    // member does, as the tests hold their services in local variables. The other values are
    // captured by copy.
    return BusService::start(address, {name}, {{path, interface, method, [&calls, name, method, refuse](sd_bus_message* m) {
                                                    // Stays -1 when the call carries no boolean, which
                                                    // tells "no argument" from false. GNOME's call is
                                                    // recorded as "org.gnome.SessionManager.Reboot",
                                                    // logind's interactive one as
                                                    // "org.freedesktop.login1.Reboot(true)".
                                                    int flag = -1;
                                                    if (sd_bus_message_has_signature(m, "b")) {
                                                        sd_bus_message_read(m, "b", &flag);
                                                    }
                                                    // Recorded before the refusal is decided, so a
                                                    // refused call is listed too. The bus name is used
                                                    // here, not the interface.
                                                    calls.add(name + "." + method +
                                                              (flag < 0 ? "" : flag ? "(true)" : "(false)"));
                                                    if (refuse) {
                                                        return sd_bus_reply_method_errorf(
                                                            m, SD_BUS_ERROR_ACCESS_DENIED, "Not allowed to reboot");
                                                    }
                                                    return sd_bus_reply_method_return(m, "");
                                                }}});
}

class LinuxRestartActionsTest : public testing::TwoBusTest {
protected:
    // A new object on the fixture's two buses, so the real session and system buses are not
    // touched.
    LinuxRestartActions actions() const { return LinuxRestartActions({system_->address(), session_->address()}); }

    Calls calls_;
};

TEST_F(LinuxRestartActionsTest, TheSessionManagerRestartsPolitelyBeforeLogind) {
    struct Case {
        const char* name;
        const char* path;
        const char* interface;
        const char* method;
    };
    const Case managers[] = {
        {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Reboot"},
        {"org.kde.Shutdown", "/Shutdown", "org.kde.Shutdown", "logoutAndReboot"},
    };
    // logind is there throughout and would accept, so its absence from the list at the end means
    // that it was not asked.
    auto logind = answering(system_->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "Reboot", calls_);
    ASSERT_TRUE(logind);
    for (const auto& c : managers) {
        SCOPED_TRACE(c.name);
        // Ends with the loop body, so GNOME's name is given up before KDE's turn; otherwise
        // GNOME's, being first in the table, would be found again.
        auto manager = answering(session_->address(), c.name, c.path, c.interface, c.method, calls_);
        ASSERT_TRUE(manager);
        auto restart = actions();
        EXPECT_TRUE(restart.politeRestartAsksAppsToQuit());
        EXPECT_EQ(restart.politeRestart(), std::nullopt);
    }
    // One entry for each manager: politeRestartAsksAppsToQuit only looks for an owner and sends no
    // restart.
    EXPECT_EQ(calls_.all(), (std::vector<std::string>{"org.gnome.SessionManager.Reboot", "org.kde.Shutdown.logoutAndReboot"}));
}

TEST_F(LinuxRestartActionsTest, WithoutASessionManagerLogindRebootsInteractivelyAndItsRefusalIsTheAnswer) {
    {
        auto logind = answering(system_->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Reboot", calls_);
        ASSERT_TRUE(logind);
        auto restart = actions();
        EXPECT_FALSE(restart.politeRestartAsksAppsToQuit());
        EXPECT_EQ(restart.politeRestart(), std::nullopt);
        EXPECT_EQ(calls_.all(), std::vector<std::string>{"org.freedesktop.login1.Reboot(true)"});
    }
    // The accepting service went with the block above, which frees the logind name for this one.
    auto refusing = answering(system_->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Reboot", calls_, true);
    ASSERT_TRUE(refusing);
    EXPECT_EQ(actions().politeRestart(), "Not allowed to reboot");

    // With neither bus reachable, the failed session bus is passed over in silence and the system
    // bus error becomes the answer.
    LinuxRestartActions nowhere({std::string("unix:path=/nonexistent/bus"), std::string("unix:path=/nonexistent/bus")});
    EXPECT_FALSE(nowhere.politeRestartAsksAppsToQuit());
    const auto error = nowhere.politeRestart();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("no system bus"), std::string::npos) << *error;
}

// The unattended restart goes to logind, with no question on the way, even
// where a session manager would ask; logind's refusal is the answer.
TEST_F(LinuxRestartActionsTest, TheUnattendedRestartIsLogindsWithoutQuestions) {
    // On the session bus and ready to accept: if the unattended restart asked it, its entry would
    // show up in the list below.
    auto manager = answering(session_->address(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                             "org.gnome.SessionManager", "Reboot", calls_);
    ASSERT_TRUE(manager);
    {
        auto logind = answering(system_->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Reboot", calls_);
        ASSERT_TRUE(logind);
        EXPECT_EQ(actions().unattendedRestart(), std::nullopt);
        EXPECT_EQ(calls_.all(), std::vector<std::string>{"org.freedesktop.login1.Reboot(false)"});
    }
    auto refusing = answering(system_->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Reboot", calls_, true);
    ASSERT_TRUE(refusing);
    EXPECT_EQ(actions().unattendedRestart(), "Not allowed to reboot");
}

}  // namespace
}  // namespace tolvane::platform
