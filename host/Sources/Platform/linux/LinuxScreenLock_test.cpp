#include "Platform/linux/LinuxScreenLock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using Session = ScreenLockState::Session;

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
        ASSERT_EQ(s.has_value(), c.session.has_value()) << c.output;
        if (s) {
            EXPECT_EQ(s->screenIsLocked, c.session->screenIsLocked) << c.output;
            EXPECT_EQ(s->onConsole, c.session->onConsole) << c.output;
        }
    }
}

// A stand-in for loginctl that prints its arguments' answer.
std::string script(const common::testing::TempDir& dir, const std::string& body) {
    const auto path = dir.path() / "tool";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(LinuxScreenLockState, ReadsTheSessionThroughLoginctl) {
    common::testing::TempDir dir;
    LinuxScreenLockState state(script(dir, "[ \"$1\" = show-session ] && printf 'LockedHint=yes\\nActive=yes\\n'"));
    const auto s = state.currentSession();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->screenIsLocked, true);
    LinuxScreenLockState failing(script(dir, "exit 1"));
    EXPECT_FALSE(failing.currentSession());
    EXPECT_TRUE(LinuxScreenLocker(script(dir, "exit 0")).canLock());
}

}  // namespace
}  // namespace tolvane::platform
