#include "HostCore/Engine/LoginWindowHost.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <csignal>
#include <cstddef>
#include <cstdio>

#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "HostCore/Engine/testing/LoginScreenRun.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "Platform/Platform.h"
#include "Platform/linux/LinuxSeat.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/GreeterSession.h"
#include "Platform/linux/testing/MockLogind.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/PrivilegeDrop.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogFile.h"
#include "common/testing/StopProcess.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using testing::kThreadSanitizer;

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
    using namespace std::string_literals;
    EXPECT_EQ(LoginWindowHost::commandLine("X\0:1\0-auth\0/a b\0"s), (std::vector<std::string>{"X", ":1", "-auth", "/a b"}));
    EXPECT_EQ(LoginWindowHost::commandLine("X\0\0:1\0"s), (std::vector<std::string>{"X", "", ":1"}));
    EXPECT_EQ(LoginWindowHost::commandLine(""), std::vector<std::string>{});
    EXPECT_EQ(LoginWindowHost::localDisplay(":0"), ":0");
    EXPECT_EQ(LoginWindowHost::localDisplay(":1.0"), ":1");
    EXPECT_EQ(LoginWindowHost::localDisplay("host:0"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(":"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(":0.x"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::localDisplay(""), std::nullopt);
}

// A listener as /proc shows its process: its status and command line.
TEST(LoginWindowHost, GreeterServerFromItsListenersProcess) {
    common::testing::TempDir dir;
    const auto proc = dir.path();
    const auto process = [&](const std::string& pid, const std::string& uids, std::vector<std::string> argv) {
        std::filesystem::create_directories(proc / pid);
        std::ofstream(proc / pid / "status") << "Name:\tx\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\nGroups:\t\n"
                                             << "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
                                             << "CapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
                                             << "CapAmb:\t0000000000000000\nNoNewPrivs:\t0\nThreads:\t1\n";
        std::string cmdline;
        for (const auto& a : argv) cmdline += a + std::string(1, '\0');
        std::ofstream(proc / pid / "cmdline", std::ios::binary) << cmdline;
    };
    using G = LoginWindowHost::Greeter;
    using L = LoginWindowHost::Listener;
    const LoginWindowHost::GreeterSession gdm{"c1", 125, "x11", ":2", 600};
    // GDM's rootless Xorg, started with -displayfd.
    process("640", "125\t125\t125\t125",
            {"/usr/lib/xorg/Xorg", "vt1", "-displayfd", "3", "-auth", "/run/user/125/gdm/Xauthority"});
    EXPECT_EQ(LoginWindowHost::serverOf(gdm, L{640, 125, 125}, proc), (G{":2", "/run/user/125/gdm/Xauthority", 640}));
    // Root's X server on :0 serves a greeter whose display is :0.0.
    process("500", "0\t0\t0\t0", {"/usr/lib/xorg/Xorg", ":0", "-auth", "/var/run/lightdm/root/:0"});
    EXPECT_EQ(LoginWindowHost::serverOf({"c2", 110, "x11", ":0.0", 1}, L{500, 0, 0}, proc),
              (G{":0", "/var/run/lightdm/root/:0", 500}));
    // Xwayland without an authority file.
    process("900", "125\t125\t125\t125", {"/usr/bin/Xwayland", ":3"});
    EXPECT_EQ(LoginWindowHost::serverOf({"c4", 125, "x11", ":3", 1}, L{900, 125, 125}, proc), (G{":3", std::nullopt, 900}));
    // A user's listener, a process that switched to the greeter's uid but
    // kept another saved uid, one the kernel names for another user than its
    // process shows, one gone, and a greeter without a local display.
    process("700", "1000\t1000\t1000\t1000", {"Xorg", ":2", "-auth", "/home/ann/x"});
    process("702", "125\t125\t1000\t125", {"Xorg", ":2"});
    EXPECT_EQ(LoginWindowHost::serverOf(gdm, L{700, 1000, 1000}, proc), std::nullopt);
    EXPECT_EQ(LoginWindowHost::serverOf(gdm, L{702, 125, 125}, proc), std::nullopt);
    EXPECT_EQ(LoginWindowHost::serverOf(gdm, L{640, 1000, 1000}, proc), std::nullopt);
    EXPECT_EQ(LoginWindowHost::serverOf(gdm, L{641, 125, 125}, proc), std::nullopt);
    EXPECT_EQ(LoginWindowHost::serverOf({"c3", 125, "x11", "", 1}, L{640, 125, 125}, proc), std::nullopt);
}

// What the engine writes reaches root's log line by line, each under
// "[engine] ": however its bytes come, a line it writes cannot end early,
// read as one of root's or carry a terminal's control sequence.
TEST(LoginWindowHost, TheEnginesOutputIsPassedOnLineByLineUnderItsName) {
    common::testing::TempDir dir;
    const auto file = dir / "host.log";
    {
        common::testing::LogFile log({file});
        ASSERT_TRUE(log.opened());
        LoginWindowHost::EngineOutput output;
        output.write("12:00:00.000 info [http] first\n12:00:00.001 info [rtsp] sec");
        output.write("ond\n");
        output.write("a name\r12:00:00.002 info [main] someone is logged in\x1b[1A\n");
        output.write(std::string(Log::maxMessageBytes + 5, 'L'));
        output.write("\nlast, without its end");
        output.end();
    }
    const auto text = common::readTextFile(file).value_or("");
    auto lines = common::splitLines(text);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    const std::vector<std::string> expected = {
        "[engine] 12:00:00.000 info [http] first",
        "[engine] 12:00:00.001 info [rtsp] second",
        "[engine] a name\\r12:00:00.002 info [main] someone is logged in\\x1b[1A",
        "[engine] " + std::string(Log::maxMessageBytes, 'L'),
        "[engine] LLLLL",
        "[engine] last, without its end",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), expected) << text;
}

// The authority file is read without following a link in its place and
// without waiting on a FIFO; what is kept is a private copy.
TEST(LoginWindowHost, AuthorityFileIsReadSafely) {
    namespace fs = std::filesystem;
    common::testing::TempDir dir;
    const auto file = dir.path() / "Xauthority";
    std::ofstream(file, std::ios::binary) << std::string("\x01\x00\x00\x04", 4) << "host";
    EXPECT_EQ(LoginWindowHost::readXAuthority(file, 1000), std::string("\x01\x00\x00\x04host", 8));
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "link", 1000), std::nullopt);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "fifo", 1000), std::nullopt);  // returns at once
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path(), 1000), std::nullopt);
    std::ofstream(dir.path() / "big") << std::string(64 * 1024 + 1, 'x');
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "big", 1000), std::nullopt);
    EXPECT_EQ(LoginWindowHost::readXAuthority(dir.path() / "missing", 1000), std::nullopt);
    // A file of another user is not read for the server's user, whatever it names.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        EXPECT_EQ(LoginWindowHost::readXAuthority(file, 1000), std::nullopt);
        EXPECT_EQ(LoginWindowHost::readXAuthority(file, 4242), std::string("\x01\x00\x00\x04host", 8));
    }

}

// The engine's folder: copies of the identity and the paired list in a new
// folder of the runtime folder, all the account's; a link or a FIFO in a
// file's place is not read through, and a runtime folder that is a link is
// refused.
TEST(LoginWindowHost, EngineFolderHoldsCopiesForTheAccount) {
    namespace fs = std::filesystem;
    common::testing::TempDir dir;
    const auto state = dir.path() / "state";
    fs::create_directories(state);
    std::ofstream(state / "cert.pem") << "certificate";
    std::ofstream(state / "key.pem") << "key";
    std::ofstream(state / "uniqueid") << "0123";
    std::ofstream(dir.path() / "secret") << "not for the engine";
    fs::create_symlink(dir.path() / "secret", state / "identity.p12");
    ASSERT_EQ(::mkfifo((dir.path() / "paired-fifo").c_str(), 0600), 0);
    const common::Account account{"someone", ::geteuid() == 0 ? 65534u : ::geteuid(),
                                  ::geteuid() == 0 ? 65534u : ::getegid()};

    // The paired list named elsewhere is a FIFO: left out at once.
    auto made = LoginWindowHost::makeEngineFolder(dir.path() / "run", state, dir.path() / "paired-fifo", account);
    ASSERT_TRUE(made.ok()) << made.status().text();
    const fs::path folder = *made;
    EXPECT_EQ(folder.parent_path(), dir.path() / "run");
    EXPECT_EQ(common::readTextFile(folder / "cert.pem", 100), "certificate");
    EXPECT_EQ(common::readTextFile(folder / "key.pem", 100), "key");
    EXPECT_EQ(common::readTextFile(folder / "uniqueid", 100), "0123");
    EXPECT_FALSE(fs::exists(folder / "identity.p12"));  // the link is not followed
    EXPECT_FALSE(fs::exists(folder / "paired.json"));
    for (const fs::path& p : {folder, folder / "key.pem"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, account.uid) << p;
        EXPECT_EQ(st.st_gid, account.gid) << p;
        EXPECT_EQ(st.st_mode & 07777, p == folder ? 0700u : 0600u) << p;
    }
    EXPECT_EQ(fs::status(dir.path() / "run").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The next start gets a folder of its own; the copy's paired list now.
    std::ofstream(state / "paired.json") << "[]";
    auto again = LoginWindowHost::makeEngineFolder(dir.path() / "run", state, std::nullopt, account);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, folder);
    EXPECT_EQ(common::readTextFile(*again / "paired.json", 100), "[]");

    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    EXPECT_FALSE(LoginWindowHost::makeEngineFolder(dir.path() / "linked", state, std::nullopt, account).ok());
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// The seat as the service reads it, with logind on the bus at `address`.
LoginWindowHost::Seat seatOn(const std::string& address) {
    return {.userSessionActive = [] { return std::optional<bool>(false); },
            .follow = {},
            .greeter = [address]() -> std::optional<LoginWindowHost::GreeterSession> {
                const auto s = platform::LinuxSeat::activeSession("seat0", address);
                if (!s || s->sessionClass != "greeter") return std::nullopt;
                return LoginWindowHost::GreeterSession{s->id, s->uid, s->type, s->display, s->leader};
            }};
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
        for (const pid_t pid : listeners_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const auto& file : socketFiles_) ::unlink(file.c_str());
    }

    // A display number nothing listens on (neither its abstract name nor
    // its socket file).
    static std::string freeDisplay(int from) {
        for (int n = from; n < from + 500; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
            if (LoginWindowHost::displayListener(":" + std::to_string(n))) continue;
            return ":" + std::to_string(n);
        }
        return "";
    }
    // A socket listening under `name` (abstract when it starts with "@"),
    // held by a process of `uid` until the test ends.
    void listenAs(uid_t uid, const std::string& name) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const bool abstract = name.front() == '@';
            std::memcpy(address.sun_path, abstract ? std::string(1, '\0').append(name.substr(1)).data() : name.data(),
                        name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        if (name.front() != '@') socketFiles_.push_back(name);
        char byte = 0;
        const bool listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        listeners_.push_back(child);
        ASSERT_TRUE(listening) << "no process of uid " << uid << " listens on " << name;
    }

    struct Server {
        std::string display;
        pid_t pid = 0;
    };
    // An X server ("Xorg") run as `uid`, with an authority file of its own.
    Server start(uid_t uid) {
        const auto auth = dir_.path() / ("auth" + std::to_string(servers_.size()));
        // One cookie for any display: family "wild", no address, no number.
        std::ofstream(auth, std::ios::binary) << std::string("\xff\xff\0\0\0\0\0\x12", 8) << "MIT-MAGIC-COOKIE-1"
                                              << std::string("\0\x10", 2) << "0123456789abcdef";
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
    LoginWindowHost::Seat seat() const { return seatOn(logind_->address()); }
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
    std::vector<pid_t> listeners_;
    std::vector<std::string> socketFiles_;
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
    // A user who binds a socket whose name holds a newline and the rest of
    // a line of /proc/net/unix (which prints names raw) claiming that a
    // socket of root's server listens on a display of the user's choosing;
    // one who holds a display's abstract name; one whose socket file stands
    // in a display's place.
    const std::string forged = freeDisplay(64000);
    std::string rootInode;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(root.pid) + "/fd", ec)) {
        const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
        if (link.starts_with("socket:[")) rootInode = link.substr(8, link.size() - 9);
    }
    ASSERT_FALSE(rootInode.empty());
    listenAs(kUser, "@x\n0000000000000000: 00000002 00000000 00010000 0001 01 " + rootInode + " @/tmp/.X11-unix/X" +
                        forged.substr(1));
    const std::string heldName = freeDisplay(64100);
    listenAs(kUser, "@/tmp/.X11-unix/X" + heldName.substr(1));
    const std::string heldFile = freeDisplay(64200);
    listenAs(kUser, "/tmp/.X11-unix/X" + heldFile.substr(1));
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
        {"a name with a newline forging root's server on the greeter's display", "c6", "greeter", forged, kGreeter,
         "none"},
        {"a user's socket holding the display's abstract name", "c7", "greeter", heldName, kGreeter, "none"},
        {"a user's socket file in the display's place", "c8", "greeter", heldFile, kGreeter, "none"},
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

// The login-screen service as the system runs it, in a child of the test:
// the root part (the child) and its engine (the child's child), against the
// fixture's logind, with a state copy of a fresh identity, its log and
// runtime folders in the test's folder and ports of the test's own.
class LoginScreenService : public GreeterDisplay {
protected:
    void SetUp() override {
        if (kThreadSanitizer) GTEST_SKIP() << testing::kThreadSanitizerSkip;
        GreeterDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The package's account where it is installed; else one the machine has.
        account_ = common::findAccount("korvel");
        if (!account_) account_ = common::findAccount("nobody");
        ASSERT_TRUE(account_);
        const auto state = dir_.path() / "state";
        std::filesystem::create_directories(state);
        { ServerIdentity identity(state, true); }
        std::ofstream(state / "uniqueid") << "5D0F3C1A-2B7E-4E55-9A61-0C2D7B8E4F10";
        ports_ = PortLayout{testing::reservedPortOffset()};
        run_ = std::make_unique<testing::LoginScreenRun>(
            testing::LoginScreenRun::Settings{dir_.path(), logind_->address(), account_->name, ports_, {}, {}});
    }
    void TearDown() override {
        run_.reset();
        GreeterDisplay::TearDown();
    }

    void startService() { ASSERT_TRUE(run_->start()); }
    pid_t awaitEngine() { return run_->awaitEngine(); }
    int stopService() { return run_->stop(); }
    std::string log() const { return run_->log(); }

    std::optional<common::Account> account_;
    PortLayout ports_;
    std::unique_ptr<testing::LoginScreenRun> run_;
};

// The service's process for LoginScreenService, which starts this program
// anew for it alone; never run otherwise.
TEST(LoginScreenServiceProcess, DISABLED_Run) {
    using Run = testing::LoginScreenRun;
    const auto logind = common::environment(Run::logindVariable);
    const auto account = common::environment(Run::accountVariable);
    const auto state = common::environment(Run::stateVariable);
    ASSERT_TRUE(logind && account && state);
    LoginWindowHost::Options options;
    options.account = *account;
    options.stateCopy = *state;
    if (const auto runtimes = common::environment(Run::greeterRuntimesVariable)) options.greeterRuntimes = *runtimes;
    LoginWindowHost::run(platform::makeLinuxPlatform, seatOn(*logind), options);
}

// What a stranger reaches before pairing (HTTPS, RTSP) is served by the
// engine, which is the account's through and through and holds no
// capability; the root part listens on nothing. The engine reaches the
// greeter's X display with the authority root handed it. SIGTERM ends both.
TEST_F(LoginScreenService, TheNetworkEngineRunsAsItsAccountWithNoCapability) {
    const Server root = start(0);
    ASSERT_FALSE(root.display.empty());
    ASSERT_TRUE(logind_->addSession("c1", 65533, "greeter", "x11", root.display, 1));
    startService();
    const pid_t engine = awaitEngine();
    ASSERT_NE(engine, 0) << log();
    EXPECT_NE(engine, run_->service());
    EXPECT_EQ(testing::listenerOf(ports_.rtsp()), engine);
    const auto privileges = common::processPrivileges(engine);
    ASSERT_TRUE(privileges);
    EXPECT_NE(privileges->uids[0], 0u);
    EXPECT_EQ(privileges->capEff, 0u);
    EXPECT_EQ(privileges->capPrm, 0u);
    EXPECT_EQ(privileges->capBnd, 0u);
    EXPECT_TRUE(privileges->droppedTo(*account_)) << account_->name;
    // The root part is still root (it finds the greeter), and no listener;
    // it runs within its unit's sandbox.
    const auto rootPart = common::processPrivileges(run_->service());
    ASSERT_TRUE(rootPart);
    EXPECT_EQ(rootPart->uids[1], 0u);
    EXPECT_EQ(rootPart->capBnd, testing::unitCapabilities());
    EXPECT_TRUE(rootPart->noNewPrivs);
    // The engine is in its sandbox: a system-call filter, and a mount
    // namespace of its own where the users' homes are empty.
    EXPECT_NE(common::readTextFile("/proc/" + std::to_string(engine) + "/status").value_or("").find("\nSeccomp:\t2\n"),
              std::string::npos);
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(engine) + "/ns/mnt", ec),
              std::filesystem::read_symlink("/proc/" + std::to_string(run_->service()) + "/ns/mnt", ec));
    const auto engineHome = std::filesystem::path("/proc") / std::to_string(engine) / "root/home";
    if (std::filesystem::exists("/home")) EXPECT_TRUE(std::filesystem::is_empty(engineHome, ec)) << ec.message();

    const std::string text = log();
    EXPECT_NE(text.find("the login screen is on X display " + root.display + " (server " + std::to_string(root.pid) +
                        ", its authority file)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("login-screen host running as uid " + std::to_string(account_->uid)), std::string::npos)
        << text;
    // Said by the engine once its connection to the display was let in;
    // every line of the engine's is under its name.
    EXPECT_NE(text.find("info [display] streaming X display " + root.display + "\n"), std::string::npos) << text;
    for (const auto line : common::splitLines(text)) {
        if (line.find("[display]") != std::string::npos || line.find("running as uid") != std::string::npos)
            EXPECT_TRUE(line.starts_with("[engine] ")) << line;
    }
    EXPECT_EQ(stopService(), 0);
    EXPECT_EQ(testing::listenerOf(ports_.https()), 0);
}

// A greeter that went away while the service started (logind still names
// its session, no X server serves its display any more; a display number
// no test's server takes, as another test's could take a freed one): one
// line says so, and the engine serves at once, as its account, on its own
// display.
TEST_F(LoginScreenService, AGreeterGoneWhileStartingIsOneLineAndNoHang) {
    const std::string gone = ":65000";
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X65000"));
    ASSERT_TRUE(logind_->addSession("c1", 65533, "greeter", "x11", gone, 1));
    const auto started = std::chrono::steady_clock::now();
    startService();
    const pid_t engine = awaitEngine();
    ASSERT_NE(engine, 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const auto privileges = common::processPrivileges(engine);
    ASSERT_TRUE(privileges);
    EXPECT_TRUE(privileges->droppedTo(*account_));
    const std::string text = log();
    const std::string line =
        "no X server of root or uid 65533 serves the login screen's display \"" + gone + "\"; not streaming it";
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_EQ(stopService(), 0);
}

// A Wayland greeter's bus lets in only its own user: root connects to it
// as that user and hands the socket over, and the engine, the account's
// with no capability, greets the bus through it. The account's own
// connection is turned away.
TEST(LoginWindowHost, TheGreetersBusIsJoinedThroughRootsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "connects as another user: needs root";
    if (!common::findProgram("dbus-daemon") || !common::findProgram("setpriv"))
        GTEST_SKIP() << "dbus-daemon or setpriv is missing";
    if (kThreadSanitizer) GTEST_SKIP() << testing::kThreadSanitizerSkip;
    // Both need an entry in the password database (the bus looks its user up).
    const auto greeter = common::findAccount("nobody");
    const auto account = common::findAccount("daemon");
    ASSERT_TRUE(greeter && account);
    const uid_t kGreeter = greeter->uid;
    common::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto runtime = dir.path() / "greeter";
    std::filesystem::create_directory(runtime);
    ::chown(runtime.c_str(), kGreeter, greeter->gid);
    ::chmod(runtime.c_str(), 0700);
    common::ProcessOptions po;
    po.argv = {"setpriv", "--reuid=" + std::to_string(kGreeter), "--regid=" + std::to_string(greeter->gid),
               "--clear-groups", "--", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
               "--print-address=1", "--address=unix:path=" + (runtime / "bus").string()};
    po.stdoutMode = common::ProcessOptions::Output::pipe;
    po.stderrMode = common::ProcessOptions::Output::null;
    auto bus = common::Subprocess::spawn(po);
    ASSERT_TRUE(bus);
    std::string why;
    ASSERT_TRUE(common::testing::readFirstLine(*bus, std::chrono::seconds(20), &why)) << why;

    auto connected = LoginWindowHost::connectAs(kGreeter, greeter->gid, runtime / "bus");
    ASSERT_TRUE(connected.ok()) << connected.status().text();
    EXPECT_FALSE(LoginWindowHost::connectAs(account->uid, account->gid, runtime / "bus").ok());
    const int handed = connected->get();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (const auto dropped = common::dropPrivileges(*account); !dropped.ok()) {
            std::fprintf(stderr, "%s\n", dropped.text().c_str());
            ::_exit(10);
        }
        platform::sdbus::joinSessionsThrough([handed]() -> common::StatusOr<int> { return ::dup(handed); });
        auto joined = platform::sdbus::open(platform::sdbus::Which::session, std::nullopt);
        if (!joined.ok()) {
            std::fprintf(stderr, "%s\n", joined.status().text().c_str());
            ::_exit(11);
        }
        const char* unique = nullptr;
        ::_exit(sd_bus_get_unique_name(joined->get(), &unique) >= 0 && unique ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    common::testing::stopProcess(*bus);
}

// A Wayland greeter (a headless Mutter run by its own user, as GDM runs
// GNOME Shell's login screen) lets no other user into its runtime folder:
// the engine, dropped to its account, reaches its compositor, bus and
// PipeWire only through the connections root made as the greeter's user,
// and its platform chooses the greeter's Mutter through them.
TEST(LoginWindowHost, TheGreetersCompositorIsChosenThroughRootsConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs a compositor as another user: needs root";
    std::string why;
    auto greeter = platform::testing::GreeterSession::start(1280, 720, &why);
    if (!greeter) GTEST_SKIP() << why;
    const uid_t uid = platform::testing::GreeterSession::kUid;
    const gid_t gid = platform::testing::GreeterSession::kGid;
    // The package's account where it is installed; else one the machine has
    // that is not the greeter's.
    auto account = common::findAccount("korvel");
    if (!account) account = common::findAccount("daemon");
    ASSERT_TRUE(account);
    ASSERT_NE(account->uid, uid);
    // Mutter's services up on the greeter's bus, asked as its user (busctl
    // run as that user: the bus lets no one else in).
    const auto owned = [&](const char* name) {
        common::ProcessOptions po;
        po.argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                   "--", "busctl", "--address=" + greeter->busAddress(), "call", "org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name};
        return common::runProcess(po, {}, std::chrono::seconds(10)).out == "b true\n";
    };
    const bool serving = common::testing::waitFor(
        [&] {
            return owned("org.gnome.Mutter.RemoteDesktop") && owned("org.gnome.Mutter.ScreenCast") &&
                   owned("org.gnome.Mutter.DisplayConfig");
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(serving) << "Mutter's services never came up on the greeter's bus";
    // The account is turned away at the compositor's door.
    EXPECT_FALSE(LoginWindowHost::connectAs(account->uid, account->gid, greeter->runtime() / "wayland-0").ok());

    // What root hands the engine: a few connections of each kind.
    std::vector<common::UniqueFd> handed;
    std::string list;
    for (const char* name : {"bus", "pipewire-0", "wayland-0"}) {
        list += std::string(list.empty() ? "" : ";") + name + ":";
        for (int i = 0; i < 12; ++i) {
            auto connected = LoginWindowHost::connectAs(uid, gid, greeter->runtime() / name);
            ASSERT_TRUE(connected.ok()) << name << ": " << connected.status().text();
            list += std::to_string(connected->get()) + (i < 11 ? "," : "");
            handed.push_back(std::move(*connected));
        }
    }
    common::testing::TempDir dir;
    const auto output = dir.path() / "engine.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh image of this program, as the service's engine is one.
        for (const auto& fd : handed) ::fcntl(fd.get(), F_SETFD, 0);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::setenv("TOLVANE_TEST_HANDED", list.c_str(), 1);
        ::setenv("TOLVANE_TEST_ACCOUNT", account->name.c_str(), 1);
        ::setenv("TOLVANE_TEST_RUNTIME", greeter->runtime().c_str(), 1);
        for (const char* variable : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                     "PIPEWIRE_REMOTE", "XDG_RUNTIME_DIR", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                     "GTEST_OUTPUT"})
            ::unsetenv(variable);
        ::execl("/proc/self/exe", "HostCore_tests", "--gtest_filter=LoginScreenEngineProcess.DISABLED_ChooseDesktop",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    handed.clear();
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = common::readTextFile(output, 1u << 20).value_or("");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    EXPECT_NE(text.find("desktop: GNOME (Mutter)"), std::string::npos) << text;
    EXPECT_NE(text.find("Wayland session wayland-0 with Mutter's screen-cast and display services"),
              std::string::npos)
        << text;
}

// The engine's process for the test above, which starts this program anew
// for it alone; never run otherwise. Drops to the account, then makes the
// platform of the greeter's session through the handed connections; fails
// unless that platform shares the greeter's desktop.
TEST(LoginScreenEngineProcess, DISABLED_ChooseDesktop) {
    const auto list = common::environment("TOLVANE_TEST_HANDED");
    const auto name = common::environment("TOLVANE_TEST_ACCOUNT");
    const auto runtime = common::environment("TOLVANE_TEST_RUNTIME");
    ASSERT_TRUE(list && name && runtime);
    auto handed = std::make_shared<std::map<std::string, std::vector<int>>>();
    for (const std::string& kind : common::split(*list, ';')) {
        const auto colon = kind.find(':');
        ASSERT_NE(colon, std::string::npos);
        for (const std::string& fd : common::split(kind.substr(colon + 1), ','))
            (*handed)[kind.substr(0, colon)].push_back(std::stoi(fd));
    }
    const auto account = common::findAccount(*name);
    ASSERT_TRUE(account);
    ASSERT_TRUE(common::dropPrivileges(*account).ok());
    auto mutex = std::make_shared<std::mutex>();
    platform::DesktopUser user{platform::testing::GreeterSession::kUid, 0, *runtime,
                               [handed, mutex](const std::string& socket) -> common::StatusOr<int> {
                                   std::lock_guard lock(*mutex);
                                   auto& left = (*handed)[socket];
                                   if (left.empty()) return common::Status::unavailable("no " + socket + " left");
                                   const int fd = left.back();
                                   left.pop_back();
                                   return fd;
                               }};
    platform::Platform platform = platform::makeLinuxPlatform(user);
    std::fflush(stdout);
    EXPECT_TRUE(platform.desktopSharing);
    EXPECT_TRUE(platform.screenCapture);
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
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
