/*
 * Runs the pin store against real files in a temporary folder and checks the list in memory, the
 * JSON on disk and the number of change callbacks. Each test builds its stores on the fixture's
 * path, and reopening that path shows what reached the file, since a store reads it when
 * constructed. The callback count separates a saved change from one that was rejected, failed to
 * save or had nothing to remove.
 */
#include "HostCore/Roamwise/RoamwisePins.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>

#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using Json = nlohmann::json;
using Time = std::chrono::system_clock::time_point;

const std::string roamwisePinsKeyA = "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a";
const std::string roamwisePinsKeyB = "1111111111111111111111111111111111111111111111111111111111111111";
// The store compares fingerprints as plain text here. Its decoder takes one as short as "f" in the
// file cases below, so the 64 characters only imitate a realistic length.
const std::string roamwisePinsFpA(64, 'a');
const std::string roamwisePinsFpB(64, 'b');
// A whole second, because time text with a fraction doesn't decode, and the round trip compares
// times exactly.
const Time at = Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// ASSERT_TRUE returns from this helper only, so after a failed write the calling test still runs
// on.
void put(const std::filesystem::path& file, const std::string& text) {
    ASSERT_TRUE(common::writeFile(file, common::view(text)));
}

Json fileJson(const std::filesystem::path& file) { return Json::parse(*common::readTextFile(file)); }

// The store takes its path and reads the file at construction, so a test must write the file or
// change the path before calling open().
struct RoamwisePinsTest : ::testing::Test {
    common::testing::TempDir dir;
    // Declared after dir because its initializer uses dir.
    std::filesystem::path file = dir / "roamwise-peers.json";
    int changes = 0;
    std::unique_ptr<RoamwisePins> open() {
        auto pins = std::make_unique<RoamwisePins>(file);
        // The callback points into the fixture. That holds because the stores are locals of the
        // test bodies and are destroyed before it.
        pins->setOnChange([this] { ++changes; });
        return pins;
    }
};

// Follows one pin through the returned entry, the callback, the file mode and the file's content.
TEST_F(RoamwisePinsTest, FirstPinCreatesThePrivateFileWithOneEntry) {
    auto pins = open();
    EXPECT_TRUE(pins->peers([](const std::string&) { return true; }).empty());
    const auto peer = pins->pin(roamwisePinsFpA, roamwisePinsKeyA, "Desk", at).value();
    // The device identifier isn't passed in. It follows from the public key, and the upper-case
    // test expects the same value for the same key.
    EXPECT_EQ(peer.deviceID, "9dd61ee8900fdb864394a6091689e6e4");
    EXPECT_EQ(changes, 1);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions to compare with owner
    // read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json j = fileJson(file);
    ASSERT_EQ(j.size(), 1u);
    // Comparing the whole object means an extra member fails the test just as a missing one does.
    EXPECT_EQ(j[0], (Json{{"deviceID", "9dd61ee8900fdb864394a6091689e6e4"},
                          {"fingerprint", roamwisePinsFpA},
                          {"name", "Desk"},
                          {"pinnedAt", "2026-01-01T00:00:00Z"},
                          {"publicKey", roamwisePinsKeyA}}));
    // Keys in sorted order in the text itself.
    const std::string text = *common::readTextFile(file);
    // The order has to be checked in the raw text, because a parsed nlohmann object sorts its keys
    // itself and would hide the order in the file.
    EXPECT_LT(text.find("\"deviceID\""), text.find("\"fingerprint\""));
    EXPECT_LT(text.find("\"pinnedAt\""), text.find("\"publicKey\""));
}

TEST_F(RoamwisePinsTest, RoundTripThroughTheFile) {
    {
        // The block destroys this store before the second one opens, so the entries checked below
        // can only come from the file.
        auto pins = open();
        ASSERT_TRUE(pins->pin(roamwisePinsFpA, roamwisePinsKeyA, "Desk", at).ok());
        // The five seconds tell the two times apart, so a store that gave both entries the same
        // time would fail.
        ASSERT_TRUE(pins->pin(roamwisePinsFpB, roamwisePinsKeyB, std::nullopt, at + std::chrono::seconds(5)).ok());
    }
    auto pins = open();
    const auto all = pins->peers([](const std::string&) { return true; });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].fingerprint, roamwisePinsFpA);
    EXPECT_EQ(all[0].name, "Desk");
    EXPECT_EQ(all[0].pinnedAt, at);
    EXPECT_EQ(all[1].name, std::nullopt);
    EXPECT_EQ(all[1].pinnedAt, at + std::chrono::seconds(5));
    // An absent name leaves the member out of the JSON; it isn't written as null.
    EXPECT_FALSE(fileJson(file)[1].contains("name"));
}

// Decoding is all or nothing: a single entry with a missing or wrongly typed member empties the
// whole list, even beside a good one.
TEST_F(RoamwisePinsTest, UnreadableFilesStartEmpty) {
    const std::string good =
        R"({"deviceID":"d","fingerprint":"f","publicKey":"k","pinnedAt":"2026-01-01T00:00:00Z"})";
    // In the offset case, 02:00 at +02:00 is 00:00 UTC, the same instant as the good entry, so
    // both must equal the shared time.
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
    } cases[] = {
        {"good", "[" + good + "]", 1},
        {"offset zone", R"([{"deviceID":"d","fingerprint":"f","publicKey":"k","pinnedAt":"2026-01-01T02:00:00+02:00"}])",
         1},
        {"fractional seconds",
         R"([{"deviceID":"d","fingerprint":"f","publicKey":"k","pinnedAt":"2026-01-01T00:00:00.5Z"}])", 0},
        {"no pinnedAt", R"([{"deviceID":"d","fingerprint":"f","publicKey":"k"}])", 0},
        {"one bad entry spoils all", "[" + good + R"(,{"deviceID":1,"fingerprint":"f","publicKey":"k","pinnedAt":"2026-01-01T00:00:00Z"}])",
         0},
        {"not JSON", "[{", 0},
        {"an object", "{}", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(file, c.text);
        // The temporary store is gone after this statement. The list stays usable because peers()
        // returns it by value.
        const auto all = RoamwisePins(file).peers([](const std::string&) { return true; });
        EXPECT_EQ(all.size(), c.entries);
        // EXPECT_EQ doesn't stop the test, so this guard keeps all[0] from being read when an
        // expected entry didn't load.
        if (c.entries == 1) {
            EXPECT_EQ(all[0].pinnedAt, at);
        }
    }
}

TEST_F(RoamwisePinsTest, UpperCaseKeyIsStoredInLowerCase) {
    std::string upper = roamwisePinsKeyA;
    // std::toupper needs a value in the range of unsigned char, hence the cast before the call.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto pins = open();
    const auto peer = pins->pin(roamwisePinsFpA, upper, std::nullopt, at).value();
    EXPECT_EQ(peer.publicKey, roamwisePinsKeyA);
    // The identifier matches the one for the lower-case key, so the spelling of the hex digits
    // can't make one device look like two.
    EXPECT_EQ(peer.deviceID, "9dd61ee8900fdb864394a6091689e6e4");
}

TEST_F(RoamwisePinsTest, BadKeysChangeNothing) {
    auto pins = open();
    ASSERT_TRUE(pins->pin(roamwisePinsFpA, roamwisePinsKeyA, std::nullopt, at).ok());
    // Among these are a key of 63 digits, one of 65, and one of the right length that starts with
    // a non-hex letter.
    for (const std::string& bad : {roamwisePinsKeyA.substr(1), roamwisePinsKeyA + "0", "z" + roamwisePinsKeyA.substr(1), std::string(64, '0')}) {
        EXPECT_EQ(pins->pin(roamwisePinsFpA, bad, std::nullopt, at).status(),
                  common::Status::invalidArgument("That isn't an Roamwise key."))
            << bad;
    }
    // The one change is the valid pin made before the loop; rejected keys must not reach the
    // callback.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(pins->peer(roamwisePinsFpA)->publicKey, roamwisePinsKeyA);
}

TEST_F(RoamwisePinsTest, NewPinsReplaceTheSameFingerprintOrTheSameDevice) {
    auto pins = open();
    ASSERT_TRUE(pins->pin(roamwisePinsFpA, roamwisePinsKeyA, std::nullopt, at).ok());
    ASSERT_TRUE(pins->pin(roamwisePinsFpB, roamwisePinsKeyB, std::nullopt, at).ok());
    // A new key under roamwisePinsFpA: the old entry goes, the new one is last.
    const std::string keyC(64, '2');
    // The list goes from A with key A, B with key B to B with key B, A with key C. A replacement
    // is removed and appended, not updated in place.
    ASSERT_TRUE(pins->pin(roamwisePinsFpA, keyC, std::nullopt, at).ok());
    auto all = pins->peers([](const std::string&) { return true; });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].fingerprint, roamwisePinsFpB);
    EXPECT_EQ(all[1].publicKey, keyC);
    // roamwisePinsFpB's key pinned under a third fingerprint: one entry for that device.
    const std::string fpC(64, 'c');
    // This pin shares no fingerprint with the list but has B's key, hence B's device identifier.
    // B's entry is dropped and the list becomes A, C.
    ASSERT_TRUE(pins->pin(fpC, roamwisePinsKeyB, std::nullopt, at).ok());
    all = pins->peers([](const std::string&) { return true; });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].fingerprint, roamwisePinsFpA);
    EXPECT_EQ(all[1].fingerprint, fpC);
    EXPECT_EQ(pins->peer(roamwisePinsFpB), std::nullopt);
}

TEST_F(RoamwisePinsTest, AFailedSaveRollsBackAndSkipsTheCallback) {
    // The file's folder is a plain file: nothing can be written there.
    put(dir / "blocker", "x");
    // Set before open(), because a store's path is fixed at construction. A plain file used as a
    // folder gives ENOTDIR, even for a user whom permissions wouldn't stop.
    file = dir / "blocker" / "roamwise-peers.json";
    auto pins = open();
    const auto failed = pins->pin(roamwisePinsFpA, roamwisePinsKeyA, std::nullopt, at).status();
    EXPECT_EQ(failed.systemError(), ENOTDIR);
    EXPECT_EQ(failed.message(), "couldn't write roamwise-peers.json");
    // The new entry must not remain in memory, or the list would differ from the file until the
    // next start.
    EXPECT_EQ(pins->peer(roamwisePinsFpA), std::nullopt);
    EXPECT_EQ(changes, 0);
}

TEST_F(RoamwisePinsTest, RemoveAndPairedFilter) {
    auto pins = open();
    ASSERT_TRUE(pins->pin(roamwisePinsFpA, roamwisePinsKeyA, std::nullopt, at).ok());
    ASSERT_TRUE(pins->pin(roamwisePinsFpB, roamwisePinsKeyB, std::nullopt, at).ok());
    EXPECT_EQ(changes, 2);
    // Removing an unknown fingerprint succeeds without a change, so the count stays at 2.
    ASSERT_TRUE(pins->remove(std::string(64, 'f')).ok());
    EXPECT_EQ(changes, 2);

    // The filter receives each entry's fingerprint and only narrows the returned copy; A is still
    // pinned and is removed below.
    const auto onlyB = pins->peers([](const std::string& fp) { return fp == roamwisePinsFpB; });
    ASSERT_EQ(onlyB.size(), 1u);
    EXPECT_EQ(onlyB[0].fingerprint, roamwisePinsFpB);
    EXPECT_TRUE(pins->peers([](const std::string&) { return false; }).empty());

    ASSERT_TRUE(pins->remove(roamwisePinsFpA).ok());
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(fileJson(file).size(), 1u);
}

}  // namespace
}  // namespace tolvane
