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
using testing::makeBundle;
using testing::setModified;
using Kind = FolderState::Kind;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1'700'000'000)};

TEST(FolderInspector, StateNeedsAFolderAndAnExecutableTheUserMayRun) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& tmp)> make;
        Kind expected;
    } cases[] = {
        {"absent", [](const fs::path& t) { return t / "Korvel.app"; }, Kind::missing},
        {"a regular file",
         [](const fs::path& t) {
             common::writeFile(t / "Korvel.app", common::view("x"));
             return t / "Korvel.app";
         },
         Kind::missing},
        {"an empty folder",
         [](const fs::path& t) {
             fs::create_directory(t / "Korvel.app");
             return t / "Korvel.app";
         },
         Kind::noExecutable},
        {"executable missing",
         [](const fs::path& t) {
             fs::remove(makeBundle(t / "Korvel.app") / "Contents/MacOS/Tolvane");
             return t / "Korvel.app";
         },
         Kind::noExecutable},
        {"executable without permission",
         [](const fs::path& t) {
             fs::permissions(makeBundle(t / "Korvel.app") / "Contents/MacOS/Tolvane", fs::perms(0644));
             return t / "Korvel.app";
         },
         Kind::noExecutable},
        {"executable is a folder",
         [](const fs::path& t) {
             const auto exe = makeBundle(t / "Korvel.app") / "Contents/MacOS/Tolvane";
             fs::remove(exe);
             fs::create_directory(exe);
             return t / "Korvel.app";
         },
         Kind::noExecutable},
        {"complete", [](const fs::path& t) { return makeBundle(t / "Korvel.app"); }, Kind::present},
        {"a link to a complete bundle",
         [](const fs::path& t) {
             fs::create_symlink(makeBundle(t / "Real.app"), t / "Korvel.app");
             return t / "Korvel.app";
         },
         Kind::present},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto bundle = c.make(tmp.path());
        const auto state = FolderInspector::state(bundle, "Tolvane");
        EXPECT_EQ(state.kind(), c.expected) << c.name;
        if (c.expected == Kind::present) {
            EXPECT_EQ(state, FolderState::present(FolderInspector::fingerprint(bundle))) << c.name;
        } else {
            EXPECT_EQ(state.fingerprint(), std::nullopt) << c.name;
        }
    }
}

TEST(FolderInspector, FingerprintCountsEveryEntryBelowTheFolder) {
    TempDir tmp;
    const auto app = tmp / "Korvel.app";
    fs::create_directory(app);
    setModified(app, kTime);
    EXPECT_EQ(FolderInspector::fingerprint(app), (FolderFingerprint{0, 0, kTime}));

    // A folder counts with size 0; a link counts with its own size and is not
    // followed; files count with theirs.
    fs::create_directories(app / "Contents/MacOS");
    common::writeFile(app / "Contents/MacOS/Tolvane", common::view("12345"));
    fs::create_symlink("/usr", app / "Contents/usr");
    for (const char* p : {"Contents", "Contents/MacOS", "Contents/MacOS/Tolvane", "Contents/usr"}) {
        setModified(app / p, kTime - 10s);
    }
    setModified(app, kTime);
    const FolderFingerprint full{5 + 4, 4, kTime};
    EXPECT_EQ(FolderInspector::fingerprint(app), full);

    // A newer entry deep down moves `newest`, to the nanosecond.
    setModified(app / "Contents/MacOS/Tolvane", kTime + 1ns);
    EXPECT_EQ(FolderInspector::fingerprint(app).newest, kTime + 1ns);
    setModified(app / "Contents/MacOS/Tolvane", kTime - 10s);

    // Rewritten with the same size and an older date: no change.
    common::writeFile(app / "Contents/MacOS/Tolvane", common::view("abcde"));
    setModified(app / "Contents/MacOS/Tolvane", kTime - 20s);
    setModified(app / "Contents/MacOS", kTime - 10s);
    EXPECT_EQ(FolderInspector::fingerprint(app), full);

    // Growing a file changes the bytes; a new empty file the count.
    common::writeFile(app / "Contents/MacOS/Tolvane", common::view("abcdef"));
    EXPECT_EQ(FolderInspector::fingerprint(app).bytes, full.bytes + 1);
    common::writeFile(app / "Contents/.hidden", common::view(""));
    EXPECT_EQ(FolderInspector::fingerprint(app).files, full.files + 1);

    EXPECT_EQ(FolderInspector::fingerprint(tmp / "absent"),
              (FolderFingerprint{0, 0, std::chrono::system_clock::time_point::min()}));
}

TEST(FolderInspector, TheSignatureCheckIsThePlatformsVerdict) {
    platform::SimCodeSignature signatures;
    const common::Status invalid(common::StatusCode::failed, "the app's code was changed", -67062);
    signatures.setProblem("/Apps/Korvel.app", invalid);
    EXPECT_EQ(FolderInspector::checkSignature("/Apps/Korvel.app", signatures), invalid);
    EXPECT_TRUE(FolderInspector::checkSignature("/Apps/Other.app", signatures).ok());
    EXPECT_EQ(signatures.checks().size(), 2u);
}

}  // namespace
}  // namespace tolvane
