#include "HostCore/Engine/LoginWindowHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/linux/LinuxSeat.h"
#include "Platform/linux/testing/MockLogind.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/StopProcess.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LoginWindowHost, LogFolderIsMadeAndABigLogMovedAside) {
    common::testing::TempDir dir;
    std::vector<std::string> sys;
    const auto sink = [&](const std::string& m) { sys.push_back(m); };
    const auto logs = dir.path() / "Library" / "Logs" / "Korvel";
    auto file = LoginWindowHost::prepareLog(logs, sink);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, logs / "host.log");
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_TRUE(sys.empty());

    {
        std::ofstream big(*file, std::ios::binary);
        big << std::string(LoginWindowHost::maxLogBytes + 1, 'x');
    }
    ASSERT_TRUE(LoginWindowHost::prepareLog(logs, sink));
    EXPECT_FALSE(std::filesystem::exists(*file));
    EXPECT_EQ(std::filesystem::file_size(logs / "host.log.1"), LoginWindowHost::maxLogBytes + 1);
}

// The log names every address that knocked: other users may not read it.
TEST(LoginWindowHost, LogFolderIsClosedToOtherUsersAndTheLogPrivate) {
    namespace fs = std::filesystem;
    common::testing::TempDir dir;
    std::vector<std::string> sys;
    const auto sink = [&](const std::string& m) { sys.push_back(m); };
    const auto logs = dir.path() / "log" / "korvel";
    // A folder left open by an earlier install, with a readable log in it.
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(logs / "host.log") << "old line\n";
    fs::permissions(logs / "host.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
    const auto file = LoginWindowHost::prepareLog(logs, sink);
    ASSERT_TRUE(file);
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = LoginWindowHost::redirectOutput(*file, sink);
        Log::info("main", "a line");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs::status(*file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto text = common::readTextFile(*file, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("old line\n"));
    EXPECT_NE(text->find("info [main] a line\n"), std::string::npos);

    // A link in the folder's place is not followed.
    const auto elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, dir.path() / "linked");
    EXPECT_FALSE(LoginWindowHost::prepareLog(dir.path() / "linked", sink));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(sys.back().ends_with("is not a folder of this service's own; not logging there")) << sys.back();
}

TEST(LoginWindowHost, UnmakeableFolderGoesToTheSystemLog) {
    common::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    std::vector<std::string> sys;
    EXPECT_FALSE(LoginWindowHost::prepareLog(dir.path() / "file" / "logs", [&](const std::string& m) {
        sys.push_back(m);
    }));
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].rfind("Korvel login screen: couldn't make " + (dir.path() / "file" / "logs").string() + ": ", 0),
              0u);
}

TEST(LoginWindowHost, XServerArgumentsAndDisplays) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::string> auth;
    };
    // The display managers' usual command lines.
    const Case cases[] = {
        {"LightDM",
         {"/usr/lib/xorg/Xorg", ":0", "-seat", "seat0", "-auth", "/var/run/lightdm/root/:0", "-nolisten", "tcp", "vt7"},
         "/var/run/lightdm/root/:0"},
        {"GDM on Xorg",
         {"/usr/lib/xorg/Xorg", "vt1", "-displayfd", "3", "-auth", "/run/user/125/gdm/Xauthority", "-nolisten", "tcp"},
         "/run/user/125/gdm/Xauthority"},
        {"SDDM",
         {"/usr/lib/xorg/Xorg", "-nolisten", "tcp", "-auth", "/var/run/sddm/{3f1c8a52-6c1e-4d43-9d1b-2a0e5f1c7b11}",
          "-displayfd", "17", "-seat", "seat0", "vt7"},
         "/var/run/sddm/{3f1c8a52-6c1e-4d43-9d1b-2a0e5f1c7b11}"},
        {"plain X", {"X", ":1"}, std::nullopt},
        {"-auth last, without a file", {"X", ":1", "-auth"}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginWindowHost::authArgument(c.argv), c.auth) << c.name;
    EXPECT_EQ(LoginWindowHost::displayOfSocket("@/tmp/.X11-unix/X12"), ":12");
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/tmp/.X11-unix/X0"), ":0");
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/run/dbus/system_bus_socket"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/tmp/.X11-unix/Xx"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(":0"), ":0");
    EXPECT_EQ(LoginWindowHost::localDisplay(":1.0"), ":1");
    EXPECT_EQ(LoginWindowHost::localDisplay("host:0"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(":"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(":0.x"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(""), std::nullopt);
}

// A process tree as /proc shows it: each process's uids, command line,
// sockets and its view of /proc/net/unix.
TEST(LoginWindowHost, GreeterFromAProcessTree) {
    common::testing::TempDir dir;
    const auto proc = dir.path();
    const std::string netUnix =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "00000000d2a1ff43: 00000002 00000000 00010000 0001 01 20557 @/tmp/.X11-unix/X2\n"
        "00000000195de06c: 00000002 00000000 00010000 0001 01 20558 /tmp/.X11-unix/X2\n"
        "0000000051c0b1aa: 00000003 00000000 00000000 0001 03 30001 /tmp/.X11-unix/X2\n"
        "00000000aaaa0001: 00000002 00000000 00010000 0001 01 40001 /tmp/.X11-unix/X0\n";
    const auto process = [&](const std::string& pid, const std::string& uids, std::vector<std::string> argv,
                             std::vector<std::string> sockets) {
        std::filesystem::create_directories(proc / pid / "fd");
        std::filesystem::create_directories(proc / pid / "net");
        std::ofstream(proc / pid / "net" / "unix") << netUnix;
        std::ofstream(proc / pid / "status") << "Name:\tx\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\n";
        std::string cmdline;
        for (const auto& a : argv) cmdline += a + std::string(1, '\0');
        std::ofstream(proc / pid / "cmdline", std::ios::binary) << cmdline;
        int fd = 3;
        for (const auto& s : sockets)
            std::filesystem::create_symlink("socket:[" + s + "]", proc / pid / "fd" / std::to_string(fd++));
    };
    using G = LoginWindowHost::Greeter;
    const LoginWindowHost::GreeterSession gdm{"c1", 125, "x11", ":2", 600};
    EXPECT_EQ(LoginWindowHost::findGreeter(gdm, proc), std::nullopt);
    // A client of :2 (its end of a connection carries the path too) and a
    // user's fake on :0 serve nothing of the greeter's.
    process("812", "125\t125\t125\t125", {"/usr/bin/gnome-shell"}, {"30001"});
    process("700", "1000\t1000\t1000\t1000", {"Xorg", ":2", "-auth", "/home/ann/x"}, {"40001"});
    EXPECT_EQ(LoginWindowHost::findGreeter(gdm, proc), std::nullopt);
    // A user's process that holds the greeter's display (as if it had won the race for it).
    process("701", "1000\t1000\t1000\t1000", {"Xorg", ":2", "-auth", "/home/ann/x"}, {"20557"});
    EXPECT_EQ(LoginWindowHost::findGreeter(gdm, proc), std::nullopt);
    // One that switched to the greeter's uid but kept another saved uid.
    process("702", "125\t125\t1000\t125", {"Xorg", ":2"}, {"20558"});
    EXPECT_EQ(LoginWindowHost::findGreeter(gdm, proc), std::nullopt);
    // GDM's rootless Xorg, listening on :2, started with -displayfd.
    process("640", "125\t125\t125\t125",
            {"/usr/lib/xorg/Xorg", "vt1", "-displayfd", "3", "-auth", "/run/user/125/gdm/Xauthority"},
            {"30001", "20557"});
    EXPECT_EQ(LoginWindowHost::findGreeter(gdm, proc), (G{":2", "/run/user/125/gdm/Xauthority", 640}));
    // Root's X server on :0 serves a greeter whose display is :0.0.
    process("500", "0\t0\t0\t0", {"/usr/lib/xorg/Xorg", ":0", "-auth", "/var/run/lightdm/root/:0"}, {"40001"});
    EXPECT_EQ(LoginWindowHost::findGreeter({"c2", 110, "x11", ":0.0", 1}, proc),
              (G{":0", "/var/run/lightdm/root/:0", 500}));
    // A greeter without a local display has no X server here.
    EXPECT_EQ(LoginWindowHost::findGreeter({"c3", 125, "x11", "", 1}, proc), std::nullopt);
}

// The authority file is read without following a link in its place and
// without waiting on a FIFO; what is kept is a private copy.
TEST(LoginWindowHost, AuthorityFileIsReadSafely) {
    namespace fs = std::filesystem;
    common::testing::TempDir dir;
    const auto file = dir.path() / "Xauthority";
    std::ofstream(file, std::ios::binary) << std::string("\x01\x00\x00\x04", 4) << "host";
    EXPECT_EQ(LoginWindowHost::readXAuthority(file), std::string("\x01\x00\x00\x04host", 8));
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "link"), std::nullopt);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "fifo"), std::nullopt);  // returns at once
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path()), std::nullopt);
    std::ofstream(dir.path() / "big") << std::string(64 * 1024 + 1, 'x');
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "big"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "missing"), std::nullopt);

    const auto kept = LoginWindowHost::keepXAuthority(dir.path() / "run", "cookie");
    ASSERT_TRUE(kept);
    EXPECT_EQ(common::readTextFile(*kept, 100), "cookie");
    EXPECT_EQ(fs::status(*kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() / "run").permissions() & fs::perms::all, fs::perms::owner_all);
    // A link in the copy's place is replaced, not written through.
    const auto target = dir.path() / "target";
    std::ofstream(target) << "mine";
    fs::remove(*kept);
    fs::create_symlink(target, *kept);
    ASSERT_TRUE(LoginWindowHost::keepXAuthority(dir.path() / "run", "cookie2"));
    EXPECT_EQ(common::readTextFile(target, 100), "mine");
    EXPECT_EQ(common::readTextFile(*kept, 100), "cookie2");
    // A runtime folder that is a link is refused.
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    EXPECT_EQ(LoginWindowHost::keepXAuthority(dir.path() / "linked", "cookie"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// Real X servers, and logind (python3-dbusmock) on a private system bus:
// root's server of the greeter's display, a user's Xvfb that calls itself
// "Xorg", a user's server on the greeter's display, and no greeter session.
// The user's servers are never taken.
class GreeterDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs X servers as another user: needs root";
        if (!platform::testing::MockLogind::available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
        if (!common::findProgram("Xvfb") || !common::findProgram("setpriv")) GTEST_SKIP() << "Xvfb or setpriv is missing";
        std::string why;
        logind_ = platform::testing::MockLogind::start(&why);
        ASSERT_TRUE(logind_) << why;
        // Xvfb under the name the display managers' servers have.
        std::filesystem::create_symlink(*common::findProgram("Xvfb"), dir_.path() / "Xorg");
        ::chmod(dir_.path().c_str(), 0755);
    }
    void TearDown() override {
        for (auto& server : servers_) common::testing::stopProcess(*server);
    }

    struct Server {
        std::string display;
        pid_t pid = 0;
    };
    // An X server ("Xorg") run as `uid`, with an authority file of its own.
    Server start(uid_t uid) {
        const auto auth = dir_.path() / ("auth" + std::to_string(servers_.size()));
        std::ofstream(auth) << "";
        ::chown(auth.c_str(), uid, uid);
        common::ProcessOptions po;
        if (uid != ::geteuid())
            po.argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                       "--"};
        const std::vector<std::string> server = {(dir_.path() / "Xorg").string(), "-displayfd", "1", "-nolisten",
                                                 "tcp", "-auth", auth.string()};
        po.argv.insert(po.argv.end(), server.begin(), server.end());
        po.stderrMode = common::ProcessOptions::Output::null;
        servers_.push_back(common::Subprocess::spawn(po));
        if (!servers_.back()) return {};
        std::string why;
        const auto number = common::testing::readFirstLine(*servers_.back(), std::chrono::seconds(20), &why);
        EXPECT_TRUE(number) << why;
        return {number ? ":" + *number : "", servers_.back()->pid()};
    }
    // The seat's greeter as the service reads it.
    LoginWindowHost::Seat seat() const {
        const std::string address = logind_->address();
        return {.userSessionActive = [] { return std::optional<bool>(false); },
                .follow = {},
                .greeter = [address]() -> std::optional<LoginWindowHost::GreeterSession> {
                    const auto s = platform::LinuxSeat::activeSession("seat0", address);
                    if (!s || s->sessionClass != "greeter") return std::nullopt;
                    return LoginWindowHost::GreeterSession{s->id, s->uid, s->type, s->display, s->leader};
                }};
    }
    std::optional<std::string> taken() const {
        const auto session = LoginWindowHost::awaitGreeter(seat(), std::chrono::milliseconds(0));
        if (!session) return std::nullopt;
        const auto greeter = LoginWindowHost::findGreeter(*session);
        if (!greeter) return std::string("none");
        return greeter->display;
    }

    common::testing::TempDir dir_;
    std::unique_ptr<platform::testing::MockLogind> logind_;
    std::vector<std::unique_ptr<common::Subprocess>> servers_;
};

TEST_F(GreeterDisplay, OnlyTheGreeterSessionsOwnServerIsTaken) {
    constexpr uid_t kGreeter = 65533, kUser = 65534;
    const Server user = start(kUser);     // a user's "Xorg", started first: the lowest display
    const Server root = start(0);         // the display manager's, as LightDM runs it
    const Server greeters = start(kGreeter);  // GDM's rootless Xorg
    ASSERT_FALSE(user.display.empty());
    ASSERT_FALSE(root.display.empty());
    ASSERT_FALSE(greeters.display.empty());

    EXPECT_EQ(taken(), std::nullopt) << "no session at all";
    struct Case {
        const char* what;
        std::string id, sessionClass, display;
        uid_t uid;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"root's server of the greeter's display", "c1", "greeter", root.display, kGreeter, root.display},
        {"the greeter user's own server", "c2", "greeter", greeters.display, kGreeter, greeters.display},
        {"a user's server under the greeter's display", "c3", "greeter", user.display, kGreeter, "none"},
        {"the greeter's display that no server serves", "c4", "greeter", ":99", kGreeter, "none"},
        {"a user's session is active", "5", "user", user.display, kUser, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(logind_->addSession(c.id, c.uid, c.sessionClass, "x11", c.display, 1)) << c.what;
        EXPECT_EQ(taken(), c.expected) << c.what;
    }
    // The authority file comes from the server that was taken.
    ASSERT_TRUE(logind_->activate("c1"));
    const auto session = LoginWindowHost::awaitGreeter(seat(), std::chrono::milliseconds(0));
    ASSERT_TRUE(session);
    const auto greeter = LoginWindowHost::findGreeter(*session);
    ASSERT_TRUE(greeter);
    EXPECT_EQ(greeter->pid, root.pid);
    EXPECT_EQ(greeter->xauthority, (dir_.path() / "auth1").string());
    // logind gone: no login screen, found at once.
    logind_->stop();
    EXPECT_EQ(taken(), std::nullopt);
}

// The watch reports the seat's first answer and then only its changes, each
// read when the seat says logind changed something; none once it is gone.
TEST(LoginWindowHost, SeatWatchFollowsTheSeat) {
    std::mutex mutex;
    std::optional<bool> answer = true;
    int reads = 0;
    std::function<void()> changed;  // the seat's "logind changed something"
    bool followed = false;
    LoginWindowHost::Seat seat{
        .userSessionActive =
            [&] {
                std::lock_guard lock(mutex);
                ++reads;
                return answer;
            },
        .follow = [&](std::function<void()> onChange) -> std::shared_ptr<void> {
            changed = std::move(onChange);
            return std::shared_ptr<void>(&followed, [&](bool*) { followed = false; });
        }};
    const auto set = [&](std::optional<bool> next) {
        std::lock_guard lock(mutex);
        answer = next;
    };
    // Changes come on a thread of the seat's own.
    const auto change = [&] { std::thread([&] { changed(); }).join(); };
    std::vector<bool> reports;
    {
        LoginWindowHost::SeatWatch watch(seat, [&](bool user) { reports.push_back(user); });
        EXPECT_EQ(reads, 0);
        followed = true;
        watch.start();
        ASSERT_TRUE(changed);
        EXPECT_EQ(reports, std::vector<bool>{true});
        change();
        EXPECT_EQ(reports, std::vector<bool>{true});
        EXPECT_EQ(reads, 2);
        set(false);
        change();
        EXPECT_EQ(reports, (std::vector<bool>{true, false}));
        set(std::nullopt);  // logind says nothing: counts as the login screen
        change();
        EXPECT_EQ(reports, (std::vector<bool>{true, false}));
        set(true);
        change();
        EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
    }
    EXPECT_FALSE(followed);  // the watch stopped following with it

    // A seat whose changes cannot be followed is still read once.
    reports.clear();
    LoginWindowHost::SeatWatch once({.userSessionActive = [] { return std::optional<bool>(false); },
                                     .follow = [](std::function<void()>) { return std::shared_ptr<void>(); }},
                                    [&](bool user) { reports.push_back(user); });
    once.start();
    EXPECT_EQ(reports, std::vector<bool>{false});
}

// A Wayland greeter's desktop: its user and runtime folder; none on X.
TEST(LoginWindowHost, WaylandGreeterDesktop) {
    const auto desktop = LoginWindowHost::greeterDesktop({"c1", 0, "wayland", "", 1}, "/scratch/run/user");
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->uid, 0u);
    EXPECT_EQ(desktop->gid, 0u);
    EXPECT_EQ(desktop->runtimeDirectory, "/scratch/run/user/0");
    EXPECT_FALSE(LoginWindowHost::greeterDesktop({"c1", 0, "x11", ":0", 1}));
}

// A greeter session that comes late is waited for; a user's session or
// patience run out end the wait.
TEST(LoginWindowHost, AwaitsTheGreeterSession) {
    std::atomic<int> asked{0};
    std::atomic<bool> userActive{false};
    LoginWindowHost::Seat seat{.userSessionActive = [&] { return std::optional<bool>(userActive.load()); },
                               .follow = {},
                               .greeter = [&]() -> std::optional<LoginWindowHost::GreeterSession> {
                                   if (++asked < 3) return std::nullopt;
                                   return LoginWindowHost::GreeterSession{"c1", 120, "x11", ":0", 5};
                               }};
    EXPECT_EQ(LoginWindowHost::awaitGreeter(seat, std::chrono::seconds(5)),
              (LoginWindowHost::GreeterSession{"c1", 120, "x11", ":0", 5}));
    asked = -1000;
    EXPECT_EQ(LoginWindowHost::awaitGreeter(seat, std::chrono::milliseconds(300)), std::nullopt);
    userActive = true;
    const auto before = asked.load();
    EXPECT_EQ(LoginWindowHost::awaitGreeter(seat, std::chrono::seconds(30)), std::nullopt);
    EXPECT_EQ(asked.load(), before + 1);
    EXPECT_EQ(LoginWindowHost::awaitGreeter({}, std::chrono::seconds(30)), std::nullopt);
}

}  // namespace
}  // namespace tolvane
