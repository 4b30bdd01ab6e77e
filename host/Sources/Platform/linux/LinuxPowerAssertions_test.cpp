#include "Platform/linux/LinuxPowerAssertions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/testing/BusService.h"

namespace tolvane::platform {
namespace {

using testing::BusService;
using Type = PowerAssertions::Type;

// What the stand-ins were asked, and the read ends of logind's locks (end
// of file once the client closed its copy).
struct Record {
    std::mutex m;
    // One line per request in order of arrival, so a comparison checks the order of the requests
    // as well as their content.
    std::vector<std::string> calls;
    // Owned by the Record from the moment a handler pushes them; in the order the locks were
    // handed out.
    std::vector<int> lockEnds;
    void add(std::string call) {
        std::lock_guard guard(m);
        calls.push_back(std::move(call));
    }
    // Returns the calls since the last taken() and leaves the list empty, so an expectation covers
    // only the step just before it.
    std::vector<std::string> taken() {
        std::lock_guard guard(m);
        return std::exchange(calls, {});
    }
    ~Record() {
        for (int fd : lockEnds) ::close(fd);
    }
};

// Nothing ever writes to the pipe, so poll wakes only when the last write end closes, and the read
// then gives 0. A lock still held makes poll run out after 2 s, which answers false.
bool lockReleased(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c;
    return ::read(readEnd, &c, 1) == 0;
}

std::unique_ptr<BusService> standInLogind(const std::string& address, Record& record) {
    return BusService::start(
        address, {"org.freedesktop.login1"},
        {{"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit", [&record](sd_bus_message* m) {
              const char *what, *who, *why, *mode;
              // The four strings point into the message, so they are copied into the record before
              // the handler returns.
              if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
              int ends[2];
              if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
              // The free text goes last because it holds blanks itself: what, who and mode stay
              // single words in front of it.
              record.add(std::string("logind ") + what + " " + who + " " + mode + " " + why);
              {
                  std::lock_guard guard(record.m);
                  record.lockEnds.push_back(ends[0]);
              }
              // sd-bus puts its own duplicate of the descriptor into the reply, so this copy has
              // to be closed whether or not the reply worked. Left open, it would keep the pipe
              // alive in this process and lockReleased() would never see end of file.
              const int r = sd_bus_reply_method_return(m, "h", ends[1]);
              ::close(ends[1]);
              return r;
          }}});
}

std::unique_ptr<BusService> standInPortal(const std::string& address, Record& record) {
    // One fixed request path for every Inhibit, so that the Close method can be registered on it
    // before any request is made.
    const std::string request = "/org/freedesktop/portal/desktop/request/1_1/t1";
    return BusService::start(
        address, {"org.freedesktop.portal.Desktop"},
        {{"/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit",
          [&record, request](sd_bus_message* m) {
              const char* window;
              std::uint32_t flags = 0;
              // Takes only the window and the flags; the read position then stands at the options
              // dictionary, which is walked below.
              if (sd_bus_message_read(m, "su", &window, &flags) < 0) return -EINVAL;
              std::string reason;
              if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
                  // Entering gives 0 at the end of the array, which ends the loop.
                  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                      const char* key;
                      const char* value;
                      sd_bus_message_read(m, "s", &key);
                      // The value is a variant, read here as one that holds a string. The text
                      // belongs to the message, so it is copied into `reason`.
                      if (std::string(key) == "reason" && sd_bus_message_read(m, "v", "s", &value) > 0) {
                          reason = value;
                      } else {
                          // An option that isn't the reason still has to be consumed: sd-bus
                          // refuses to leave a container that has unread content.
                          sd_bus_message_skip(m, "v");
                      }
                      sd_bus_message_exit_container(m);
                  }
                  sd_bus_message_exit_container(m);
              }
              // The flags are recorded as a decimal number: the tests below expect 4 for the
              // system kind and 8 for the display kind.
              record.add("portal " + std::to_string(flags) + " " + reason);
              return sd_bus_reply_method_return(m, "o", request.c_str());
          }},
         {request, "org.freedesktop.portal.Request", "Close", [&record](sd_bus_message* m) {
              record.add("portal close");
              return sd_bus_reply_method_return(m, "");
          }}});
}

// Every Inhibit answers cookie 7, and UnInhibit records the cookie it was given. "screensaver
// release 7" therefore shows that the client kept the cookie and handed it back.
std::unique_ptr<BusService> standInScreenSaver(const std::string& address, Record& record) {
    return BusService::start(
        address, {"org.freedesktop.ScreenSaver"},
        {{"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
          [&record](sd_bus_message* m) {
              const char *app, *reason;
              if (sd_bus_message_read(m, "ss", &app, &reason) < 0) return -EINVAL;
              record.add(std::string("screensaver ") + app + " " + reason);
              return sd_bus_reply_method_return(m, "u", 7u);
          }},
         {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "UnInhibit", [&record](sd_bus_message* m) {
              std::uint32_t cookie = 0;
              sd_bus_message_read(m, "u", &cookie);
              record.add("screensaver release " + std::to_string(cookie));
              return sd_bus_reply_method_return(m, "");
          }}});
}

class LinuxPowerAssertionsTest : public testing::TwoBusTest {
protected:
    LinuxPowerAssertions::Buses buses() const { return {system_->address(), session_->address()}; }

    Record record_;
};

TEST_F(LinuxPowerAssertionsTest, SystemKindBlocksSleepThroughLogindAndThePortalUntilReleased) {
    auto logind = standInLogind(system_->address(), record_);
    auto portal = standInPortal(session_->address(), record_);
    ASSERT_TRUE(logind && portal);
    LinuxPowerAssertions power(buses());
    const auto id = power.create(Type::preventUserIdleSystemSleep, "Korvel keeps this computer awake");
    ASSERT_TRUE(id);
    EXPECT_EQ(power.holders(*id), "logind+portal");
    // The order matters here: logind is asked first, then the portal.
    EXPECT_EQ(record_.taken(), (std::vector<std::string>{"logind sleep:idle Korvel block Korvel keeps this computer awake",
                                                         "portal 4 Korvel keeps this computer awake"}));
    // Only the portal gets a call on release. Letting go of logind's lock is just closing a
    // descriptor, so it shows in the pipe and not in the calls.
    power.release(*id);
    EXPECT_EQ(record_.taken(), std::vector<std::string>{"portal close"});
    EXPECT_TRUE(lockReleased(record_.lockEnds.at(0)));
    EXPECT_EQ(power.holders(*id), "");
    power.release(*id);  // unknown now: ignored
    EXPECT_TRUE(record_.taken().empty());
}

// No portal runs on the session bus here, which is what sends the display assertion to the screen
// saver.
TEST_F(LinuxPowerAssertionsTest, DisplayKindKeepsTheSessionFromIdlingAndFallsBackToTheScreenSaver) {
    auto logind = standInLogind(system_->address(), record_);
    auto saver = standInScreenSaver(session_->address(), record_);
    ASSERT_TRUE(logind && saver);
    {
        // The inner scope destroys `power` while both of its assertions are still held, so what
        // follows it tests the destructor and not release().
        LinuxPowerAssertions power(buses());
        const auto id = power.create(Type::preventUserIdleDisplaySleep, "Korvel is streaming");
        ASSERT_TRUE(id);
        EXPECT_EQ(power.holders(*id), "logind+screensaver");
        EXPECT_EQ(record_.taken(), (std::vector<std::string>{"logind idle Korvel block Korvel is streaming",
                                                             "screensaver Korvel Korvel is streaming"}));
        // A system assertion never touches the screen saver: the display may sleep.
        const auto system = power.create(Type::preventUserIdleSystemSleep, "awake");
        ASSERT_TRUE(system);
        EXPECT_EQ(power.holders(*system), "logind");
        // Drops the logind request of the second assertion, so that the check after the scope sees
        // only what the destructor caused.
        record_.taken();
    }
    // Going away lets go of everything it held.
    EXPECT_EQ(record_.taken(), std::vector<std::string>{"screensaver release 7"});
    // One lock per assertion: the second create() took its own and did not share the first one's.
    ASSERT_EQ(record_.lockEnds.size(), 2u);
    EXPECT_TRUE(lockReleased(record_.lockEnds[0]));
    EXPECT_TRUE(lockReleased(record_.lockEnds[1]));
}

TEST_F(LinuxPowerAssertionsTest, PortalAloneHoldsAndNothingAnsweringRefuses) {
    {
        // With no logind on the system bus, the portal is the only holder left, and one holder is
        // enough for create() to succeed.
        auto portal = standInPortal(session_->address(), record_);
        ASSERT_TRUE(portal);
        LinuxPowerAssertions power(buses());
        const auto id = power.create(Type::preventUserIdleDisplaySleep, "streaming");
        ASSERT_TRUE(id);
        EXPECT_EQ(power.holders(*id), "portal");
        EXPECT_EQ(record_.taken(), std::vector<std::string>{"portal 8 streaming"});
    }
    // `power` ended before `portal` did, so its clean-up may have been recorded; that is not what
    // the rest of the test is about.
    record_.taken();
    // Two ways of finding nobody: here both buses answer but no service is on them, while `noBus`
    // below cannot even connect. Both must refuse the assertion.
    LinuxPowerAssertions nobody(buses());
    EXPECT_FALSE(nobody.create(Type::preventUserIdleSystemSleep, "x"));
    LinuxPowerAssertions noBus({std::string("unix:path=/nonexistent/bus"), std::string("unix:path=/nonexistent/bus")});
    EXPECT_FALSE(noBus.create(Type::preventUserIdleDisplaySleep, "x"));
    std::uint32_t assertion = 0;
    // Unlike create(), declaring activity succeeds without a bus.
    EXPECT_TRUE(noBus.declareUserActivity("Korvel remote input", assertion).ok());
}

TEST_F(LinuxPowerAssertionsTest, DeclaredActivityReachesTheScreenSaverThatTakesIt) {
    using Handler = BusService::Handler;
    // Both handlers record the call before they answer, so the record counts attempts and not
    // successes.
    const Handler takes = [this](sd_bus_message* m) {
        record_.add("activity");
        return sd_bus_reply_method_return(m, "");
    };
    const Handler refuses = [this](sd_bus_message* m) {
        record_.add("activity");
        // The client is expected to turn this D-Bus error into EACCES and to carry the words "not
        // you" into its status text.
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not you");
    };
    struct Case {
        const char* what;
        std::optional<Handler> simulate;  // none: a service without the method (GNOME's)
        common::Status status;
        // Empty for the service without the method, since only the two handlers above record
        // anything.
        std::vector<std::string> calls;  // of three declarations
    };
    const std::vector<Case> cases = {
        {"KDE's screen saver", takes, {}, {"activity", "activity", "activity"}},
        {"GNOME's, which lacks the method: asked once", std::nullopt, {}, {}},
        {"one that refuses",
         refuses,
         common::Status::fromErrno("the screen saver refused the activity: not you", EACCES),
         {"activity", "activity", "activity"}},
    };
    // Each round starts a new service under the same name. `power` and `saver` end with the round,
    // the client first, which frees the name for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Inhibit is there in every case, so the object and its interface exist even where
        // SimulateUserActivity does not.
        std::vector<BusService::Method> methods = {
            {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
             [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 1u); }}};
        if (c.simulate)
            methods.push_back({"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "SimulateUserActivity", *c.simulate});
        auto saver = BusService::start(session_->address(), {"org.freedesktop.ScreenSaver"}, methods);
        ASSERT_TRUE(saver);
        LinuxPowerAssertions power(buses());
        std::uint32_t assertion = 0;
        // Three declarations show that an answer does not change the later ones: the service that
        // refuses is still asked each time and the same error comes back three times.
        for (int i = 0; i < 3; ++i) {
            const auto status = power.declareUserActivity("Korvel remote input", assertion);
            EXPECT_EQ(status, c.status) << status.text();
        }
        EXPECT_EQ(record_.taken(), c.calls);
    }
}

}  // namespace
}  // namespace tolvane::platform
