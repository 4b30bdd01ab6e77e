/*
 * Checks the life of the host key, the derived identifier, the parsing of laptop keys, the error
 * texts and the file-backed store. The key tests mostly run RoamwiseKeys over a MemoryItemStore,
 * whose read and write counters and refusal switches show when the store was touched. A restart is
 * imitated by building a second RoamwiseKeys over the same store, since its cache starts empty.
 */
#include "HostCore/Roamwise/RoamwiseKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/testing/MemoryItemStore.h"
#include "common/Crypto.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using testing::MemoryItemStore;

// Spelled out rather than taken from the constants in RoamwiseKeys, so renaming either one fails
// here. Under a new name an existing key would not be found, and another would be made in its
// place.
const std::pair<std::string, std::string> keyItem{"com.brisalt.korvel.roamwise", "device-key"};

TEST(RoamwiseKeys, FirstCallMakesOneKeyAndLaterCallsReuseIt) {
    auto store = std::make_shared<MemoryItemStore>();
    Log::Capture log;
    RoamwiseKeys keys(store);
    const auto first = keys.privateKey().value();
    ASSERT_EQ(store->items.size(), 1u);
    EXPECT_EQ(store->items.at(keyItem), common::Bytes(first.begin(), first.end()));
    EXPECT_EQ(log.count("made this computer's Roamwise key"), 1u);
    EXPECT_TRUE(log.contains("info [roamwise] made this computer's Roamwise key"));

    EXPECT_EQ(keys.privateKey().value(), first);
    // The one read is the first call's, which found nothing; the second call never reached the
    // store.
    EXPECT_EQ(store->reads, 1);  // cached

    // After a restart: read back, not made again.
    RoamwiseKeys again(store);
    EXPECT_EQ(again.privateKey().value(), first);
    // Equal identities follow from equal private keys, as the public key is computed anew on each
    // call.
    EXPECT_EQ(again.identity().value(), keys.identity().value());
    EXPECT_EQ(store->writes, 1);
    EXPECT_EQ(log.count("made this computer's Roamwise key"), 1u);
}

// One byte short, one byte long, and present but empty: an empty item counts as damaged, not as
// absent. The second pass of the inner loop shows that the failure isn't cached as a key and
// doesn't lead to a new one.
TEST(RoamwiseKeys, DamagedItemIsBadKeyAndStaysAsItIs) {
    for (const std::size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        auto store = std::make_shared<MemoryItemStore>();
        store->items[keyItem] = common::Bytes(size, 7);
        RoamwiseKeys keys(store);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(keys.privateKey().status(),
                      common::Status::failed("The Roamwise key in the secret store is damaged."));
        }
        // The damaged bytes must remain exactly as found, with no attempt to write.
        EXPECT_EQ(store->items.at(keyItem), common::Bytes(size, 7));
        EXPECT_EQ(store->writes, 0);
    }
}

// A store that can't be read may still hold a key, so a refused read must end the call. Treating
// it as an empty store would overwrite the existing identity.
TEST(RoamwiseKeys, RefusedReadNeverMakesANewKey) {
    auto store = std::make_shared<MemoryItemStore>();
    store->refuseReads = true;
    RoamwiseKeys keys(store);
    const auto refused = keys.privateKey().status();
    EXPECT_EQ(refused.code(), common::StatusCode::unavailable);
    EXPECT_NE(refused.message().find("The Roamwise key couldn't be kept in the secret store: "), std::string::npos);
    EXPECT_NE(refused.message().find("(status 13)"), std::string::npos);
    EXPECT_EQ(store->writes, 0);
}

// The key generated during the refused write must not be handed out or cached. Once writes work,
// the next call generates and stores another one.
TEST(RoamwiseKeys, RefusedWriteDropsTheNewKeyAndTheNextCallTriesAgain) {
    auto store = std::make_shared<MemoryItemStore>();
    store->refuseWrites = true;
    RoamwiseKeys keys(store);
    EXPECT_EQ(keys.privateKey().status().code(), common::StatusCode::unavailable);
    store->refuseWrites = false;
    const auto key = keys.privateKey().value();
    // The refused attempt counts as well: one refused and one accepted make 2.
    EXPECT_EQ(store->writes, 2);
    EXPECT_EQ(store->items.at(keyItem), common::Bytes(key.begin(), key.end()));
}

// A fixed pair of key and identifier pins down the label, the order of the hashed parts and the
// cut to 16 bytes. Comparing against a second computation in the test would not notice if both
// sides drifted together.
TEST(RoamwiseKeys, DeviceIDIsTheAgentsRule) {
    // The agent's own value for this key.
    const auto key = *common::fromHex("6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a");
    EXPECT_EQ(RoamwiseKeys::deviceID(key), "9dd61ee8900fdb864394a6091689e6e4");
}

TEST(RoamwiseKeys, ParsePublicKey) {
    const std::string lower = "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a";
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"lower", lower, true},
        {"upper", upper, true},
        {"63 characters", lower.substr(1), false},
        {"65 characters", lower + "0", false},
        {"non-hex digit", "g" + lower.substr(1), false},
        {"all zeros", std::string(64, '0'), false},
        {"empty", "", false},
    };
    // Accepted cases are compared through their hex form, so the upper-case text must yield the
    // same 32 bytes as the lower-case one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = RoamwiseKeys::parsePublicKey(c.text);
        ASSERT_EQ(key.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(common::hex(*key), lower);
        }
    }
}

// What the host publishes must be readable by the same parser that takes laptop keys. The last
// check ties the identity to the private key rather than only to itself.
TEST(RoamwiseKeys, IdentityHexParsesBackToItsKey) {
    RoamwiseKeys keys(std::make_shared<MemoryItemStore>());
    const auto id = keys.identity().value();
    EXPECT_EQ(id.publicKeyHex().size(), 64u);
    EXPECT_EQ(RoamwiseKeys::parsePublicKey(id.publicKeyHex()), id.publicKey);
    EXPECT_EQ(id.deviceID().size(), 32u);
    EXPECT_EQ(common::crypto::x25519PublicKey(keys.privateKey().value()), id.publicKey);
}

TEST(RoamwiseError, Descriptions) {
    struct Case {
        RoamwiseError error;
        const char* text;
    } cases[] = {
        {RoamwiseError::busy(30, ""), "The Korvel server is busy. Korvel will try again later."},
        {RoamwiseError::busy(30, "Come back soon."), "Come back soon."},
        {RoamwiseError::refused("device_taken", "That computer is taken."), "That computer is taken."},
        {RoamwiseError::secretStore("locked"), "The Roamwise key couldn't be kept in the secret store: locked"},
        {RoamwiseError::badPeerKey(), "That isn't an Roamwise key."},
        {RoamwiseError::unreachable(), "Korvel couldn't reach its server. Check the internet connection."},
    };
    // description() and the status message must agree, because the pairing answer and its log line
    // are built from the status.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_EQ(c.error.asStatus().message(), c.text);
    }
}

TEST(FileItemStore, KeepsItemsInAPrivateFile) {
    common::testing::TempDir dir;
    FileItemStore store(dir / "Secrets");
    EXPECT_EQ(store.read("svc", "acct"), std::nullopt);
    store.write(common::Bytes{1, 2, 3}, "svc", "acct");
    EXPECT_EQ(store.read("svc", "acct"), (common::Bytes{1, 2, 3}));
    // A second object over the same folder finds the item, so it comes from the file and not from
    // the first object's memory.
    EXPECT_EQ(FileItemStore(dir / "Secrets").read("svc", "acct"), (common::Bytes{1, 2, 3}));
    EXPECT_EQ(store.read("other", "acct"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Secrets").c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions, which must give
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "Secrets" / "secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    store.write(std::nullopt, "svc", "acct");
    EXPECT_EQ(store.read("svc", "acct"), std::nullopt);
}

// Each RoamwiseKeys is a temporary that is gone at the end of its statement, so the second one has
// an empty cache and must read the file.
TEST(FileItemStore, KeysSurviveARestartThroughTheFile) {
    common::testing::TempDir dir;
    const auto first = RoamwiseKeys(std::make_shared<FileItemStore>(dir / "Secrets")).privateKey().value();
    EXPECT_EQ(RoamwiseKeys(std::make_shared<FileItemStore>(dir / "Secrets")).privateKey().value(), first);
}

}  // namespace
}  // namespace tolvane
