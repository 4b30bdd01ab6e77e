// The command line of every program, run as the real binaries: "--help" and
// "--version" answer on standard output with status 0; an unknown option, an
// option without its value, a value a switch doesn't take and arguments that
// aren't UTF-8 get one line and the usage on standard error and status 2,
// before anything listens or writes a certificate. And how the host program
// starts where it cannot run: a second copy, a display that does not answer.

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/testing/PortOffset.h"
#include "ProgramTests/testing/BuiltPrograms.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Whether this process can listen on the TCP port now.
bool canListen(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// The host's TCP ports (HTTPS, HTTP, RTSP) without an offset.
constexpr std::uint16_t kHostPorts[] = {PortLayout::httpsBase, PortLayout::httpBase, PortLayout::rtspBase};

// The environment of a host run in `home`, on the ports of `offset`.
std::vector<std::string> hostEnvironment(const fs::path& home, std::uint16_t offset) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {"HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "VDHOST_LOGS_DIR=" + (home / "logs").string(),
            "VDHOST_PORT_OFFSET=" + std::to_string(offset),
            "PATH=/usr/bin:/bin"};
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* out;  // the start of standard output ("" for none)
    const char* err;  // the start of standard error ("" for none, nullptr for anything)
    const char* errHas = "";  // more that standard error holds
};

// Runs `program` with the cases' arguments in a home folder of its own, on
// ports reserved for this test process, and checks each answer, that it made
// no state folder and that the host's ports are still free.
void check(const char* program, const std::vector<Case>& cases) {
    // One after the other, the cases' programs share the ports.
    const std::uint16_t offset = testing::reservedPortOffset();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(program) + ": " + c.name);
        common::testing::TempDir home;
        common::ProcessOptions o;
        o.argv = {(testing::builtPrograms() / program).string()};
        o.argv.insert(o.argv.end(), c.arguments.begin(), c.arguments.end());
        o.environment = hostEnvironment(home.path(), offset);
        const common::ProcessResult r = common::runProcess(o, {}, 20s);
        ASSERT_TRUE(r.started());
        ASSERT_FALSE(r.timedOut) << "still running: " << r.out << r.err;
        EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        if (c.err) EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        if (!*c.out) EXPECT_EQ(r.out, "");
        if (c.err && !*c.err) EXPECT_EQ(r.err, "");
        // A refused command line is one line, then the usage.
        if (c.status == 2) {
            const std::size_t firstLine = r.err.find('\n');
            ASSERT_NE(firstLine, std::string::npos);
            EXPECT_TRUE(r.err.substr(firstLine + 1).starts_with("Usage")) << r.err;
        }
        // Nothing made a certificate, a state folder or a log.
        EXPECT_FALSE(fs::exists(home.path() / "data" / "Korvel"));
        EXPECT_FALSE(fs::exists(home.path() / "logs"));
        for (const std::uint16_t base : kHostPorts) EXPECT_TRUE(canListen(base + offset)) << base + offset;
    }
}

const std::string notUtf8 = "--\xFF\xFE";

TEST(CommandLines, Tolvane) {
    check("Tolvane",
          {
              {"--help", {"--help"}, 0, "Usage: Tolvane [OPTION]...\nKorvel: streams this computer's desktop", ""},
              {"-h", {"-h"}, 0, "Usage: Tolvane [OPTION]...\n", ""},
              {"help after other options", {"--headless", "--x-display", ":5", "--help"}, 0, "Usage: Tolvane", ""},
              {"--version", {"--version"}, 0, "Tolvane " TOLVANE_VERSION "\n", ""},
              {"a misspelt option", {"--headles"}, 2, "", "Tolvane: unknown option --headles\nUsage: Tolvane"},
              {"an unknown short option", {"-x"}, 2, "", "Tolvane: unknown option -x\n"},
              {"a Go-style help", {"-help"}, 2, "", "Tolvane: unknown option -help\n"},
              {"--x-display without its value", {"--headless", "--x-display"}, 2, "",
               "Tolvane: option --x-display needs a value (NAME)\n"},
              {"--wayland-display without its value", {"--wayland-display"}, 2, "",
               "Tolvane: option --wayland-display needs a value (NAME)\n"},
              {"--x-display with an empty name", {"--headless", "--x-display="}, 2, "",
               "Tolvane: --x-display needs a display's name, not an empty one\n"},
              {"--wayland-display with an empty name", {"--wayland-display", ""}, 2, "",
               "Tolvane: --wayland-display needs a display's name, not an empty one\n"},
              {"a value for a switch", {"--headless=yes"}, 2, "", "Tolvane: option --headless takes no value\n"},
              {"an operand", {"--headless", "stray"}, 2, "", "Tolvane: unexpected argument stray\n"},
              {"--remote-access maybe", {"--remote-access", "maybe"}, 2, "",
               "Tolvane: --remote-access takes on or off\n"},
              {"sign-out with a credential", {"--account-sign-out", "--account-credential", "-"}, 2, "",
               "Tolvane: --account-sign-out and --account-credential exclude each other\n"},
              {"not UTF-8", {notUtf8}, 2, "", "Tolvane: unknown option --\xEF\xBF\xBD\xEF\xBF\xBD\n"},
              {"not UTF-8 as an operand", {"\xC3"}, 2, "", "Tolvane: unexpected argument \xEF\xBF\xBD\n"},
              {"--login-window with an unknown option", {"--login-window", "--bogus"}, 2, "",
               "Tolvane: unknown option --bogus\n"},
          });
}

// One host per user: a second headless start while one runs ends at once
// with status 1, naming the running one's process, and leaves it running
// and listening; once that one was stopped, a start runs again.
TEST(CommandLines, ASecondHeadlessStartSaysOneRunsAndEndsWithOne) {
    const std::uint16_t offset = testing::reservedPortOffset();
    common::testing::TempDir home;
    common::ProcessOptions o;
    o.argv = {(testing::builtPrograms() / "Tolvane").string(), "--headless"};
    o.environment = hostEnvironment(home.path(), offset);
    o.stdoutMode = common::ProcessOptions::Output::null;
    o.stderrMode = common::ProcessOptions::Output::null;
    const std::uint16_t http = PortLayout::httpBase + offset;
    const auto listens = [&](common::Subprocess& host) {
        return common::testing::waitFor([&] { return host.exited() || !canListen(http); }, 60s) && !host.exited();
    };
    // Stopped as by Ctrl-C: status 0.
    const auto stop = [](common::Subprocess& host) {
        host.kill(SIGINT);
        return host.wait().exitStatus;
    };

    auto first = common::Subprocess::spawn(o);
    ASSERT_TRUE(first);
    ASSERT_TRUE(listens(*first)) << "the first host does not listen on " << http;

    common::ProcessOptions again = o;
    again.stdoutMode = common::ProcessOptions::Output::pipe;
    again.stderrMode = common::ProcessOptions::Output::pipe;
    const common::ProcessResult second = common::runProcess(again, {}, 30s);
    ASSERT_FALSE(second.timedOut) << "the second start runs on: " << second.out << second.err;
    EXPECT_EQ(second.exitStatus, 1) << second.out << second.err;
    EXPECT_TRUE(second.err.starts_with("Korvel is already running (the headless host, process " +
                                       std::to_string(first->pid()) + ")"))
        << second.err;
    // It made nothing of its own: no start line, no listener.
    EXPECT_EQ(second.out, "");
    common::ProcessResult r;
    EXPECT_FALSE(first->poll(r)) << "the running host ended";
    EXPECT_FALSE(canListen(http));
    EXPECT_EQ(stop(*first), 0);

    auto third = common::Subprocess::spawn(o);
    ASSERT_TRUE(third);
    EXPECT_TRUE(listens(*third)) << "a start after the first was stopped does not listen";
    EXPECT_EQ(stop(*third), 0);
}

// Started on a terminal, the headless host shows there what a person needs
// (its version, where a laptop finds this computer, how it pairs) and no
// internal state; its log goes to host.log.
TEST(CommandLines, OnATerminalTheHeadlessHostShowsThePersonsLinesAndLogsTheRest) {
    const std::uint16_t offset = testing::reservedPortOffset();
    common::testing::TempDir home;
    const std::string program = (testing::builtPrograms() / "Tolvane").string();
    std::vector<std::string> environment = hostEnvironment(home.path(), offset);
    for (const char* pass : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(pass)) environment.push_back(std::string(pass) + "=" + v);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--headless"), nullptr};
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string shown;
    // Reads what the terminal shows until `text` appears, the host ends or `limit` passes.
    const auto readUntil = [&](const std::string& text, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{terminal, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) break;  // the host ended (EIO)
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown.find(text) != std::string::npos;
    };
    EXPECT_TRUE(readUntil("Ports to let through a firewall", 60s)) << shown;
    ::kill(pid, SIGINT);
    EXPECT_TRUE(readUntil("Korvel stopped.", 30s)) << shown;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Each of the person's lines once.
    const auto times = [&shown](const std::string& text) {
        std::size_t n = 0;
        for (auto at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(times("Korvel " TOLVANE_VERSION " is running on"), 1u) << shown;
    EXPECT_EQ(times("A GameStream client adds this computer"), 1u) << shown;
    EXPECT_EQ(times("Ports to let through a firewall"), 1u) << shown;
    EXPECT_NE(shown.find("it pairs by the PIN it shows, typed on this terminal"), std::string::npos) << shown;
    for (const char* internal : {"info [", "driverMissing", "DriverMissing", "state:", "systemIdle", "WARN ["})
        EXPECT_EQ(shown.find(internal), std::string::npos) << internal << " in:\n" << shown;
    const auto log = common::readTextFile(home.path() / "logs" / "host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("info [http]"), std::string::npos) << *log;
    EXPECT_NE(log->find("shutting down on SIGINT"), std::string::npos) << *log;
}

#ifdef TOLVANE_HAVE_DESKTOP
// The app on a display that does not answer: one line that names the display
// and the way to run without windows, status 1, no abort.
TEST(CommandLines, TheAppOnADisplayThatDoesNotAnswerSaysSoAndEndsWithOne) {
    // A display number no X server serves here.
    int number = 850;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const std::string display = ":" + std::to_string(number);
    common::testing::TempDir home;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--x-display", display}, std::vector<std::string>{}}) {
        common::ProcessOptions o;
        o.argv = {(testing::builtPrograms() / "Tolvane").string()};
        o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
        o.environment = hostEnvironment(home.path(), testing::reservedPortOffset());
        if (arguments.empty()) o.environment->push_back("DISPLAY=" + display);
        const common::ProcessResult r = common::runProcess(o, {}, 30s);
        SCOPED_TRACE(arguments.empty() ? "DISPLAY" : "--x-display");
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.termSignal, 0) << r.err;
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_NE(r.err.find("Korvel: the app's windows could not open on the X display " + display +
                             "; run it with --headless"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    }
}
#endif

TEST(CommandLines, TolvaneWatchdog) {
    check("TolvaneWatchdog",
          {
              {"--help", {"--help"}, 0, "Usage: TolvaneWatchdog [OPTION]...\nKorvel's watchdog", ""},
              {"-h", {"-h"}, 0, "Usage: TolvaneWatchdog", ""},
              {"--version", {"--version"}, 0, "TolvaneWatchdog " TOLVANE_VERSION "\n", ""},
              {"an unknown option", {"--bundle", "/x"}, 2, "", "TolvaneWatchdog: unknown option --bundle\n"},
              {"an operand", {"/opt"}, 2, "", "TolvaneWatchdog: unexpected argument /opt\n"},
              {"not UTF-8", {notUtf8}, 2, "", "TolvaneWatchdog: unknown option --\xEF\xBF\xBD\xEF\xBF\xBD\n"},
          });
}

TEST(CommandLines, ManifestCheck) {
    check("ManifestCheck",
          {
              {"--help", {"--help"}, 0, "Usage: ManifestCheck [OPTION]... FOLDER\nChecks", ""},
              {"--version", {"--version"}, 0, "ManifestCheck " TOLVANE_VERSION "\n", ""},
              {"no folder", {}, 2, "", "ManifestCheck: missing FOLDER\n"},
              {"two folders", {"/a", "/b"}, 2, "", "ManifestCheck: unexpected argument /b\n"},
              {"an unknown option", {"--key", "/a"}, 2, "", "ManifestCheck: unknown option --key\n"},
              // (Standard error says whether this build has a manifest key.)
              {"a folder that starts with a dash", {"--", "-odd"}, 1, "-odd doesn't check out", nullptr},
              {"not UTF-8", {notUtf8}, 2, "", "ManifestCheck: unknown option --\xEF\xBF\xBD\xEF\xBF\xBD\n"},
          });
}

// The agent's command line is Go's: usage on standard error, "-h" and
// "-help" with status 0, other mistakes 2.
TEST(CommandLines, RoamwiseAgent) {
    check("roamwise-agent",
          {
              {"-help", {"-help"}, 0, "", "Usage of ", "host (the Linux computer) or client (laptop)"},
              {"--help", {"--help"}, 0, "", "Usage of "},
              {"-h", {"-h"}, 0, "", "Usage of "},
              {"--version", {"--version"}, 0, "roamwise-agent " TOLVANE_VERSION "\n", ""},
              {"-version", {"-version"}, 0, "roamwise-agent " TOLVANE_VERSION "\n", ""},
              {"an unknown flag", {"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
              {"a flag without its value", {"-role"}, 2, "", "flag needs an argument: -role\nUsage of "},
              {"a subcommand's unknown flag", {"run", "-bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
              {"a subcommand's flag without its value", {"run", "-config"}, 2, "",
               "flag needs an argument: -config\n"},
              {"subcommand help", {"check", "-help"}, 0, "", "Usage of check:\n"},
              {"not UTF-8", {"-\xFF"}, 2, "", "flag provided but not defined: -\xFF\nUsage of "},
          });
}

}  // namespace
}  // namespace tolvane
