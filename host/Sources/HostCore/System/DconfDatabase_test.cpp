/*
 * Round-trip and damage tests for the dconf database reader. The fixture writes keyfiles into a
 * scratch folder, has dconf compile them and hands back the database's bytes; the tests then parse
 * those bytes and look keys up, so what they expect comes from dconf's own writer. The damage test
 * reuses such a database, cut short or with bits flipped. The last test needs no dconf: it builds
 * values by hand and checks how lists and flags are decoded.
 */
#include "HostCore/System/DconfDatabase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "HostCore/System/testing/GdmPackage.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Databases as dconf writes them: keyfiles compiled by dconf (dconf-cli).
class DconfDatabaseTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so a machine without dconf
    // reports these tests as skipped, not failed.
    void SetUp() override {
        if (!common::findProgram("dconf")) GTEST_SKIP() << "dconf (dconf-cli) is missing to compile databases";
    }
    // Returns the database's bytes, or no bytes when the file can't be read back, so callers check
    // the parse before using it. A name may hold a slash, as "locks/10" does, hence the parent
    // folder made for each file.
    common::Bytes compile(const std::map<std::string, std::string>& keyfiles) {
        const fs::path folder = dir_ / ("keyfiles" + std::to_string(count_));
        // The number goes up here, after the folder took it, so a folder and its database share
        // one number and a second call in the same test starts with a fresh pair.
        const fs::path database = dir_ / ("db" + std::to_string(count_++));
        for (const auto& [name, text] : keyfiles) {
            fs::create_directories((folder / name).parent_path());
            std::ofstream(folder / name) << text;
        }
        // Needed when no keyfile is given: the loop above then makes no folder, and the compiler
        // is still handed one.
        fs::create_directories(folder);
        const auto failed = testing::GdmPackage::compile(database, folder);
        // The text after << is evaluated only when the check fails, so an empty result is not
        // dereferenced.
        EXPECT_FALSE(failed) << *failed;
        return common::readFile(database).value_or(common::Bytes{});
    }
    common::testing::TempDir dir_;
    int count_ = 0;
};

// Lists of every framing width GVariant uses (one, two and four bytes a
// framing offset), texts with quotes and non-ASCII, flags, other types, and
// keys at every depth, read back as dconf wrote them.
TEST_F(DconfDatabaseTest, ReadsWhatDconfWrote) {
    std::vector<std::string> many;
    // Each text takes 24 to 27 bytes with its nul, 79890 bytes for all 3000. That is past 65535,
    // so this list needs framing offsets of four bytes.
    for (int i = 0; i < 3000; ++i) many.push_back("extension-" + std::to_string(i) + "@example.com");
    std::string manyText = "[";
    for (std::size_t i = 0; i < many.size(); ++i) manyText += (i ? ", '" : "'") + many[i] + "'";
    manyText += "]";
    const auto bytes = compile({{"10-shell",
                                 "[org/gnome/shell]\n"
                                 "enabled-extensions=['tolvane@brisalt.com', 'o\\'brien@example.com', 'ünïcode']\n"
                                 "disabled-extensions=@as []\n"
                                 "disable-user-extensions=true\n"
                                 "[org/gnome/shell/extensions/deep/er]\n"
                                 "one=['a']\n"
                                 "[org/gnome/desktop/session]\n"
                                 "session-name='gnome-login'\n"
                                 "idle-delay=uint32 300\n"},
                                {"20-many", "[org/gnome/many]\nlist=" + manyText + "\n"}});
    const auto db = DconfDatabase::parse(bytes);
    ASSERT_TRUE(db);
    // Gives none both for a key that is absent and for a value that is no list of texts; a list
    // that compares equal therefore proves that the key was found and decoded.
    const auto texts = [&](const std::string& key) {
        const auto value = db->value(key);
        return value ? DconfDatabase::texts(*value) : std::nullopt;
    };
    EXPECT_EQ(texts("/org/gnome/shell/enabled-extensions"),
              (std::vector<std::string>{"tolvane@brisalt.com", "o'brien@example.com", "ünïcode"}));
    // An empty list must come back as a list without entries, which is not the same as none.
    EXPECT_EQ(texts("/org/gnome/shell/disabled-extensions"), std::vector<std::string>{});
    EXPECT_EQ(texts("/org/gnome/shell/extensions/deep/er/one"), std::vector<std::string>{"a"});
    EXPECT_EQ(texts("/org/gnome/many/list"), many);
    const auto flag = db->value("/org/gnome/shell/disable-user-extensions");
    ASSERT_TRUE(flag);
    EXPECT_EQ(DconfDatabase::flag(*flag), true);
    // The type decides: a flag's byte must not be taken for a list.
    EXPECT_EQ(DconfDatabase::texts(*flag), std::nullopt);
    const auto name = db->value("/org/gnome/desktop/session/session-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, "s");
    EXPECT_EQ(DconfDatabase::texts(*name), std::nullopt);
    EXPECT_EQ(db->value("/org/gnome/desktop/session/idle-delay")->type, "u");
    // What is not there: a key, a folder, a key's part, a longer key.
    for (const char* key : {"/org/gnome/shell/nothing", "/org/gnome/shell/", "/org/gnome/shell", "enabled-extensions",
                            "/org/gnome/shell/enabled-extensionsX", "", "/"})
        EXPECT_FALSE(db->value(key)) << key;
    EXPECT_FALSE(db->locks("/org/gnome/shell/enabled-extensions"));
}

TEST_F(DconfDatabaseTest, LocksAreReadFromTheLocksTable) {
    // The lock names one key of the folder, so the other key beside it has to stay unlocked.
    const auto bytes = compile({{"10", "[org/gnome/shell]\nenabled-extensions=['a']\nfavorite-apps=['b']\n"},
                                {"locks/10", "/org/gnome/shell/enabled-extensions\n"}});
    const auto db = DconfDatabase::parse(bytes);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->locks("/org/gnome/shell/enabled-extensions"));
    EXPECT_FALSE(db->locks("/org/gnome/shell/favorite-apps"));
    // The table of locks must not be reachable as if it were a key.
    EXPECT_FALSE(db->value(".locks"));
}

// What is no database reads as none; a database cut short or changed
// anywhere is read without reading outside it (the sanitizers watch), and
// never as a value it does not hold in a form GLib would not read.
TEST_F(DconfDatabaseTest, DamagedFilesAreReadSafely) {
    for (const char* text : {"", "GVariant", "GVariantGVariantGVariant", "raVGtnai\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"})
        EXPECT_FALSE(DconfDatabase::parse(common::view(text))) << text;
    const auto bytes = compile({{"10", "[org/gnome/shell]\nenabled-extensions=['tolvane@brisalt.com', 'x']\n"}});
    // Also guards the loops below: the remainder by changed.size() is undefined for an empty
    // buffer.
    ASSERT_GT(bytes.size(), 24u);
    // Tries each shorter length from 0 up to one byte less than the whole. The reader may refuse a
    // prefix or accept it, so no outcome is asserted.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const auto db = DconfDatabase::parse(common::ByteView(bytes.data(), size));
        if (db) (void)db->value("/org/gnome/shell/enabled-extensions");
    }
    // A fixed seed makes each run damage the same bits, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        auto changed = bytes;
        // The three flips may land on the same bit, so a round can end up changing just one.
        for (int flips = 0; flips < 3; ++flips) changed[random() % changed.size()] ^= std::uint8_t(1u << (random() % 8));
        const auto db = DconfDatabase::parse(changed);
        if (!db) continue;
        if (const auto value = db->value("/org/gnome/shell/enabled-extensions")) {
            // None is a fair answer here, since a flip may have changed the value's type.
            const auto list = DconfDatabase::texts(*value);
            if (list)
                for (const auto& text : *list) EXPECT_EQ(text.find('\0'), std::string::npos);
        }
        (void)db->locks("/org/gnome/shell/enabled-extensions");
    }
}

// GVariant's own rules for lists and flags that are not in normal form.
TEST(DconfDatabase, ValuesOutOfNormalFormReadAsGLibReadsThem) {
    using V = DconfDatabase::Value;
    using Texts = std::vector<std::string>;
    struct Case {
        const char* name;
        V value;
        std::optional<Texts> texts;
    };
    // The last byte is the final text's end and also where the offsets start. In "two" it is 5 of
    // 7 bytes, which leaves 2 offsets: bytes 0 to 2 hold "a" and bytes 2 to 5 hold "bc", nuls
    // included. In the case going back, the ends are 3 and 2 with the offsets starting at 2: the
    // first end lies past the texts and the second text would end before it starts, so both read
    // as empty.
    const Case cases[] = {
        {"empty", {"as", {}}, Texts{}},
        {"two", {"as", {'a', 0, 'b', 'c', 0, 2, 5}}, Texts{"a", "bc"}},
        {"last offset past the end", {"as", {'a', 0, 9}}, Texts{}},
        {"an empty element, then a text without its nul", {"as", {'a', 0, 'b', 0, 3}}, Texts{"", ""}},
        {"a text without its nul", {"as", {'a', 'b', 2}}, Texts{""}},
        {"a nul inside a text", {"as", {'a', 0, 'b', 0, 4}}, Texts{""}},
        {"an end past the texts, then one going back", {"as", {'a', 0, 3, 2}}, Texts{"", ""}},
        {"another type", {"s", {'a', 0}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DconfDatabase::texts(c.value), c.texts) << c.name;
    EXPECT_EQ(DconfDatabase::flag(V{"b", {1}}), true);
    EXPECT_EQ(DconfDatabase::flag(V{"b", {0}}), false);
    // A flag without its byte reads as the type's default, false; a value of another type, as in
    // the next line, is no flag at all.
    EXPECT_EQ(DconfDatabase::flag(V{"b", {}}), false);
    EXPECT_EQ(DconfDatabase::flag(V{"()", {}}), std::nullopt);
}

}  // namespace
}  // namespace tolvane
