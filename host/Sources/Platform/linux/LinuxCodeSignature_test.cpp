#include "Platform/linux/LinuxCodeSignature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;

constexpr std::string_view kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.brisalt.tolvane</string>"
    "<key>CFBundleExecutable</key><string>Tolvane</string></dict></plist>\n";

// A complete application folder with explicit permissions (the umask aside).
fs::path makeBundle(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    EXPECT_TRUE(common::writeFile(bundle / "Contents/Info.plist", common::view(kInfo)));
    EXPECT_TRUE(common::writeFile(bundle / "Contents/MacOS/Tolvane", common::view("#!/bin/sh\n")));
    EXPECT_TRUE(common::writeFile(bundle / "Contents/Resources/THIRD_PARTY.md", common::view("notices\n")));
    for (const char* dir : {"", "Contents", "Contents/MacOS", "Contents/Resources"}) {
        fs::permissions(bundle / dir, fs::perms(0755));
    }
    fs::permissions(bundle / "Contents/Info.plist", fs::perms(0644));
    fs::permissions(bundle / "Contents/Resources/THIRD_PARTY.md", fs::perms(0644));
    fs::permissions(bundle / "Contents/MacOS/Tolvane", fs::perms(0755));
    return bundle;
}

TEST(LinuxCodeSignature, PassesACompleteFolderAndNamesWhatIsWrongOtherwise) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"complete", [](const fs::path&) {}, std::nullopt},
        {"link inside", [](const fs::path& b) { fs::create_symlink("../MacOS/Tolvane", b / "Contents/Resources/t"); },
         std::nullopt},
        {"group-writable file", [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms(0664)); },
         std::nullopt},
        {"world-writable file",
         [](const fs::path& b) { fs::permissions(b / "Contents/Resources/THIRD_PARTY.md", fs::perms(0646)); }, EPERM},
        {"world-writable folder", [](const fs::path& b) { fs::permissions(b / "Contents", fs::perms(0757)); }, EPERM},
        {"no information file", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }, ENOENT},
        {"information file without executable",
         [](const fs::path& b) {
             common::writeFile(b / "Contents/Info.plist",
                               common::view("<plist><dict><key>CFBundleExecutable</key><string>../x</string>"
                                            "</dict></plist>"));
         },
         EBADMSG},
        {"unreadable information file",
         [](const fs::path& b) { common::writeFile(b / "Contents/Info.plist", common::view("<plist>")); }, EBADMSG},
        {"no executable", [](const fs::path& b) { fs::remove(b / "Contents/MacOS/Tolvane"); }, ENOENT},
        {"executable without permission",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/Tolvane", fs::perms(0644)); }, ENOEXEC},
        {"executable is a folder",
         [](const fs::path& b) {
             fs::remove(b / "Contents/MacOS/Tolvane");
             fs::create_directory(b / "Contents/MacOS/Tolvane");
         },
         ENOEXEC},
        {"relative link out", [](const fs::path& b) { fs::create_symlink("../../../x", b / "Contents/Resources/l"); },
         EXDEV},
        {"absolute link out", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/l"); }, EXDEV},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto bundle = makeBundle(tmp / "Korvel.app");
        c.change(bundle);
        EXPECT_EQ(LinuxCodeSignature().signatureProblem(bundle), c.expected) << c.name;
    }

    TempDir tmp;
    EXPECT_EQ(LinuxCodeSignature().signatureProblem(tmp / "absent"), ENOENT);
    common::writeFile(tmp / "file", common::view("x"));
    EXPECT_EQ(LinuxCodeSignature().signatureProblem(tmp / "file"), ENOTDIR);
    // A link to the folder is followed.
    const auto bundle = makeBundle(tmp / "Korvel.app");
    fs::create_symlink(bundle, tmp / "link.app");
    EXPECT_EQ(LinuxCodeSignature().signatureProblem(tmp / "link.app"), std::nullopt);
}

TEST(LinuxCodeSignature, AnEntryOfAnotherUserFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir tmp;
    const auto bundle = makeBundle(tmp / "Korvel.app");
    ASSERT_EQ(::lchown((bundle / "Contents/Resources/THIRD_PARTY.md").c_str(), 65534, 65534), 0);
    EXPECT_EQ(LinuxCodeSignature().signatureProblem(bundle), EPERM);
}

}  // namespace
}  // namespace tolvane::platform
