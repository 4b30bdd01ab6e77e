#include "Platform/linux/LinuxUserNotificationCenter.h"

#include <gtest/gtest.h>

#include <future>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

TEST(LinuxUserNotificationCenter, WithoutTheToolAuthorisationIsRefusedAndAddsFail) {
    LinuxUserNotificationCenter notices(std::filesystem::path("/nonexistent/notify-send"));
    bool granted = true;
    notices.requestAuthorization([&](bool g) { granted = g; });
    EXPECT_FALSE(granted);

    std::promise<std::optional<std::string>> result;
    notices.add({"paired", "Paired with Ann", "body", {}}, [&](std::optional<std::string> e) { result.set_value(e); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get().has_value());
}

TEST(LinuxUserNotificationCenter, PassesTitleAndBodyAsSeparateArguments) {
    LinuxUserNotificationCenter notices(std::filesystem::path("/usr/bin/notify-send"));
    const auto argv = notices.arguments({"startup", "--title; rm -rf", "$(body)", {}});
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], "/usr/bin/notify-send");
    EXPECT_EQ(argv[2], "--category=startup");
    // The end of options comes before the texts, so a title that looks like an option stays a title.
    EXPECT_EQ(argv[3], "--");
    EXPECT_EQ(argv[4], "--title; rm -rf");
    EXPECT_EQ(argv[5], "$(body)");
}

TEST(LinuxUserNotificationCenter, AClickIsReportedWithTheNotice) {
    // A stand-in for the tool that reports a click on the default action.
    common::testing::TempDir dir;
    const auto tool = dir.path() / "notify-send";
    ASSERT_TRUE(common::writeFile(tool, common::view("#!/bin/sh\necho default\n"), 0755));
    LinuxUserNotificationCenter notices(tool);
    EXPECT_EQ(notices.arguments({"a", "T", "B", {}}, true),
              (std::vector<std::string>{tool.string(), "--app-name=Korvel", "--category=a", "--action=default=Open",
                                        "--wait", "--", "T", "B"}));
    std::promise<std::string> clicked;
    notices.setClickHandler([&](const UserNotificationCenter::Request& r) { clicked.set_value(r.identifier); });
    std::optional<std::string> addError = "not called";
    notices.add({"paired", "Paired", "body", {}}, [&](std::optional<std::string> e) { addError = e; });
    auto future = clicked.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "paired");
    EXPECT_EQ(addError, std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
