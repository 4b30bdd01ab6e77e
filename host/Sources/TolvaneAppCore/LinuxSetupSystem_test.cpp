/*
 * Checks the setup system against stubbed tools, a scripted administrator and, where installed, a
 * private sound server. The main queue passed in runs work inline, so callbacks sent through it
 * fire on whichever thread posts them, while results of administrator tasks need the main loop to
 * run. The longest test follows an administrator's answers through their life: merged into checks,
 * expired by a manual clock, dropped by a fix, refused, and kept in part when the interface
 * changes.
 */
#include "TolvaneAppCore/LinuxSetupSystem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/Files.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/MainLoop.h"
#include "common/OneShotEvent.h"
#include "Platform/AdministratorShell.h"
#include "common/testing/PulseServer.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // The old value is read in the initializer list, before the body overwrites it. The name is
    // kept as a pointer, so it must outlive the object; a literal does.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name), old_(common::environment(name)) {
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset is removed again rather than left empty, since programs can treat
    // the two differently.
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LinuxSetupSystem, PromptsAndCommandsNameThisSystemsTools) {
    common::MainLoop loop;
    // No shell is needed, as this test asks for prompts and task names but runs none.
    AdminScript admin(nullptr, loop);
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin);
    // No check has run, so the facts don't name nftables and the plain prompt is chosen over the
    // one about a restart.
    EXPECT_EQ(system.adminPrompt(AdminAction::firewall), "Korvel wants to let your laptop through the firewall.");
    EXPECT_EQ(system.adminPrompt(AdminAction::microphone),
              "Korvel wants to install pulseaudio-utils, so apps on this computer can hear your laptop's mic.");
    EXPECT_NE(system.adminPrompt(AdminAction::input).find("virtual keyboard and mouse"), std::string::npos);
    // The fixes are the administrator helper's tasks (AdministratorHelper_test runs them).
    EXPECT_EQ(system.installSoundToolsTask(), (SetupSystem::Task{"sound-tools"}));
    EXPECT_EQ(system.allowInputTask(), (SetupSystem::Task{"input-access"}));
}

TEST(LinuxSetupSystem, SoundProbeTellsMissingToolsFromAMissingServer) {
    if (!common::testing::PulseServer::available()) GTEST_SKIP() << "pulseaudio and pactl are not installed";
    common::testing::TempDir dir;
    // One case is a path to a file that isn't there, the other a bare name that the search can't
    // find; both must count as a missing tool.
    EXPECT_EQ(LinuxSetupSystem::probeSound((dir.path() / "pactl").string()), SoundTools::missing);
    EXPECT_EQ(LinuxSetupSystem::probeSound("pactl-of-no-package"), SoundTools::missing);
    {
        // pactl itself is found but is pointed at a socket that doesn't exist. The scope ends
        // before the private server starts, so this setting can't reach the later probes.
        ScopedEnvironment server("PULSE_SERVER", "unix:" + (dir.path() / "no-server").string());
        EXPECT_EQ(LinuxSetupSystem::probeSound(), SoundTools::serverDown);
    }
    std::string why;
    auto pulse = common::testing::PulseServer::start({}, &why);
    if (!pulse) GTEST_SKIP() << "no private sound server: " << why;
    EXPECT_EQ(LinuxSetupSystem::probeSound(), SoundTools::ready);

    // The full check carries the answer.
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSetupSystem::Options options;
    // With no tool output and no readable files, the rest of the check has nothing to go on.
    // `options.sound` stays unset, so the real pactl probe supplies the answer.
    options.probes.run = [](const std::string&, const std::vector<std::string>&) {
        return std::optional<SetupChecks::ToolOutput>();
    };
    options.probes.read = [](const std::string&) { return std::optional<std::string>(); };
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin, options);
    EXPECT_EQ(system.runChecks("/usr/lib/korvel").sound, SoundTools::ready);
    pulse->stop();
    // The same object reports the change after the server stops, so the sound state is probed
    // afresh on each check and not remembered.
    EXPECT_EQ(system.runChecks("/usr/lib/korvel").sound, SoundTools::serverDown);
}

TEST(LinuxSetupSystem, ChecksOverStubbedToolsAndFixesFromWhatTheyFound) {
    using namespace SetupChecks;
    LinuxSetupSystem::Options options;
    // A non-zero offset makes sure the firewall task is built from the ports given here.
    options.ports = hostPorts(10);
    std::vector<std::string> calls;
    options.probes.read = [](const std::string& path) -> std::optional<std::string> {
        // Destination and mask of zero mark the default route, which is how the check arrives at
        // enp3s0.
        if (path == "/proc/net/route")
            return std::string("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                               "enp3s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\n");
        return std::nullopt;
    };
    options.probes.run = [&](const std::string& program, const std::vector<std::string>& args) -> std::optional<ToolOutput> {
        calls.push_back(program);
        // The card supports "g", the magic packet, but its current setting "d" is disabled, so the
        // check must say false rather than unknown.
        if (program == "ethtool") return ToolOutput{"Settings for enp3s0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", "", 0};
        // The firewall is on and allows just 22/tcp, so the host's ports are blocked: enabled
        // true, blocks all false, app blocked true.
        if (program == "ufw") return ToolOutput{"Status: active\n\nTo Action From\n-- ------ ----\n22/tcp ALLOW IN Anywhere\n", "", 0};
        (void)args;
        return std::nullopt;
    };
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin, options);
    // Before any check there is nothing to fix, and the system says why.
    EXPECT_TRUE(system.wakeForNetworkTask().empty());
    EXPECT_EQ(system.nothingToChange(AdminAction::wakeForNetwork), "No wired network interface carries the default route.");
    const SetupSnapshot s = system.runChecks("/usr/lib/korvel");
    EXPECT_EQ(s.wakeForNetwork, false);
    // This system has no value for the field, so it stays absent instead of reading as off.
    EXPECT_EQ(s.fileVaultOn, std::nullopt);
    ASSERT_TRUE(s.firewall);
    EXPECT_EQ(*s.firewall, (SetupSnapshot::Firewall{true, false, true}));
    EXPECT_EQ(system.wakeForNetworkTask(), (SetupSystem::Task{"wake-on-lan", "enp3s0"}));
    // The openings of the host's ports at this offset.
    EXPECT_EQ(system.allowInFirewallTask("/usr/lib/korvel"),
              (SetupSystem::Task{"allow-ports", "ufw", "47994,47999,48020,48122", "48008,48009,48010,48121"}));
}

// Reads as scripted (a refusal when nothing is); records each read.
struct ScriptedAdministrator final : platform::AdministratorShell {
    // Reads arrive on the administrator queue's thread. The test changes or inspects the fields
    // between reads, after waiting for the previous one to finish.
    std::mutex mutex;
    std::map<Read, ReadResult> answers;
    std::vector<Read> reads;
    // Each task succeeds at once, so the fix later in the test changes nothing but the stored
    // answers.
    std::optional<std::string> run(const Task&, const std::string&) override { return std::nullopt; }
    ReadResult read(Read what, const std::string&, const std::string&) override {
        std::lock_guard lock(mutex);
        reads.push_back(what);
        const auto it = answers.find(what);
        if (it != answers.end()) return it->second;
        return ReadResult{std::nullopt, {}, 0, "Error executing command as another user: Not authorized (127)"};
    }
};

TEST(LinuxSetupSystem, AnAdministratorsReadingFillsWhatTheChecksCannotReadForAWhile) {
    using namespace SetupChecks;
    using Read = platform::AdministratorShell::Read;
    LinuxSetupSystem::Options options;
    options.ports = hostPorts(0);
    // As the user: ethtool may not read the wake setting, ufw is on with unreadable rules.
    std::string interface = "enp3s0";
    options.probes.read = [&interface](const std::string& path) -> std::optional<std::string> {
        if (path == "/proc/net/route")
            return "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n" + interface +
                   "\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\n";
        if (path == "/etc/ufw/ufw.conf") return std::string("ENABLED=yes\n");
        return std::nullopt;
    };
    options.probes.run = [](const std::string& program, const std::vector<std::string>&) -> std::optional<ToolOutput> {
        if (program == "ethtool")
            return ToolOutput{"Settings for enp3s0:\n", "netlink error: Operation not permitted\n", 75};
        // ufw refuses to list its rules, yet ufw.conf says it is enabled; together they give a
        // firewall that is on with unknown rules.
        if (program == "ufw") return ToolOutput{"", "ERROR: You need to be root to run this script\n", 1};
        return std::nullopt;
    };
    options.sound = [] { return SoundTools::ready; };
    // This clock moves only when told to, so the five-minute limit is tested without waiting.
    common::ManualClock clock;
    auto shell = std::make_shared<ScriptedAdministrator>();
    shell->answers[Read::ethtool] = {"Settings for enp3s0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", "", 0, std::nullopt};
    shell->answers[Read::ufwStatus] = {"Status: active\n\nTo Action From\n-- ------ ----\n22/tcp ALLOW IN Anywhere\n", "",
                                       0, std::nullopt};
    common::MainLoop loop;
    AdminScript admin(shell, loop);
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin, options, clock);
    const auto readAsAdministrator = [&] {
        // The inline main queue calls `done` on the administrator queue's thread, so blocking here
        // without running the loop still gets the signal.
        common::OneShotEvent finished;
        std::optional<std::string> error;
        system.checkAsAdministrator([&](std::optional<std::string> e) {
            error = std::move(e);
            finished.signal();
        });
        EXPECT_TRUE(finished.wait(std::chrono::seconds(10)));
        return error;
    };

    const SetupSnapshot user = system.runChecks("/usr/lib/korvel");
    EXPECT_EQ(user.wakeForNetwork, std::nullopt);
    // The missing third value means the firewall is on but whether it blocks the app can't be
    // told.
    EXPECT_EQ(user.firewall, (SetupSnapshot::Firewall{true, false, std::nullopt}));
    EXPECT_TRUE(user.administratorCanTell);

    EXPECT_EQ(readAsAdministrator(), std::nullopt);
    // Both settings were unknown, so both are read, the wake setting first.
    EXPECT_EQ(shell->reads, (std::vector<Read>{Read::ethtool, Read::ufwStatus}));
    SetupSnapshot s = system.runChecks("/usr/lib/korvel");
    EXPECT_EQ(s.wakeForNetwork, false);
    EXPECT_EQ(s.firewall, (SetupSnapshot::Firewall{true, false, true}));
    EXPECT_FALSE(s.administratorCanTell);

    // The answers stand for five minutes, then the checks know only what they can read.
    clock.advance(LinuxSetupSystem::administratorAnswersLast - std::chrono::seconds(1));
    // At 299 seconds the answers still apply; one second later the age equals the limit, which no
    // longer counts as recent.
    EXPECT_EQ(system.runChecks("/usr/lib/korvel"), s);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(system.runChecks("/usr/lib/korvel"), user);

    // A fix drops them at once.
    EXPECT_EQ(readAsAdministrator(), std::nullopt);
    // The second read stamped a new time, so the answers are fresh again although the clock has
    // passed the first limit.
    EXPECT_EQ(system.runChecks("/usr/lib/korvel"), s);
    common::OneShotEvent fixed;
    system.runAdmin({"input-access"}, "prompt", [&](std::optional<std::string>) { fixed.signal(); });
    // A task's result is delivered by the main loop, so the test has to turn it: up to 1000 rounds
    // of 10 ms, about ten seconds in all.
    for (int i = 0; i < 1000 && !fixed.isSignalled(); ++i) {
        loop.runFor(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fixed.isSignalled());
    EXPECT_EQ(system.runChecks("/usr/lib/korvel"), user);

    // A refusal is reported; the checks stay as they were.
    const auto answers = shell->answers;
    shell->answers.clear();
    EXPECT_EQ(readAsAdministrator(), "Error executing command as another user: Not authorized (127)");
    EXPECT_EQ(system.runChecks("/usr/lib/korvel"), user);

    // A wake setting read for another interface does not stand for this one; the firewall's answer still does.
    shell->answers = answers;
    EXPECT_EQ(readAsAdministrator(), std::nullopt);
    // The stored answers were asked for enp3s0, so the next check finds a different interface
    // while the firewall is still ufw.
    interface = "wlp2s0";
    s = system.runChecks("/usr/lib/korvel");
    EXPECT_EQ(s.wakeForNetwork, std::nullopt);
    EXPECT_EQ(s.firewall, (SetupSnapshot::Firewall{true, false, true}));
    // One setting is still unread, which is enough to keep offering the administrator's check.
    EXPECT_TRUE(s.administratorCanTell);
}

}  // namespace
}  // namespace tolvane
