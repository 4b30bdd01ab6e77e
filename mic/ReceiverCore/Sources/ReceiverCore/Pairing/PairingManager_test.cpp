/*
 * Exercises PairingManager on a store whose refusals can be switched on and a clock that is moved
 * by hand. A test calls the manager and then often looks into `store->inner`, past the switches,
 * to see what was really kept. The pending secret is a single 40-byte item, 32 secret bytes and
 * then the issue time as eight big-endian bytes, so its validity and expiry follow from that item
 * and the clock alone.
 */
#include "ReceiverCore/Pairing/PairingManager.h"

#include <gtest/gtest.h>

#include <set>

#include "VXLProtocol/Handshake.h"
#include "common/Crypto.h"

namespace vxl {
namespace {

using namespace std::chrono_literals;
using common::Bytes;

// An in-memory store that can be told to refuse reads, writes of certain
// accounts, or removals.
class ScriptedStore final : public SecretStore {
public:
    std::optional<Bytes> read(const std::string& account) override {
        // Each switch is tested before the inner store is touched, so a refused operation leaves
        // the items as they were.
        if (failReads) throw SecretStoreError(-25308);
        return inner.read(account);
    }
    void write(const std::string& account, common::ByteView data) override {
        if (failWrites.count(account)) throw SecretStoreError(-25299);
        inner.write(account, data);
    }
    void remove(const std::string& account) override {
        if (failRemoves) throw SecretStoreError(-25244);
        inner.remove(account);
    }
    // Public so that tests can plant items and look at them whatever the switches say.
    InMemorySecretStore inner;
    bool failReads = false;
    bool failRemoves = false;
    std::set<std::string> failWrites;
};

class PairingManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
    common::ManualClock clock;  // 2026-01-01T00:00:00Z
    std::vector<std::string> hosts{"192.168.1.20", "10.0.0.5"};
    // The lambda reads `hosts` at the time of the call, so a test can change the addresses later.
    // Members are built in the order they are declared, so the store and the clock must stay above
    // the manager.
    PairingManager manager{store, clock, [this] { return hosts; }};
    Bytes clientID = Bytes(16, 0xC1);
};

TEST_F(PairingManagerTest, BeginPairingMakesLinksAndStoresTheSecret) {
    const PendingPairing p = manager.beginPairing(48111);
    ASSERT_EQ(p.uris.size(), 2u);
    const std::string head = "vxl1://192.168.1.20:48111/#";
    ASSERT_TRUE(p.uris[0].starts_with(head)) << p.uris[0];
    ASSERT_TRUE(p.uris[0].ends_with("?v=1")) << p.uris[0];
    // The 4 is the length of "?v=1"; what is left between head and tail is the secret alone.
    const std::string encoded = p.uris[0].substr(head.size(), p.uris[0].size() - head.size() - 4);
    // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
    EXPECT_EQ(encoded.size(), 43u);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto secret = common::fromBase64url(encoded);
    ASSERT_TRUE(secret);
    EXPECT_EQ(manager.pendingSecret(), *secret);
    // Both links carry the same secret; only the address differs, in the order of `hosts`.
    EXPECT_EQ(p.uris[1], "vxl1://10.0.0.5:48111/#" + encoded + "?v=1");
    EXPECT_EQ(p.expiresAt, clock.wallNow() + 600s);
    EXPECT_EQ(manager.pendingExpiry(), clock.wallNow() + 600s);

    const auto item = store->inner.read("pending-secret");
    ASSERT_TRUE(item);
    ASSERT_EQ(item->size(), 40u);
    EXPECT_EQ(Bytes(item->begin(), item->begin() + 32), *secret);
    EXPECT_EQ(common::hex(common::ByteView(*item).subspan(32)), "000000006955b900");  // 1767225600
}

TEST_F(PairingManagerTest, NoAddressStoresNothing) {
    const PendingPairing first = manager.beginPairing(48111);
    const auto before = manager.pendingSecret();
    hosts.clear();
    try {
        manager.beginPairing(48111);
        FAIL() << "paired without an address";
    } catch (const PairingError& e) {
        EXPECT_EQ(e.kind(), PairingError::Kind::noUsableAddress);
    }
    // The earlier secret is still there, so the missing address must be noticed before anything is
    // written.
    EXPECT_EQ(manager.pendingSecret(), before);
}

TEST_F(PairingManagerTest, PendingSecretLivesExactly600Seconds) {
    manager.beginPairing(48111);
    clock.advance(600s);
    // The two limits differ by design of the calls: an age of exactly 600 s still counts as valid,
    // while an expiry is reported only if it lies ahead of now.
    EXPECT_TRUE(manager.pendingSecret());
    EXPECT_FALSE(manager.pendingExpiry());  // expiry is now, not in the future
    clock.advance(1s);
    EXPECT_FALSE(manager.pendingSecret());
    // Looks past the manager, to tell an item that is gone from one that is merely hidden.
    EXPECT_FALSE(store->inner.read("pending-secret")) << "the expired secret is deleted";
    EXPECT_FALSE(manager.hasAnySecret());
}

TEST_F(PairingManagerTest, ClockGoingBackKeepsThePendingSecret) {
    manager.beginPairing(48111);
    // The age becomes -3600 s, which is below the limit of 600 s.
    clock.setWall(clock.wallNow() - 3600s);
    EXPECT_TRUE(manager.pendingSecret());
}

TEST_F(PairingManagerTest, WrongSizedItemsCountAsAbsentAndStay) {
    // One byte to either side of the valid 40. Unlike an expired secret, an item of the wrong size
    // is not deleted.
    for (std::size_t size : {39u, 41u}) {
        store->inner.write("pending-secret", Bytes(size, 1));
        EXPECT_FALSE(manager.pendingSecret()) << size;
        EXPECT_EQ(store->inner.read("pending-secret")->size(), size);
    }
    // One byte short of the 32 of a secret, and below it one more than the 16 of a client ID.
    store->inner.write("bound-secret", Bytes(31, 1));
    store->inner.write("bound-client-id", Bytes(17, 1));
    EXPECT_FALSE(manager.boundSecret());
    EXPECT_FALSE(manager.boundClientID());
}

TEST_F(PairingManagerTest, SecondPairingReplacesTheFirst) {
    manager.beginPairing(48111);
    const Bytes first = *manager.pendingSecret();
    manager.beginPairing(48111);
    const Bytes second = *manager.pendingSecret();
    EXPECT_NE(first, second);
    const Bytes hello = Handshake::buildHello(first, Bytes(32, 7), clientID, 48000, 1, 1, 480, 0);
    // A Hello made with the replaced secret fails its MAC under the current one, so the older link
    // can no longer pair.
    EXPECT_EQ(Handshake::parseHello(second, hello).reason(), RejectReason::badMac);
}

TEST_F(PairingManagerTest, BindUsesUpTheMatchingPendingSecret) {
    EXPECT_FALSE(manager.hasAnySecret());
    manager.beginPairing(48111);
    const Bytes pending = *manager.pendingSecret();
    manager.bind(clientID, pending);
    // The pending secret goes because its bytes equal the bound ones; the case further down shows
    // that different bytes leave it in place.
    EXPECT_FALSE(manager.pendingSecret());
    EXPECT_EQ(manager.boundSecret(), pending);
    EXPECT_EQ(manager.boundClientID(), clientID);
    EXPECT_TRUE(manager.hasAnySecret());

    // Binding with another secret leaves the new pending one alone.
    manager.beginPairing(48111);
    const Bytes next = *manager.pendingSecret();
    const Bytes other(32, 0x33);
    manager.bind(Bytes(16, 0xC2), other);
    EXPECT_EQ(manager.pendingSecret(), next);
    EXPECT_EQ(manager.boundSecret(), other);
    EXPECT_EQ(manager.boundClientID(), Bytes(16, 0xC2));

    // Bound secrets do not expire; reset forgets everything.
    clock.advance(24h);
    EXPECT_TRUE(manager.hasAnySecret());
    manager.reset();
    EXPECT_FALSE(manager.hasAnySecret());
    EXPECT_FALSE(manager.boundClientID());
}

TEST_F(PairingManagerTest, StoreFailures) {
    manager.beginPairing(48111);
    const Bytes pending = *manager.pendingSecret();

    // Unreadable store: everything looks absent.
    store->failReads = true;
    // The read throws, yet the manager answers with nothing instead of passing the exception on.
    EXPECT_FALSE(manager.pendingSecret());
    EXPECT_FALSE(manager.hasAnySecret());
    store->failReads = false;

    // A refused write reaches the caller with its status; no links.
    store->failWrites = {"pending-secret"};
    try {
        manager.beginPairing(48111);
        FAIL() << "links without a stored secret";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.status(), -25299);
    }
    // The refused write left the old item alone, so the earlier link still works.
    EXPECT_EQ(manager.pendingSecret(), pending);

    // bind stops at the failing step and keeps the earlier write.
    store->failWrites = {"bound-client-id"};
    // The checks below pin the order within bind(): the secret is written first, then the client
    // ID, and the pending secret is removed last.
    EXPECT_THROW(manager.bind(clientID, pending), SecretStoreError);
    EXPECT_EQ(manager.boundSecret(), pending);
    EXPECT_FALSE(manager.boundClientID());
    EXPECT_EQ(manager.pendingSecret(), pending);
    store->failWrites.clear();

    // The failed deletion of an expired secret is ignored.
    store->failRemoves = true;
    // 601 s is the first whole second at which the secret counts as expired.
    clock.advance(601s);
    EXPECT_FALSE(manager.pendingSecret());
    EXPECT_TRUE(store->inner.read("pending-secret"));
    // Unlike the clean-up of an expired secret, reset() reports a removal that failed.
    EXPECT_THROW(manager.reset(), SecretStoreError);
}

TEST(PairingManagerTimes, BigEndianSeconds) {
    using common::WallTime;
    // The 999 ms are cut off, not rounded up.
    EXPECT_EQ(common::hex(PairingManager::bigEndianSeconds(WallTime(1767225600s + 999ms))), "000000006955b900");
    // Times before 1970 become zero, since the eight bytes hold no sign.
    EXPECT_EQ(common::hex(PairingManager::bigEndianSeconds(WallTime(-5s))), "0000000000000000");
    const Bytes raw{0, 0, 0, 0, 0x69, 0x55, 0xb9, 0x00};
    EXPECT_EQ(PairingManager::dateFromBigEndianSeconds(raw), WallTime(1767225600s));
    const Bytes huge(8, 0xFF);
    // 2^64 - 1 seconds do not fit into WallTime, so the result stops at its maximum instead of
    // wrapping round.
    EXPECT_EQ(PairingManager::dateFromBigEndianSeconds(huge), WallTime::max());
}

TEST_F(PairingManagerTest, FarFutureIssueTimeIsHandled) {
    Bytes item(32, 5);
    item.insert(item.end(), 8, 0xFF);
    store->inner.write("pending-secret", item);
    EXPECT_EQ(manager.pendingSecret(), Bytes(32, 5));  // a negative age counts as valid
    // Adding 600 s to the greatest time would overflow; the expiry has to stay at the maximum.
    EXPECT_EQ(manager.pendingExpiry(), common::WallTime::max());
}

}  // namespace
}  // namespace vxl
