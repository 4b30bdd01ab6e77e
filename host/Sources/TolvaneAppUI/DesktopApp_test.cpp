// The desktop app as a person starts it: the real program, on a private X
// server, with private home and runtime folders and free ports. Time is real
// here (these are other processes); each wait has a generous limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostCore/Core/testing/PortOffset.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "Tolvane"; }

// One user's folders and ports.
struct User {
    common::testing::TempDir home;
    std::uint16_t offset = testing::reservedPortOffset();
    std::string display;

    fs::path runtime() const { return home.path() / "run"; }
    fs::path log() const { return home.path() / "state" / "Korvel" / "Logs" / "host.log"; }
    fs::path socket() const { return runtime() / "com.brisalt.tolvane.socket"; }

    std::unique_ptr<common::Subprocess> start() const {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        common::ProcessOptions o;
        o.argv = {program().string()};
        o.environment = {"HOME=" + home.path().string(),
                         "XDG_DATA_HOME=" + (home.path() / "data").string(),
                         "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                         "XDG_STATE_HOME=" + (home.path() / "state").string(),
                         "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                         "XDG_RUNTIME_DIR=" + runtime().string(),
                         "DISPLAY=" + display,
                         "QT_QPA_PLATFORM=xcb",
                         "VDHOST_PORT_OFFSET=" + std::to_string(offset),
                         "PATH=/usr/bin:/bin"};
        o.stdoutMode = common::ProcessOptions::Output::pipe;
        o.stderrMode = common::ProcessOptions::Output::pipe;
        o.newSession = true;
        return common::Subprocess::spawn(o);
    }
    // How many times the running copy was asked to show itself.
    int shown() const {
        std::ifstream in(log());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("asked for it (show): showing the panel") != std::string::npos;
        return n;
    }
};

// Waits for the process to end; its status, or -1 when it runs on.
int endsWith(common::Subprocess& p, std::chrono::milliseconds limit) {
    common::ProcessResult r;
    if (!common::testing::waitFor([&] { return p.poll(r); }, limit)) return -1;
    return r.exitStatus;
}

// What an ended process left in its output pipe.
std::string leftOutput(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

void stop(common::Subprocess& p) {
    if (p.exited()) return;
    p.kill(SIGTERM);
    if (endsWith(p, 30s) < 0) p.kill(SIGKILL);
    p.wait();
}

TEST(DesktopApp, OneCopyPerUserALaterStartBringsItsPanelForwardAndEndsWithZero) {
    if (!fs::exists(program())) GTEST_SKIP() << "no program at " << program();
    if (!common::testing::XServer::available(common::testing::XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb";
    std::string error;
    auto x = common::testing::XServer::start({}, &error);
    ASSERT_NE(x, nullptr) << error;
    User user;
    user.display = x->displayName();

    // Two starts at once: the one that got there first runs, the other hands
    // its request over and ends with status 0. No second listener either way.
    auto a = user.start();
    auto b = user.start();
    ASSERT_TRUE(a && b);
    common::ProcessResult ra, rb;
    ASSERT_TRUE(common::testing::waitFor([&] { return a->poll(ra) || b->poll(rb); }, 120s))
        << "neither start ended";
    common::Subprocess& later = a->exited() ? *a : *b;
    common::Subprocess& running = a->exited() ? *b : *a;
    const common::ProcessResult& ended = a->exited() ? ra : rb;
    EXPECT_EQ(ended.exitStatus, 0) << leftOutput(later.errorDescriptor());
    const std::string said = leftOutput(later.outputDescriptor());
    EXPECT_NE(said.find("Korvel is already running"), std::string::npos) << said;
    EXPECT_FALSE(running.exited());
    EXPECT_TRUE(later.exited());
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 1; }, 60s)) << user.shown();

    // A third start while it runs: the same.
    auto c = user.start();
    EXPECT_EQ(endsWith(*c, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 2; }, 60s)) << user.shown();

    // Another user (another runtime folder) does not meet this one: it is a
    // running copy of its own.
    User other;
    other.display = x->displayName();
    auto theirs = other.start();
    EXPECT_TRUE(common::testing::waitFor([&] { return fs::exists(other.socket()); }, 60s));
    EXPECT_EQ(endsWith(*theirs, 1s), -1);
    stop(*theirs);
    EXPECT_EQ(user.shown(), 2);

    // A start while the running copy quits (as "Quit & Reopen" does) waits
    // for it to go and then is the running copy, with the ports free.
    running.kill(SIGTERM);
    auto reopened = user.start();
    EXPECT_EQ(endsWith(running, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return fs::exists(user.socket()); }, 60s));
    EXPECT_EQ(endsWith(*reopened, 1s), -1) << "the reopened copy ended";
    auto d = user.start();
    EXPECT_EQ(endsWith(*d, 60s), 0);
    EXPECT_TRUE(common::testing::waitFor([&] { return user.shown() == 3; }, 60s)) << user.shown();
    std::ifstream in(user.log());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("Address already in use"), std::string::npos) << text.str();
    stop(*reopened);
}

}  // namespace
}  // namespace tolvane
