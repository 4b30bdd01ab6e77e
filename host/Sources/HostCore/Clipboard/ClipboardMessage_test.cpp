#include "HostCore/Clipboard/ClipboardMessage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using Item = DropStore::Item;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return common::toString(b); }

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

Bytes chunk(std::uint32_t seq, std::uint32_t total, const Bytes& slice) {
    Bytes c(8 + slice.size());
    common::storeLE32(c.data(), seq);
    common::storeLE32(c.data() + 4, total);
    std::copy(slice.begin(), slice.end(), c.begin() + 8);
    return c;
}

TEST(ClipboardMessage, ChunksAtTheLimitsAndBackTogether) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t chunks;
        std::size_t lastSlice;
    };
    const Case cases[] = {
        {"empty", 0, 1, 0},
        {"one byte", 1, 1, 1},
        {"one full chunk", 60000, 1, 60000},
        {"one byte over a chunk", 60001, 2, 1},
        {"exactly 1 MiB", 1048576, 18, 1048576 - 17 * 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = pattern(c.size);
        const auto chunks = ClipboardMessage::encode(0xA1B2C3D4, payload);
        ASSERT_EQ(chunks.size(), c.chunks);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(common::loadLE32(chunks[i].data()), 0xA1B2C3D4u);
            EXPECT_EQ(common::loadLE32(chunks[i].data() + 4), c.size);
            EXPECT_EQ(chunks[i].size(), 8 + (i + 1 == chunks.size() ? c.lastSlice : 60000));
        }
        ClipboardAssembler assembler;
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_FALSE(assembler.addBytes(chunks[i]));
        const auto done = assembler.addBytes(chunks.back());
        ASSERT_TRUE(done);
        EXPECT_EQ(done->seq, 0xA1B2C3D4u);
        EXPECT_EQ(done->bytes, payload);
        EXPECT_TRUE(assembler.idle());
    }
    EXPECT_TRUE(ClipboardMessage::encode(1, pattern(1048577)).empty());
    EXPECT_EQ(ClipboardMessage::encode(3, std::string("hé")), std::vector<Bytes>{chunk(3, 3, bytes("hé"))});
}

TEST(ClipboardAssembler, RefusesBadChunksAndRecovers) {
    const Bytes a = pattern(60001);
    const auto seven = ClipboardMessage::encode(7, a);
    const auto ten = ClipboardMessage::encode(10, bytes("ten"));
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
    };
    const Case cases[] = {
        {"short chunks", {Bytes{1, 2, 3}, Bytes(7, 0)}},
        {"over 1 MiB announced", {chunk(9, 1048577, bytes("x")), chunk(9, 1048577, bytes("y"))}},
        {"more than announced", {chunk(9, 4, bytes("abc")), chunk(9, 4, bytes("de"))}},
        {"duplicate chunk", {seven[0], seven[0]}},
        {"interleaved payloads", {seven[0], chunk(8, 5, bytes("ei")), seven[1], chunk(8, 5, bytes("ght"))}},
        {"announced total lies low", {chunk(9, 0, bytes("z"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardAssembler assembler;
        for (const auto& ch : c.chunks) EXPECT_FALSE(assembler.addBytes(ch));
        // A later whole payload still comes through.
        const auto done = assembler.add(ten[0]);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->seq, 10u);
        EXPECT_EQ(done->text, "ten");
    }
}

TEST(ClipboardAssembler, ShortChunkLeavesAssemblyAsItWas) {
    const Bytes a = pattern(60010);
    const auto chunks = ClipboardMessage::encode(7, a);
    ClipboardAssembler assembler;
    EXPECT_FALSE(assembler.addBytes(chunks[0]));
    EXPECT_FALSE(assembler.addBytes(Bytes{7, 0, 0}));
    EXPECT_EQ(assembler.buffered(), 60000u);
    const auto done = assembler.addBytes(chunks[1]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->bytes, a);
}

TEST(ClipboardAssembler, SeqOfANewPayloadDropsTheOldOne) {
    ClipboardAssembler assembler;
    EXPECT_FALSE(assembler.addBytes(chunk(7, 10, bytes("12345"))));
    EXPECT_FALSE(assembler.addBytes(chunk(8, 3, bytes("a"))));
    EXPECT_EQ(assembler.buffered(), 1u);
    auto done = assembler.addBytes(chunk(8, 3, bytes("bc")));
    ASSERT_TRUE(done);
    EXPECT_EQ(text(done->bytes), "abc");
    // Idle again, so the same seq may come once more.
    done = assembler.addBytes(chunk(8, 0, {}));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->bytes.empty());
}

TEST(ClipboardAssembler, TextMustBeUtf8) {
    ClipboardAssembler assembler;
    EXPECT_FALSE(assembler.add(chunk(1, 2, Bytes{0xC3, 0x28})));
    EXPECT_TRUE(assembler.idle());
    EXPECT_EQ(assembler.add(chunk(2, 0, {}))->text, "");
}

TEST(ClipOffer, WritesCompactSortedJson) {
    ClipOffer image;
    image.size = 1234;
    image.withText = true;
    EXPECT_EQ(text(image.json()), R"({"kind":"image","size":1234,"withText":true})");
    EXPECT_EQ(text(ClipOffer{}.json()), R"({"kind":"image"})");

    ClipOffer files;
    files.kind = ClipOffer::Kind::files;
    files.size = 9;          // not written for files
    files.withText = true;   // nor this
    files.items = {Item{"Photos", true, 0, 1700000000}, Item{"Photos/a.jpg", false, 42, 1700000001},
                   Item{"notes.txt", false, 0, std::nullopt}};
    EXPECT_EQ(text(files.json()),
              R"({"items":[{"dir":true,"modified":1700000000,"path":"Photos"},)"
              R"({"modified":1700000001,"path":"Photos\/a.jpg","size":42},{"path":"notes.txt","size":0}],)"
              R"("kind":"files"})");
    auto back = ClipOffer::parse(files.json());
    ASSERT_TRUE(back);
    files.size.reset();
    files.withText = false;
    EXPECT_EQ(*back, files);
}

TEST(ClipOffer, DropRequestIsCompactAndSorted) {
    EXPECT_EQ(text(ClipboardMessage::dropRequest("d/1", 7)), R"({"drop":"d\/1","seq":7})");
}

TEST(ClipOffer, ParsesImagesWithinLimits) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> size;
        bool withText;
        bool ok;
    };
    const Case cases[] = {
        {R"({"kind":"image","size":67108864})", 67108864, false, true},
        {R"({"kind":"image","size":67108865})", std::nullopt, false, false},
        {R"({"kind":"image","size":-1})", std::nullopt, false, false},
        {R"({"kind":"image","size":1e300})", std::nullopt, false, false},
        {R"({"kind":"image","size":"12"})", std::nullopt, false, true},
        {R"({"kind":"image","size":12.9,"withText":true})", 12, true, true},
        {R"({"kind":"image","withText":1})", std::nullopt, false, true},
        {R"({"kind":"image","items":[{"path":"x","size":1}]})", std::nullopt, false, true},
        {R"({"kind":"IMAGE"})", std::nullopt, false, false},
        {R"({"kind":1})", std::nullopt, false, false},
        {R"(["kind","image"])", std::nullopt, false, false},
        {R"({"kind":"image")", std::nullopt, false, false},
        {"", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto offer = ClipOffer::parse(bytes(c.json));
        ASSERT_EQ(offer.has_value(), c.ok);
        if (!offer) continue;
        EXPECT_EQ(offer->kind, ClipOffer::Kind::image);
        EXPECT_EQ(offer->size, c.size);
        EXPECT_EQ(offer->withText, c.withText);
        EXPECT_TRUE(offer->items.empty());
    }
}

TEST(ClipOffer, FilesOffersNeedASafeWellOrderedList) {
    struct Case {
        const char* items;
        bool ok;
    };
    const Case cases[] = {
        {R"([{"path":"a","dir":true},{"path":"a/b.txt","size":3,"modified":5}])", true},
        {R"([{"path":"a.txt","size":1125899906842624}])", true},
        {R"([{"path":"a.txt","size":1125899906842625}])", false},
        {R"([{"path":"a","size":1125899906842624},{"path":"b","size":1125899906842624},)"
         R"({"path":"c","size":1125899906842624},{"path":"d","size":1125899906842624},{"path":"e","size":1}])",
         false},
        {R"([])", false},
        {R"({"path":"a","size":1})", false},
        {R"([{"path":"a"}])", false},
        {R"([{"path":"a","size":-1}])", false},
        {R"([{"path":"/etc/passwd","size":1}])", false},
        {R"([{"path":"a/../../b","size":1}])", false},
        {R"([{"path":"./a","size":1}])", false},
        {R"([{"path":"a//b","size":1}])", false},
        {R"([{"path":"","size":1}])", false},
        {R"([{"path":7,"size":1}])", false},
        {R"([{"path":"a\u0000b","size":1}])", false},
        {R"([{"path":"A.txt","size":1},{"path":"a.TXT","size":1}])", false},
        {R"([{"path":"a/b.txt","size":1},{"path":"a","dir":true}])", false},
        {R"([{"path":"A","dir":true},{"path":"a/b.txt","size":1}])", true},  // the folder, whatever its case
        {R"([{"path":"a","size":1},{"path":"a/b","size":1}])", false},
        {R"([3])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        const std::string json = std::string(R"({"kind":"files","items":)") + c.items + "}";
        const auto offer = ClipOffer::parse(bytes(json));
        EXPECT_EQ(offer.has_value(), c.ok);
        if (offer) {
            EXPECT_EQ(offer->kind, ClipOffer::Kind::files);
            EXPECT_FALSE(offer->size);
            EXPECT_FALSE(offer->withText);
        }
    }
    EXPECT_FALSE(ClipOffer::parse(bytes(R"({"kind":"files"})")));
    const auto parsed = ClipOffer::parse(bytes(R"({"kind":"files","items":[{"path":"d","dir":true,"size":9}]})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->items, std::vector<Item>{(Item{"d", true, 0, std::nullopt})});

    std::string many = R"({"kind":"files","items":[)";
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","size":1})";
    EXPECT_FALSE(ClipOffer::parse(bytes(many + "]}")));
}

// A client's offer nested far deeper than any real one: it is read without
// recursing on the nesting, refused where the nesting is the item list, and
// passed over where it is a member the offer doesn't read.
TEST(ClipOffer, DeeplyNestedOffersAreReadWithoutRecursion) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"kind":"files","items":)" + deep + "}", false},
        {R"({"kind":"files","items":[{"path":)" + deep + R"(,"size":1}]})", false},
        {R"({"kind":"files","items":[{"path":"a","size":1,"modified":)" + deep + "}]}", true},
        {R"({"kind":"files","items":[{"path":"a","size":1}],"extra":)" + deep + "}", true},
        {R"({"kind":"image","size":)" + deep + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        const auto offer = ClipOffer::parse(bytes(c.json));
        ASSERT_EQ(offer.has_value(), c.ok);
        if (offer && offer->kind == ClipOffer::Kind::files) {
            EXPECT_EQ(offer->items, std::vector<Item>{(Item{"a", false, 1, std::nullopt})});
        }
    }
}

void touch(const fs::path& path, std::string_view content = "") {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(ClipOffer, ListsCopiedFoldersWithTheirContents) {
    common::testing::TempDir dir;
    fs::create_directories(dir / "Photos" / "trip");
    touch(dir / "Photos" / "a.jpg", "12345");
    touch(dir / "Photos" / ".DS_Store", "x");
    touch(dir / "Photos" / "trip" / ".hidden", "hh");
    fs::create_symlink(dir / "Photos" / "a.jpg", dir / "Photos" / "link.jpg");
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    touch(dir / "one" / "Readme.txt", "first");
    touch(dir / "two" / "README.TXT", "second!");
    fs::last_write_time(dir / "Photos" / "a.jpg", fs::last_write_time(dir / "Photos" / "a.jpg"));

    const auto listing = ClipOffer::list({dir / "Photos", dir / "one" / "Readme.txt", dir / "two" / "README.TXT",
                                          dir / "missing", dir / "Photos" / "link.jpg"});
    ASSERT_TRUE(listing);
    std::vector<std::string> paths;
    for (const auto& item : listing->items) paths.push_back(item.path);
    std::sort(paths.begin() + 1, paths.begin() + 4);  // siblings come in directory order
    EXPECT_EQ(paths, (std::vector<std::string>{"Photos", "Photos/a.jpg", "Photos/trip", "Photos/trip/.hidden",
                                               "Readme.txt"}));
    ASSERT_EQ(listing->sources.size(), listing->items.size());
    for (std::size_t i = 0; i < listing->items.size(); ++i) {
        const auto& item = listing->items[i];
        SCOPED_TRACE(item.path);
        EXPECT_TRUE(item.modified.has_value());
        if (item.path == "Photos" || item.path == "Photos/trip") {
            EXPECT_TRUE(item.isDirectory);
            EXPECT_EQ(item.size, 0);
            EXPECT_FALSE(listing->sources[i]);
        } else {
            EXPECT_FALSE(item.isDirectory);
            ASSERT_TRUE(listing->sources[i]);
            EXPECT_EQ(item.size, static_cast<std::int64_t>(fs::file_size(*listing->sources[i])));
        }
        if (item.path == "Readme.txt") {
            EXPECT_EQ(*listing->sources[i], dir / "one" / "Readme.txt");
        }
        if (item.path == "Photos/trip") {
            // Each folder before what is inside it.
            EXPECT_LT(i, std::find(paths.begin(), paths.end(), "Photos/trip/.hidden") - paths.begin());
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(dir / "Photos" / "a.jpg")).time_since_epoch());
    for (const auto& item : listing->items) {
        if (item.path == "Photos/a.jpg") {
            EXPECT_EQ(item.modified, seconds.count());
        }
    }
}

// Two copied folders whose names differ only in case: the listing merges the
// second into the first, and the offer it makes is one a receiver takes.
TEST(ClipOffer, FoldersDifferingInCaseMakeAnOfferThatParses) {
    common::testing::TempDir dir;
    fs::create_directories(dir / "one" / "Photos");
    fs::create_directories(dir / "two" / "photos");
    touch(dir / "one" / "Photos" / "a.jpg", "a");
    touch(dir / "two" / "photos" / "b.jpg", "bb");
    const auto listing = ClipOffer::list({dir / "one" / "Photos", dir / "two" / "photos"});
    ASSERT_TRUE(listing);
    std::vector<std::string> paths;
    for (const auto& item : listing->items) paths.push_back(item.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Photos", "Photos/a.jpg", "photos/b.jpg"}));
    EXPECT_EQ(listing->sources.back(), dir / "two" / "photos" / "b.jpg");

    ClipOffer offer;
    offer.kind = ClipOffer::Kind::files;
    offer.items = listing->items;
    const auto parsed = ClipOffer::parse(offer.json());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->items.size(), 3u);
    EXPECT_EQ(parsed->items[2], (Item{"Photos/b.jpg", false, 2, listing->items[2].modified}));
}

TEST(ClipOffer, ListingStopsOverTenThousandItems) {
    common::testing::TempDir dir;
    fs::create_directories(dir / "many");
    for (int i = 0; i < 9999; ++i) touch(dir / "many" / std::to_string(i));
    auto listing = ClipOffer::list({dir / "many"});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->items.size(), 10000u);
    touch(dir / "many" / "one more");
    EXPECT_FALSE(ClipOffer::list({dir / "many"}));
}

}  // namespace
}  // namespace tolvane
