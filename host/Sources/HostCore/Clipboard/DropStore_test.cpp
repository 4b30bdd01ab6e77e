/*
 * Exercises the path of a drop from a JSON list to files in a destination folder. The list is
 * parsed into items, a start reserves names and space and returns an id, and writers opened by
 * item index and byte offset stage the data until a file is whole and can be placed. The store
 * tests share a fixture with a temporary folder, a hand-moved clock and a store whose staging
 * folders are numbered. Free space is passed in as a plain number, so the sums can be checked
 * exactly. Order matters throughout: a drop must be started before a writer is opened, and a
 * writer's end gives the verdict on its file.
 */
#include "HostCore/Clipboard/DropStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two different identities of equal length. Drops are started as the first, and the second shows
// that a drop answers only to the one who started it.
const std::string owner = std::string(64, 'a');
const std::string stranger = std::string(64, 'b');

common::Bytes bytesOf(std::string_view s) { return common::Bytes(s.begin(), s.end()); }
std::string sha(std::string_view s) { return common::hex(common::crypto::sha256(bytesOf(s))); }
// A file that can't be read comes back as a marker text, so a failed comparison shows that the
// file was absent instead of looking empty.
std::string readText(const fs::path& p) { return common::readTextFile(p).value_or("<missing>"); }
DropItem file(std::string path, std::int64_t size, std::optional<std::int64_t> modified = std::nullopt) {
    return DropItem{std::move(path), false, size, modified};
}
// Size 0 and no time are also what parsing gives for a folder, whatever size the JSON claimed, so
// parsed items can be compared whole.
DropItem folder(std::string path) { return DropItem{std::move(path), true, 0, std::nullopt}; }

// ------------------------------------------------------------------ DropList

std::string errorOf(std::string_view json) {
    // An accepted list gives an empty text, which matches no expected refusal, so a list let
    // through by mistake fails its case.
    const auto parsed = DropList::parse(json);
    if (parsed.ok()) return "";
    // The code is checked without stopping, so the message is still returned and compared even
    // when the code is wrong.
    EXPECT_EQ(parsed.status().code(), common::StatusCode::invalidArgument);
    return parsed.status().message();
}

// Each list breaks one rule, and the whole message is compared. Names clash without regard to
// case, and the message quotes the later spelling. In the sum case no single file is over the
// limit, but four of 1125899906842624 bytes plus one byte make 4503599627370497, which is refused
// as a total. A file listed as "a" does not count as the folder of "a/b", so it gives the same
// message as a folder listed too late.
TEST(DropListTest, ParseRefusals) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"missing", "", "items must be a list"},
        {"object", R"({"path":"a"})", "items must be a list"},
        {"not objects", R"([1])", "items must be a list"},
        {"empty", "[]", "no items"},
        {"path not text", R"([{"path":1,"size":1}])", "bad path "},
        {"absolute", R"([{"path":"/etc/passwd","size":1}])", "bad path \"/etc/passwd\""},
        {"parent", R"([{"path":"..","dir":true}])", "bad path \"..\""},
        {"no size", R"([{"path":"a"}])", "a has no size"},
        {"negative", R"([{"path":"a","size":-1}])", "a has no size"},
        {"size as text", R"([{"path":"a","size":"4"}])", "a has no size"},
        {"too big", R"([{"path":"a","size":1125899906842625}])", "a is too big"},
        {"sum", R"([{"path":"a","size":1125899906842624},{"path":"b","size":1125899906842624},)"
                R"({"path":"c","size":1125899906842624},{"path":"d","size":1125899906842624},{"path":"e","size":1}])",
         "the files add up to too much"},
        {"twice", R"([{"path":"A","size":1},{"path":"a","size":1}])", "a is listed twice"},
        {"before folder", R"([{"path":"a/b","size":1},{"path":"a","dir":true}])",
         "a/b comes before its folder a; list each folder before what's inside it"},
        {"folder listed twice in another case",
         R"([{"path":"Photos","dir":true},{"path":"Photos/a.jpg","size":1},{"path":"photos","dir":true},)"
         R"({"path":"photos/b.jpg","size":1}])",
         "photos is listed twice"},
        {"nested file twice in another case", R"([{"path":"a","dir":true},{"path":"a/x","size":1},{"path":"A/X","size":1}])",
         "A/X is listed twice"},
        {"file as folder", R"([{"path":"a","size":1},{"path":"a/b","size":1}])",
         "a/b comes before its folder a; list each folder before what's inside it"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.json), c.error) << c.name;
}

// Odd values are tolerated where they do no harm: a folder's size is ignored even when it is text,
// unknown keys are skipped, a time that is not a number is dropped, and a size of 2.9 is cut to 2.
TEST(DropListTest, ParseReadsItemsAndLimits) {
    const auto items = DropList::parse(
        R"([{"path":"Photos","dir":true,"size":"x"},{"path":"Photos/a.jpg","size":12,"modified":1700000000,"x":1},)"
        R"({"path":"big","size":1125899906842624,"dir":false,"modified":"later"},{"path":"f","size":2.9}])")
                           .value();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], folder("Photos"));
    EXPECT_EQ(items[1], file("Photos/a.jpg", 12, 1700000000));
    // The per-file limit is inclusive: this size is accepted, while one byte more is refused as
    // too big.
    EXPECT_EQ(items[2], file("big", DropList::maxFileSize));
    EXPECT_EQ(items[3], file("f", 2));

    EXPECT_EQ(DropList::parseMember(R"({"x":1,"items":[{"path":"a","size":1}]})", "items").value(),
              std::vector<DropItem>{file("a", 1)});
    // An array, an object without the member and text that is not JSON all end in the same
    // refusal, so a caller has one error to handle.
    for (const std::string_view object : {"[]", "{}", "nonsense"}) {
        EXPECT_EQ(DropList::parseMember(object, "items").status(), common::Status::invalidArgument("items must be a list"))
            << object;
    }

    // The closing bracket is left off so that the same text serves twice: closed here it holds
    // exactly 10000 items, and with one more item added it holds 10001 and is refused.
    std::string list = "[";
    for (int i = 0; i < 10000; ++i) list += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","size":0})";
    EXPECT_EQ(DropList::parse(list + "]")->size(), 10000u);
    EXPECT_EQ(errorOf(list + R"(,{"path":"x","size":0}])"), "more than 10000 items");
}

// Two copied folders whose names differ only in case are listed as one, the
// second one's contents under their own spelling: the parent is found ignoring
// case, and each item takes the spelling of the folder it belongs to.
TEST(DropListTest, ContentsFollowTheirFolderWhateverItsCase) {
    const auto items = DropList::parse(
        R"([{"path":"Photos","dir":true},{"path":"Photos/a.jpg","size":1},{"path":"photos/b.jpg","size":2},)"
        R"({"path":"PHOTOS/Trip","dir":true},{"path":"photos/trip/c.jpg","size":3}])")
                           .value();
    // The spelling is corrected level by level. "PHOTOS/Trip" takes "Photos" from its parent but
    // keeps its own "Trip", and "photos/trip/c.jpg" then becomes "Photos/Trip/c.jpg".
    EXPECT_EQ(items, (std::vector<DropItem>{folder("Photos"), file("Photos/a.jpg", 1), file("Photos/b.jpg", 2),
                                            folder("Photos/Trip"), file("Photos/Trip/c.jpg", 3)}));
}

// Only a whole component of "." or ".." is refused, so "..." and ".hidden" pass, and backslashes
// and colons are ordinary characters. The length limit is 1024, inclusive. The path with a zero
// byte is built with an explicit length because a plain literal would end at that byte.
TEST(DropListTest, PathRule) {
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {"", false},           {"/x", false},        {"x/", false},       {"x//y", false},
        {"./x", false},        {"x/..", false},      {"..", false},       {std::string("a\0b", 3), false},
        {std::string(1025, 'a'), false},             {std::string(1024, 'a'), true},
        {"a\\..\\b", true},    {"c:d", true},        {".hidden", true},   {"a/b c/...", true},
    };
    for (const auto& c : cases) EXPECT_EQ(DropList::isValid(c.path), c.valid) << "\"" << c.path << "\"";
}

// The result maps only the top-level names that must change, so a free name gives an empty map.
// Numbers start at 2 and go before the last extension, giving "a.tar 2.gz", while a leading dot
// starts no extension. In the case within the drop, "x.txt" moves to "x 2.txt", which pushes the
// drop's own "x 2.txt" on to "x 2 2.txt".
TEST(DropListTest, RenamesAvoidTakenNames) {
    struct Case {
        const char* name;
        std::vector<DropItem> items;
        std::set<std::string> taken;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"numbered past two", {file("report.pdf", 1)}, {"report.pdf", "report 2.pdf"}, {{"report.pdf", "report 3.pdf"}}},
        {"folder", {folder("Photos"), file("Photos/a", 1)}, {"photos"}, {{"Photos", "Photos 2"}}},
        {"dot file", {file(".profile", 1)}, {".profile"}, {{".profile", ".profile 2"}}},
        {"double extension", {file("a.tar.gz", 1)}, {"a.tar.gz"}, {{"a.tar.gz", "a.tar 2.gz"}}},
        {"within the drop", {file("x.txt", 1), file("x 2.txt", 1)}, {"x.txt"},
         {{"x.txt", "x 2.txt"}, {"x 2.txt", "x 2 2.txt"}}},
        {"free", {file("new", 1)}, {"old"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(DropList::renames(c.items, c.taken), c.expected) << c.name;
    // Only the first component is looked up in the renames, so everything below a renamed folder
    // moves with it under unchanged names.
    EXPECT_EQ(DropList::finalURL(file("Photos/a/b.jpg", 1), "/dest", {{"Photos", "Photos 2"}}),
              fs::path("/dest/Photos 2/a/b.jpg"));
    // A trailing dot has no extension after it, so the number goes at the very end.
    EXPECT_EQ(DropList::numbered("name.", false, 2), "name. 2");
}

// One error is shown in four forms: an HTTP status, a JSON body, a text for logs and tests, and a
// general status. The forms are compared together so that a change to one kind can't leave them
// disagreeing.
TEST(DropErrorTest, StatusesAndBodies) {
    using common::Status;
    struct Case {
        DropError error;
        int status;
        std::string json;
        std::string described;
        Status asStatus;
    } cases[] = {
        {DropError::badRequest("no items"), 400, R"({"error":"no items"})", R"(badRequest("no items"))",
         Status::invalidArgument("no items")},
        {DropError::offset(3), 409, R"({"received":3})", "offset(received: 3)",
         Status::invalidArgument("offset(received: 3)")},
        {DropError::noSpace(5000, 100), 507, R"({"free":100,"needed":5000})", "noSpace(needed: 5000, free: 100)",
         Status::unavailable("not enough free space: needed 5000 bytes, 100 free")},
        {DropError::forbidden("no"), 403, R"({"error":"no"})", R"(forbidden("no"))", Status::permissionDenied("no")},
        {DropError::failed("bad"), 500, R"({"error":"bad"})", R"(failed("bad"))", Status::failed("bad")},
        {DropError::notFound(), 404, R"({"error":"no such drop or file"})", "notFound",
         Status::notFound("no such drop or file")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.status(), c.status) << c.described;
        EXPECT_EQ(c.error.json(), c.json) << c.described;
        EXPECT_EQ(c.error.describe(), c.described);
        EXPECT_EQ(c.error.asStatus(), c.asStatus) << c.described;
        // The kinds that are only a text come back from their status whole.
        const auto kind = c.error.kind();
        // These two kinds carry numbers that a status can hold only as text. An offset, for
        // instance, becomes an invalid argument, the same code a bad request uses, so the way back
        // can't restore it.
        if (kind != DropError::Kind::offset && kind != DropError::Kind::noSpace) {
            EXPECT_EQ(DropError::of(c.asStatus), c.error) << c.described;
        }
    }
    // A code that no kind of drop error stands for is kept as a plain failure with its message
    // intact.
    EXPECT_EQ(DropError::of(Status::timedOut("late")), DropError::failed("late"));
}

// ------------------------------------------------------------------ DropStore

// The refusal in a start's or an upload's answer; failed("none") when it was
// taken.
template <class T>
DropError refusal(const std::variant<T, DropError>& answer) {
    // Giving back a value for a taken answer lets the caller's comparison fail with both sides
    // printed, where reading the wrong alternative would throw.
    if (const auto* e = std::get_if<DropError>(&answer)) return *e;
    return DropError::failed("none");
}

// What a start or an upload opened; a refusal fails the test.
template <class T>
T taken(std::variant<T, DropError> answer) {
    // The failure is recorded first because reading the missing value on the next line throws. The
    // refusal's text is then already in the test's output.
    if (const auto* e = std::get_if<DropError>(&answer)) ADD_FAILURE() << e->describe();
    return std::get<T>(std::move(answer));
}
std::string started(DropStore::Started answer) { return taken(std::move(answer)); }
// The caller owns the writer, and its lifetime matters: a drop with a writer still open does not
// expire, so tests close one by ending it or by leaving its block.
std::unique_ptr<DropStore::Writer> opened(DropStore::Opened answer) { return taken(std::move(answer)); }

// The order of the members matters. The paths are built from the temporary folder, and the store's
// callback uses the staging root and the counter, so the store comes last: it is built after what
// it uses and destroyed before it.
struct StoreTest : ::testing::Test {
    common::testing::TempDir dir;
    common::ManualClock clock;
    fs::path dest = dir / "dest";
    fs::path stagingRoot = dir / "staging";
    int stagings = 0;
    // The first callback must return a folder that already exists. The counter gives each drop a
    // folder of its own, so partial files from two drops can't meet. The last option, left empty
    // here, can supply the drop names.
    DropStore store{DropStore::Options{&clock, [this](const fs::path&) {
                                           const auto p = stagingRoot / std::to_string(stagings++);
                                           fs::create_directories(p);
                                           return p;
                                       }, {}}};

    // A start refuses a destination it can't open, so the folder has to exist before a test body
    // runs.
    void SetUp() override { fs::create_directories(dest); }

    // Sends the body in one write and announces exactly its length. Since the announced length
    // must be what the file still lacks, the body has to run to the file's end: for an 11-byte
    // file at offset 6, that is 5 bytes.
    DropStore::Status upload(const std::string& id, int index, std::string_view body, std::int64_t offset = 0) {
        auto w = opened(store.beginWrite(id, index, offset, static_cast<std::int64_t>(body.size()), owner));
        EXPECT_TRUE(w->write(bytesOf(body)).ok());
        auto r = w->end();
        if (auto* e = std::get_if<DropError>(&r)) ADD_FAILURE() << e->describe();
        return std::get<DropStore::Status>(r);
    }
};

TEST_F(StoreTest, FilesAreStagedHashedAndPlacedWhenWhole) {
    Log::Capture log;
    // Item indexes count folders too, so "Docs" is 0, "a.txt" is 1 and "b.bin" is 2. The 14 bytes
    // fit well within the 100 given as free.
    const auto id = started(store.start(owner, {folder("Docs"), file("Docs/a.txt", 11, 1600000000), file("b.bin", 3)}, dest, 100));
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(fs::is_directory(dest / "Docs"));

    // Half of a.txt, then a broken connection: nothing placed yet, resumable.
    {
        // All 11 bytes are announced but only 6 are sent, as when a connection breaks.
        auto w = opened(store.beginWrite(id, 1, 0, 11, owner));
        EXPECT_TRUE(w->write(bytesOf("hello ")).ok());
        // Ending short is not an error. The status gives the bytes received so far, says the file
        // is not complete and has no digest yet.
        EXPECT_EQ(std::get<DropStore::Status>(w->end()), (DropStore::Status{6, false, std::nullopt}));
    }
    EXPECT_FALSE(fs::exists(dest / "Docs/a.txt"));
    EXPECT_EQ(store.status(id, 1, owner).value(), (DropStore::Status{6, false, std::nullopt}));
    // The second writer sees only "world", yet the digest covers both parts, so hashing must carry
    // on across uploads of the same file.
    EXPECT_EQ(upload(id, 1, "world", 6), (DropStore::Status{11, true, sha("hello world")}));
    EXPECT_EQ(readText(dest / "Docs/a.txt"), "hello world");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "Docs/a.txt").c_str(), &st), 0);
    // The modification time from the list ends up on the placed file, not the time of the upload.
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_FALSE(store.info(id)->finished);

    EXPECT_EQ(upload(id, 2, "xyz"), (DropStore::Status{3, true, sha("xyz")}));
    EXPECT_TRUE(store.info(id)->finished);
    // The staging folder goes once the last file is placed, while the drop's record stays and can
    // still be asked.
    EXPECT_FALSE(fs::exists(store.info(id)->staging));
    // With no time to wait, this is true only if the drop is already finished.
    EXPECT_TRUE(store.waitUntilDone(id, 0s));
    // The text stops before the elapsed time, which differs from run to run. The two files counted
    // leave out the folder, and 14 bytes round to 0.0 MB.
    EXPECT_EQ(log.count("info [files] drop " + id + " done: 2 file(s), 0.0 MB into " + dest.string() + " in "), 1u);
    // A finished drop still answers, with the digest.
    EXPECT_EQ(store.status(id, 2, owner).value(), (DropStore::Status{3, true, sha("xyz")}));
}

TEST_F(StoreTest, StartRefusals) {
    // The sizes are added up before comparing: 60 + 41 = 101 is one byte over, although each file
    // alone would fit. The next start needs exactly 100 and is accepted.
    EXPECT_EQ(refusal(store.start(owner, {file("a", 60), file("b", 41)}, dest, 100)), DropError::noSpace(101, 100));
    started(store.start(owner, {file("a", 60), file("b", 40)}, dest, 100));
    started(store.start(owner, {file("c", 1) }, dest, std::nullopt));
    // The message names only the last part of the path, not where the temporary folder lies.
    EXPECT_EQ(refusal(store.start(owner, {file("a", 1)}, dir / "missing", std::nullopt)),
              DropError::forbidden("Korvel can't open missing on the Linux computer. Check that your user may "
                                   "open and write to it."));
    // An exception from the staging callback must not escape the start. It becomes a refusal, and
    // the expected text is taken from the system category so that the test does not depend on the
    // platform's wording.
    DropStore broken{DropStore::Options{&clock, [](const fs::path&) -> fs::path {
                                            throw std::system_error(ENOSPC, std::system_category());
                                        }, {}}};
    EXPECT_EQ(refusal(broken.start(owner, {file("a", 1)}, dest, std::nullopt)),
              DropError::failed("no staging folder: " + std::system_category().message(ENOSPC)));
}

TEST_F(StoreTest, UnfinishedDropsHoldTheirBytesBackFromTheFreeSpace) {
    const auto first = started(store.start(owner, {file("a", 60)}, dest, 100));
    // Another laptop's drop must fit in what the first leaves.
    EXPECT_EQ(refusal(store.start("other", {file("b", 50)}, dest, 100)), DropError::noSpace(50, 40));
    // Half of the first arrives (the measured free space shrinks with it):
    // still only its remaining 30 bytes are held back.
    {
        auto w = opened(store.beginWrite(first, 0, 0, 60, owner));
        EXPECT_TRUE(w->write(bytesOf(std::string(30, 'x'))).ok());
        w->end();
    }
    // 30 bytes have been written, so 70 are measured free and 30 are still to come, which leaves
    // 40 again. Holding back the full 60 would count the arrived bytes twice and leave only 10.
    EXPECT_EQ(refusal(store.start("other", {file("b", 50)}, dest, 70)), DropError::noSpace(50, 40));
    // Taking exactly what is left is allowed. From here 30 + 40 = 70 bytes are held back.
    const auto second = started(store.start("other", {file("b", 40)}, dest, 70));
    // A cancelled drop holds nothing back any more.
    EXPECT_TRUE(store.cancel(first, owner).ok());
    // With the first drop cancelled, only the second one's 40 bytes are held back, so 10 of 50 are
    // left and this start uses them all.
    started(store.start(owner, {file("e", 10)}, dest, 50));
    EXPECT_EQ(refusal(store.start(owner, {file("f", 1)}, dest, 50)), DropError::noSpace(1, 0));
    // Nor does a finished one.
    {
        auto w = opened(store.beginWrite(second, 0, 0, 40, "other"));
        EXPECT_TRUE(w->write(bytesOf(std::string(40, 'y'))).ok());
        EXPECT_TRUE(std::get<DropStore::Status>(w->end()).complete);
    }
    // Only the 10 bytes of "e" are still held back, so a measured 11 leaves exactly the one byte
    // needed.
    started(store.start(owner, {file("f", 1)}, dest, 11));
    // Without a free figure nothing is checked.
    started(store.start("other", {file("c", 500)}, dest, std::nullopt));
}

TEST_F(StoreTest, OneOwnerHasALimitOfOpenDropsAndBytes) {
    // The drops are tiny and no free space is given, so only their number can cause the refusal
    // that follows.
    for (int i = 0; i < DropStore::maxOpenDropsPerOwner; ++i) {
        started(store.start(owner, {file("f" + std::to_string(i), 1)}, dest, std::nullopt));
    }
    EXPECT_EQ(refusal(store.start(owner, {file("g", 1)}, dest, std::nullopt)),
              DropError::badRequest("too many drops are open; finish or cancel one first"));
    // Someone else is not held up by it.
    started(store.start("other", {file("g", 1)}, dest, std::nullopt));

    // The byte limit works without a free figure and is reported as missing space, with what is
    // left of the owner's allowance as the free part: 10 bytes left, 11 asked for.
    const std::int64_t limit = DropStore::maxOpenBytesPerOwner;
    const auto big = started(store.start("big", {file("h", limit - 10)}, dest, std::nullopt));
    EXPECT_EQ(refusal(store.start("big", {file("i", 11)}, dest, std::nullopt)), DropError::noSpace(11, 10));
    started(store.start("big", {file("i", 10)}, dest, std::nullopt));
    EXPECT_TRUE(store.cancel(big, "big").ok());
    // The two drops had filled the allowance exactly. After the big one is cancelled only 10 bytes
    // count, so the 11 that were refused before now fit.
    started(store.start("big", {file("j", 11)}, dest, std::nullopt));
}

TEST_F(StoreTest, CollidingNamesAreNumbered) {
    // The existing name differs from the dropped one in case alone, and that counts as taken even
    // where the file system would hold both. The new file keeps the dropped spelling plus a
    // number, and the old one must stay untouched.
    common::writeFile(dest / "Report.pdf", bytesOf("old"));
    fs::create_directories(dest / "photos");
    const auto id = started(store.start(owner, {file("report.pdf", 3), folder("Photos"), file("Photos/p.jpg", 1)}, dest, {}));
    upload(id, 0, "new");
    upload(id, 2, "p");
    EXPECT_EQ(readText(dest / "Report.pdf"), "old");
    EXPECT_EQ(readText(dest / "report 2.pdf"), "new");
    EXPECT_EQ(readText(dest / "Photos 2/p.jpg"), "p");
}

TEST_F(StoreTest, ContentsOfFoldersDifferingInCaseLandTogether) {
    // The destination holds a "photos" of its own: the dropped folder is
    // renamed, and what was listed under "photos/" follows it there instead of
    // going into the existing folder.
    fs::create_directories(dest / "photos");
    const auto items = DropList::parse(R"([{"path":"Photos","dir":true},{"path":"Photos/a.jpg","size":1},)"
                                       R"({"path":"photos/b.jpg","size":1}])")
                           .value();
    // Uploads go by position in the parsed list, so 1 and 2 are the two files, whichever spelling
    // they were listed under.
    const auto id = started(store.start(owner, items, dest, {}));
    upload(id, 1, "a");
    upload(id, 2, "b");
    EXPECT_EQ(readText(dest / "Photos 2/a.jpg"), "a");
    EXPECT_EQ(readText(dest / "Photos 2/b.jpg"), "b");
    EXPECT_TRUE(fs::is_empty(dest / "photos"));
}

TEST_F(StoreTest, FoldersOnlyFinishAtStart) {
    // Folders need no bytes, so a free figure of 0 is enough. No upload will ever come for such a
    // drop, so the start itself has to finish it.
    const auto id = started(store.start(owner, {folder("a"), folder("a/b")}, dest, 0));
    EXPECT_TRUE(store.info(id)->finished);
    EXPECT_TRUE(fs::is_directory(dest / "a/b"));
    EXPECT_TRUE(store.waitUntilDone(id, 0s));
}

TEST_F(StoreTest, UploadRules) {
    const auto id = started(store.start(owner, {file("f", 5), folder("d"), file("empty", 0)}, dest, {}));
    const auto refused = [&](int index, std::int64_t offset, std::int64_t length, const std::string& who) {
        return refusal(store.beginWrite(id, index, offset, length, who));
    };
    {
        auto w = opened(store.beginWrite(id, 0, 0, 5, owner));
        EXPECT_TRUE(w->write(bytesOf("abc")).ok());
        w->end();
    }
    // The file holds 3 bytes, so an upload from 5 would leave a gap. The refusal carries the 3,
    // which tells the sender where to resume.
    EXPECT_EQ(refused(0, 5, 0, owner), DropError::offset(3));
    // The offset is right, but the announced length must reach the end of the file: 5 - 3 = 2.
    EXPECT_EQ(refused(0, 3, 1, owner), DropError::badRequest("Content-Length must be 2 for offset 3"));
    // Another owner gets the same answer as for a drop that does not exist, so the reply does not
    // reveal that the id is in use.
    EXPECT_EQ(refused(0, 0, 5, stranger), DropError::notFound());
    EXPECT_EQ(refused(1, 0, 0, owner), DropError::notFound());   // a folder
    EXPECT_EQ(refused(3, 0, 0, owner), DropError::notFound());   // past the end
    EXPECT_EQ(refused(-1, 0, 0, owner), DropError::notFound());
    EXPECT_EQ(store.status(id, 0, stranger).status(), DropError::notFound().asStatus());

    // An empty file completes with an empty upload.
    EXPECT_EQ(upload(id, 2, ""), (DropStore::Status{0, true, sha("")}));
    EXPECT_TRUE(fs::exists(dest / "empty"));
    // Offset 0 always restarts.
    EXPECT_EQ(upload(id, 0, "hello"), (DropStore::Status{5, true, sha("hello")}));
    EXPECT_TRUE(store.info(id)->finished);
    // A zero-length upload at the end of a complete file reports it again.
    EXPECT_EQ(upload(id, 0, "", 5), (DropStore::Status{5, true, sha("hello")}));
    // Restarting a complete file reopens the drop; the placed copy is replaced.
    EXPECT_EQ(upload(id, 0, "HELLO"), (DropStore::Status{5, true, sha("HELLO")}));
    EXPECT_EQ(readText(dest / "f"), "HELLO");
}

TEST_F(StoreTest, ANewerUploadTakesOver) {
    const auto id = started(store.start(owner, {file("f", 4)}, dest, {}));
    auto older = opened(store.beginWrite(id, 0, 0, 4, owner));
    EXPECT_TRUE(older->write(bytesOf("ab")).ok());
    // Opening a second writer at offset 0 discards the "ab" already staged and cuts off the older
    // writer. Were both able to write, their bytes would mix in one staged file.
    auto newer = opened(store.beginWrite(id, 0, 0, 4, owner));
    EXPECT_EQ(older->write(bytesOf("cd")), common::Status::failed("a newer upload of this file took over"));
    EXPECT_EQ(std::get<DropError>(older->end()), DropError::failed("a newer upload of this file took over"));
    // A writer gives its result once. Asking again gets an error of its own, not the earlier
    // answer.
    EXPECT_EQ(std::get<DropError>(older->end()), DropError::failed("ended twice"));
    EXPECT_TRUE(newer->write(bytesOf("wxyz")).ok());
    EXPECT_EQ(std::get<DropStore::Status>(newer->end()), (DropStore::Status{4, true, sha("wxyz")}));
    EXPECT_EQ(readText(dest / "f"), "wxyz");
}

// Bytes past the file's declared size are refused whole: none of them is
// written or hashed, and the upload can still finish with the right bytes.
TEST_F(StoreTest, AWriteBeyondTheDeclaredSizeIsRefusedWhole) {
    const auto id = started(store.start(owner, {file("f", 5), file("g", 2)}, dest, {}));
    auto w = opened(store.beginWrite(id, 0, 0, 5, owner));
    EXPECT_TRUE(w->write(bytesOf("abc")).ok());
    // 3 + 5 = 8 is over the declared 5. The "de" at the front would fit but is not taken either,
    // which the unchanged count of 3 shows while the writer is still open.
    EXPECT_EQ(w->write(bytesOf("dexyz")), common::Status::failed("writing failed: more bytes than the file holds"));
    EXPECT_EQ(store.status(id, 0, owner).value(), (DropStore::Status{3, false, std::nullopt}));
    EXPECT_TRUE(w->write(bytesOf("de")).ok());
    EXPECT_EQ(w->write(bytesOf("!")), common::Status::failed("writing failed: more bytes than the file holds"));
    // Refused writes don't spoil the upload. The digest covers only the accepted "abc" and "de".
    EXPECT_EQ(std::get<DropStore::Status>(w->end()), (DropStore::Status{5, true, sha("abcde")}));
    EXPECT_EQ(readText(dest / "f"), "abcde");

    // More than the whole file in one write.
    auto g = opened(store.beginWrite(id, 1, 0, 2, owner));
    EXPECT_FALSE(g->write(bytesOf("xyz")).ok());
    // Nothing was accepted, so the file counts as unfinished with 0 bytes and can still be
    // uploaded.
    EXPECT_EQ(std::get<DropStore::Status>(g->end()), (DropStore::Status{0, false, std::nullopt}));
    EXPECT_FALSE(fs::exists(dest / "g"));
}

// A name the store is given that a drop already has is asked again until a
// free one comes; the drop that has it keeps it.
TEST_F(StoreTest, AGivenDropNameAlreadyInUseIsAskedAgain) {
    // The first start uses one name. The second is given the same name twice more before the free
    // one, which makes four requests in all.
    std::vector<std::string> names{"0000000000000000", "0000000000000000", "0000000000000000", "0000000000000001"};
    std::size_t asked = 0;
    DropStore named{DropStore::Options{&clock,
                                       [this](const fs::path&) {
                                           const auto p = stagingRoot / std::to_string(stagings++);
                                           fs::create_directories(p);
                                           return p;
                                       },
                                       [&] { return names.at(asked++); }}};
    EXPECT_EQ(started(named.start(owner, {file("a", 1)}, dest, {})), "0000000000000000");
    EXPECT_EQ(started(named.start(owner, {file("b", 2)}, dest, {})), "0000000000000001");
    EXPECT_EQ(asked, names.size());
    // Both drops are looked up to show that the clash neither replaced the first drop's items nor
    // mixed them with the second's.
    EXPECT_EQ(named.info("0000000000000000")->items, (std::vector<DropItem>{file("a", 1)}));
    EXPECT_EQ(named.info("0000000000000001")->items, (std::vector<DropItem>{file("b", 2)}));
    auto w = opened(named.beginWrite("0000000000000001", 0, 0, 2, owner));
    EXPECT_TRUE(w->write(bytesOf("hi")).ok());
    EXPECT_EQ(std::get<DropStore::Status>(w->end()), (DropStore::Status{2, true, sha("hi")}));
    EXPECT_EQ(readText(dest / "b"), "hi");
    EXPECT_FALSE(named.info("0000000000000000")->finished);
}

TEST_F(StoreTest, ALinkPlantedInTheDropIsNotFollowed) {
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    const auto id = started(store.start(owner, {folder("d"), file("d/f", 1)}, dest, {}));
    // The start already made this folder, so it is swapped for the link between the start and the
    // upload. A check made only at the start would miss the change.
    fs::remove(dest / "d");
    fs::create_directory_symlink(outside, dest / "d");
    auto w = opened(store.beginWrite(id, 1, 0, 1, owner));
    EXPECT_TRUE(w->write(bytesOf("x")).ok());
    // Writing goes to the staging folder and succeeds. The refusal comes at the end, when the
    // finished file has to be placed through the link.
    const auto r = w->end();
    ASSERT_TRUE(std::holds_alternative<DropError>(r));
    EXPECT_EQ(std::get<DropError>(r).kind(), DropError::Kind::forbidden);
    EXPECT_FALSE(fs::exists(outside / "f"));
}

// Files bound for a folder only its owner may enter (the clipboard's staging
// folders) are 0600; elsewhere they get the umask's mode, as any new file.
TEST_F(StoreTest, PlacedFilesArePrivateInAPrivateFolder) {
    // The umask can only be read by setting it, so a throwaway value is set and the real one is
    // put back at once. It belongs to the whole process.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // The expected mode is worked out from the real umask so that the test holds on any setup.
    // With a umask of 022, the open folder's files get 0666 without 022, which is 0644.
    for (const auto& [folderMode, fileMode] : {std::pair{0700u, 0600u}, std::pair{0755u, 0666u & ~mask}}) {
        SCOPED_TRACE(folderMode);
        const fs::path into = dir / ("into-" + std::to_string(folderMode));
        // The mode is set separately after creation because a mode given at creation would be
        // narrowed by the umask.
        fs::create_directories(into);
        ::chmod(into.c_str(), folderMode);
        const auto id = started(store.start(owner, {file("a", 2)}, into, {}));
        auto w = opened(store.beginWrite(id, 0, 0, 2, owner));
        EXPECT_TRUE(w->write(bytesOf("a")).ok());
        struct stat st {};
        // The staged file is named after its item index. It is checked after one byte of two,
        // because a private file must not be readable by others while it is still arriving.
        ASSERT_EQ(::stat((store.info(id)->staging / "0").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, fileMode) << "staged";
        EXPECT_TRUE(w->write(bytesOf("b")).ok());
        ASSERT_TRUE(std::holds_alternative<DropStore::Status>(w->end()));
        ASSERT_EQ(::stat((into / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, fileMode) << "placed";
    }
}

// The cache's Drops folder is used only when it is the user's alone: what a
// hostile program put in its place is refused, said once, and the drop is
// staged beside its folder instead; the user's own open folder is closed.
TEST(DropStoreStaging, AHostileDropsFolderIsNotUsed) {
    // The fixture is not used here because its store brings its own staging callback, which would
    // bypass the choice of folder under test.
    common::testing::TempDir dir;
    const fs::path drops = dir / "cache" / "Korvel" / "Drops";
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    fs::create_directories(drops.parent_path());
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", drops);
    // The cache location is redirected before the store is made, and the real cache folder stays
    // out of the test.
    common::testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    common::ManualClock clock;
    DropStore store{DropStore::Options{&clock, {}, {}}};
    Log::Capture log;
    const auto id = started(store.start(owner, {file("a", 1)}, dest, {}));
    // The drop still starts: its staging folder is made inside the destination, and nothing is
    // written through the link.
    EXPECT_EQ(store.info(id)->staging.parent_path(), dest);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(log.count("WARN [files] drops are staged beside their folder: " + drops.string() +
                        " is a symbolic link; not used"),
              1u);

    fs::remove(drops);
    fs::create_directory(drops);
    ::chmod(drops.c_str(), 0777);
    // The same store looks at the folder again on this start, so an earlier refusal is not
    // remembered once the link is gone.
    const auto second = started(store.start(owner, {file("b", 1)}, dest, {}));
    EXPECT_EQ(store.info(second)->staging.parent_path(), drops);
    struct stat st {};
    ASSERT_EQ(::stat(drops.c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StoreTest, CancelAndExpiry) {
    Log::Capture log;
    const auto a = started(store.start(owner, {file("a", 2), file("b", 2)}, dest, {}));
    upload(a, 0, "aa");
    EXPECT_EQ(store.cancel(a, stranger), DropError::notFound().asStatus());
    EXPECT_TRUE(store.cancel(a, owner).ok());
    EXPECT_TRUE(log.contains("info [files] drop " + a + " cancelled; 1 finished file(s) kept"));
    EXPECT_TRUE(fs::exists(dest / "a"));
    // A cancelled drop is forgotten at once, unlike a finished one, which still answers. The file
    // it had placed stays.
    EXPECT_EQ(store.status(a, 0, owner).status(), DropError::notFound().asStatus());

    const auto idle = started(store.start(owner, {file("c", 2)}, dest, {}));
    const auto busy = started(store.start(owner, {file("d", 2)}, dest, {}));
    const auto done = started(store.start(owner, {folder("e")}, dest, {}));
    // This writer stays open across both expiry runs, which is what keeps its drop alive although
    // no bytes arrive.
    auto open = opened(store.beginWrite(busy, 0, 0, 2, owner));
    {
        // This writer is dropped without being ended. Its partial file stays in staging, but the
        // drop no longer has an open upload and can expire.
        auto w = opened(store.beginWrite(idle, 0, 0, 2, owner));
        EXPECT_TRUE(w->write(bytesOf("c")).ok());
    }
    const auto staging = store.info(idle)->staging;
    EXPECT_TRUE(fs::exists(staging / "0"));
    // The limit is strict: at exactly 120 seconds the drop stays, and one second more removes it.
    clock.advance(120s);
    store.expire();
    EXPECT_TRUE(store.info(idle));  // not more than 120 s yet
    clock.advance(1s);
    store.expire();
    EXPECT_FALSE(store.info(idle));
    EXPECT_FALSE(store.info(done));
    EXPECT_TRUE(store.info(busy));  // an upload is open
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(log.contains("info [files] drop " + idle + " expired with files unfinished; partial files deleted"));
    // A finished drop is forgotten after the same time, but without a log line, because no partial
    // files are lost.
    EXPECT_EQ(log.count("drop " + done + " expired"), 0u);
    open->end();
}

TEST_F(StoreTest, WaitUntilDone) {
    EXPECT_FALSE(store.waitUntilDone("0123456789abcdef", 10s));
    const auto id = started(store.start(owner, {file("a", 1)}, dest, {}));
    // The result is false for an unknown drop, one that ends without finishing and one still open
    // when the time is up, so false alone does not say which it was.
    EXPECT_FALSE(store.waitUntilDone(id, 1ms));

    // The wait runs on a real second thread while this one uploads, so the store must take calls
    // from both. The 60 seconds are only a ceiling for when the wake-up never comes.
    auto finished = std::async(std::launch::async, [&] { return store.waitUntilDone(id, 60s); });
    upload(id, 0, "x");  // before or while it waits: true either way
    EXPECT_TRUE(finished.get());

    const auto other = started(store.start(owner, {file("b", 1)}, dest, {}));
    auto cancelled = std::async(std::launch::async, [&] { return store.waitUntilDone(other, 60s); });
    EXPECT_TRUE(store.cancel(other, owner).ok());  // before or while it waits: false either way
    EXPECT_FALSE(cancelled.get());
}

// Each drop's end is told once, as it happens: finished, cancelled or
// expired; a drop that ended before anyone asked is told at once.
TEST_F(StoreTest, EachDropSaysWhenItEnds) {
    std::vector<std::pair<std::string, bool>> ended;
    // The id is copied into the callback because the callback may run long after the argument is
    // gone. The list is shared by reference and collects the ends in the order they are told.
    auto watch = [&](const std::string& id) {
        store.whenEnded(id, [&ended, id](bool finished) { ended.emplace_back(id, finished); });
    };
    const auto whole = started(store.start(owner, {file("a", 1), file("b", 1)}, dest, {}));
    const auto given = started(store.start(owner, {file("c", 1)}, dest, {}));
    const auto idle = started(store.start(owner, {file("d", 1)}, dest, {}));
    for (const auto& id : {whole, given, idle}) watch(id);
    upload(whole, 0, "a");
    EXPECT_TRUE(ended.empty()) << "one file of two";
    upload(whole, 1, "b");
    EXPECT_TRUE(store.cancel(given, owner).ok());
    // One second past the limit of 120, so the untouched drop expires. The other two have already
    // ended and must not be told again.
    clock.advance(121s);
    store.expire();
    using Ended = std::vector<std::pair<std::string, bool>>;
    // Comparing the whole list checks three things at once: the order, that each end was told
    // once, and that only the completed drop is reported as finished.
    EXPECT_EQ(ended, (Ended{{whole, true}, {given, false}, {idle, false}}));

    ended.clear();
    watch(started(store.start(owner, {folder("e")}, dest, {})));  // finished at its start
    watch("0123456789abcdef");                            // no such drop
    // Both were told during the call that registered them, with no upload or expiry in between. An
    // unknown drop counts as ended but not finished, so nobody waits for it forever.
    EXPECT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].second);
    EXPECT_FALSE(ended[1].second);
}

}  // namespace
}  // namespace tolvane
