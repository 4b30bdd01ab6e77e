#include "Platform/linux/LinuxAutostart.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using Item = Autostart::Item;
using Kind = Autostart::Kind;
using Status = Autostart::Status;

TEST(LinuxAutostart, RegistersTheWatchdogAsAnAutostartEntryAndRemovesIt) {
    common::testing::TempDir dir;
    LinuxAutostart items(dir.path() / "Korvel.app", dir.path() / "autostart");
    const Item agent{Kind::agent, "com.brisalt.tolvane.watchdog.plist"};
    EXPECT_EQ(items.status(agent), Status::notRegistered);

    ASSERT_EQ(items.registerItem(agent), std::nullopt);
    EXPECT_EQ(items.status(agent), Status::enabled);
    const auto text = common::readTextFile(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Exec=" + LinuxAutostart::execValue(dir.path() / "Korvel.app/Contents/MacOS/TolvaneWatchdog")),
              std::string::npos);
    // The main app's item is another file.
    EXPECT_EQ(items.status(Item{Kind::mainApp, "com.brisalt.tolvane"}), Status::notRegistered);

    ASSERT_EQ(items.unregisterItem(agent), std::nullopt);
    EXPECT_EQ(items.status(agent), Status::notRegistered);
    // Removing what is not there is no failure.
    EXPECT_EQ(items.unregisterItem(agent), std::nullopt);
}

TEST(LinuxAutostart, RefusesNamesThatCouldLeadOutOfTheFolderAndRunsWithoutBundle) {
    common::testing::TempDir dir;
    LinuxAutostart items(std::nullopt, dir.path() / "autostart");
    for (const Item& bad : {Item{Kind::mainApp, "../evil"}, Item{Kind::mainApp, "a/b"}, Item{Kind::mainApp, ""},
                            Item{Kind::agent, "com.brisalt.tolvane"}, Item{Kind::agent, "../x.watchdog.plist"}}) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(items.entryFile(bad), std::nullopt);
        EXPECT_EQ(items.status(bad), Status::notFound);
        EXPECT_TRUE(items.registerItem(bad).has_value());
    }
    // A good name but no application folder: nothing is written.
    EXPECT_TRUE(items.registerItem(Item{Kind::agent, "com.brisalt.tolvane.watchdog.plist"}).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop"));
}

TEST(LinuxAutostart, QuotesTheProgramPathForTheExecKey) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/opt/Korvel.app/Contents/MacOS/Tolvane", "\"/opt/Korvel.app/Contents/MacOS/Tolvane\""},
        {"/home/a b/T", "\"/home/a b/T\""},
        {"/x/$HOME`id`/T", "\"/x/\\\\$HOME\\\\`id\\\\`/T\""},
        {"/x/\"q\"/T", "\"/x/\\\\\"q\\\\\"/T\""},
        {"/x/100%/T", "\"/x/100%%/T\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LinuxAutostart::execValue(c.path), c.expected);
    }
}

TEST(LinuxAutostart, FindsTheBundleOfAProgramInContentsMacOS) {
    EXPECT_EQ(LinuxAutostart::bundleOf("/opt/Korvel.app/Contents/MacOS/Tolvane"), fs::path("/opt/Korvel.app"));
    EXPECT_EQ(LinuxAutostart::bundleOf("/usr/bin/Tolvane"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
