/*
 * Checks how a DISPLAY value becomes a local display number, and when input counts as available
 * for a given device path and a folder of display sockets. The second test works in a temporary
 * folder with its own DISPLAY, so the machine's real device and X server can't change the result.
 */
#include "Platform/linux/LinuxAccessibilityTrust.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;

TEST(LinuxAccessibilityTrust, LocalDisplayNumbers) {
    struct Case {
        const char* display;
        std::optional<int> number;
    };
    // A host before the colon, as in "localhost:10.0", gives no number, while "unix:12" still
    // counts as local.
    const Case cases[] = {
        {":0", 0},          {":1.0", 1},         {"unix:12", 12},      {"localhost:10.0", std::nullopt},
        {"", std::nullopt}, {":", std::nullopt}, {":x", std::nullopt}, {":-1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxAccessibilityTrust::localDisplayNumber(c.display), c.number) << c.display;
}

TEST(LinuxAccessibilityTrust, TrustedWithUinputOrALocalDisplay) {
    TempDir tmp;
    ScopedEnv noDisplay("DISPLAY", nullptr);
    EXPECT_FALSE(LinuxAccessibilityTrust(tmp / "uinput", tmp.path()).isTrusted());
    ASSERT_TRUE(common::writeFile(tmp / "uinput", {}));
    EXPECT_TRUE(LinuxAccessibilityTrust(tmp / "uinput", tmp.path()).isTrusted());

    // A display counts once something listens on its socket.
    ScopedEnv display("DISPLAY", ":7");
    // One object is asked before and after the socket listens, so the answer has to be worked out
    // at each call.
    const LinuxAccessibilityTrust trust(tmp / "no-uinput", tmp.path());
    EXPECT_FALSE(trust.isTrusted());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (tmp / "X7").string();
    // Strictly less, because the copy below also needs room for the ending NUL.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(trust.isTrusted());
    ::close(fd);
}

}  // namespace
}  // namespace tolvane::platform
