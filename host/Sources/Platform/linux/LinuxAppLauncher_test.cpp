/*
 * Tests the launcher in two ways. Made-up proc folders with chosen "exe" links cover the matching
 * rules exactly, and real processes show that the scan and the start work on the running system.
 * Each test builds its application folders, with their app-release files, in a temporary folder.
 */
#include "Platform/linux/LinuxAppLauncher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using namespace std::chrono_literals;

// Writes the two entries the launcher relies on. The program itself isn't created, so tests that
// start one must add it.
void writeRelease(const fs::path& folder, std::string_view identifier, std::string_view program) {
    fs::create_directories(folder);
    const std::string text = "ID=" + std::string(identifier) + "\nPROGRAM=" + std::string(program) + "\n";
    ASSERT_TRUE(common::writeFile(folder / "app-release", common::view(text)));
}

// Waits for a file that a started program writes (real processes take real
// time; this is not timing logic).
std::optional<std::string> awaitFile(const fs::path& file) {
    // Gives up after 500 tries of 10 ms, about five seconds. The final line end shows that the
    // text is complete.
    for (int i = 0; i < 500; ++i) {
        if (auto text = common::readTextFile(file); text && text->ends_with('\n')) return text;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(LinuxAppLauncher, FindsTheMainProgramOfAFolderWithTheIdentifier) {
    TempDir tmp;
    const auto app = tmp / "korvel";
    const auto other = tmp / "other";
    writeRelease(app, "com.brisalt.tolvane", "Tolvane");
    writeRelease(other, "com.example.other", "Tolvane");
    // A /proc of its own: each entry's "exe" link names the executable.
    const auto proc = tmp / "proc";
    const auto process = [&](const char* pid, const fs::path& exe) {
        fs::create_directories(proc / pid);
        fs::create_symlink(exe, proc / pid / "exe");
    };
    fs::create_directories(proc / "self");
    fs::create_directories(proc / "1");  // no readable exe: a kernel thread or someone else's
    // None of these three may count as the first application: the wrong program in its folder, the
    // right name in another application's folder, and the right name in a folder without
    // app-release.
    process("10", app / "TolvaneWatchdog");
    process("11", other / "Tolvane");
    process("12", tmp / "bin/Tolvane");
    LinuxAppLauncher launcher(proc);
    EXPECT_FALSE(launcher.isRunning("com.brisalt.tolvane"));
    EXPECT_TRUE(launcher.isRunning("com.example.other"));

    // The app's program, replaced since it started.
    process("20", app.string() + "/Tolvane (deleted)");
    // The link's " (deleted)" ending has to be removed before the name equals PROGRAM.
    EXPECT_TRUE(launcher.isRunning("com.brisalt.tolvane"));
    // Identifiers must match whole; a leading part isn't enough.
    EXPECT_FALSE(launcher.isRunning("com.brisalt"));
}

TEST(LinuxAppLauncher, SeesARealProcessOfTheFolder) {
    TempDir tmp;
    const auto app = tmp / "korvel";
    // An identifier of its own: the host programs other tests run beside
    // this one carry the product's.
    const std::string id = "com.brisalt.launcher-test-" + std::to_string(::getpid());
    writeRelease(app, id, "Tolvane");
    const auto sleep = common::findProgram("sleep");
    ASSERT_TRUE(sleep);
    // A copy is needed because the exe link names the file that was run: the original would point
    // to its own folder, which has no matching app-release.
    fs::copy_file(*sleep, app / "Tolvane");
    LinuxAppLauncher launcher;
    EXPECT_FALSE(launcher.isRunning(id));
    auto child = common::Subprocess::spawn({.argv = {(app / "Tolvane").string(), "30"}});
    ASSERT_TRUE(child);
    EXPECT_TRUE(launcher.isRunning(id));
    child->kill(SIGKILL);
    // Waiting makes sure the process is gone before the last check, as kill only sends the signal.
    child->wait();
    EXPECT_FALSE(launcher.isRunning(id));
}

TEST(LinuxAppLauncher, OpensTheMainProgramDetached) {
    TempDir tmp;
    const auto app = tmp / "korvel";
    writeRelease(app, "com.brisalt.tolvane", "Tolvane");
    const auto report = tmp / "report";
    // Reports its arguments, folder, and whether it leads its own session.
    const std::string script =
        "#!/bin/sh\nn=$#\nset -- $(cut -d' ' -f1,6 /proc/$$/stat)\n"
        "echo \"$n $(pwd) $1 $2\" > '" +
        report.string() +
        ".tmp'\n"
        "mv '" +
        report.string() + ".tmp' '" + report.string() + "'\n";
    // The script saves its argument count before "set --" replaces the arguments with fields 1 and
    // 6 of its stat line, the process and session IDs. It writes to a temporary name and renames
    // it, so the report appears whole.
    ASSERT_TRUE(common::writeFile(app / "Tolvane", common::view(script), 0755));

    LinuxAppLauncher launcher;
    std::vector<std::optional<std::string>> results;
    launcher.open(app, {.activates = false, .addsToRecentItems = false},
                  [&](std::optional<std::string> error) { results.push_back(std::move(error)); });
    // Checked without waiting, because the completion runs before open() returns. The report needs
    // awaitFile, as the program runs on its own.
    ASSERT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt}));
    const auto text = awaitFile(report);
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    int count = 0;
    std::string folder, pid, session;
    in >> count >> folder >> pid >> session;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(folder, "/");
    // A process leads its session when the two IDs are equal.
    EXPECT_EQ(pid, session);
}

TEST(LinuxAppLauncher, ReportsWhyAnOpenFailed) {
    TempDir tmp;
    LinuxAppLauncher launcher;
    std::vector<std::string> errors;
    const auto record = [&](std::optional<std::string> error) { errors.push_back(error.value_or("success")); };

    launcher.open(tmp / "absent", {}, record);
    // ".." can't be a program's name, so this release reads as having none.
    writeRelease(tmp / "nameless", "com.brisalt.tolvane", "..");
    launcher.open(tmp / "nameless", {}, record);
    writeRelease(tmp / "plain", "com.brisalt.tolvane", "Tolvane");
    // Mode 0644 lacks the execute bit, so the file is found but the system refuses to run it, and
    // that reason must reach the message.
    ASSERT_TRUE(common::writeFile(tmp / "plain/Tolvane", common::view("#!/bin/sh\n"), 0644));
    launcher.open(tmp / "plain", {}, record);

    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "The application's " + (tmp / "absent/app-release").string() + " is missing or unreadable.");
    EXPECT_EQ(errors[1], "The application's app-release names no main program.");
    EXPECT_EQ(errors[2], "The application " + (tmp / "plain/Tolvane").string() +
                             " could not be started: Permission denied.");
}

}  // namespace
}  // namespace tolvane::platform
