#include "Platform/linux/x11/X11UserActivity.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <thread>

#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/testing/X11ServerTest.h"
#include "Platform/linux/x11/X11KeyboardLayout.h"
#include "Platform/sim/SimPowerAssertions.h"
#include "common/Process.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;

class X11DesktopTest : public testing::X11ServerTest {
protected:

    // How long the server has seen no input, in ms.
    unsigned long idle() {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(x_->display(), DefaultRootWindow(x_->display()), info);
        const unsigned long ms = info->idle;
        XFree(info);
        return ms;
    }

};

TEST_F(X11DesktopTest, UserActivityResetsTheScreenSaverAndKeepsTheAssertions) {
    auto power = std::make_shared<SimPowerAssertions>();
    X11UserActivity activity(power, server_->displayName());
    // Let the server be idle for a while first.
    for (int i = 0; i < 500 && idle() < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto before = idle();
    ASSERT_GE(before, 300u);
    std::uint32_t id = 0;
    EXPECT_TRUE(activity.declareUserActivity("remote input", id).ok());
    EXPECT_LT(idle(), before);
    EXPECT_TRUE(activity.create(PowerAssertions::Type::preventUserIdleSystemSleep, "streaming"));

    server_->kill();
    EXPECT_EQ(activity.declareUserActivity("remote input", id),
              common::Status::unavailable("couldn't reset the screen saver: X display " + server_->displayName() +
                                          " is gone"));
}

TEST_F(X11DesktopTest, KeyboardLayoutFollowsTheServersLayout) {
    X11KeyboardLayout layout(server_->displayName());
    auto text = [&](const std::vector<KeyboardLayout::Key>& keys, std::uint16_t code, std::uint8_t mods) {
        for (const auto& k : keys)
            if (k.keyCode == code && k.modifiers == mods) return k.text;
        return std::u16string();
    };
    auto us = layout.currentKeys();
    ASSERT_TRUE(us);
    EXPECT_EQ(text(*us, 0, 0x00), u"a");
    EXPECT_EQ(text(*us, 0, 0x02), u"A");
    EXPECT_EQ(text(*us, 0, 0x04), u"A");
    EXPECT_EQ(text(*us, 19, 0x02), u"@");
    EXPECT_EQ(text(*us, 18, 0x04), u"1");

    const auto program = common::findProgram("setxkbmap");
    if (!program) GTEST_SKIP() << "setxkbmap is not installed";
    common::ProcessOptions options;
    options.argv = {*program, "-display", server_->displayName(), "de"};
    ASSERT_EQ(common::runProcess(options, {}, std::chrono::seconds(20)).exitStatus, 0);
    auto de = layout.currentKeys();
    ASSERT_TRUE(de);
    // Shift+2 is a double quote on a German keyboard.
    EXPECT_EQ(text(*de, 19, 0x02), u"\"");
    EXPECT_EQ(text(*de, 16, 0x02), u"Y");
    EXPECT_EQ(text(*de, 0, 0x08), u"");  // Option is Alt here: no text
}

}  // namespace
}  // namespace tolvane::platform
