/*
 * Checks both ends of opening a connection: paths that must fail, with their exact code and text,
 * and a real sway that answers a request. The failing cases need no compositor, while the other
 * test starts one and is skipped where that is impossible.
 */
#include "Platform/linux/wlroots/WlrSwayIpc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/SwayCompositor.h"

namespace tolvane::platform {
namespace {

TEST(WlrSwayIpc, AnOpenThatCannotConnectSaysWhy) {
    struct Case {
        const char* name;
        std::string path;
        common::StatusCode code;
        std::string text;
    };
    // With "/tmp/" in front this makes 205 characters, beyond what a socket address holds, so the
    // length check refuses it before connecting.
    const std::string tooLong(200, 'x');
    const std::vector<Case> cases = {
        {"empty path", "", common::StatusCode::invalidArgument, "no usable sway IPC socket path"},
        {"path longer than a socket's", "/tmp/" + tooLong, common::StatusCode::invalidArgument,
         "no usable sway IPC socket path"},
        {"no socket there", "/nonexistent/sway-ipc.sock", common::StatusCode::notFound,
         "sway IPC at /nonexistent/sway-ipc.sock: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto ipc = WlrSwayIpc::open(c.path);
        ASSERT_FALSE(ipc.ok()) << c.name;
        EXPECT_EQ(ipc.status().code(), c.code) << c.name;
        EXPECT_EQ(ipc.status().text(), c.text) << c.name;
    }
}

TEST(WlrSwayIpc, ARunningSwayAnswersItsOutputs) {
    std::string why;
    auto sway = common::testing::SwayCompositor::start({640, 480}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto ipc = WlrSwayIpc::open(sway->ipcSocket());
    ASSERT_TRUE(ipc.ok()) << ipc.status().text();
    // The request has no payload, so this also covers a message that is only a header.
    const auto outputs = (*ipc)->request(WlrSwayIpc::getOutputs, "");
    ASSERT_TRUE(outputs);
    EXPECT_TRUE(outputs->is_array());
}

}  // namespace
}  // namespace tolvane::platform
