// What KWin does with the host's screen cast and fake input while Plasma's
// screen locker is up: a headless KWin with its locker and greeter
// (common/testing/KWinSession.h, `lockScreen`), locked through
// org.freedesktop.ScreenSaver as Plasma locks, and unlocked by the password
// typed through fake input, as a laptop types it.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "Platform/linux/kwin/KWinConnection.h"
#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinInputEvents.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "Platform/linux/testing/SentEvents.h"
#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using namespace std::chrono_literals;

// Asks KWin's screen saver service: Lock, or GetActive (whether locked).
struct ScreenSaver {
    explicit ScreenSaver(const std::string& address) {
        if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0)
            return;
        ADD_FAILURE() << "no session bus at " << address;
    }
    ~ScreenSaver() { sd_bus_flush_close_unref(bus); }
    bool lock() {
        return sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "Lock", nullptr, nullptr, "") >= 0;
    }
    std::optional<bool> active() {
        sd_bus_message* reply = nullptr;
        int active = 0;
        const int r = sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/ScreenSaver",
                                         "org.freedesktop.ScreenSaver", "GetActive", nullptr, &reply, "");
        const bool read = r >= 0 && sd_bus_message_read(reply, "b", &active) >= 0;
        sd_bus_message_unref(reply);
        if (!read) return std::nullopt;
        return active != 0;
    }
    sd_bus* bus = nullptr;
};

// Types `text` and Return through fake input.
void typeLine(InputEvents& input, const std::u16string& text) {
    EXPECT_TRUE(input.post(testing::sentText(text)).ok());
    EXPECT_TRUE(input.post(testing::sentKey(0x0D, true)).ok());
    EXPECT_TRUE(input.post(testing::sentKey(0x0D, false)).ok());
}

TEST(KWinLockScreenTest, TheLaptopTypesThePasswordIntoTheLockScreen) {
    std::string why;
    auto options = testing::kwinAllowing({"org_kde_kwin_fake_input", "zkde_screencast_unstable_v1"});
    options.lockScreen = true;
    options.lockPassword = "k0rvel lock";
    auto session = KWinSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openKWinDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    KWinInputEvents input(session->waylandDisplay(), displays);
    ASSERT_TRUE(input.isTrusted());
    auto outputs = displays->connection()->outputs();
    ASSERT_TRUE(outputs && !outputs->empty());
    auto cast = displays->connection()->streamOutput(outputs->front().connector, false);
    ASSERT_TRUE(cast.ok()) << cast.status().text();

    ScreenSaver saver(session->busAddress());
    ASSERT_EQ(saver.active(), false);
    ASSERT_TRUE(saver.lock());
    ASSERT_TRUE(waitFor([&] { return saver.active() == true; }, 20s));
    // The cast goes on while the locker is up, and a new one is made.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE((*cast)->closed());
    auto during = displays->connection()->streamOutput(outputs->front().connector, false);
    EXPECT_TRUE(during.ok()) << during.status().text();
    if (during.ok()) EXPECT_FALSE((*during)->closed());

    // Wrong passwords leave it locked (the greeter takes the keys and checks
    // them; nothing else unlocks it, no grace time either). The right one,
    // typed the same way, unlocks. Keys typed while the greeter is still
    // starting, or for a moment after a failed check, are not taken, and a
    // field left holding an earlier attempt would run into the next: so the
    // field is emptied and the password typed again until the greeter takes
    // it.
    for (int i = 0; i < 4; ++i) {
        typeLine(input, u"wrong");
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(saver.active(), true) << "a wrong password unlocked the screen";
    }
    bool unlocked = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!unlocked && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 24; ++i) {
            EXPECT_TRUE(input.post(testing::sentKey(0x08, true)).ok());
            EXPECT_TRUE(input.post(testing::sentKey(0x08, false)).ok());
        }
        typeLine(input, u"k0rvel lock");
        unlocked = waitFor([&] { return saver.active() == false; }, 5s);
    }
    EXPECT_TRUE(unlocked) << "the password typed through fake input did not unlock the screen";
    EXPECT_FALSE((*cast)->closed());
}

}  // namespace
}  // namespace tolvane::platform
