/*
 * Checks both routes to a seat's active session. The first test writes logind's state files inside
 * a private environment and compares the yes/no answer, then rewrites the seat's file and waits
 * for the monitor's callback to see each change. The second starts a mock logind on its own bus
 * and compares whole Session values as sessions are added, deactivated and finally lost with the
 * service. Each is skipped where the machine lacks what it needs.
 */
#include "Platform/linux/LinuxSeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/testing/MockLogind.h"
#include "Platform/linux/testing/PrivateLogind.h"

namespace tolvane::platform {
namespace {

using testing::writeLogindFile;

// Words for the three possible answers, used in the failure messages.
std::string text(std::optional<bool> answer) {
    return answer ? (*answer ? "user" : "no user") : "unknown";
}

// seat0 and its sessions as logind writes them: what the seat's active
// session is, and a change from a user's session to the login screen and
// back followed as logind makes it.
TEST(LinuxSeat, ReadsAndFollowsTheActiveSessionOfTheSeat) {
    using namespace std::chrono_literals;
    // The body runs under the private logind and reports by its return value: an empty string for
    // success, otherwise what went wrong first. The assertion is made outside, on that text.
    const auto failure = testing::underPrivateLogind([]() -> std::string {
        const std::string seat = "/run/systemd/seats/seat0";
        const std::string sessions = "/run/systemd/sessions/";
        // Has to come before the first write, while the seat has no file yet.
        if (LinuxSeat::userSessionActive()) return "a seat without logind's file: " + text(LinuxSeat::userSessionActive());
        // The sessions' files exist before a seat file names them, since the class is read from
        // the session's own file.
        writeLogindFile(sessions + "2", "UID=1000\nUSER=ann\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\n");
        writeLogindFile(sessions + "c1", "UID=120\nUSER=gdm\nACTIVE=1\nTYPE=wayland\nCLASS=greeter\nSEAT=seat0\n");
        struct Case {
            const char* what;
            std::string seatFile;
            std::optional<bool> expected;
        };
        // The last case names session 7, which has no file: the seat answers but the class lookup
        // fails, so the result is unknown and not false.
        const Case cases[] = {
            {"no active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", false},
            {"a user's session", "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=c1 2\n", true},
            {"the login screen", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=120\nSESSIONS=c1\n", false},
            {"a session logind has no file of", "IS_SEAT0=1\nACTIVE=7\nACTIVE_UID=1000\n", std::nullopt},
        };
        for (const auto& c : cases) {
            writeLogindFile(seat, c.seatFile);
            if (LinuxSeat::userSessionActive() != c.expected)
                return std::string(c.what) + ": " + text(LinuxSeat::userSessionActive());
        }

        // Followed: each change read on the monitor's loop.
        writeLogindFile(seat, "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=c1 2\n");
        // What the callback uses is declared before the monitor, so on an early return the monitor
        // is destroyed first.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> seen;
        std::vector<std::thread::id> readers;
        auto monitor = LinuxSeat::follow([&] {
            const bool user = LinuxSeat::userSessionActive().value_or(false);
            std::lock_guard lock(mutex);
            // Several calls may come for one change, so repeats are folded: readings of false,
            // false, true are kept as {false, true}.
            if (seen.empty() || seen.back() != user) seen.push_back(user);
            readers.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
        if (!monitor) return "logind's folders not watched";
        // Compares the whole sequence, not just its last value. A callback that reported the
        // starting state, true, would make it {true, false} and fail the first wait.
        const auto awaitSeen = [&](std::vector<bool> wanted) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 5s, [&] { return seen == wanted; });
        };
        writeLogindFile(seat, "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=120\nSESSIONS=c1\n");
        if (!awaitSeen({false})) return "the change to the login screen not followed";
        writeLogindFile(seat, "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=c1 2\n");
        if (!awaitSeen({false, true})) return "the change back to the user's session not followed";
        // The monitor is ended before the recorded thread ids are gone through.
        monitor.reset();
        std::lock_guard lock(mutex);
        for (const auto& reader : readers)
            if (reader == std::this_thread::get_id()) return "a change read on the thread that made the monitor";
        return {};
    });
    // No value at all means the body did not run, which is a skip and not a failure.
    if (!failure) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(*failure, "");
}

// The active session's properties, from logind on the system bus: the login
// screen's session with its display and leader, then a user's; none without
// an active session or once logind is gone.
TEST(LinuxSeat, AsksLogindForTheActiveSession) {
    if (!testing::MockLogind::available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    std::string why;
    auto logind = testing::MockLogind::start(&why);
    ASSERT_TRUE(logind) << why;
    const std::optional<std::string> bus = logind->address();
    // The bus answers here, but no seat object exists on it.
    EXPECT_EQ(LinuxSeat::activeSession("seat0", bus), std::nullopt);  // no seat yet

    ASSERT_TRUE(logind->addSession("c1", 120, "greeter", "x11", ":0", 640));
    EXPECT_EQ(LinuxSeat::activeSession("seat0", bus),
              (LinuxSeat::Session{"c1", "greeter", "x11", 120, ":0", 640}));
    // The newly added session is expected to take over as the active one, though c1 is still
    // there.
    ASSERT_TRUE(logind->addSession("2", 1000, "user", "wayland", "", 2201));
    EXPECT_EQ(LinuxSeat::activeSession("seat0", bus), (LinuxSeat::Session{"2", "user", "wayland", 1000, "", 2201}));
    // An empty id leaves the seat in place with no active session, unlike seat1 below, which was
    // not set up.
    ASSERT_TRUE(logind->activate(""));
    EXPECT_EQ(LinuxSeat::activeSession("seat0", bus), std::nullopt);
    EXPECT_EQ(LinuxSeat::activeSession("seat1", bus), std::nullopt);
    // From here on nothing answers for logind, which has to give none as well.
    logind->stop();
    EXPECT_EQ(LinuxSeat::activeSession("seat0", bus), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
