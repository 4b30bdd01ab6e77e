/*
 * Runs the store against real files in temporary directories and compares the exact bytes it
 * leaves there. The usual path is to put text on disk or append through one store, open the same
 * path, then check tables, record count and file. Each access to the tables is made with mu held,
 * and appendLocked expects it held too. The record being appended to an open file is already in
 * its table, because an append can end in a rewrite that draws on the tables alone.
 */
#include "roamwise/internal/server/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/Strings.h"
#include "common/testing/TempDir.h"

namespace roamwise::server {
namespace {

using common::testing::TempDir;

// A file that can't be read gives "<missing>", so a comparison fails with a telling text and isn't
// confused with an empty file.
std::string fileText(const std::filesystem::path& p) { return common::readTextFile(p).value_or("<missing>"); }

// Counts line breaks, so a last line without one is not counted.
std::size_t lineCount(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// A failed ASSERT_TRUE leaves only this helper; the calling test goes on and fails at its later
// checks.
void writeText(const std::filesystem::path& p, const std::string& text) {
    ASSERT_TRUE(common::writeFile(p, common::view(text), 0600));
}

// The id comes from i, so two calls with the same i make one live and one superseded record; the
// name tells which of them won.
std::string deviceLine(int i, const std::string& name = "n") {
    return R"({"op":"device","device":{"id":"dev_)" + std::to_string(i) +
           R"(","account":"acct_1","role":"client","name":")" + name + R"("}})" + "\n";
}

Device device(const std::string& id) {
    Device d;
    d.ID = id;
    d.Account = "acct_1";
    d.Role = "client";
    d.Name = "n";
    return d;
}

// Uses EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a value. Tests
// that want the open to fail call NewStore themselves.
std::unique_ptr<Store> open(const std::filesystem::path& p) {
    auto s = Store::NewStore(p.string());
    EXPECT_TRUE(s.ok()) << s.err;
    return std::move(s.value);
}

TEST(Store, WritesOneRecordPerChangeAndReplaysThem) {
    TempDir dir;
    const auto path = dir / "store.jsonl";
    {
        // The block ends the first store before the file is read back. The lock is declared after
        // the store, so it is released before the mutex it refers to is destroyed.
        auto s = open(path);
        std::lock_guard lock(s->mu);
        Account a{"acct_1", "", "0123456789abcdef0123456789abcdef"};
        s->Accounts[a.ID] = a;
        ASSERT_FALSE(s->appendLocked(OpAccount, &a, nullptr));
        Device d{"dev_1", "acct_1", "host", "Mac <&>", "", "", 1767225600, 0, 0, true};
        s->Devices[d.ID] = d;
        ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &d));
        Device gone{"dev_2", "acct_1", "client", "old", "", "", 0, 0, 0, false};
        s->Devices[gone.ID] = gone;
        ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &gone));
        s->Devices.erase("dev_2");
        ASSERT_FALSE(s->appendLocked(OpDeleteDevice, nullptr, nullptr, "dev_2"));
    }
    EXPECT_EQ(fileText(path),
              "{\"op\":\"account\",\"account\":{\"id\":\"acct_1\",\"lookup\":\"0123456789abcdef0123456789abcdef\"}}\n"
              "{\"op\":\"device\",\"device\":{\"id\":\"dev_1\",\"account\":\"acct_1\",\"role\":\"host\","
              "\"name\":\"Mac \\u003c\\u0026\\u003e\",\"created\":1767225600,\"udp_auth\":true}}\n"
              "{\"op\":\"device\",\"device\":{\"id\":\"dev_2\",\"account\":\"acct_1\",\"role\":\"client\","
              "\"name\":\"old\"}}\n"
              "{\"op\":\"delete_device\",\"id\":\"dev_2\"}\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write, as records can hold
    // secret hashes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto s = open(path);
    std::lock_guard lock(s->mu);
    // Replay counts records, not survivors: four lines leave one account and one device. With 2
    // live records the open allows 2*2+64 = 68 lines, so nothing is rewritten here.
    EXPECT_EQ(s->lines(), 4u);
    ASSERT_EQ(s->Accounts.size(), 1u);
    EXPECT_EQ(s->Accounts["acct_1"].Lookup, "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(s->Devices.size(), 1u);
    EXPECT_EQ(s->Devices["dev_1"].Name, "Mac <&>");
    EXPECT_TRUE(s->Devices["dev_1"].UDPAuth);
    EXPECT_EQ(s->Devices["dev_1"].Created, 1767225600);
}

TEST(Store, CrashMidAppendLosesOnlyTheCutRecordAndLaterAppendsSurvive) {
    struct Case {
        const char* name;
        std::string tail;  // what the interrupted write left
    };
    // The first tail can't be decoded and its record is lost. The second is complete JSON that
    // lacks only the line break, so its record is kept.
    const Case cases[] = {
        {"half a record", R"({"op":"device","device":{"id":"dev_9","acc)"},
        {"record without its line break", R"({"op":"device","device":{"id":"dev_9","account":"acct_1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "store.jsonl";
        writeText(path, deviceLine(1) + deviceLine(2) + c.tail);
        {
            auto s = open(path);
            std::lock_guard lock(s->mu);
            EXPECT_TRUE(s->Devices.count("dev_1") && s->Devices.count("dev_2"));
            // This append is the critical step: if the cut bytes were still at the end of the
            // file, dev_3 would join them in one broken line.
            Device d = device("dev_3");
            s->Devices[d.ID] = d;
            ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &d));
        }
        // The next start must not trip over the bytes the crash left.
        auto s = Store::NewStore(path.string());
        ASSERT_TRUE(s.ok()) << s.err;
        std::lock_guard lock(s.value->mu);
        EXPECT_TRUE(s.value->Devices.count("dev_1") && s.value->Devices.count("dev_2") &&
                    s.value->Devices.count("dev_3"));
        // Only the second tail ends in '}', so dev_9 is expected there and nowhere else.
        EXPECT_EQ(s.value->Devices.count("dev_9") == 1, c.tail.back() == '}');
    }
}

TEST(Store, BrokenRecordBeforeTheLastLineStopsTheOpenWithItsLineNumber) {
    TempDir dir;
    const auto path = dir / "store.jsonl";
    writeText(path, deviceLine(1) + "\n" + "{\"op\":\"device\",\"device\":[1]}\n" + deviceLine(2));
    auto s = Store::NewStore(path.string());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err.text(), "store " + path.string() +
                                ": line 3: json: cannot unmarshal array into Go struct field record.device of type "
                                "server.Device");
}

TEST(Store, OpenRewritesAFileWithTooManySupersededRecords) {
    struct Case {
        int lines;
        bool rewritten;
    };
    // 10 live records: rewritten when the file holds more than 2*10+64 = 84.
    for (const Case c : {Case{100, true}, Case{84, false}}) {
        SCOPED_TRACE(c.lines);
        TempDir dir;
        const auto path = dir / "store.jsonl";
        std::string text;
        // Ten ids take turns, so 100 lines hold 90 superseded records, and the name records the
        // line each version came from.
        for (int i = 0; i < c.lines; ++i) text += deviceLine(i % 10, "v" + std::to_string(i));
        writeText(path, text);
        auto s = open(path);
        EXPECT_EQ(lineCount(fileText(path)), c.rewritten ? 10u : std::size_t(c.lines));
        std::lock_guard lock(s->mu);
        EXPECT_EQ(s->lines(), c.rewritten ? 10u : std::size_t(c.lines));
        const int lastOf3 = c.lines - 1 - (c.lines - 1 - 3) % 10;
        EXPECT_EQ(s->Devices["dev_3"].Name, "v" + std::to_string(lastOf3));  // the last record won
    }
}

TEST(Store, AppendCompactsWhenTheFileOutgrowsItsRecords) {
    TempDir dir;
    const auto path = dir / "store.jsonl";
    std::string text;
    // 84 lines are the most that an open leaves alone with 10 live records, so any rewrite below
    // comes from an append.
    for (int i = 0; i < 84; ++i) text += deviceLine(i % 10);
    writeText(path, text);
    auto s = open(path);
    std::lock_guard lock(s->mu);
    // Appending a device that is already in the table adds lines while the live count stays at 10.
    Device d = s->Devices["dev_0"];
    // 4*10+256 = 296 records are allowed; the 297th triggers the rewrite.
    for (int i = 84; i < 296; ++i) ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &d));
    EXPECT_EQ(lineCount(fileText(path)), 296u);
    ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &d));
    EXPECT_EQ(lineCount(fileText(path)), 10u);
    EXPECT_EQ(s->lines(), 10u);
    // The rewrite goes through a temporary file, which must not remain beside the store.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    // Appends go on into the new file.
    ASSERT_FALSE(s->appendLocked(OpDevice, nullptr, &d));
    // 10 + 1 lines at this path: an append still going to the replaced file would leave the count
    // at 10.
    EXPECT_EQ(lineCount(fileText(path)), 11u);
}

TEST(Store, OlderOneObjectFormIsReadAndRewrittenAsLines) {
    TempDir dir;
    const auto path = dir / "store.json";
    // dev_b stands before dev_a here, while the rewritten file has accounts first and devices in
    // the key order of the map.
    writeText(path, R"({"accounts":{"acct_1":{"id":"acct_1","secret_hash":"ab"}},)"
                    R"("devices":{"dev_b":{"id":"dev_b","account":"acct_1","role":"client","name":"b"},)"
                    R"("dev_a":{"id":"dev_a","account":"acct_1","role":"host","name":"a"}}})");
    auto s = open(path);
    EXPECT_EQ(fileText(path),
              "{\"op\":\"account\",\"account\":{\"id\":\"acct_1\",\"secret_hash\":\"ab\"}}\n"
              "{\"op\":\"device\",\"device\":{\"id\":\"dev_a\",\"account\":\"acct_1\",\"role\":\"host\",\"name\":"
              "\"a\"}}\n"
              "{\"op\":\"device\",\"device\":{\"id\":\"dev_b\",\"account\":\"acct_1\",\"role\":\"client\","
              "\"name\":\"b\"}}\n");
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->Devices.size(), 2u);
}

TEST(Store, OneRecordLineIsNotMistakenForTheOlderForm) {
    TempDir dir;
    const auto path = dir / "store.jsonl";
    // A file with a single record is also a single JSON object, just like the older form; the
    // unchanged bytes at the end show that it was not converted.
    writeText(path, deviceLine(7));
    auto s = open(path);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->Devices.count("dev_7"), 1u);
    EXPECT_EQ(fileText(path), deviceLine(7));
}

TEST(Store, MemoryOnlyStoreWritesNothingAndClosedFileStoreRefusesAppends) {
    auto mem = Store::NewStore("");
    ASSERT_TRUE(mem.ok());
    Device d = device("dev_1");
    {
        // The lock is confined to a block, so mu is free again when Close is called.
        std::lock_guard lock(mem.value->mu);
        EXPECT_FALSE(mem.value->appendLocked(OpDevice, nullptr, &d));
        EXPECT_FALSE(mem.value->compactLocked());
    }
    mem.value->Close();
    {
        std::lock_guard lock(mem.value->mu);
        // Close makes no difference without a file: the append still reports no error, unlike the
        // file store below.
        EXPECT_FALSE(mem.value->appendLocked(OpDevice, nullptr, &d));
    }

    TempDir dir;
    auto s = open(dir / "store.jsonl");
    s->Close();
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->appendLocked(OpDevice, nullptr, &d).text(), "store is closed");
}

TEST(Store, UnreadableFileStopsTheOpen) {
    TempDir dir;
    // A directory in place of the file makes reading fail whatever rights the test runs with, and
    // the open must report that and not start empty.
    std::filesystem::create_directory(dir / "folder");
    auto s = Store::NewStore((dir / "folder").string());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.err.text().find("is a directory"), std::string::npos) << s.err;
}

TEST(Store, NewIdentifiersAndSecretsHaveTheirForms) {
    const std::string id = newID("dev_");
    EXPECT_EQ(id.size(), 4u + 16u);
    EXPECT_EQ(id.rfind("dev_", 0), 0u);
    EXPECT_TRUE(common::fromHex(id.substr(4)));
    // Lower-casing changes nothing, so the digits contain no capitals.
    EXPECT_EQ(common::toLowerAscii(id), id);
    const std::string secret = newSecret();
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_TRUE(common::fromHex(secret));
    EXPECT_NE(newSecret(), secret);
}

}  // namespace
}  // namespace roamwise::server
