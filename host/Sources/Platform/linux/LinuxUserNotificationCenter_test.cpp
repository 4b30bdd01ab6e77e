// Notices through a stand-in notification server on a private session bus:
// what reaches the server, a click and an action coming back, a server that
// is missing, one that restarts, and a signal from someone else on the bus.

#include "Platform/linux/LinuxUserNotificationCenter.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "Platform/linux/testing/BusService.h"
#include "common/Log.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::BusService;
using Request = UserNotificationCenter::Request;

// One Notify call as the server got it.
struct Shown {
    std::uint32_t replaces = 0;
    std::string appName, summary, body;
    std::vector<std::string> actions;  // key, label, key, label ...
    std::uint32_t number = 0;          // the one it answered
};

// org.freedesktop.Notifications on the bus, numbering its notices from `first`.
class NotificationServer {
public:
    NotificationServer(const std::string& address, std::uint32_t first) : next_(first) {
        service_ = BusService::start(
            address, {"org.freedesktop.Notifications"},
            {{"/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify", [this](sd_bus_message* m) {
                  Shown s;
                  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                  if (sd_bus_message_read(m, "susss", &app, &s.replaces, &icon, &summary, &body) < 0) return -EINVAL;
                  s.appName = app;
                  s.summary = summary;
                  s.body = body;
                  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return -EINVAL;
                  const char* word = nullptr;
                  while (sd_bus_message_read(m, "s", &word) > 0) s.actions.emplace_back(word);
                  sd_bus_message_exit_container(m);
                  std::lock_guard guard(mutex_);
                  // A number it never gave, or one it closed, is a new notice,
                  // as servers take it.
                  const bool known = closed_.count(s.replaces) == 0 &&
                                     std::any_of(shown_.begin(), shown_.end(),
                                                 [&](const Shown& earlier) { return earlier.number == s.replaces; });
                  s.number = s.replaces && known ? s.replaces : next_++;
                  shown_.push_back(s);
                  changed_.notify_all();
                  return sd_bus_reply_method_return(m, "u", s.number);
              }}});
    }
    bool ok() const { return service_ != nullptr; }

    std::optional<Shown> waitForNotice(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return shown_.size() > index; })) return std::nullopt;
        return shown_[index];
    }
    std::optional<Shown> last() {
        std::lock_guard lock(mutex_);
        if (shown_.empty()) return std::nullopt;
        return shown_.back();
    }
    // The person clicks `key` on notice `number`; the server says so and closes it.
    void click(std::uint32_t number, const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            closed_.insert(number);
        }
        service_->emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                       [&](sd_bus_message* s) { return sd_bus_message_append(s, "us", number, key.c_str()); });
        service_->emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
                       [&](sd_bus_message* s) { return sd_bus_message_append(s, "uu", number, 2u); });
    }

private:
    std::unique_ptr<BusService> service_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::set<std::uint32_t> closed_;
    std::uint32_t next_;
};

// Clicks as the handler hears them.
struct Clicks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> heard;  // identifier, action

    UserNotificationCenter::ClickHandler handler() {
        // Told under the lock: the test may end (and this go) once it sees the click.
        return [this](const Request& r, const std::string& action) {
            std::lock_guard guard(mutex);
            heard.emplace_back(r.identifier, action);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return heard.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return heard.size();
    }
};

// Adds and waits for the outcome.
std::optional<std::string> post(UserNotificationCenter& center, const Request& request) {
    std::promise<std::optional<std::string>> result;
    auto outcome = result.get_future();
    center.add(request, [&](std::optional<std::string> error) { result.set_value(std::move(error)); });
    if (outcome.wait_for(20s) != std::future_status::ready) return std::string("no outcome");
    return outcome.get();
}

class LinuxNotices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        // No notification server is started on demand (Plasma's waits for
        // one that never comes).
        std::string why;
        bus = common::testing::DBusDaemon::start({.activation = false}, &why);
        ASSERT_TRUE(bus) << why;
    }

    std::unique_ptr<common::testing::DBusDaemon> bus;
};

const Request kConnected{"laptop-connected", "Sam's Surface connected", "It can see and control this computer.",
                         {}, {{"disconnect", "Disconnect"}}};

TEST_F(LinuxNotices, ANoticeAndItsActionsReachTheServerAndTheirClicksComeBack) {
    NotificationServer server(bus->address(), 7);
    ASSERT_TRUE(server.ok());
    Clicks clicks;  // outlives the center, whose loop calls it
    LinuxUserNotificationCenter center(bus->address());
    bool granted = false;
    std::promise<void> answered;
    center.requestAuthorization([&](bool g) {
        granted = g;
        answered.set_value();
    });
    answered.get_future().wait();
    EXPECT_TRUE(granted);
    center.setClickHandler(clicks.handler());

    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto first = server.waitForNotice(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->appName, "Korvel");
    EXPECT_EQ(first->summary, kConnected.title);
    EXPECT_EQ(first->body, kConnected.body);
    EXPECT_EQ(first->replaces, 0u);
    EXPECT_EQ(first->actions, (std::vector<std::string>{"default", "Open", "disconnect", "Disconnect"}));

    // The same identifier again replaces the notice the server shows.
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto second = server.waitForNotice(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->replaces, first->number);

    // A click on the notice, then one on its action (each closes it).
    server.click(second->number, "default");
    ASSERT_TRUE(clicks.waitFor(1));
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto third = server.waitForNotice(2);
    ASSERT_TRUE(third);
    EXPECT_NE(third->number, second->number) << "the closed notice came back";
    server.click(third->number, "disconnect");
    ASSERT_TRUE(clicks.waitFor(2));
    std::lock_guard guard(clicks.mutex);
    EXPECT_EQ(clicks.heard, (std::vector<std::pair<std::string, std::string>>{
                                {"laptop-connected", "default"}, {"laptop-connected", "disconnect"}}));
}

TEST_F(LinuxNotices, WithoutAClickHandlerANoticeCarriesNoActions) {
    NotificationServer server(bus->address(), 1);
    ASSERT_TRUE(server.ok());
    LinuxUserNotificationCenter center(bus->address());
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto shown = server.waitForNotice(0);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->actions.empty());
}

// No server: the add says so, and the next one after a server came is shown.
// A server that restarts numbers its notices afresh: nothing of the old
// one's is replaced, and clicks on the new one's come back.
TEST_F(LinuxNotices, AMissingServerFailsTheNoticeAndARestartedOneStartsAfresh) {
    Clicks clicks;  // outlives the center, whose loop calls it
    LinuxUserNotificationCenter center(bus->address());
    center.setClickHandler(clicks.handler());
    const auto missing = post(center, kConnected);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("no notification server"), std::string::npos) << *missing;

    auto first = std::make_unique<NotificationServer>(bus->address(), 40);
    ASSERT_TRUE(first->ok());
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    ASSERT_TRUE(first->waitForNotice(0));

    Log::Capture log;
    first.reset();
    // The centre hears it go (until then a notice would still name its number).
    ASSERT_TRUE(common::testing::waitFor([&] { return log.contains("info [notice] the notification server went away"); },
                                         10s));
    NotificationServer second(bus->address(), 40);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto shown = second.waitForNotice(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->replaces, 0u);
    second.click(shown->number, "disconnect");
    ASSERT_TRUE(clicks.waitFor(1));
}

// Anyone on the bus can send an ActionInvoked signal: only the server's count.
TEST_F(LinuxNotices, AnActionSignalFromAnotherConnectionIsNotTaken) {
    NotificationServer server(bus->address(), 3);
    ASSERT_TRUE(server.ok());
    Clicks clicks;  // outlives the center, whose loop calls it
    LinuxUserNotificationCenter center(bus->address());
    center.setClickHandler(clicks.handler());
    EXPECT_EQ(post(center, kConnected), std::nullopt);
    const auto shown = server.waitForNotice(0);
    ASSERT_TRUE(shown);
    auto stranger = BusService::start(bus->address(), {}, {});
    ASSERT_TRUE(stranger);
    stranger->emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                   [&](sd_bus_message* s) { return sd_bus_message_append(s, "us", shown->number, "disconnect"); });
    // The server's own click, sent after it, comes after it too: the first heard.
    server.click(shown->number, "default");
    ASSERT_TRUE(clicks.waitFor(1));
    std::lock_guard guard(clicks.mutex);
    ASSERT_EQ(clicks.heard.size(), 1u);
    EXPECT_EQ(clicks.heard[0].second, "default");
}


// The headless host's notices: handed to the server; with none, a log line.
TEST_F(LinuxNotices, TheHeadlessHostsNoticesReachTheServerElseTheLog) {
    auto center = std::make_shared<LinuxUserNotificationCenter>(bus->address());
    LinuxNotifications notices(center);
    Log::Capture log;
    notices.post({"laptop-connected", "Sam connected", "It can see and control this computer."});
    center->flush(10s);
    EXPECT_TRUE(log.contains("info [notice] Sam connected: It can see and control this computer."));
    NotificationServer server(bus->address(), 1);
    ASSERT_TRUE(server.ok());
    notices.post({"laptop-disconnected", "Sam disconnected", "The session ended."});
    const auto shown = server.waitForNotice(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Sam disconnected");
}

}  // namespace
}  // namespace tolvane::platform
