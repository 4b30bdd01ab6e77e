#include "Platform/linux/LinuxScreenLock.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "Platform/linux/testing/BusService.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using Session = ScreenLockState::Session;

// A key that is named with a value other than yes or no still makes a session, with that fact
// unknown: "LockedHint=maybe" gives two unknown facts. Output that names neither key gives no
// session at all. The order of the keys does not matter.
TEST(LinuxScreenLockState, ParsesLoginctlProperties) {
    struct Case {
        const char* output;
        std::optional<Session> session;
    };
    const Case cases[] = {
        {"LockedHint=yes\nActive=yes\n", Session{true, true}},
        {"Active=no\nLockedHint=no\n", Session{false, false}},
        {"LockedHint=maybe\n", Session{std::nullopt, std::nullopt}},
        {"", std::nullopt},
        {"Other=1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = LinuxScreenLockState::parse(c.output);
        // Asserted first, so that c.session is known to hold a value when it is read below.
        ASSERT_EQ(s.has_value(), c.session.has_value()) << c.output;
        if (s) {
            EXPECT_EQ(s->screenIsLocked, c.session->screenIsLocked) << c.output;
            EXPECT_EQ(s->onConsole, c.session->onConsole) << c.output;
        }
    }
}

// A stand-in for loginctl that prints its arguments' answer.
std::string script(const common::testing::TempDir& dir, const std::string& body) {
    // One fixed name: a second script in the same directory replaces the first, so a state must be
    // done with its tool before the next one is written.
    const auto path = dir.path() / "tool";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// No socket is at this path, so opening the bus fails and currentSession falls back to loginctl.
constexpr const char* kNoBus = "unix:path=/nonexistent/system_bus_socket";

TEST(LinuxScreenLockState, ReadsTheSessionThroughLoginctlWithoutASystemBus) {
    common::testing::TempDir dir;
    // Answers only when the first argument is show-session; with another one the script fails and
    // the state would be unknown.
    LinuxScreenLockState state(script(dir, "[ \"$1\" = show-session ] && printf 'LockedHint=yes\\nActive=yes\\n'"),
                               kNoBus);
    const auto s = state.currentSession();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->screenIsLocked, true);
    // A loginctl with no answer is not started again at every poll.
    const auto runs = dir.path() / "runs";
    // Adds a line to the runs file each time it is started, then fails. The first poll remembers
    // the failure and the second returns before starting it, so one line is left.
    LinuxScreenLockState failing(script(dir, "echo run >> '" + runs.string() + "'; exit 1"), kNoBus);
    EXPECT_FALSE(failing.currentSession());
    EXPECT_FALSE(failing.currentSession());
    std::ifstream counted(runs);
    int lines = 0;
    for (std::string line; std::getline(counted, line);) ++lines;
    EXPECT_EQ(lines, 1);
    // canLock only asks whether a tool is known; the script is not run.
    EXPECT_TRUE(LinuxScreenLocker(script(dir, "exit 0")).canLock());
}

// logind on a private bus with one session, "7", whose properties the test
// sets; it counts the times they are asked for.
class StandInLogin {
public:
    // GetSession hands out this path and the property signals are sent from it. The two must be
    // the same, since the state follows only the object it was given.
    static constexpr const char* kPath = "/org/freedesktop/login1/session/_37";
    static constexpr const char* kSession = "org.freedesktop.login1.Session";

    explicit StandInLogin(const std::string& address) {
        using testing::BusService;
        service_ = BusService::start(
            address, {"org.freedesktop.login1"},
            {
                {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                 [](sd_bus_message* m) {
                     const char* id = nullptr;
                     // Only "7" is known. Another id gets an error, which makes the state's search
                     // for the session fail.
                     if (sd_bus_message_read(m, "s", &id) < 0 || std::string(id) != "7") {
                         return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSuchSession", "no session");
                     }
                     return sd_bus_reply_method_return(m, "o", kPath);
                 }},
                {"/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties", "Get",
                 [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "v", "s", "7"); }},
                {kPath, "org.freedesktop.DBus.Properties", "GetAll",
                 [this](sd_bus_message* m) {
                     // Only GetAll is counted; looking up the session or its id does not raise the
                     // number.
                     ++reads_;
                     std::lock_guard guard(mutex_);
                     return sd_bus_reply_method_return(m, "a{sv}", 3, "Id", "s", "7", "LockedHint", "b", locked_,
                                                       "Active", "b", active_);
                 }},
            });
    }
    // To be checked before a signal is sent, as the methods below use the service without testing
    // it.
    bool running() const { return service_ != nullptr; }
    int reads() const { return reads_; }

    // Changes the lock and tells it as logind does, with the new value.
    void setLocked(bool locked) {
        {
            // The value is stored before the signal goes out, so a GetAll prompted by the signal
            // already gets the new one.
            std::lock_guard guard(mutex_);
            locked_ = locked;
        }
        service_->emit(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", [locked](sd_bus_message* s) {
            // One changed property with its value, then an empty list of invalidated names.
            return sd_bus_message_append(s, "sa{sv}as", kSession, 1, "LockedHint", "b", locked, 0);
        });
    }

    // Changes whether the session is in front and tells only that it changed.
    void setActiveQuietly(bool active) {
        {
            std::lock_guard guard(mutex_);
            active_ = active;
        }
        service_->emit(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", [](sd_bus_message* s) {
            // The reverse of setLocked: no changed values and one invalidated name, which makes
            // the state forget what it knew and read again.
            return sd_bus_message_append(s, "sa{sv}as", kSession, 0, 1, "Active");
        });
    }

    // Tells that the session ended.
    void removeSession() {
        // Only the signal is sent. GetSession goes on answering for "7", so the state can find the
        // session again.
        service_->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved",
                       [](sd_bus_message* s) { return sd_bus_message_append(s, "so", "7", kPath); });
    }

private:
    std::unique_ptr<testing::BusService> service_;
    std::atomic<int> reads_{0};
    std::mutex mutex_;
    // Ints rather than bools because sd-bus takes "b" values as int.
    int locked_ = 0;
    int active_ = 1;
};

// Gives the test a D-Bus daemon of its own. Without dbus-daemon installed the tests are skipped,
// and a daemon that does not start fails them before their bodies run.
class LinuxScreenLockOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        std::string why;
        bus_ = common::testing::DBusDaemon::start(&why);
        ASSERT_TRUE(bus_) << why;
    }

    // A loginctl that would say "locked": it must not be asked while there is a bus.
    std::string loginctl() { return script(dir_, "printf 'LockedHint=yes\\nActive=yes\\n'"); }

    common::testing::TempDir dir_;
    std::unique_ptr<common::testing::DBusDaemon> bus_;
};

TEST_F(LinuxScreenLockOnBus, FollowsTheSessionWithoutAskingWhileNothingChanges) {
    // The session named by the environment, or the one logind calls "auto".
    for (const char* sessionId : {"7", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(sessionId ? sessionId : "auto");
        common::testing::ScopedEnv env("XDG_SESSION_ID", sessionId);
        StandInLogin logind(bus_->address());
        ASSERT_TRUE(logind.running());
        LinuxScreenLockState state(loginctl(), bus_->address());

        auto s = state.currentSession();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->screenIsLocked, false);
        EXPECT_EQ(s->onConsole, true);
        // The first poll read the properties once; these five find no signal and answer from what
        // is known.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(state.currentSession());
        EXPECT_EQ(logind.reads(), 1);

        // A change comes with its value: nothing is asked.
        logind.setLocked(true);
        EXPECT_TRUE(common::testing::waitFor([&] {
            const auto now = state.currentSession();
            return now && now->screenIsLocked == true;
        }));
        // The signal named only LockedHint. The other fact is carried over from the earlier
        // reading.
        EXPECT_EQ(state.currentSession()->onConsole, true);
        EXPECT_EQ(logind.reads(), 1);

        // A change told without its value is read again.
        logind.setActiveQuietly(false);
        EXPECT_TRUE(common::testing::waitFor([&] {
            const auto now = state.currentSession();
            return now && now->onConsole == false;
        }));
        EXPECT_EQ(state.currentSession()->screenIsLocked, true);
        EXPECT_EQ(logind.reads(), 2);

        // The session that ended is looked for again, and read again.
        logind.removeSession();
        // The signal names the followed id, so the state drops its watch, finds the session anew
        // and reads it a third time.
        EXPECT_TRUE(common::testing::waitFor([&] { return state.currentSession() && logind.reads() == 3; }));
    }
}

TEST_F(LinuxScreenLockOnBus, WithoutLogindTheStateIsUnknownUntilItComes) {
    common::testing::ScopedEnv env("XDG_SESSION_ID", "7");
    LinuxScreenLockState state(loginctl(), bus_->address());
    // The bus opens but nobody owns logind's name. The answer is unknown rather than loginctl's
    // "locked".
    EXPECT_FALSE(state.currentSession());
    {
        StandInLogin logind(bus_->address());
        ASSERT_TRUE(logind.running());
        const auto s = state.currentSession();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->screenIsLocked, false);
    }
    // logind went: what it said is no longer taken for the truth.
    EXPECT_TRUE(common::testing::waitFor([&] { return !state.currentSession(); }));

    StandInLogin back(bus_->address());
    ASSERT_TRUE(back.running());
    // Sent while the state follows no session, so the signal goes unheard. The lock is learned
    // from the one full reading in the poll below.
    back.setLocked(true);
    const auto s = state.currentSession();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->screenIsLocked, true);
    EXPECT_EQ(back.reads(), 1);
}

TEST_F(LinuxScreenLockOnBus, AnUnknownSessionIsUnknown) {
    common::testing::ScopedEnv env("XDG_SESSION_ID", "8");
    StandInLogin logind(bus_->address());
    ASSERT_TRUE(logind.running());
    LinuxScreenLockState state(loginctl(), bus_->address());
    EXPECT_FALSE(state.currentSession());
    // The search ended at GetSession's error, so the properties were not asked for.
    EXPECT_EQ(logind.reads(), 0);
}

}  // namespace
}  // namespace tolvane::platform
