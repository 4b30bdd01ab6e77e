// The roamwise-agent program itself: a paired-mode host run ends with status
// 0 and "stopped" after SIGTERM, and writes its log lines to -log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/diag.h"
#include "roamwise/internal/server/server.h"

namespace roamwise::agent {
namespace {

using namespace std::chrono_literals;

// The program is looked for beside the running test's own directory: a test at
// out/tests/agent_test gives out/bin/roamwise-agent. The link /proc/self/exe makes this
// independent of the working directory.
std::filesystem::path program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "roamwise-agent";
}

TEST(Program, RunStopsOnSIGTERM) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "no program at " << program();
    common::testing::TempDir dir;
    server::Config sc;
    // Port 0 lets the system pick a free port, so the real address is known only from LocalAddrs
    // after Start; setup-host receives it from there.
    sc.UDPAddrs = {"127.0.0.1:0"};
    sc.Secret = common::crypto::randomBytes(32);
    sc.TestPairing = true;
    sc.Logf = [](const std::string&) {};
    auto srv = server::Server::New(sc);
    ASSERT_FALSE(srv.err);
    ASSERT_FALSE(srv.value->Start());

    const auto config = (dir / "host.json").string();
    common::ProcessOptions setup;
    setup.argv = {program().string(), "setup-host", "-config", config, "-name", "Den", "-servers",
                  srv.value->LocalAddrs()[0]};
    auto made = common::runProcess(setup);
    ASSERT_EQ(made.exitStatus, 0);

    const auto status = (dir / "status.json").string(), log = (dir / "agent.log").string();
    common::ProcessOptions run;
    run.argv = {program().string(), "run", "-config", config, "-status", status, "-log", log, "-no-speedtest-target"};
    auto child = common::Subprocess::spawn(run);
    ASSERT_TRUE(child);
    // The signal must wait for this state. Sent earlier, it could reach the program before it has
    // written its first status, and the log check below would fail.
    auto [st, ok] = waitState(gocompat::Context::Background(), status, 20s, {"waiting_for_laptop"});
    EXPECT_TRUE(ok);
    child->kill(SIGTERM);
    const auto result = child->communicate({}, std::chrono::seconds(20));
    EXPECT_EQ(result.exitStatus, 0);
    // The status file is read only after communicate has seen the process end, so this is the last
    // state it wrote.
    EXPECT_EQ(readStatus(status).find("state")->text(), "stopped");
    const auto lines = common::readTextFile(log).value_or("");
    EXPECT_NE(lines.find(" [host] state: waiting_for_laptop online; no laptop connected yet\n"), std::string::npos)
        << lines;
    // No log line may contain the word "private", which a key printed with its label would bring
    // in.
    EXPECT_EQ(lines.find("private"), std::string::npos);
    srv.value->Close();
}

}  // namespace
}  // namespace roamwise::agent
