#include "HostCore/System/SetupChecks.h"

#include <gtest/gtest.h>

#include <map>

#include "HostCore/Core/Log.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "common/MainLoop.h"

namespace tolvane {
namespace {

using namespace SetupChecks;

TEST(SetupChecks, WakeForNetwork) {
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"System-wide power settings:\n Currently in use:\n  standby 1\n  womp                 1\n", true},
        {"  womp 0\r\n womp 1", false},
        {"womp\nwomp   1", true},
        {" wompx 1\n", std::nullopt},
        {"", std::nullopt},
        {"a\u2028womp 1", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseWakeForNetwork(text), expected) << text;
}

TEST(SetupChecks, FileVaultAndFirewallTexts) {
    EXPECT_EQ(parseFileVault("FileVault is On."), true);
    EXPECT_EQ(parseFileVault("FileVault is Off."), false);
    EXPECT_EQ(parseFileVault("error"), std::nullopt);

    const std::pair<const char*, std::optional<long long>> states[] = {
        {"Firewall is enabled. (State = 1)", 1}, {"Firewall is blocking all non-essential connections. (State = 2)", 2},
        {"State = x", std::nullopt},              {"Firewall is disabled. ", 0},
        {"Firewall is enabled.", 1},              {"nothing", std::nullopt},
    };
    for (const auto& [text, expected] : states) EXPECT_EQ(parseState(text), expected) << text;

    struct Case {
        const char *global, *blockAll, *app;
        std::optional<Firewall> expected;
        bool stops;
    };
    const Case cases[] = {
        {"(State = 0)", "", "", Firewall{false, false, std::nullopt}, false},
        {"(State = 1)", "Block all DISABLED!", "The application is permitted", Firewall{true, false, false}, false},
        {"(State = 1)", "", "/Applications/Korvel.app is blocked", Firewall{true, false, true}, true},
        {"(State = 1)", "Firewall is set to enabled", "", Firewall{true, true, std::nullopt}, true},
        {"(State = 2)", "", "", Firewall{true, true, std::nullopt}, true},
        {"garbage", "", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto f = parseFirewall(c.global, c.blockAll, c.app);
        EXPECT_EQ(f, c.expected) << c.global << " " << c.app;
        if (f) {
            EXPECT_EQ(f->stopsConnections(), c.stops) << c.global << " " << c.app;
        }
    }
}

TEST(SetupChecks, RunProbesAllFiveInOrder) {
    std::vector<std::string> calls;
    std::map<std::string, std::optional<std::string>> answers = {
        {"-g", "womp 1\n"},
        {"status", std::nullopt},
        {"--getglobalstate", "Firewall is enabled. (State = 1)"},
        {"--getblockall", std::nullopt},
        {"--getappblocked", "is permitted"},
    };
    const auto runner = [&](const std::string& tool, const std::vector<std::string>& args) {
        std::string call = tool;
        for (const auto& a : args) call += " " + a;
        calls.push_back(call);
        return answers[args.front()];
    };
    const Snapshot s = run("/Applications/It's Korvel.app", runner);
    EXPECT_EQ(s, (Snapshot{true, std::nullopt, Firewall{true, false, false}}));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "/usr/bin/pmset -g", "/usr/bin/fdesetup status",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getblockall",
                         "/usr/libexec/ApplicationFirewall/socketfilterfw --getappblocked /Applications/It's Korvel.app"}));
    answers["--getglobalstate"] = std::nullopt;
    EXPECT_EQ(run("/a", runner).firewall, std::nullopt);
}

TEST(SetupChecks, ToolOutputWithoutAShell) {
    EXPECT_EQ(output("/bin/echo", {"a b", "$HOME;"}), "a b $HOME;\n");
    EXPECT_EQ(output("/nonexistent/tool", {}), std::nullopt);
    EXPECT_EQ(output("/usr/bin/printf", {"\\377"}), std::nullopt);  // not UTF-8
}

TEST(SetupChecks, QuotingAndCommands) {
    EXPECT_EQ(shellQuoted("/Users/o'neil/Korvel.app"), "'/Users/o'\\''neil/Korvel.app'");
    EXPECT_EQ(appleScriptString(R"(a\b"c)"), R"("a\\b\"c")");
    EXPECT_EQ(allowInFirewallCommand("/A's.app"),
              "/usr/libexec/ApplicationFirewall/socketfilterfw --add '/A'\\''s.app' && "
              "/usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp '/A'\\''s.app'");
    EXPECT_EQ(adminScript(wakeForNetworkCommand, AdminPrompt::wakeForNetwork),
              "do shell script \"/usr/bin/pmset -a womp 1\" with prompt \"Korvel wants to turn on Wake for network "
              "access, so your laptop can wake this Mac.\" with administrator privileges");
    EXPECT_EQ(remoteDesktopState(false, true), RemoteDesktop::notNeeded);
    EXPECT_EQ(remoteDesktopState(true, false), RemoteDesktop::unconfirmed);
    EXPECT_FALSE(isSettled(remoteDesktopState(true, false)));
    EXPECT_TRUE(isSettled(remoteDesktopState(true, true)));
}

TEST(AdminScript, OutcomesAndCancel) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    AdminScript::use(shell);
    shell->queueResult(std::nullopt);
    shell->queueResult(std::string("User canceled. (-128)"));
    shell->queueResult(std::string("Not authorized (127)"));
    Log::Capture capture;
    EXPECT_EQ(runAsAdmin("cmd 1", "p"), std::nullopt);
    EXPECT_EQ(runAsAdmin("cmd 2", "p"), "User canceled. (-128)");
    EXPECT_EQ(runAsAdmin("cmd 3", "p"), "Not authorized (127)");
    EXPECT_EQ(capture.count("administrator command failed"), 1u);
    EXPECT_TRUE(capture.contains("WARN [setup] administrator command failed: Not authorized (127)"));
    ASSERT_EQ(shell->requests().size(), 3u);
    EXPECT_EQ(shell->requests()[2].command, "cmd 3");
    AdminScript::use(nullptr);
    EXPECT_EQ(runAsAdmin("x", "p"), "Korvel couldn't ask for an administrator password.");

    EXPECT_TRUE(AdminScript::isCancel("execution error: User canceled. (-128)"));
    EXPECT_TRUE(AdminScript::isCancel("the USER CANCELED it"));
    EXPECT_FALSE(AdminScript::isCancel("(-1280)"));
    EXPECT_FALSE(AdminScript::isCancel("wrong password (-60005)"));
}

TEST(AdminScript, RunHandsTheResultToTheMainLoop) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    AdminScript::use(shell);
    shell->queueResult(std::string("User canceled. (-128)"));
    std::optional<std::optional<std::string>> got;
    AdminScript::run(wakeForNetworkCommand, AdminPrompt::wakeForNetwork, [&](std::optional<std::string> r) {
        EXPECT_TRUE(common::MainLoop::shared().isLoopThread());
        got = r;
    });
    common::MainLoop::shared().runUntil([&] { return got.has_value(); }, std::chrono::seconds(10));
    AdminScript::use(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "User canceled. (-128)");
    ASSERT_EQ(shell->requests().size(), 1u);
    EXPECT_EQ(shell->requests()[0].command, "/usr/bin/pmset -a womp 1");
}

}  // namespace
}  // namespace tolvane
