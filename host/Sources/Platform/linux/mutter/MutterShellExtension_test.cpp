// The host's GNOME Shell extension against a real GNOME Shell, nested in Xvfb
// with its lock screen (common/testing/GnomeShellSession.h).

#include "Platform/linux/mutter/MutterShellExtension.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/mutter/MutterShellExtensionSetting.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/GnomeShellSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::GnomeShellSession;
using namespace std::chrono_literals;

// Calls `method` of `interface` at `object` of `service` on `bus`; the
// error's name when it fails, else empty (the answer read by `read`).
std::string callOn(sd_bus* bus, const char* service, const char* object, const char* interface, const char* method,
                   const std::function<int(sd_bus_message*)>& append = {},
                   const std::function<void(sd_bus_message*)>& read = {}) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &m, service, object, interface, method);
    if (r >= 0 && append) r = append(m);
    if (r >= 0) r = sd_bus_call(bus, m, 10'000'000, &error, &reply);
    std::string failed;
    if (r < 0) failed = error.name ? error.name : "errno " + std::to_string(-r);
    else if (read) read(reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return failed;
}

// The shell's screen shield: locks, unlocks (as the shell's own unlock
// does once the password is right) and says whether it is up.
struct Shield {
    sdbus::Bus bus;
    std::string lock() { return call("Lock"); }
    std::string unlock() {
        return call("SetActive", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); });
    }
    bool active() {
        int on = 0;
        call("GetActive", {}, [&](sd_bus_message* reply) { sd_bus_message_read(reply, "b", &on); });
        return on != 0;
    }
    std::string call(const char* method, const std::function<int(sd_bus_message*)>& append = {},
                     const std::function<void(sd_bus_message*)>& read = {}) {
        return callOn(bus.get(), "org.gnome.Shell.ScreenShield", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                      method, append, read);
    }
};

// Whether Mutter makes a remote-desktop session for a program now (the
// session made is stopped again): the error's name when it refuses.
std::string mutterRefusal(sd_bus* bus) {
    std::string path;
    const auto refused = callOn(bus, mutter::kRemoteDesktop, mutter::kRemoteDesktopPath, mutter::kRemoteDesktop,
                                "CreateSession", {}, [&](sd_bus_message* reply) {
                                    const char* p = nullptr;
                                    if (sd_bus_message_read(reply, "o", &p) >= 0) path = p;
                                });
    if (!path.empty())
        callOn(bus, mutter::kRemoteDesktop, path.c_str(), mutter::kRemoteDesktopSession, "Stop");
    return refused;
}

// The mean difference of two pictures' brightness (0 to 255), sampled on a
// grid over the whole picture.
double lumaDifference(const CapturedImage& a, const CapturedImage& b) {
    if (a.width != b.width || a.height != b.height || a.planes.empty() || b.planes.empty()) return 255;
    double sum = 0;
    int count = 0;
    for (int y = 0; y < a.height; y += 8) {
        for (int x = 0; x < a.width; x += 8) {
            sum += std::abs(int(a.planes[0].bytes.at(std::size_t(y) * a.planes[0].stride + x)) -
                            int(b.planes[0].bytes.at(std::size_t(y) * b.planes[0].stride + x)));
            ++count;
        }
    }
    return count ? sum / count : 0;
}

struct Shell {
    std::unique_ptr<GnomeShellSession> session;
    std::shared_ptr<MutterDisplays> displays;
    std::string why;

    explicit Shell(GnomeShellSession::Options options) {
        session = GnomeShellSession::start(options, &why);
        if (session) displays = testing::openMutterDisplays(*session, why);
    }
    sdbus::Bus bus() const { return sdbus::open(sdbus::Which::session, session->busAddress()).valueOr(nullptr); }
};

GnomeShellSession::Options withExtension(bool enabled) {
    GnomeShellSession::Options options;
    if (enabled) options.extensions = {GnomeShellSession::hostExtension()};
    return options;
}

// Records `program` as the one the person turned the extension on with (a
// build tree's), as the setup window does: the test's own by default.
void recordProgram(const GnomeShellSession& session,
                   const std::filesystem::path& program = std::filesystem::read_symlink("/proc/self/exe")) {
    MutterShellExtensionSetting setting({session.busAddress(), session.userEnvironment()});
    ASSERT_TRUE(setting.recordProgram(program).ok());
}

// Another program on the session bus (Debian's python3 with its D-Bus
// module), told what to do a line at a time on its standard input, each
// answered with a line: "own" takes the host's name; "call <method>" calls
// the extension (the error's name, or "answered"); "session" makes and
// starts a remote-desktop session of Mutter's ("started", or the error's
// name); "alive" says whether that session is still open.
constexpr const char* kOtherProgram = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
shell = bus.get_object('org.gnome.Shell', '/com/brisalt/Tolvane/Shell')
session = None
def answer(text):
    print(text, flush=True)
for line in sys.stdin:
    words = line.split()
    try:
        if words[0] == 'own':
            answer(str(bus.request_name('com.brisalt.Tolvane.Host')))
        elif words[0] == 'call':
            args = {'GetVersion': (), 'KeepRemoteAccess': (True,), 'GetWindowAt': (10, 10)}[words[1]]
            getattr(shell, words[1])(*args, dbus_interface='com.brisalt.Tolvane.Shell')
            answer('answered')
        elif words[0] == 'session':
            rd = bus.get_object('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop')
            path = rd.CreateSession(dbus_interface='org.gnome.Mutter.RemoteDesktop')
            session = bus.get_object('org.gnome.Mutter.RemoteDesktop', path)
            session.Start(dbus_interface='org.gnome.Mutter.RemoteDesktop.Session')
            answer('started')
        elif words[0] == 'alive':
            for pressed in (True, False):
                session.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), pressed,
                                             dbus_interface='org.gnome.Mutter.RemoteDesktop.Session')
            answer('open')
    except dbus.exceptions.DBusException as e:
        answer(e.get_dbus_name())
)";

struct OtherProgram {
    std::unique_ptr<common::Subprocess> process;
    // Runs `python` (Debian's, or a copy of it) on the session's bus.
    OtherProgram(GnomeShellSession& session, const std::string& python = "/usr/bin/python3") {
        common::ProcessOptions o;
        o.argv = {python, "-c", kOtherProgram, session.busAddress()};
        o.stdinMode = common::ProcessOptions::Input::pipe;
        o.stderrMode = common::ProcessOptions::Output::inherit;
        process = common::Subprocess::spawn(o);
    }
    ~OtherProgram() {
        if (!process) return;
        process->kill(SIGKILL);
        process->wait();
    }
    // Its answer to `line`.
    std::string ask(const std::string& line) {
        if (!process || !process->writeInput(common::view(line + "\n"))) return "(not running)";
        std::string why;
        return common::testing::readFirstLine(*process, 15s, &why).value_or("(no answer: " + why + ")");
    }
};

// A session streams through a lock while the extension keeps remote access:
// frames keep coming and input reaches the lock screen; once it ends, the
// lock screen refuses remote access again. The extension answers the host's
// process alone.
TEST(MutterShellExtension, KeepsTheStreamThroughALockWhileAsked) {
    Shell shell(withExtension(true));
    if (!shell.session) GTEST_SKIP() << shell.why;
    ASSERT_TRUE(shell.displays) << shell.why << "\n" << shell.session->output();
    recordProgram(*shell.session);
    auto extension = std::make_shared<MutterShellExtension>(shell.session->busAddress());

    // Another program of the same user is refused, the host's is answered.
    ASSERT_TRUE(common::testing::waitFor([&] { return extension->version().ok(); }, 10s)) << shell.session->output();
    if (const auto busctl = common::findProgram("busctl")) {
        for (const char* method : {"GetVersion", "KeepRemoteAccess", "GetWindowAt"}) {
            SCOPED_TRACE(method);
            common::ProcessOptions other;
            other.argv = {*busctl, "--address=" + shell.session->busAddress(), "call", gnomeshell::kShell,
                          gnomeshell::kPath, gnomeshell::kInterface, method};
            if (std::string(method) == "KeepRemoteAccess") other.argv.insert(other.argv.end(), {"b", "true"});
            if (std::string(method) == "GetWindowAt") other.argv.insert(other.argv.end(), {"ii", "10", "10"});
            const auto refused = common::runProcess(other, {}, 10s);
            EXPECT_NE(refused.exitStatus, 0);
            // busctl names the error (org.freedesktop.DBus.Error.AccessDenied) by its errno's text.
            EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
        }
    }
    std::string version;
    ASSERT_TRUE(common::testing::waitFor(
        [&] {
            auto v = extension->version();
            if (v.ok()) version = *v;
            return v.ok();
        },
        10s))
        << shell.session->output();
    EXPECT_EQ(version, gnomeshell::kVersion);
    EXPECT_NE(extension->summary().find("is enabled"), std::string::npos) << extension->summary();

    auto bus = shell.bus();
    {
        auto remote = MutterRemoteDesktop::make(shell.displays, extension);
        MutterScreenCapture capture(shell.displays, remote);
        MutterInputEvents input(shell.displays, remote);
        testing::Ended ended;
        auto hold = remote->begin(ended.handler());
        ASSERT_TRUE(hold.ok()) << hold.status().text();
        EXPECT_TRUE(remote->keptThroughLock());
        testing::CapturedFrames frames;
        auto stream = capture.makeStream(shell.displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                         frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        ASSERT_TRUE(frames.waitForComplete([](const CapturedImage&) { return true; }));

        Shield shield{shell.bus()};
        const auto before = frames.statusCount();
        ASSERT_EQ(shield.lock(), "");
        ASSERT_TRUE(common::testing::waitFor([&] { return shield.active(); }, 10s));
        // The lock screen's own pictures arrive, and nothing ends.
        EXPECT_TRUE(common::testing::waitFor([&] { return frames.statusCount() > before + 2; }, 10s));
        EXPECT_FALSE(ended.wait(3s).has_value()) << ended.why->text();
        EXPECT_TRUE(remote->isOpen());
        // Keys and the pointer reach the unlock dialog: once the lock screen
        // is still, a key raises its curtain and the picture changes.
        auto latest = [&] {
            std::lock_guard guard(frames.mutex);
            return std::make_pair(frames.complete.size(), frames.complete.back());
        };
        std::pair<std::size_t, std::shared_ptr<const CapturedImage>> still;
        EXPECT_TRUE(common::testing::waitFor(
            [&] {
                const auto now = latest();
                if (now.first != still.first) {
                    still = now;
                    std::this_thread::sleep_for(1500ms);
                    return false;
                }
                return true;
            },
            20s));
        EXPECT_TRUE(input.isTrusted());
        EXPECT_TRUE(remote->call("NotifyKeyboardKeysym", 2s, [](sd_bus_message* m) {
                              return sd_bus_message_append(m, "ub", std::uint32_t(0x61), 1);
                          }).ok());
        EXPECT_TRUE(remote->call("NotifyKeyboardKeysym", 2s, [](sd_bus_message* m) {
                              return sd_bus_message_append(m, "ub", std::uint32_t(0x61), 0);
                          }).ok());
        for (const int pressed : {1, 0}) {
            EXPECT_TRUE(remote->call("NotifyPointerButton", 2s, [pressed](sd_bus_message* m) {
                                  return sd_bus_message_append(m, "ib", std::int32_t(0x110), pressed);
                              }).ok());
        }
        EXPECT_TRUE(common::testing::waitFor(
            [&] {
                std::lock_guard guard(frames.mutex);
                for (std::size_t i = still.first; i < frames.complete.size(); ++i) {
                    if (lumaDifference(*frames.complete[i], *still.second) > 4.0) return true;
                }
                return false;
            },
            10s))
            << "the locked screen's picture did not change after a key and a click";
        EXPECT_TRUE(remote->isOpen());
        EXPECT_FALSE(frames.waitForStop(1s).has_value());

        // Nobody streams: the lock screen inhibits remote access again.
        stream->stop();
        remote->end(*hold);
        EXPECT_TRUE(common::testing::waitFor([&] { return !mutterRefusal(bus.get()).empty(); }, 10s));
        EXPECT_EQ(mutterRefusal(bus.get()), SD_BUS_ERROR_ACCESS_DENIED);
        // The next session, begun on the locked screen, streams it.
        testing::Ended again;
        auto next = remote->begin(again.handler());
        ASSERT_TRUE(next.ok()) << next.status().text();
        EXPECT_FALSE(again.wait(2s).has_value());
        remote->end(*next);
        EXPECT_EQ(mutterRefusal(bus.get()), SD_BUS_ERROR_ACCESS_DENIED);
    }
    extension.reset();
    // A host that goes while it asks (its connection with it) leaves nothing kept.
    {
        MutterShellExtension host(shell.session->busAddress());
        ASSERT_TRUE(host.keepRemoteAccess(true).ok());
        EXPECT_EQ(mutterRefusal(bus.get()), "");
    }
    EXPECT_TRUE(common::testing::waitFor([&] { return mutterRefusal(bus.get()) == SD_BUS_ERROR_ACCESS_DENIED; }, 10s));
    // Nor one that asks and starts no session of its own.
    MutterShellExtension host(shell.session->busAddress());
    ASSERT_TRUE(host.keepRemoteAccess(true).ok());
    EXPECT_EQ(mutterRefusal(bus.get()), "");
    EXPECT_TRUE(common::testing::waitFor([&] { return mutterRefusal(bus.get()) == SD_BUS_ERROR_ACCESS_DENIED; }, 10s));
}

// Another program takes the host's name first and asks the extension for
// everything: each is refused (and logged once). The host asks for the name
// all the same, is answered, and says who holds it. On the locked screen
// the host's keeping holds for its own session alone: another program's
// session is stopped at once, and once the host's session closes (without a
// word from the host) the lock screen refuses remote access again. Bad
// callers are refused with one line each: one whose connecting process is
// gone, and the host's own program once it was replaced while it runs.
TEST(MutterShellExtension, AnswersTheHostsProgramAloneAndKeepsOnlyItsSession) {
    Shell shell(withExtension(true));
    if (!shell.session) GTEST_SKIP() << shell.why;
    ASSERT_TRUE(shell.displays) << shell.why << "\n" << shell.session->output();
    recordProgram(*shell.session);

    OtherProgram squatter(*shell.session);
    ASSERT_EQ(squatter.ask("own"), "1") << "it holds the name";
    for (const char* method : {"GetVersion", "KeepRemoteAccess", "GetWindowAt"})
        EXPECT_EQ(squatter.ask(std::string("call ") + method), SD_BUS_ERROR_ACCESS_DENIED) << method;

    Log::Capture log;
    MutterShellExtension extension(shell.session->busAddress());
    ASSERT_TRUE(common::testing::waitFor([&] { return extension.version().ok(); }, 10s)) << shell.session->output();
    EXPECT_EQ(log.count("the bus name com.brisalt.Tolvane.Host is held by /usr/bin/python3"), 1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_NE(extension.summary().find("is held by /usr/bin/python3"), std::string::npos) << extension.summary();
    MutterShellExtensionSetting setting({shell.session->busAddress(), shell.session->userEnvironment()});
    EXPECT_NE(setting.status().heldBy.find("/usr/bin/python3"), std::string::npos);
    const auto refusals = [&] {
        const auto text = shell.session->output();
        std::size_t n = 0;
        for (auto at = text.find("korvel: refused "); at != std::string::npos; at = text.find("korvel: refused ", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(refusals(), 1u) << "one line for the squatter's three calls\n" << shell.session->output();

    // The host keeps remote access on the locked screen for the session it
    // starts; another program's session started meanwhile is stopped.
    Shield shield{shell.bus()};
    ASSERT_EQ(shield.lock(), "");
    ASSERT_TRUE(common::testing::waitFor([&] { return shield.active(); }, 10s));
    auto hostBus = shell.bus();
    EXPECT_EQ(mutterRefusal(hostBus.get()), SD_BUS_ERROR_ACCESS_DENIED);
    ASSERT_TRUE(extension.keepRemoteAccess(true).ok());
    std::string session;
    ASSERT_EQ(callOn(hostBus.get(), mutter::kRemoteDesktop, mutter::kRemoteDesktopPath, mutter::kRemoteDesktop,
                     "CreateSession", {}, [&](sd_bus_message* reply) {
                         const char* p = nullptr;
                         if (sd_bus_message_read(reply, "o", &p) >= 0) session = p;
                     }),
              "");
    ASSERT_EQ(callOn(hostBus.get(), mutter::kRemoteDesktop, session.c_str(), mutter::kRemoteDesktopSession, "Start"), "");
    OtherProgram stranger(*shell.session);
    EXPECT_EQ(stranger.ask("session"), "started");
    EXPECT_TRUE(common::testing::waitFor([&] { return stranger.ask("alive") != "open"; }, 5s)) << "never a stranger kept";
    for (const int pressed : {1, 0}) {
        EXPECT_EQ(callOn(hostBus.get(), mutter::kRemoteDesktop, session.c_str(), mutter::kRemoteDesktopSession,
                         "NotifyKeyboardKeysym",
                         [pressed](sd_bus_message* m) { return sd_bus_message_append(m, "ub", 0xffe1u, pressed); }),
                  "")
            << "the host's session lives on";
    }
    // The host's session closes: the keeping ends with it, unasked.
    ASSERT_EQ(callOn(hostBus.get(), mutter::kRemoteDesktop, session.c_str(), mutter::kRemoteDesktopSession, "Stop"), "");
    EXPECT_TRUE(common::testing::waitFor([&] { return mutterRefusal(hostBus.get()) == SD_BUS_ERROR_ACCESS_DENIED; }, 10s))
        << shell.session->output();

    // A caller whose connecting process is gone (its connection made by a
    // child that has ended): refused, with one line.
    {
        const auto before = refusals();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const std::string address = shell.session->busAddress();
        const auto path = address.substr(address.find("path=") + 5, address.find(',') - address.find("path=") - 5);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
        const pid_t child = ::fork();
        if (child == 0) _exit(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        sd_bus* raw = nullptr;
        ASSERT_GE(sd_bus_new(&raw), 0);
        sdbus::Bus orphan(raw);
        ASSERT_GE(sd_bus_set_fd(raw, fd, fd), 0);
        ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
        ASSERT_GE(sd_bus_start(raw), 0);
        for (const char* method : {"GetVersion", "GetVersion"})
            EXPECT_EQ(callOn(raw, gnomeshell::kShell, gnomeshell::kPath, gnomeshell::kInterface, method),
                      SD_BUS_ERROR_ACCESS_DENIED);
        EXPECT_EQ(refusals(), before + 1) << shell.session->output();
        EXPECT_NE(shell.session->output().find("is gone"), std::string::npos) << shell.session->output();
    }

    // The host's program replaced while it runs (an update under way): no
    // longer the host's.
    {
        common::testing::TempDir folder;
        const auto program = folder / "python3";
        std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), program);
        recordProgram(*shell.session, program);
        OtherProgram host(*shell.session, program.string());
        EXPECT_EQ(host.ask("call GetVersion"), "answered") << shell.session->output();
        const auto before = refusals();
        std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), folder / "python3.new");
        std::filesystem::rename(folder / "python3.new", program);
        EXPECT_EQ(host.ask("call GetVersion"), SD_BUS_ERROR_ACCESS_DENIED);
        EXPECT_EQ(host.ask("call KeepRemoteAccess"), SD_BUS_ERROR_ACCESS_DENIED);
        EXPECT_EQ(refusals(), before + 1) << shell.session->output();
        EXPECT_NE(shell.session->output().find("was replaced or removed while it runs"), std::string::npos);
    }
}

// Without the extension a lock ends the session with the lock's reason, and
// the next session after unlocking streams.
TEST(MutterShellExtension, WithoutItALockEndsTheSessionSayingWhy) {
    Shell shell(withExtension(false));
    if (!shell.session) GTEST_SKIP() << shell.why;
    ASSERT_TRUE(shell.displays) << shell.why << "\n" << shell.session->output();
    auto extension = std::make_shared<MutterShellExtension>(shell.session->busAddress());
    EXPECT_EQ(extension->version().status().code(), common::StatusCode::unavailable);
    EXPECT_NE(extension->summary().find("is not enabled"), std::string::npos) << extension->summary();

    auto remote = MutterRemoteDesktop::make(shell.displays, extension);
    MutterScreenCapture capture(shell.displays, remote);
    testing::Ended ended;
    auto hold = remote->begin(ended.handler());
    ASSERT_TRUE(hold.ok()) << hold.status().text();
    EXPECT_FALSE(remote->keptThroughLock());
    testing::CapturedFrames frames;
    auto stream = capture.makeStream(shell.displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                     frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.waitForComplete([](const CapturedImage&) { return true; }));

    Shield shield{shell.bus()};
    ASSERT_EQ(shield.lock(), "");
    const auto why = ended.wait(15s);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->code(), common::StatusCode::permissionDenied) << why->text();
    EXPECT_EQ(why->message(), mutter::kLockedScreenReason);
    stream->stop();
    remote->end(*hold);

    ASSERT_EQ(shield.unlock(), "");
    ASSERT_TRUE(common::testing::waitFor([&] { return !shield.active(); }, 10s));
    testing::Ended again;
    auto next = remote->begin(again.handler());
    ASSERT_TRUE(next.ok()) << next.status().text();
    testing::CapturedFrames more;
    auto resumed = capture.makeStream(shell.displays->mainDisplay(), testing::testSettings(0, 0), more.handler(),
                                      more.stopHandler());
    ASSERT_TRUE(resumed->start().ok());
    EXPECT_TRUE(more.waitForComplete([](const CapturedImage&) { return true; }));
    EXPECT_FALSE(again.wait(1s).has_value());
    resumed->stop();
    remote->end(*next);
}

// GDM's login screen (GNOME Shell in its "gdm" mode) refuses remote access
// unless the extension is enabled for it: with it the login-screen copy's
// session opens and the greeter's picture comes; without it the refusal says
// why.
TEST(MutterShellExtension, StreamsTheLoginScreenOnlyWithIt) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "missing");
        auto options = withExtension(enabled);
        options.mode = GnomeShellSession::Mode::gdm;
        Shell shell(options);
        if (!shell.session) GTEST_SKIP() << shell.why;
        ASSERT_TRUE(shell.displays) << shell.why << "\n" << shell.session->output();
        auto extension = std::make_shared<MutterShellExtension>(shell.session->busAddress());
        if (enabled)
            ASSERT_TRUE(common::testing::waitFor([&] { return extension->version().ok(); }, 10s)) << shell.session->output();
        auto remote = MutterRemoteDesktop::make(shell.displays, extension);
        MutterScreenCapture capture(shell.displays, remote);
        testing::Ended ended;
        auto hold = remote->begin(ended.handler());
        if (!enabled) {
            ASSERT_FALSE(hold.ok());
            EXPECT_NE(hold.status().message().find("Session creation inhibited"), std::string::npos)
                << hold.status().text();
            EXPECT_NE(hold.status().message().find(mutter::kInhibitedWithoutExtension), std::string::npos);
            continue;
        }
        ASSERT_TRUE(hold.ok()) << hold.status().text();
        testing::CapturedFrames frames;
        auto stream = capture.makeStream(shell.displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                         frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        EXPECT_TRUE(frames.waitForComplete([](const CapturedImage&) { return true; }));
        EXPECT_FALSE(ended.wait(1s).has_value());
        stream->stop();
        remote->end(*hold);
        // Nobody streams: the login screen refuses remote access again.
        auto bus = shell.bus();
        EXPECT_TRUE(common::testing::waitFor([&] { return mutterRefusal(bus.get()) == SD_BUS_ERROR_ACCESS_DENIED; }, 10s));
    }
}

}  // namespace
}  // namespace tolvane::platform
