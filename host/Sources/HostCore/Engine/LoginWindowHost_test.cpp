#include "HostCore/Engine/LoginWindowHost.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/Files.h"
#include "common/Log.h"
#include "Platform/linux/testing/BusService.h"
#include "common/Strings.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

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

TEST(LoginWindowHost, XServerArguments) {
    using X = LoginWindowHost::XServer;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<X> expected;
    };
    // The display managers' usual command lines.
    const Case cases[] = {
        {"LightDM",
         {"/usr/lib/xorg/Xorg", ":0", "-seat", "seat0", "-auth", "/var/run/lightdm/root/:0", "-nolisten", "tcp", "vt7",
          "-novtswitch"},
         X{":0", "/var/run/lightdm/root/:0"}},
        {"GDM on Xorg",
         {"/usr/lib/xorg/Xorg", "vt1", "-displayfd", "3", "-auth", "/run/user/125/gdm/Xauthority", "-nolisten", "tcp",
          "-background", "none", "-noreset", "-keeptty", "-novtswitch", "-verbose", "3"},
         X{std::nullopt, "/run/user/125/gdm/Xauthority"}},
        {"SDDM",
         {"/usr/lib/xorg/Xorg", "-nolisten", "tcp", "-auth", "/var/run/sddm/{3f1c8a52-6c1e-4d43-9d1b-2a0e5f1c7b11}",
          "-background", "none", "-noreset", "-displayfd", "17", "-seat", "seat0", "vt7"},
         X{std::nullopt, "/var/run/sddm/{3f1c8a52-6c1e-4d43-9d1b-2a0e5f1c7b11}"}},
        {"plain X", {"X", ":1"}, X{":1", std::nullopt}},
        {"Xwayland", {"/usr/bin/Xwayland", ":1024", "-rootless", "-terminate"}, std::nullopt},
        {"a shell", {"/bin/sh", "-c", "Xorg :0"}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = LoginWindowHost::parseXServerArguments(c.argv);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->display, c.expected->display) << c.name;
        EXPECT_EQ(got->xauthority, c.expected->xauthority) << c.name;
    }
    EXPECT_EQ(LoginWindowHost::displayOfSocket("@/tmp/.X11-unix/X12"), ":12");
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/tmp/.X11-unix/X0"), ":0");
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/run/dbus/system_bus_socket"), std::nullopt);
    EXPECT_EQ(LoginWindowHost::displayOfSocket("/tmp/.X11-unix/Xx"), std::nullopt);
}

TEST(LoginWindowHost, GreeterFromAProcessTree) {
    common::testing::TempDir dir;
    const auto proc = dir.path();
    const auto process = [&](const std::string& pid, const std::string& cmdline, std::vector<std::string> sockets) {
        std::filesystem::create_directories(proc / pid / "fd");
        std::ofstream(proc / pid / "cmdline", std::ios::binary) << cmdline;
        int fd = 3;
        for (const auto& s : sockets) std::filesystem::create_symlink("socket:[" + s + "]", proc / pid / "fd" / std::to_string(fd++));
    };
    std::filesystem::create_directories(proc / "net");
    // As /proc/net/unix prints it.
    std::ofstream(proc / "net" / "unix") << "Num       RefCount Protocol Flags    Type St Inode Path\n"
                                            "00000000d2a1ff43: 00000002 00000000 00010000 0001 01 20557 @/tmp/.X11-unix/X2\n"
                                            "00000000195de06c: 00000002 00000000 00010000 0001 01 20558 /tmp/.X11-unix/X2\n"
                                            "0000000051c0b1aa: 00000003 00000000 00000000 0001 03 30001\n";
    EXPECT_EQ(LoginWindowHost::findGreeter(proc), std::nullopt);
    const auto nul = [](std::vector<std::string> argv) {
        std::string out;
        for (const auto& a : argv) out += a + std::string(1, '\0');
        return out;
    };
    process("812", nul({"/usr/bin/gnome-shell"}), {"30001"});
    process("640", nul({"/usr/lib/xorg/Xorg", "vt1", "-displayfd", "3", "-auth", "/run/user/125/gdm/Xauthority"}),
            {"30001", "20557"});
    EXPECT_EQ(LoginWindowHost::findGreeter(proc), (LoginWindowHost::Greeter{":2", "/run/user/125/gdm/Xauthority"}));
    process("700", nul({"X", ":0"}), {});
    EXPECT_EQ(LoginWindowHost::findGreeter(proc), (LoginWindowHost::Greeter{":0", std::nullopt}));
    EXPECT_EQ(LoginWindowHost::findXServers(proc).size(), 2u);
}

TEST(LoginWindowHost, FindsARealXorgByItsSocket) {
    if (!common::testing::XServer::available(common::testing::XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg or its dummy driver is not installed";
    std::string why;
    auto server = common::testing::XServer::start({common::testing::XServer::Kind::xorgDummy}, &why);
    ASSERT_TRUE(server) << why;
    // Started with -displayfd: the display is known only from its socket.
    const auto servers = LoginWindowHost::findXServers();
    EXPECT_NE(std::find(servers.begin(), servers.end(), LoginWindowHost::Greeter{server->displayName(), std::nullopt}),
              servers.end());
}

TEST(LoginWindowHost, SeatThroughLogind) {
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> calls;
    const LoginWindowHost::Runner run = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        std::string call;
        for (const auto& a : argv) call += (call.empty() ? "" : " ") + a;
        calls.push_back(call);
        const auto it = answers.find(call);
        return it == answers.end() ? std::nullopt : it->second;
    };

    // The login screen's own session, through busctl: its user and type.
    const std::string seatActive =
        "busctl --system get-property org.freedesktop.login1 /org/freedesktop/login1/seat/seat0 "
        "org.freedesktop.login1.Seat ActiveSession";
    auto sessionProperty = [](const std::string& name) {
        return "busctl --system get-property org.freedesktop.login1 /org/freedesktop/login1/session/c1 "
               "org.freedesktop.login1.Session " + name;
    };
    struct Case {
        const char* what;
        std::optional<std::string> seat, kind, user, type;
        std::optional<LoginWindowHost::GreeterSession> expected;
    };
    const std::string c1 = "(so) \"c1\" \"/org/freedesktop/login1/session/c1\"\n";
    const Case cases[] = {
        {"no busctl or logind", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"no active session", "(so) \"\" \"/\"\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a user's session", c1, "s \"user\"\n", "(uo) 1000 \"/org/freedesktop/login1/user/_1000\"\n",
         "s \"wayland\"\n", std::nullopt},
        {"GDM on Wayland", c1, "s \"greeter\"\n", "(uo) 120 \"/org/freedesktop/login1/user/_120\"\n",
         "s \"wayland\"\n", LoginWindowHost::GreeterSession{"c1", 120, "wayland"}},
        {"a greeter on X", c1, "s \"greeter\"\n", "(uo) 120 \"/org/freedesktop/login1/user/_120\"\n", "s \"x11\"\n",
         LoginWindowHost::GreeterSession{"c1", 120, "x11"}},
        {"no user", c1, "s \"greeter\"\n", std::nullopt, "s \"wayland\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        answers.clear();
        if (c.seat) answers[seatActive] = *c.seat;
        if (c.kind) answers[sessionProperty("Class")] = *c.kind;
        if (c.user) answers[sessionProperty("User")] = *c.user;
        if (c.type) answers[sessionProperty("Type")] = *c.type;
        EXPECT_EQ(LoginWindowHost::greeterSession(run), c.expected) << c.what;
    }
    EXPECT_EQ(LoginWindowHost::busctlValues("(so) \"c\\\"1\" \"/a b\"\n"), (std::vector<std::string>{"c\"1", "/a b"}));
    // Its desktop: a Wayland greeter's user and runtime folder; none on X.
    const auto desktop = LoginWindowHost::greeterDesktop({"c1", 0, "wayland"}, "/scratch/run/user");
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->uid, 0u);
    EXPECT_EQ(desktop->gid, 0u);
    EXPECT_EQ(desktop->runtimeDirectory, "/scratch/run/user/0");
    EXPECT_FALSE(LoginWindowHost::greeterDesktop({"c1", 0, "x11"}));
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

// A stand-in logind on a private system bus: the seat's active session is
// GDM's greeter on Wayland; the real busctl reads it from there.
TEST(LoginWindowHost, FindsTheGreeterThroughLogind) {
    if (!common::testing::DBusDaemon::available() || !common::findProgram("busctl"))
        GTEST_SKIP() << "dbus-daemon or busctl is not installed";
    std::string why;
    auto system = common::testing::DBusDaemon::start(&why);
    ASSERT_TRUE(system) << why;
    const char* properties = "org.freedesktop.DBus.Properties";
    const char* seatPath = "/org/freedesktop/login1/seat/seat0";
    const char* sessionPath = "/org/freedesktop/login1/session/c1";
    std::mutex classMutex;  // the stand-in answers on its own thread
    std::string activeClass = "greeter";
    // Properties.Get of the seat and the session, as busctl asks.
    auto get = [&](sd_bus_message* m) {
        const char* interface = nullptr;
        const char* name = nullptr;
        if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return -EINVAL;
        const std::string property = name;
        if (property == "ActiveSession") return sd_bus_reply_method_return(m, "v", "(so)", "c1", sessionPath);
        if (property == "Class") {
            std::lock_guard guard(classMutex);
            return sd_bus_reply_method_return(m, "v", "s", activeClass.c_str());
        }
        if (property == "Type") return sd_bus_reply_method_return(m, "v", "s", "wayland");
        if (property == "User")
            return sd_bus_reply_method_return(m, "v", "(uo)", 120u, "/org/freedesktop/login1/user/_120");
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no %s", name);
    };
    std::vector<platform::testing::BusService::Method> methods = {
        {seatPath, properties, "Get", get},
        {sessionPath, properties, "Get", get},
    };
    auto logind = platform::testing::BusService::start(system->address(), {"org.freedesktop.login1"}, methods);
    ASSERT_TRUE(logind);
    common::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", system->address().c_str());
    const auto programs = LoginWindowHost::programRunner();
    EXPECT_EQ(LoginWindowHost::greeterSession(programs), (LoginWindowHost::GreeterSession{"c1", 120, "wayland"}));
    // Someone logged in: the active session is a user's, and no greeter's.
    {
        std::lock_guard guard(classMutex);
        activeClass = "user";
    }
    EXPECT_EQ(LoginWindowHost::greeterSession(programs), std::nullopt);
}

}  // namespace
}  // namespace tolvane
