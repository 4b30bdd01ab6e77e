#include "Platform/linux/x11/X11Connection.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"
#include "Platform/linux/testing/BoundedChild.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;

class X11ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = XServer::start(XServer::Options{}, &why);
        if (!server_) GTEST_SKIP() << why;
    }
    std::unique_ptr<XServer> server_;
};

TEST_F(X11ConnectionTest, OpensTheServerAndSeesItsExtensions) {
    auto opened = X11Connection::open(server_->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto connection = std::move(*opened);
    EXPECT_TRUE(connection->isLocal());
    EXPECT_TRUE(connection->hasExtension("RANDR"));
    EXPECT_TRUE(connection->hasExtension("XFIXES"));
    EXPECT_FALSE(connection->hasExtension("NO-SUCH-EXTENSION"));
    EXPECT_GE(connection->fd(), 0);
    EXPECT_FALSE(connection->broken());
}

TEST_F(X11ConnectionTest, ProtocolErrorsAreTrappedNotFatal) {
    auto connection = X11Connection::open(server_->displayName()).valueOr(nullptr);
    ASSERT_TRUE(connection);
    {
        X11ErrorTrap trap(connection->display());
        XMapWindow(connection->display(), 0x7fffff);  // no such window
        EXPECT_EQ(trap.check(), BadWindow);
        EXPECT_NE(trap.text(), "");
    }
    X11ErrorTrap clean(connection->display());
    XSync(connection->display(), False);
    EXPECT_EQ(clean.check(), 0);
}

TEST_F(X11ConnectionTest, ALostServerMarksTheConnectionBrokenInsteadOfExiting) {
    auto connection = X11Connection::open(server_->displayName()).valueOr(nullptr);
    ASSERT_TRUE(connection);
    server_->kill();
    XSync(connection->display(), False);  // would end the process with Xlib's defaults
    EXPECT_TRUE(connection->broken());
}

TEST_F(X11ConnectionTest, AConnectionOpenedDuringAGrabWaitsForTheUngrabAndTheGrabberGoesOn) {
    // Opening a connection while this process holds the server grabbed used
    // to take Xlib's process-wide lock and wait on the server, so that the
    // grabbing thread's next extension call waited for ever. Run in a copy
    // of the process that is killed if it hangs.
    const std::string name = server_->displayName();
    enum Exit { ok = 0, noConnection = 2, noRandR = 3, notOpened = 4 };
    const auto outcome = testing::runInChild(
        [&] {
            auto holder = X11Connection::open(name).valueOr(nullptr);
            if (!holder) return int(noConnection);
            std::optional<X11ServerGrab> grab(std::in_place, holder->display());
            XSync(holder->display(), False);
            std::atomic<bool> opened{false};
            std::thread other([&] { opened = X11Connection::open(name).ok(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other thread is on its way
            int major = 0, minor = 0;
            if (!XRRQueryVersion(holder->display(), &major, &minor)) return int(noRandR);
            grab.reset();
            other.join();
            return opened ? int(ok) : int(notOpened);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(outcome) << "the grabbing thread and the connecting one waited for each other";
    EXPECT_EQ(*outcome, ok);
}

TEST_F(X11ConnectionTest, AKilledTestServersNumberStaysTakenUntilItsFixtureGoes) {
    // Tests run side by side: a server started after another was killed must
    // not answer on the killed one's display, where its tests still look.
    const int number = server_->displayNumber();
    server_->kill();
    auto next = XServer::start();
    ASSERT_TRUE(next);
    EXPECT_NE(next->displayNumber(), number);
    EXPECT_FALSE(X11Connection::open(server_->displayName()).ok());
    // The name is let go with the fixture: binding it works again.
    const auto bindName = [number] {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
        ::close(fd);
        return bound;
    };
    EXPECT_FALSE(bindName());
    server_.reset();
    // Free now, unless a test running beside this one took the number at
    // once for its own server (which then answers there).
    EXPECT_TRUE(common::testing::waitFor(
        [&] { return bindName() || X11Connection::open(":" + std::to_string(number)).ok(); },
        std::chrono::seconds(5)));
}

TEST(X11ConnectionNames, MissingDisplayIsAnErrorWithItsName) {
    const auto opened = X11Connection::open(":9876");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.status().code(), common::StatusCode::unavailable);
    EXPECT_EQ(opened.status().text(), "couldn't open X display :9876");
}

TEST(X11ConnectionNames, ConfiguredNameWinsOverDisplay) {
    common::testing::ScopedEnv display("DISPLAY", ":3");
    EXPECT_EQ(hostXDisplayName(std::string(":7")), ":7");
    EXPECT_EQ(hostXDisplayName(std::string()), ":3");
    EXPECT_EQ(hostXDisplayName(std::nullopt), ":3");
    common::testing::ScopedEnv none("DISPLAY", nullptr);
    EXPECT_EQ(hostXDisplayName(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform

namespace tolvane::platform {
namespace {

TEST(X11ConnectionDummy, XorgWithTheDummyDriverStartsAndStops) {
    using common::testing::XServer;
    if (!XServer::available(XServer::Kind::xorgDummy)) GTEST_SKIP() << "Xorg or its dummy driver is not installed";
    std::string why;
    auto server = XServer::start(XServer::Options{.kind = XServer::Kind::xorgDummy, .width = 1920, .height = 1080}, &why);
    ASSERT_TRUE(server) << why;
    auto connection = X11Connection::open(server->displayName()).valueOr(nullptr);
    ASSERT_TRUE(connection);
    EXPECT_EQ(DisplayWidth(connection->display(), 0), 1920);
    EXPECT_EQ(DisplayHeight(connection->display(), 0), 1080);
}

}  // namespace
}  // namespace tolvane::platform
