/*
 * Runs the pairing responder against real pins in a temporary folder and a host key in a
 * MemoryItemStore, and compares the XML it returns. Most tests go through answer(), which also
 * checks the HTTP status and content type, and build the expected text with identityText(). Log
 * lines are captured where the wording matters.
 */
#include "HostCore/Roamwise/RoamwisePairing.h"

#include <gtest/gtest.h>

#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/Roamwise/testing/MemoryItemStore.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

// This key and the identifier below belong together: idA is the device identifier of these 32
// bytes, so neither can be changed alone.
const std::string roamwisePairingKeyA = "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a";
const std::string idA = "9dd61ee8900fdb864394a6091689e6e4";
const std::string fp(64, 'a');

// Members are initialised in the order they are declared: keys needs store, pins needs dir, and
// pairing copies both pointers. Moving pairing up would hand it pointers not yet set.
struct RoamwisePairingTest : ::testing::Test {
    common::testing::TempDir dir;
    std::shared_ptr<testing::MemoryItemStore> store = std::make_shared<testing::MemoryItemStore>();
    std::shared_ptr<RoamwiseKeys> keys = std::make_shared<RoamwiseKeys>(store);
    std::shared_ptr<RoamwisePins> pins = RoamwisePins::inStateFolder(dir.path());
    RoamwisePairing pairing{keys, pins, "relay.example.net"};

    std::string answer(std::map<std::string, std::string> query, std::optional<std::string> name = "Desk") {
        const HTTPResponse r = pairing.handle(query, fp, name);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/xml");
        return common::toString(r.body);
    }
    // Spells out the whole answer, so a change in the order or spelling of attributes fails the
    // tests that use it.
    std::string identityText(const std::optional<std::string>& pinned) {
        const auto id = keys->identity().value();
        std::string s = "<root status_code=\"200\"><roamwise version=\"1\" device_id=\"" + id.deviceID() + "\" key=\"" +
                        id.publicKeyHex() + "\" server=\"" + "relay.example.net\"";
        if (pinned) s += " pinned_device_id=\"" + *pinned + "\"";
        return s + "/></root>";
    }
};

// A missing key and an empty one are treated alike. The pins file appears only with the first
// save, so its absence shows that nothing was pinned.
TEST_F(RoamwisePairingTest, IdentityWithoutAKeyTouchesNoPins) {
    EXPECT_EQ(answer({}), identityText(std::nullopt));
    EXPECT_EQ(answer({{"key", ""}}), identityText(std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(pins->file()));
}

TEST_F(RoamwisePairingTest, PinsTheKeyAndNamesItAfterwards) {
    std::string upper = roamwisePairingKeyA;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Log::Capture log;
    // Sent in upper case, the key still gives idA, because the identifier is computed over the
    // decoded bytes and not over the text.
    EXPECT_EQ(answer({{"key", upper}}), identityText(idA));
    EXPECT_TRUE(log.contains("info [roamwise] pinned Desk's Roamwise key (" + idA + ")"));
    EXPECT_EQ(answer({}), identityText(idA));

    // A second, different key replaces the first.
    const std::string keyB(64, '1');
    const std::string idB = RoamwiseKeys::deviceID(*RoamwiseKeys::parsePublicKey(keyB));
    // Without a name the log falls back to "a laptop".
    EXPECT_EQ(answer({{"key", keyB}}, std::nullopt), identityText(idB));
    EXPECT_TRUE(log.contains("info [roamwise] pinned a laptop's Roamwise key (" + idB + ")"));
    // Both keys came under the same fingerprint, so the second entry took the first one's place
    // instead of joining it.
    EXPECT_EQ(pins->peers([](const std::string&) { return true; }).size(), 1u);
}

// The three bad keys are one of 63 characters, one with a digit that isn't hex, and one of all
// zeros. Each is refused before the list is touched, so the first pin survives.
TEST_F(RoamwisePairingTest, BadKeysAnswer400AndKeepThePin) {
    answer({{"key", roamwisePairingKeyA}});
    for (const std::string& bad : {roamwisePairingKeyA.substr(1), "x" + roamwisePairingKeyA.substr(1), std::string(64, '0')}) {
        EXPECT_EQ(answer({{"key", bad}}), "<root status_code=\"400\" status_message=\"that isn't an Roamwise key\"/>");
    }
    EXPECT_EQ(pins->peer(fp)->deviceID, idA);
}

// The apostrophe stays as it is; the attribute is delimited by double quotes, so it can't end the
// value.
TEST_F(RoamwisePairingTest, ServerNameIsEscaped) {
    RoamwisePairing odd{keys, pins, "a&b\"c<d>'"};
    const std::string text = common::toString(odd.handle({}, fp, std::nullopt).body);
    EXPECT_NE(text.find(" server=\"a&amp;b&quot;c&lt;d&gt;'\"/>"), std::string::npos);
}

// A 31-byte item makes the host key unusable. The second request carries a good laptop key, yet
// nothing is pinned because the identity check comes first. Each request logs its own warning,
// hence 2.
TEST_F(RoamwisePairingTest, NoMacKeyAnswers503EveryTime) {
    store->items[{"com.brisalt.korvel.roamwise", "device-key"}] = common::Bytes(31, 1);
    Log::Capture log;
    const std::string text =
        "<root status_code=\"503\" status_message=\"The Roamwise key in the secret store is damaged.\"/>";
    EXPECT_EQ(answer({}), text);
    EXPECT_EQ(answer({{"key", roamwisePairingKeyA}}), text);
    EXPECT_EQ(log.count("WARN [roamwise] no Roamwise key for a pairing: The Roamwise key in the secret store is damaged."),
              2u);
    EXPECT_EQ(pins->peer(fp), std::nullopt);
}

TEST_F(RoamwisePairingTest, FirstRequestMakesTheMacKey) {
    EXPECT_EQ(store->items.size(), 0u);
    answer({});
    EXPECT_EQ(store->items.size(), 1u);
}

// "blocker" is a regular file, so no file can be created beneath it and the save must fail. The
// pin must then be gone from memory too.
TEST_F(RoamwisePairingTest, UnsavablePinAnswers500) {
    ASSERT_TRUE(common::writeFile(dir / "blocker", common::view("x")));
    auto blocked = std::make_shared<RoamwisePins>(dir / "blocker" / "roamwise-peers.json");
    RoamwisePairing p{keys, blocked, "s"};
    Log::Capture log;
    const std::string text = common::toString(p.handle({{"key", roamwisePairingKeyA}}, fp, std::nullopt).body);
    // rfind from position 0 matches only at the start, which leaves the system's error text after
    // it unchecked.
    EXPECT_EQ(text.rfind("<root status_code=\"500\" status_message=\"the Linux computer couldn't save the key: ", 0), 0u);
    EXPECT_EQ(log.count("ERROR [roamwise] couldn't save a laptop's Roamwise key: "), 1u);
    EXPECT_EQ(blocked->peer(fp), std::nullopt);
}

}  // namespace
}  // namespace tolvane
