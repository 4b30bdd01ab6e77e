/*
 * Runs checkSignature on real folders built in temporary directories. makeFolder lays out a
 * complete program folder, sign adds a manifest and signature made with a key generated for the
 * run, and checker supplies the matching public key. The tests then change one thing and compare
 * the errno that problem extracts. dpkg is replaced through Options::runDpkg, and PackageInstall
 * supplies a scratch dpkg database that makes a folder count as installed.
 */
#include "Platform/linux/LinuxCodeSignature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Platform/ProgramFolder.h"
#include "common/Bytes.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;

// PROGRAM names the file that makeFolder writes with execute permission; without that key the
// check would stop at the app-release.
constexpr std::string_view kRelease = "ID=com.brisalt.tolvane\nNAME=Korvel\nVERSION_ID=1.0\nPROGRAM=Tolvane\n";

// The test's own signing key; the check is given its public half.
const common::crypto::Ed25519KeyPair& testKey() {
    // Generated once and kept for the whole process, so sign and checker always work with halves
    // of the same pair.
    static const auto key = common::crypto::ed25519Generate();
    return key;
}

// The check's number (its systemError()), nothing when it passes; a failure
// must say what is wrong.
std::optional<int> problem(const common::Status& status) {
    // Passing becomes an empty optional rather than 0, so the expected column of the tables can
    // say std::nullopt for success.
    if (status.ok()) return std::nullopt;
    EXPECT_FALSE(status.message().empty());
    return status.systemError();
}

// Takes the options by value and replaces only the key, so a caller's runDpkg and user stay in
// force.
LinuxCodeSignature checker(LinuxCodeSignature::Options options = {}) {
    options.manifestKey.assign(testKey().publicKey.begin(), testKey().publicKey.end());
    return LinuxCodeSignature(std::move(options));
}

// A complete program folder with explicit permissions (the umask aside), and
// a folder inside it so that the check's walk goes below the top.
fs::path makeFolder(const fs::path& folder) {
    fs::create_directories(folder / "notices");
    EXPECT_TRUE(common::writeFile(folder / "app-release", common::view(kRelease)));
    EXPECT_TRUE(common::writeFile(folder / "Tolvane", common::view("#!/bin/sh\n")));
    EXPECT_TRUE(common::writeFile(folder / "THIRD_PARTY.md", common::view("notices\n")));
    EXPECT_TRUE(common::writeFile(folder / "notices/more.md", common::view("more\n")));
    // The empty name stands for the folder itself. Under a umask of 002 new folders would be 0775,
    // and the check would answer EPERM in cases meant to find something else.
    for (const char* dir : {"", "notices"}) fs::permissions(folder / dir, fs::perms(0755));
    for (const char* file : {"app-release", "THIRD_PARTY.md", "notices/more.md"}) {
        fs::permissions(folder / file, fs::perms(0644));
    }
    fs::permissions(folder / "Tolvane", fs::perms(0755));
    return folder;
}

// Writes the manifest of every regular file in `folder` as sha256sum prints
// it, sorted by path, and signs it with `seed`.
void sign(const fs::path& folder, const std::array<std::uint8_t, 32>& seed = testKey().seed) {
    std::vector<std::string> paths;
    // An earlier manifest and signature must go first, or the walk would list them. The check
    // never counts those two as seen, so it would then report a listed file as missing.
    fs::remove(folder / ProgramFolder::manifestFile);
    fs::remove(folder / ProgramFolder::signatureFile);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_regular_file follows links, so links have to be excluded separately; a manifest lists
        // real files only.
        if (entry.is_regular_file() && !entry.is_symlink()) paths.push_back(entry.path().lexically_relative(folder));
    }
    // std::string compares by byte value, the order parseManifest demands. Capitals come first:
    // "THIRD_PARTY.md", "Tolvane", "app-release", "notices/more.md".
    std::sort(paths.begin(), paths.end());
    std::string manifest;
    for (const auto& path : paths) {
        const auto data = common::readFile(folder / path);
        EXPECT_TRUE(data.has_value()) << path;
        manifest += common::hex(common::crypto::sha256(*data)) + "  " + path + "\n";
    }
    EXPECT_TRUE(common::writeFile(folder / ProgramFolder::manifestFile, common::view(manifest)));
    EXPECT_TRUE(common::writeFile(folder / ProgramFolder::signatureFile,
                                  common::crypto::ed25519Sign(seed, common::view(manifest))));
}

fs::path signedFolder(const fs::path& folder) {
    makeFolder(folder);
    sign(folder);
    return folder;
}

// Each case changes a folder that was valid a moment before, so the expected errno comes from that
// one change. Where several checks could object, the earliest decides: a removed main program is
// found by the lstat before the walk, so its message is not the one about the manifest's list.
TEST(LinuxCodeSignature, PassesASignedCompleteFolderAndNamesWhatIsWrongOtherwise) {
    struct Case {
        const char* name;
        // Receives the program folder; the cases about a folder above it change its parent, which
        // is the temporary directory itself.
        std::function<void(const fs::path&)> change;  // after signing
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"good", [](const fs::path&) {}, std::nullopt},
        {"tampered file", [](const fs::path& b) { common::writeFile(b / "Tolvane", common::view("#!/bin/sh\nid\n"), 0755); },
         EILSEQ},
        {"same size, other bytes",
         [](const fs::path& b) { common::writeFile(b / "THIRD_PARTY.md", common::view("NOTICES\n")); },
         EILSEQ},
        {"extra file", [](const fs::path& b) { common::writeFile(b / "helper", common::view("x")); }, EEXIST},
        {"extra file in a folder inside",
         [](const fs::path& b) { common::writeFile(b / "notices/extra.md", common::view("x")); }, EEXIST},
        {"link inside, not listed", [](const fs::path& b) { fs::create_symlink("../Tolvane", b / "notices/t"); },
         EEXIST},
        {"missing file", [](const fs::path& b) { fs::remove(b / "THIRD_PARTY.md"); }, ENOENT},
        {"missing manifest", [](const fs::path& b) { fs::remove(b / ProgramFolder::manifestFile); }, ENODATA},
        {"missing signature", [](const fs::path& b) { fs::remove(b / ProgramFolder::signatureFile); }, ENODATA},
        {"signed by another key", [](const fs::path& b) { sign(b, common::crypto::ed25519Generate().seed); },
         EKEYREJECTED},
        {"manifest changed after signing",
         [](const fs::path& b) {
             // The added line is well formed and sorts after "notices/more.md", so the parser
             // would accept it. EKEYREJECTED therefore shows that the signature is checked before
             // the list is used.
             auto text = *common::readTextFile(b / ProgramFolder::manifestFile);
             text += std::string(64, '0') + "  zz-extra\n";
             common::writeFile(b / ProgramFolder::manifestFile, common::view(text));
         },
         EKEYREJECTED},
        {"signed manifest that does not read",
         [](const fs::path& b) {
             // Signed with the right key, so the signature holds and the text reaches
             // parseManifest, which refuses it because its 14 characters are fewer than the 67 a
             // line needs.
             const std::string text = "not a manifest\n";
             common::writeFile(b / ProgramFolder::manifestFile, common::view(text));
             common::writeFile(b / ProgramFolder::signatureFile,
                               common::crypto::ed25519Sign(testKey().seed, common::view(text)));
         },
         EBADMSG},
        {"group-writable file", [](const fs::path& b) { fs::permissions(b / "app-release", fs::perms(0664)); },
         EPERM},
        {"group-writable folder", [](const fs::path& b) { fs::permissions(b / "notices", fs::perms(0775)); }, EPERM},
        {"set-user-ID executable",
         [](const fs::path& b) { fs::permissions(b / "Tolvane", fs::perms(04755)); }, EPERM},
        {"set-group-ID file",
         [](const fs::path& b) { fs::permissions(b / "THIRD_PARTY.md", fs::perms(02644)); }, EPERM},
        {"set-group-ID folder", [](const fs::path& b) { fs::permissions(b / "notices", fs::perms(02755)); }, EPERM},
        {"folder above writable by others",
         [](const fs::path& b) { fs::permissions(b.parent_path(), fs::perms(0777)); }, EPERM},
        {"folder above writable by its group",
         [](const fs::path& b) { fs::permissions(b.parent_path(), fs::perms(0770)); }, EPERM},
        {"folder above writable by others but sticky, as /tmp",
         [](const fs::path& b) { fs::permissions(b.parent_path(), fs::perms(01777)); }, std::nullopt},
        {"world-writable file",
         [](const fs::path& b) { fs::permissions(b / "THIRD_PARTY.md", fs::perms(0646)); }, EPERM},
        {"world-writable folder", [](const fs::path& b) { fs::permissions(b / "notices", fs::perms(0757)); }, EPERM},
        {"no app-release", [](const fs::path& b) { fs::remove(b / "app-release"); }, ENOENT},
        {"app-release naming a program elsewhere",
         [](const fs::path& b) { common::writeFile(b / "app-release", common::view("ID=x\nPROGRAM=../x\n")); },
         EBADMSG},
        {"unreadable app-release",
         [](const fs::path& b) { common::writeFile(b / "app-release", common::view("PROGRAM=\"Tolvane\n")); },
         EBADMSG},
        {"no main program", [](const fs::path& b) { fs::remove(b / "Tolvane"); }, ENOENT},
        {"main program without permission",
         [](const fs::path& b) { fs::permissions(b / "Tolvane", fs::perms(0644)); }, ENOEXEC},
        {"main program is a folder",
         [](const fs::path& b) {
             // A folder normally has execute bits as well, so it is the test for a regular file
             // that has to refuse this one.
             fs::remove(b / "Tolvane");
             fs::create_directory(b / "Tolvane");
         },
         ENOEXEC},
        {"relative link out", [](const fs::path& b) { fs::create_symlink("../../x", b / "notices/l"); }, EXDEV},
        {"absolute link out", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "l"); }, EXDEV},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps changed permissions, such as 0777 on the parent,
        // from reaching the next one.
        TempDir tmp;
        const auto folder = signedFolder(tmp / "korvel");
        c.change(folder);
        // The case name is printed on failure, because the loop reports the same source position
        // for the whole table.
        EXPECT_EQ(problem(checker().checkSignature(folder)), c.expected) << c.name;
    }

    TempDir tmp;
    // Nothing was created at this path, so the very first stat fails and its errno is passed on.
    EXPECT_EQ(problem(checker().checkSignature(tmp / "absent")), ENOENT);
    common::writeFile(tmp / "file", common::view("x"));
    EXPECT_EQ(problem(checker().checkSignature(tmp / "file")), ENOTDIR);
    // A link to the folder is followed.
    const auto folder = signedFolder(tmp / "korvel");
    // The check resolves the link to its canonical target before it walks, so the paths still
    // match the manifest.
    fs::create_symlink(folder, tmp / "link");
    EXPECT_EQ(problem(checker().checkSignature(tmp / "link")), std::nullopt);
}

// The folder has to be complete and signed, because the key is looked at only after the owners,
// the app-release and the main program have passed.
TEST(LinuxCodeSignature, WithoutABuiltInKeyNothingChecksOut) {
    TempDir tmp;
    const auto folder = signedFolder(tmp / "korvel");
    // Compares the whole status, message included, since other failures could be mistaken for this
    // one by a looser test.
    EXPECT_EQ(LinuxCodeSignature().checkSignature(folder),
              common::Status::fromErrno("this build has no manifest key", ENOKEY));
    EXPECT_FALSE(LinuxCodeSignature::withKey("").hasKey());
    // Eight Base64 characters with one '=' carry 5 bytes, so this is valid text of the wrong
    // length and withKey must discard it.
    EXPECT_FALSE(LinuxCodeSignature::withKey("c2hvcnQ=").hasKey());
    // The same folder passes once withKey is given the real public key, so the refusal above came
    // from the key alone.
    const auto built = LinuxCodeSignature::withKey(common::base64(testKey().publicKey));
    EXPECT_TRUE(built.hasKey());
    EXPECT_EQ(problem(built.checkSignature(folder)), std::nullopt);
}

TEST(LinuxCodeSignature, AnEntryOfAnotherUserFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir tmp;
    const auto folder = signedFolder(tmp / "korvel");
    // The test runs as root here, so root is also the effective user and uid 65534 is neither of
    // the two accepted owners.
    ASSERT_EQ(::lchown((folder / "THIRD_PARTY.md").c_str(), 65534, 65534), 0);
    const auto status = checker().checkSignature(folder);
    EXPECT_EQ(problem(status), EPERM);
    // EPERM covers several problems, so the message must name the entry that caused it.
    EXPECT_NE(status.message().find("THIRD_PARTY.md"), std::string::npos) << status.message();
}

// A scratch root whose dpkg database lists the folder as the package's.
struct PackageInstall {
    TempDir root;
    fs::path folder = root / "usr/lib/korvel";
    PackageInstall() {
        signedFolder(folder);
        fs::create_directories(root / "var/lib/dpkg/info");
        // The paths are written as seen from the scratch root. The line "/usr/lib/korvel" is the
        // one packageRoot looks for; the others only make the list look like a real one.
        common::writeFile(root / "var/lib/dpkg/info/korvel.list",
                          common::view("/.\n/usr\n/usr/lib\n/usr/lib/korvel\n/usr/lib/korvel/Tolvane\n"));
    }
};

// The table covers both halves of dpkgReportsChanges. A report is judged by its lines, whatever
// the exit status: 'c' at index 10 passes, while the "missing" line has a space there and fails.
// With no report, exit status 2 alone gives EUCLEAN, and so does a dpkg that couldn't be started.
TEST(LinuxCodeSignature, APackageInstallIsVerifiedByDpkgInItsRoot) {
    struct Case {
        const char* name;
        common::ProcessResult dpkg;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"nothing to report", {0, 0, 0, false, "", ""}, std::nullopt},
        {"changed configuration file only",
         {0, 1, 0, false, "??5?????? c /etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop\n", ""}, std::nullopt},
        {"changed program", {0, 1, 0, false, "??5??????   /usr/lib/korvel/Tolvane\n", ""},
         EUCLEAN},
        {"missing file", {0, 1, 0, false, "missing     /usr/share/applications/com.brisalt.tolvane.desktop\n", ""},
         EUCLEAN},
        {"dpkg fails", {0, 2, 0, false, "", "dpkg: error: cannot access archive\n"}, EUCLEAN},
        {"dpkg missing", {ENOENT, -1, 0, false, "", ""}, EUCLEAN},
    };
    for (const auto& c : cases) {
        PackageInstall install;
        // Declared inside the loop, so each case proves that dpkg was asked exactly once.
        std::vector<std::vector<std::string>> calls;
        LinuxCodeSignature::Options options;
        // Captures by reference, which holds because `calls`, `c` and the checker's use of the
        // function all end within this turn of the loop.
        options.runDpkg = [&](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return c.dpkg;
        };
        EXPECT_EQ(problem(checker(options).checkSignature(install.folder)), c.expected) << c.name;
        // packageRoot climbs from the canonical folder, so the root it returns is canonical too
        // and may differ from the temporary path if that contains a link.
        const std::vector<std::string> expected{"dpkg", "--root=" + fs::canonical(install.root.path()).string(),
                                                "--verify", "korvel"};
        EXPECT_EQ(calls, std::vector<std::vector<std::string>>{expected}) << c.name;
    }

    // A changed file is found before dpkg is asked.
    PackageInstall install;
    int calls = 0;
    LinuxCodeSignature::Options options;
    options.runDpkg = [&](const std::vector<std::string>&) {
        ++calls;
        return common::ProcessResult{};
    };
    // One more line break leaves the release data as it was but changes the digest, so the check
    // gets past readRelease and fails in the walk with EILSEQ.
    common::writeFile(install.folder / "app-release", common::view(std::string(kRelease) + "\n"));
    EXPECT_EQ(problem(checker(options).checkSignature(install.folder)), EILSEQ);
    EXPECT_EQ(calls, 0);

    // A folder the database does not list is not the package's.
    PackageInstall other;
    // The list is present and readable but lacks the folder's line, so packageRoot returns nothing
    // and the ordinary owner rules apply.
    common::writeFile(other.root / "var/lib/dpkg/info/korvel.list", common::view("/usr/lib/other\n"));
    options.runDpkg = [&](const std::vector<std::string>&) {
        ++calls;
        return common::ProcessResult{};
    };
    EXPECT_EQ(problem(checker(options).checkSignature(other.folder)), std::nullopt);
    // The counter still holds the value from the part above, so it must stay 0 here as well.
    EXPECT_EQ(calls, 0);
}

TEST(LinuxCodeSignature, APackageInstallMustBelongToRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Entries of the user the check runs for pass in a folder of their own,
    // not in the package's.
    LinuxCodeSignature::Options options;
    // An empty result counts as a report without changes, so dpkg can't be the cause of a failure
    // in this test.
    options.runDpkg = [](const std::vector<std::string>&) { return common::ProcessResult{}; };
    // Takes the place of the effective user, which is root here, so that the two kinds of folder
    // can be told apart.
    options.user = 65534;
    PackageInstall install;
    TempDir tmp;
    const auto own = signedFolder(tmp / "korvel");
    for (const auto& folder : {install.folder, own}) {
        // Both folders get the same change; lchown would act on a link itself rather than on its
        // target.
        ASSERT_EQ(::lchown((folder / "Tolvane").c_str(), 65534, 65534), 0);
    }
    // Root still owns the rest of this folder, which shows that entries of root and of the given
    // user may be mixed.
    EXPECT_EQ(problem(checker(options).checkSignature(own)), std::nullopt);
    // The same owner is refused here because the dpkg database lists the folder, which turns on
    // `rootOnly`.
    EXPECT_EQ(problem(checker(options).checkSignature(install.folder)), EPERM);
}

}  // namespace
}  // namespace tolvane::platform
