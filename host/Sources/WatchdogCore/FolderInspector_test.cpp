/*
 * Checks the folder inspection against real folders built in a temporary directory, and the
 * signature check against a simulated platform. The state cases run from a table, each in a fresh
 * directory; the fingerprint test instead changes one tree step by step, so each expectation there
 * rests on the steps before it. Modification times are set by hand wherever an exact fingerprint
 * is compared.
 */
#include "WatchdogCore/FolderInspector.h"

#include <gtest/gtest.h>

#include <functional>

#include "Platform/sim/SimCodeSignature.h"
#include "WatchdogCore/testing/TestFolder.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using testing::makeProgramFolder;
using testing::setModified;
using Kind = FolderState::Kind;
using namespace std::chrono_literals;

// A fixed time in the past: whatever the test has just written is newer, and its time must be set
// back before `newest` can be compared.
const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1'700'000'000)};

TEST(FolderInspector, StateNeedsAFolderAndAnExecutableTheUserMayRun) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& tmp)> make;
        Kind expected;
    } cases[] = {
        {"absent", [](const fs::path& t) { return t / "korvel"; }, Kind::missing},
        {"a regular file",
         [](const fs::path& t) {
             common::writeFile(t / "korvel", common::view("x"));
             return t / "korvel";
         },
         Kind::missing},
        {"an empty folder",
         [](const fs::path& t) {
             fs::create_directory(t / "korvel");
             return t / "korvel";
         },
         Kind::noExecutable},
        {"executable missing",
         [](const fs::path& t) {
             fs::remove(makeProgramFolder(t / "korvel") / "Tolvane");
             return t / "korvel";
         },
         Kind::noExecutable},
        {"executable without permission",
         [](const fs::path& t) {
             // 0644 leaves no execute bit at all, so access(X_OK) refuses even when the tests run
             // as root.
             fs::permissions(makeProgramFolder(t / "korvel") / "Tolvane", fs::perms(0644));
             return t / "korvel";
         },
         Kind::noExecutable},
        {"executable is a folder",
         [](const fs::path& t) {
             const auto exe = makeProgramFolder(t / "korvel") / "Tolvane";
             fs::remove(exe);
             // A new folder normally has its execute bits set, so only the S_ISDIR test in state()
             // turns this case down.
             fs::create_directory(exe);
             return t / "korvel";
         },
         Kind::noExecutable},
        {"complete", [](const fs::path& t) { return makeProgramFolder(t / "korvel"); }, Kind::present},
        {"a link to a complete folder",
         [](const fs::path& t) {
             // The link is followed, for the state as well as for the fingerprint compared below.
             fs::create_symlink(makeProgramFolder(t / "real"), t / "korvel");
             return t / "korvel";
         },
         Kind::present},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto folder = c.make(tmp.path());
        const auto state = FolderInspector::state(folder, "Tolvane");
        EXPECT_EQ(state.kind(), c.expected) << c.name;
        if (c.expected == Kind::present) {
            // Walks the folder a second time; the two agree because nothing writes to it in
            // between.
            EXPECT_EQ(state, FolderState::present(FolderInspector::fingerprint(folder))) << c.name;
        } else {
            EXPECT_EQ(state.fingerprint(), std::nullopt) << c.name;
        }
    }
}

TEST(FolderInspector, FingerprintCountsEveryEntryBelowTheFolder) {
    TempDir tmp;
    const auto app = tmp / "korvel";
    fs::create_directory(app);
    setModified(app, kTime);
    EXPECT_EQ(FolderInspector::fingerprint(app), (FolderFingerprint{0, 0, kTime}));

    // A folder counts with size 0; a link counts with its own size and is not
    // followed; files count with theirs.
    fs::create_directories(app / "lib/sub");
    common::writeFile(app / "lib/sub/Tolvane", common::view("12345"));
    fs::create_symlink("/usr", app / "lib/usr");
    // Times are set only once all entries exist, since creating an entry moves the time of the
    // folder that holds it.
    for (const char* p : {"lib", "lib/sub", "lib/sub/Tolvane", "lib/usr"}) {
        setModified(app / p, kTime - 10s);
    }
    // Creating "lib" moved the folder's own time, so it is put back to be the latest again.
    setModified(app, kTime);
    // 5 bytes of "12345" plus 4 for the link's target text "/usr"; the four entries are lib, sub,
    // Tolvane and usr.
    const FolderFingerprint full{5 + 4, 4, kTime};
    EXPECT_EQ(FolderInspector::fingerprint(app), full);

    // A newer entry deep down moves `newest`, to the nanosecond.
    setModified(app / "lib/sub/Tolvane", kTime + 1ns);
    EXPECT_EQ(FolderInspector::fingerprint(app).newest, kTime + 1ns);
    setModified(app / "lib/sub/Tolvane", kTime - 10s);

    // Rewritten with the same size and an older date: no change.
    common::writeFile(app / "lib/sub/Tolvane", common::view("abcde"));
    // Only the latest time is kept, so a file at 20 s before kTime stays hidden behind the
    // folder's own kTime.
    setModified(app / "lib/sub/Tolvane", kTime - 20s);
    setModified(app / "lib/sub", kTime - 10s);
    EXPECT_EQ(FolderInspector::fingerprint(app), full);

    // Growing a file changes the bytes; a new empty file the count.
    common::writeFile(app / "lib/sub/Tolvane", common::view("abcdef"));
    // Six bytes instead of five. Only `bytes` is compared, because the write has also moved the
    // file's time.
    EXPECT_EQ(FolderInspector::fingerprint(app).bytes, full.bytes + 1);
    // Of the names that start with a dot, only "." and ".." are left out of the count.
    common::writeFile(app / "lib/.hidden", common::view(""));
    EXPECT_EQ(FolderInspector::fingerprint(app).files, full.files + 1);

    // Neither stat() nor open() succeeds, so the starting values come back unchanged.
    EXPECT_EQ(FolderInspector::fingerprint(tmp / "absent"),
              (FolderFingerprint{0, 0, std::chrono::system_clock::time_point::min()}));
}

TEST(FolderInspector, TheSignatureCheckIsThePlatformsVerdict) {
    platform::SimCodeSignature signatures;
    const common::Status invalid(common::StatusCode::failed, "the app's code was changed", -67062);
    signatures.setProblem("/usr/lib/korvel", invalid);
    EXPECT_EQ(FolderInspector::checkSignature("/usr/lib/korvel", signatures), invalid);
    // A path with no problem set passes, so the failure above belongs to its folder alone.
    EXPECT_TRUE(FolderInspector::checkSignature("/opt/other", signatures).ok());
    // Both calls reached the platform; no verdict was remembered or made up on the way.
    EXPECT_EQ(signatures.checks().size(), 2u);
}

}  // namespace
}  // namespace tolvane
