/*
 * Exercises LinuxAutostart against real files in a temporary folder passed as `autostart`, so the
 * user's own entries are not involved. One test follows an entry from registering through
 * rewriting to removal, one tries names and setups that must be refused, and one compares
 * execValue with literal results.
 */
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
    const fs::path folder = dir.path() / "lib" / "korvel";
    LinuxAutostart items(folder, dir.path() / "autostart");
    const Item agent{Kind::agent, "com.brisalt.tolvane.watchdog"};
    EXPECT_EQ(items.status(agent), Status::notRegistered);

    ASSERT_EQ(items.registerItem(agent), std::nullopt);
    EXPECT_EQ(items.status(agent), Status::enabled);
    const auto text = common::readTextFile(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop");
    ASSERT_TRUE(text);
    // The expected value comes from execValue itself, so this checks only that the right program
    // is named; the quoting has its own test below.
    EXPECT_NE(text->find("Exec=" + LinuxAutostart::execValue(folder / "TolvaneWatchdog")), std::string::npos);
    EXPECT_TRUE(items.startsThisCopy(agent));
    // An entry that starts another copy's watchdog (an earlier tree's) is
    // not this copy's until it is written again; writing a current one
    // leaves the file as it is.
    LinuxAutostart elsewhere(dir.path() / "other", dir.path() / "autostart");
    // status asks only whether the file exists, so both objects see the entry as enabled.
    // startsThisCopy compares the text, and the Exec paths under "lib/korvel" and "other" differ.
    EXPECT_EQ(elsewhere.status(agent), Status::enabled);
    EXPECT_FALSE(elsewhere.startsThisCopy(agent));
    const auto written = fs::last_write_time(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop");
    ASSERT_EQ(items.registerItem(agent), std::nullopt);
    EXPECT_EQ(fs::last_write_time(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop"), written);
    // The main app's item is another file.
    EXPECT_EQ(items.status(Item{Kind::mainApp, "com.brisalt.tolvane"}), Status::notRegistered);

    ASSERT_EQ(items.unregisterItem(agent), std::nullopt);
    EXPECT_EQ(items.status(agent), Status::notRegistered);
    // Removing what is not there is no failure.
    EXPECT_EQ(items.unregisterItem(agent), std::nullopt);
}

TEST(LinuxAutostart, RefusesNamesThatCouldLeadOutOfTheFolderAndRunsWithoutAProgramFolder) {
    common::testing::TempDir dir;
    LinuxAutostart items(std::nullopt, dir.path() / "autostart");
    // The first three fail isIdentifier: a leading '.', a '/' and an empty name. The agent without
    // the ".watchdog" suffix and the main app with it fail the match between kind and name,
    // although both are plain identifiers.
    for (const Item& bad : {Item{Kind::mainApp, "../evil"}, Item{Kind::mainApp, "a/b"}, Item{Kind::mainApp, ""},
                            Item{Kind::agent, "com.brisalt.tolvane"}, Item{Kind::agent, "../x.watchdog"},
                            Item{Kind::mainApp, "com.brisalt.tolvane.watchdog"}}) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(items.entryFile(bad), std::nullopt);
        EXPECT_EQ(items.status(bad), Status::notFound);
        EXPECT_TRUE(items.registerItem(bad).has_value());
    }
    // A good name but no program folder: nothing is written.
    EXPECT_TRUE(items.registerItem(Item{Kind::agent, "com.brisalt.tolvane.watchdog"}).has_value());
    // entryText fails before registerItem reaches create_directories or the write, so no file can
    // appear.
    EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "com.brisalt.tolvane.watchdog.desktop"));
}

TEST(LinuxAutostart, QuotesTheProgramPathForTheExecKey) {
    // The literals carry C++ escaping on top: four backslashes in the source are two in the Exec
    // value, which stand for the single one that protects '$', '`' or '"' inside the quotes. A
    // space needs no escape there, and '%' is doubled without a backslash.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/usr/lib/korvel/Tolvane", "\"/usr/lib/korvel/Tolvane\""},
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

}  // namespace
}  // namespace tolvane::platform
