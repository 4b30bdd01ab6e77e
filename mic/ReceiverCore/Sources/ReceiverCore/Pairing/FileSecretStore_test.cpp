/*
 * Exercises the file-backed secret store in temporary folders, and the in-memory store briefly at
 * the end. The file tests cover the life of an item, two services in one file, folder permissions,
 * and the errors for damaged content or an unusable path. Several of them look at the disk
 * directly, since permissions and untouched bytes cannot be seen through the store's own calls.
 */
#include "ReceiverCore/Pairing/FileSecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace vxl {
namespace {

// Permission bits only. EXPECT_EQ does not stop the test, so a failed stat is reported and the
// caller's comparison still runs.
unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(FileSecretStoreTest, WriteReadReplaceRemove) {
    common::testing::TempDir dir;
    const auto folder = dir / "state" / "Secrets";
    FileSecretStore store("com.brisalt.tolvane.mic", folder);
    // Reading and removing before the first write must find nothing, without throwing and without
    // creating the folder.
    EXPECT_EQ(store.read("bound-secret"), std::nullopt);
    EXPECT_NO_THROW(store.remove("bound-secret"));
    EXPECT_FALSE(std::filesystem::exists(folder));

    store.write("bound-secret", common::Bytes{1, 2, 3});
    store.write("bound-secret", common::Bytes{4, 5});
    // An item of zero bytes is present: it must come back as an empty value, not as nullopt.
    store.write("empty", common::Bytes{});
    EXPECT_EQ(store.read("bound-secret"), (common::Bytes{4, 5}));
    EXPECT_EQ(store.read("empty"), common::Bytes{});
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(store.filePath()), 0600u);

    store.remove("bound-secret");
    EXPECT_EQ(store.read("bound-secret"), std::nullopt);
    EXPECT_NO_THROW(store.remove("bound-secret"));
}

TEST(FileSecretStoreTest, ServicesSharingAFolderStayApart) {
    common::testing::TempDir dir;
    FileSecretStore mic("com.brisalt.tolvane.mic", dir / "s");
    FileSecretStore other("com.brisalt.tolvane.device", dir / "s");
    mic.write("key", common::Bytes{1});
    other.write("key", common::Bytes{2});
    EXPECT_EQ(mic.read("key"), common::Bytes{1});
    EXPECT_EQ(other.read("key"), common::Bytes{2});
    // This was the only item of its service, so remove() drops the whole service entry; the other
    // service's entry must survive that.
    mic.remove("key");
    EXPECT_EQ(other.read("key"), common::Bytes{2});
    // A store made afresh sees what an earlier one wrote.
    EXPECT_EQ(FileSecretStore("com.brisalt.tolvane.device", dir / "s").read("key"), common::Bytes{2});
}

TEST(FileSecretStoreTest, TightensAnExistingFolder) {
    common::testing::TempDir dir;
    std::filesystem::create_directory(dir / "s");
    ::chmod((dir / "s").c_str(), 0755);
    // The write goes through ensureFolder(), which must bring the mode from 0755 to 0700.
    FileSecretStore("svc", dir / "s").write("a", common::Bytes{9});
    EXPECT_EQ(modeOf(dir / "s"), 0700u);
}

TEST(FileSecretStoreTest, DamagedFileIsAnErrorAndLeftAlone) {
    common::testing::TempDir dir;
    FileSecretStore store("svc", dir / "s");
    store.write("a", common::Bytes{1});
    // In turn: bad syntax, a top level that is not an object, a value that is not a string, and a
    // string that is not base64.
    for (const char* damaged : {"{not json", "[]", "{\"svc\": {\"a\": 5}}", "{\"svc\": {\"a\": \"***\"}}"}) {
        ASSERT_TRUE(common::writeFile(store.filePath(), common::view(damaged), 0600));
        try {
            store.read("a");
            ADD_FAILURE() << "read a damaged file: " << damaged;
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.status(), EBADMSG) << damaged;
        }
        // Writing a different account must fail as well: write() loads the file first, and going
        // on would replace the damaged content checked below.
        EXPECT_THROW(store.write("b", common::Bytes{2}), SecretStoreError) << damaged;
        EXPECT_EQ(common::readTextFile(store.filePath()), damaged);
    }
}

TEST(FileSecretStoreTest, FolderThatIsAFileFails) {
    common::testing::TempDir dir;
    // A plain file stands where the folder should be. Opening secrets.json beneath it gives
    // ENOTDIR, not ENOENT, so the write already fails in load().
    ASSERT_TRUE(common::writeFile(dir / "s", common::view("x")));
    FileSecretStore store("svc", dir / "s");
    try {
        store.write("a", common::Bytes{1});
        FAIL() << "wrote into a file";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.status(), ENOTDIR);
        EXPECT_EQ(e.kind(), SecretStoreError::Kind::secretStore);
    }
}

TEST(InMemorySecretStoreTest, ReadWriteRemove) {
    InMemorySecretStore store;
    EXPECT_EQ(store.read("x"), std::nullopt);
    store.write("x", common::Bytes{1, 2});
    EXPECT_EQ(store.read("x"), (common::Bytes{1, 2}));
    store.remove("x");
    // The second removal finds nothing and must not throw.
    store.remove("x");
    EXPECT_EQ(store.read("x"), std::nullopt);
}

}  // namespace
}  // namespace vxl
