#include "HostCore/System/MacRestart.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimRestartActions.h"
#include "common/PropertyList.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Failure = platform::RestartActions::Failure;

TEST(MacRestart, CredentialsCarryThePasswordExactly) {
    const std::string password = "p\"a\\ss <&> w\u00f6rd'";
    const auto bytes = MacRestart::credentials("ana", password);
    const auto p = common::PropertyList::parse(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 2u);
    EXPECT_EQ(p->text("Username"), "ana");
    EXPECT_EQ(p->text("Password"), password);
}

TEST(MacRestart, ArmingHandsTheCredentialsOverThroughThePipe) {
    common::testing::TempDir dir;
    const fs::path temp = dir.path() / "it's tmp";
    fs::create_directories(temp);
    platform::SimRestartActions actions;
    EXPECT_EQ(MacRestart::armAuthenticatedRestart(actions, "ana", "secret", temp), std::nullopt);
    const auto expected = MacRestart::credentials("ana", "secret");
    EXPECT_EQ(actions.credentialsRead(), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(actions.armedUser(), "ana");
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST(MacRestart, RefusedArmingIsReportedAndAnUnreadPipeReleased) {
    common::testing::TempDir dir;
    platform::SimRestartActions actions;
    struct Case {
        std::optional<std::string> message;
        bool readPipe;
        const char* text;
    };
    const Case cases[] = {
        {std::string("Incorrect password"), false, "The Mac didn't accept that: Incorrect password"},
        {std::nullopt, true, "The Mac didn't accept that password."},
    };
    for (const auto& c : cases) {
        actions.setArmResult(Failure{c.message}, c.readPipe);
        EXPECT_EQ(MacRestart::armAuthenticatedRestart(actions, "ana", "wrong", dir.path()), c.text);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    EXPECT_EQ(MacRestart::armAuthenticatedRestart(actions, "a", "b", dir.path() / "missing")->rfind(
                  "Couldn't prepare the restart: ", 0),
              0u);
}

TEST(MacRestart, FileVaultAndPoliteRestart) {
    platform::SimRestartActions actions;
    EXPECT_FALSE(MacRestart::fileVaultOn(actions));
    actions.setFileVaultOn(true);
    EXPECT_TRUE(MacRestart::fileVaultOn(actions));
    EXPECT_EQ(MacRestart::politeRestart(actions), std::nullopt);
    actions.setRestartError(std::string("refused"));
    EXPECT_EQ(MacRestart::politeRestart(actions), "refused");
    EXPECT_EQ(actions.restarts(), 2);
}

}  // namespace
}  // namespace tolvane
