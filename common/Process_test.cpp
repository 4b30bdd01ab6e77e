#include "common/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/Files.h"
#include "common/Strings.h"
#include "common/testing/TempDir.h"

using namespace std::chrono_literals;

namespace common {
namespace {

TEST(Process, CollectsBothOutputsAndTheStatus) {
    auto r = runProcess({.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
    EXPECT_TRUE(r.started());
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, FeedsStandardInputAndMergesStderr) {
    ProcessOptions o{.argv = {"/bin/sh", "-c", "cat; echo done >&2"}};
    o.stderrMode = ProcessOptions::Output::toStdout;
    // Larger than a pipe buffer: both directions must flow at once.
    std::string big(300000, 'x');
    auto r = runProcess(o, view(big));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), big.size() + 5);
    EXPECT_EQ(r.out.substr(big.size()), "done\n");
    EXPECT_TRUE(r.err.empty());
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    auto r = runProcess({.argv = {"printf", "%s", "$(echo hi); rm -rf /nonexistent"}});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "$(echo hi); rm -rf /nonexistent");
}

TEST(Process, MissingProgramReportsALaunchError) {
    auto r = runProcess({.argv = {"/nonexistent/tool"}});
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.launchError, ENOENT);
    EXPECT_FALSE(findProgram("no-such-program-here"));
    EXPECT_TRUE(findProgram("sh"));
}

TEST(Process, TimeoutKillsTheChildAndItsChildren) {
    const auto start = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe open; the group kill must end it too.
    auto r = runProcess({.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"}}, {}, 200ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, AChildThatClosedItsOutputsIsWaitedForUntilItExitsOrTheTimeout) {
    struct Case {
        const char* script;
        bool timedOut;
        int exitStatus;
        int termSignal;
    };
    const Case cases[] = {
        {"exec >&- 2>&-; sleep 0.2; exit 4", false, 4, 0},
        {"exec >&- 2>&-; exec sleep 30", true, -1, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = runProcess({.argv = {"/bin/sh", "-c", c.script}}, {}, 2s);
        EXPECT_EQ(r.timedOut, c.timedOut);
        if (c.termSignal == 0) {
            EXPECT_EQ(r.exitStatus, c.exitStatus);
        }
        EXPECT_EQ(r.termSignal, c.termSignal);
    }
}

TEST(Process, SpawnedChildCanBeSignalled) {
    auto child = Subprocess::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    EXPECT_GT(child->pid(), 0);
    ProcessResult st;
    EXPECT_FALSE(child->poll(st));
    EXPECT_TRUE(child->kill(SIGTERM));
    auto r = child->wait();
    EXPECT_EQ(r.termSignal, SIGTERM);
    EXPECT_TRUE(child->exited());
}

TEST(Process, NewSessionLeadsItsOwnSessionAndGroup) {
    for (const bool session : {false, true}) {
        // The child reports its pid, process group and session.
        ProcessOptions o{.argv = {"/bin/sh", "-c", "cut -d' ' -f1,5,6 /proc/$$/stat"}};
        o.newSession = session;
        auto child = Subprocess::spawn(o);
        ASSERT_TRUE(child);
        const auto r = child->communicate();
        EXPECT_EQ(r.exitStatus, 0) << session;
        const auto pid = std::to_string(child->pid());
        const std::string own = pid + " " + pid + " " + pid + "\n";
        if (session) {
            EXPECT_EQ(r.out, own);
        } else {
            // A group of its own inside this process's session.
            EXPECT_EQ(r.out.substr(0, 2 * pid.size() + 2), pid + " " + pid + " ");
            EXPECT_NE(r.out, own);
        }
    }
}

// A detached child starts after its delay, leads a session of its own and is
// not this process's child (so it is never left as this process's zombie).
TEST(Process, ADetachedChildStartsLaterAndIsNoChildOfThisProcess) {
    testing::TempDir dir;
    const auto report = dir.path() / "started";
    const auto start = std::chrono::steady_clock::now();
    // The shell writes its parent, its session and itself, then renames the
    // file into place so that it is read whole.
    ASSERT_EQ(startDetached({"sh", "-c", "echo $PPID $(cut -d' ' -f6 /proc/$$/stat) $$ > \"$0.part\" && mv \"$0.part\" \"$0\"",
                             report.string()},
                            300ms),
              0);
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    const auto words = split(trim(readTextFile(report).value_or("")), ' ', false);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_NE(words[0], std::to_string(::getpid()));
    EXPECT_EQ(words[1], words[2]);
    EXPECT_EQ(startDetached({"/nonexistent/program"}), ENOENT);
    EXPECT_EQ(startDetached({}), EINVAL);
}

// A name that merely starts like a replaced or removed one is kept: only
// whole names match.
TEST(Process, EnvironmentWithReplacesAndRemovesWholeNamesOnly) {
    ::setenv("TOLVANE_ENV_SWAPPED", "old", 1);
    ::setenv("TOLVANE_ENV_SWAPPED_TOO", "kept", 1);
    ::setenv("TOLVANE_ENV_GONE", "x", 1);
    ::setenv("TOLVANE_ENV_GONE2", "kept", 1);
    ::unsetenv("TOLVANE_ENV_NEW");
    const auto env = environmentWith({"TOLVANE_ENV_SWAPPED=new", "TOLVANE_ENV_NEW=1"}, {"TOLVANE_ENV_GONE"});
    const auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
    EXPECT_EQ(count("TOLVANE_ENV_SWAPPED=old"), 0);
    EXPECT_EQ(count("TOLVANE_ENV_GONE=x"), 0);
    EXPECT_EQ(count("TOLVANE_ENV_SWAPPED_TOO=kept"), 1);
    EXPECT_EQ(count("TOLVANE_ENV_GONE2=kept"), 1);
    EXPECT_EQ(count("PATH=" + std::string(std::getenv("PATH"))), 1);
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], "TOLVANE_ENV_SWAPPED=new");
    EXPECT_EQ(env.back(), "TOLVANE_ENV_NEW=1");
    // What a child is handed is what it sees.
    auto r = runProcess({.argv = {"/bin/sh", "-c", "echo \"$TOLVANE_ENV_SWAPPED ${TOLVANE_ENV_GONE-unset}\""},
                         .environment = env});
    EXPECT_EQ(r.out, "new unset\n");
    for (const char* name : {"TOLVANE_ENV_SWAPPED", "TOLVANE_ENV_SWAPPED_TOO", "TOLVANE_ENV_GONE", "TOLVANE_ENV_GONE2"})
        ::unsetenv(name);
}

}  // namespace
}  // namespace common
