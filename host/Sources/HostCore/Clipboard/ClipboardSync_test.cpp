#include "HostCore/Clipboard/ClipboardSync.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <fstream>

#include "Platform/sim/SimScreenLock.h"
#include "Platform/sim/SimPasteboard.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Bytes;
using platform::Pasteboard;
using platform::SimNotifications;
using platform::SimPasteboard;
using Item = DropStore::Item;

Bytes clipboardSyncBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(common::ByteView b) { return common::toString(b); }

struct Message {
    std::uint16_t type;
    Bytes payload;
    std::uint32_t seq() const { return common::loadLE32(payload.data()); }
    std::string body() const { return text(common::ByteView(payload).subspan(8)); }
};

// The sync on a manual clock, living on a loop that the test runs (settle);
// its background work waits until the test runs it.
struct ClipSync : ::testing::Test {
    void SetUp() override { pb->copyText("there before the session"); }

    void make(bool withUplink = true) {
        std::optional<ClipboardSync::Uplink> uplink;
        if (withUplink) {
            uplink = ClipboardSync::Uplink{
                [this](const std::vector<Item>& items, const fs::path& folder) -> common::StatusOr<std::string> {
                    std::lock_guard guard(dropsLock);
                    if (dropError) return common::Status::failed(*dropError);
                    drops.emplace_back(items, folder);
                    return "D" + std::to_string(drops.size());
                },
                [this](const std::string& id, std::chrono::duration<double> timeout) {
                    waits.emplace_back(id, timeout.count());
                    clock.advance(1500ms);
                    if (!upload) return false;
                    std::ofstream(drops.back().second / "image.png", std::ios::binary) << *upload;
                    return true;
                },
                [this](const std::string& id) {
                    std::lock_guard guard(dropsLock);
                    auto it = progress.find(id);
                    return it == progress.end() ? std::nullopt : it->second;
                },
                [this](const std::string& id) {
                    std::lock_guard guard(dropsLock);
                    cancelled.push_back(id);
                },
                [this](const std::string& id, std::function<void(bool)> ended) {
                    std::lock_guard guard(dropsLock);
                    ends[id] = std::move(ended);
                }};
        }
        sync = ClipboardSync::make([this](std::uint16_t type, common::ByteView p) {
            std::lock_guard guard(dropsLock);
            sent.push_back({type, Bytes(p.begin(), p.end())});
        }, uplink, pb, loop, notices, ClipboardSync::Staging{cache.path(), "Korvel/Clipboard"},
           [this](std::function<void()> work) { background.push_back(std::move(work)); });
    }
    void started() {
        make();
        start();
    }
    // Runs what was posted to the sync's loop.
    void settle() { loop.runPending(); }
    void start() {
        sync->start();
        settle();
    }
    void stop() {
        sync->stop();
        settle();
    }
    // Moves the clock on and runs the timers that came due.
    void advance(common::Duration d) {
        clock.advance(d);
        settle();
    }
    void tick() { advance(250ms); }
    // The drop store ends drop `id`.
    void endDrop(const std::string& id, bool finished) {
        std::function<void(bool)> ended;
        {
            std::lock_guard guard(dropsLock);
            ended = std::exchange(ends[id], nullptr);
        }
        ASSERT_TRUE(ended) << "nobody waits for the end of " << id;
        ended(finished);
        settle();
    }
    // Waits until `n` messages were sent (a paste's thread sends drop requests).
    bool requested(std::size_t n) {
        return common::testing::waitFor([&] {
            std::lock_guard guard(dropsLock);
            return sent.size() == n;
        });
    }
    void runBackground() {
        while (!background.empty()) {
            auto work = std::move(background.front());
            background.pop_front();
            work();
            settle();
        }
    }
    void receiveText(std::uint32_t seq, const std::string& t) {
        for (const auto& c : ClipboardMessage::encode(seq, t)) sync->receive(c);
        settle();
    }
    void receiveOffer(std::uint32_t seq, const std::string& json) {
        for (const auto& c : ClipboardMessage::encode(seq, clipboardSyncBytes(json))) sync->receiveOffer(c);
        settle();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m.type == 0x5210) out.push_back(m.body());
        return out;
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::MainLoop loop{scheduler};
    common::testing::TempDir home;
    common::testing::TempDir cache;
    // The staging folder below it.
    fs::path staging() const { return cache.path() / "Korvel" / "Clipboard"; }
    std::shared_ptr<SimPasteboard> pb = std::make_shared<SimPasteboard>();
    std::shared_ptr<SimNotifications> notices = std::make_shared<SimNotifications>();
    std::deque<std::function<void()>> background;
    std::vector<Message> sent;
    std::mutex dropsLock;  // the drop calls come from a paste's thread
    std::vector<std::pair<std::vector<Item>, fs::path>> drops;
    std::map<std::string, std::optional<ClipboardSync::Uplink::Progress>> progress;
    std::vector<std::string> cancelled;
    std::map<std::string, std::function<void(bool)>> ends;
    std::vector<std::pair<std::string, double>> waits;
    std::optional<std::string> dropError;
    std::optional<std::string> upload;
    std::shared_ptr<ClipboardSync> sync;
    Log::Capture log;
};

TEST_F(ClipSync, PollSendsEachNewCopyOnceButNotWhatWasThereAtStart) {
    make();
    pb->copyText("before start");
    tick();
    EXPECT_EQ(scheduler.pending(), 0u);  // nothing runs until start
    sync->start();
    sync->start();  // a second start does nothing
    settle();
    EXPECT_EQ(scheduler.pending(), 1u);
    EXPECT_TRUE(log.contains("info [clipboard] syncing text, images and files with the client"));
    tick();
    EXPECT_TRUE(sent.empty());
    pb->copyText("hello");
    advance(240ms);
    EXPECT_TRUE(sent.empty());
    advance(10ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0x5210);
    EXPECT_EQ(sent[0].payload, ClipboardMessage::encode(1, std::string("hello"))[0]);
    tick();
    tick();
    EXPECT_EQ(sent.size(), 1u);
    pb->copyText("hello");  // a new copy of the same text is a new change
    tick();
    EXPECT_EQ(texts(), (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(sent[1].seq(), 2u);
    EXPECT_TRUE(log.contains("info [clipboard] host copied 5 bytes; sent as seq 2"));
}

TEST_F(ClipSync, ConcealedAndTransientCopiesSendNothing) {
    started();
    for (const char* marker : {Pasteboard::concealedType, Pasteboard::transientType}) {
        pb->copy({SimPasteboard::item({{Pasteboard::plainText, clipboardSyncBytes("secret")}, {marker, {}}})});
        tick();
        tick();
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(ClipSync, TextFromTheLaptopIsNotEchoed) {
    started();
    receiveText(9, "from the laptop");
    EXPECT_EQ(pb->string(), "from the laptop");
    EXPECT_TRUE(log.contains("info [clipboard] client sent 15 bytes (seq 9); on the host's clipboard now"));
    tick();
    pb->copyText("from the laptop");
    tick();
    EXPECT_TRUE(sent.empty());
    pb->copyText("from the Mac");
    tick();
    EXPECT_EQ(texts(), std::vector<std::string>{"from the Mac"});
}

TEST_F(ClipSync, TextsUpToOneMebibyteAreSent) {
    started();
    pb->copyText(std::string(ClipboardMessage::maxBytes, 'a'));
    tick();
    ASSERT_EQ(sent.size(), 18u);
    for (const auto& m : sent) EXPECT_EQ(m.seq(), 1u);
    sent.clear();
    pb->copyText(std::string(ClipboardMessage::maxBytes + 1, 'b'));
    tick();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("info [clipboard] host copied 1048577 bytes, over the 1 MB limit; not sent"));
    pb->copyText("c");
    tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq(), 2u);
}

TEST_F(ClipSync, ChunksBeforeStartOrAfterStopAreIgnored) {
    make();
    receiveText(1, "early");
    EXPECT_EQ(pb->string(), "there before the session");
    sync->start();
    sync->stop();  // both run before the chunks below
    receiveText(2, "late");
    receiveOffer(3, R"({"kind":"image"})");
    EXPECT_EQ(pb->string(), "there before the session");
    pb->copyText("after stop");
    tick();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(ClipSync, ImageWithTextSendsTheTextThenThePngOffer) {
    started();
    const Bytes png = clipboardSyncBytes("\x89PNG fake image bytes");
    pb->copy({SimPasteboard::item({{Pasteboard::png, png}, {Pasteboard::plainText, clipboardSyncBytes("caption")}})});
    tick();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, 0x5210);
    EXPECT_EQ(sent[0].body(), "caption");
    EXPECT_EQ(sent[1].type, 0x5211);
    EXPECT_EQ(sent[1].seq(), 1u);
    EXPECT_EQ(sent[1].body(), R"({"kind":"image","size":21,"withText":true})");
    EXPECT_TRUE(log.contains("info [clipboard] host copied an image (0 KB); offered as seq 1 with its text"));

    auto file = sync->clipFile(1, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 21);
    EXPECT_EQ(file->contentType, "image/png");
    EXPECT_EQ(file->read(0, 21), png);
    EXPECT_EQ(file->read(5, 3), clipboardSyncBytes("fak"));
    EXPECT_EQ(file->read(20, 2), std::nullopt);
    EXPECT_FALSE(sync->clipFile(1, 1));
    EXPECT_FALSE(sync->clipFile(2, 0));

    // The caption the laptop sent is not sent back with the next image.
    receiveText(4, "caption");
    sent.clear();
    pb->copy({SimPasteboard::item({{Pasteboard::png, png}, {Pasteboard::plainText, clipboardSyncBytes("caption")}})});
    tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq(), 2u);
    EXPECT_EQ(sent[0].body(), R"({"kind":"image","size":21})");
    EXPECT_FALSE(sync->clipFile(1, 0));  // only the current offer is served
    EXPECT_TRUE(sync->clipFile(2, 0));
    stop();
    EXPECT_FALSE(sync->clipFile(2, 0));  // nor anything once the session is over
}

TEST_F(ClipSync, ImagesOverTheLimitSendNothingNotEvenTheirText) {
    started();
    pb->copy({SimPasteboard::item({{Pasteboard::tiff, Bytes(ClipOffer::maxImageBytes + 1, 0)},
                                   {Pasteboard::plainText, clipboardSyncBytes("caption")}})});
    tick();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("info [clipboard] host copied an image over 64 MB; not offered"));
}

TEST_F(ClipSync, TiffOffersHaveNoSizeAndServeAPngMadeOnce) {
    started();
    int conversions = 0;
    pb->setConverter([&](common::ByteView image, const std::string& to) -> std::optional<Bytes> {
        ++conversions;
        return clipboardSyncBytes(to + " of " + text(image));
    });
    pb->copy({SimPasteboard::item({{Pasteboard::tiff, Bytes(3000, 'T')}})});
    tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body(), R"({"kind":"image"})");
    EXPECT_TRUE(log.contains("info [clipboard] host copied an image (2 KB TIFF); offered as seq 1"));
    auto first = sync->clipFile(1, 0);
    auto second = sync->clipFile(1, 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->read(0, 14), clipboardSyncBytes("public.png of "));
    EXPECT_EQ(second->size, first->size);
    EXPECT_EQ(conversions, 1);
}

TEST_F(ClipSync, FilesAreListedOffTheQueueAndServedAtTheirCurrentSize) {
    started();
    fs::create_directories(home / "Album");
    std::ofstream(home / "Album" / "a.jpg", std::ios::binary) << "12345";
    pb->copyFiles({home / "Album"});
    tick();
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(background.size(), 1u);
    runBackground();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0x5211);
    auto offer = ClipOffer::parse(clipboardSyncBytes(sent[0].body()));
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->items.size(), 2u);
    EXPECT_EQ(offer->items[1].path, "Album/a.jpg");
    EXPECT_EQ(offer->items[1].size, 5);
    EXPECT_TRUE(log.contains("info [clipboard] host copied 2 item(s), 0 MB; offered as seq 1"));

    EXPECT_FALSE(sync->clipFile(1, 0));  // a folder
    EXPECT_FALSE(sync->clipFile(1, 2));
    EXPECT_FALSE(sync->clipFile(1, -1));
    std::ofstream(home / "Album" / "a.jpg", std::ios::app) << "678";
    auto file = sync->clipFile(1, 1);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 8);
    EXPECT_EQ(file->contentType, "application/octet-stream");
    EXPECT_EQ(file->read(3, 100), clipboardSyncBytes("45678"));
    EXPECT_EQ(file->read(8, 4), Bytes{});
    fs::remove(home / "Album" / "a.jpg");
    EXPECT_FALSE(sync->clipFile(1, 1));
    EXPECT_EQ(file->read(0, 2), clipboardSyncBytes("12"));  // the open file stays readable
}

TEST_F(ClipSync, StaleOrLateListingsAreDropped) {
    started();
    std::ofstream(home / "a.txt") << "a";
    pb->copyFiles({home / "a.txt"});
    tick();
    pb->copyText("newer");
    runBackground();
    EXPECT_TRUE(sent.empty());
    tick();
    EXPECT_EQ(texts(), std::vector<std::string>{"newer"});

    pb->copyFiles({home / "a.txt"});
    tick();
    stop();
    runBackground();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sync->clipFile(2, 0));
}

// The laptop's files as they would arrive: each file written into the drop's
// folder with `content`, folders made.
void place(const std::vector<Item>& items, const fs::path& folder, const std::string& content) {
    for (const auto& item : items) {
        if (item.isDirectory) {
            fs::create_directories(folder / item.path);
        } else {
            std::ofstream(folder / item.path, std::ios::binary) << content;
        }
    }
}

constexpr const char* kThreeItems =
    R"({"kind":"files","items":[{"path":"Docs","dir":true},{"path":"Docs\/x.pdf","size":10},{"path":"b.txt","size":2}]})";

TEST_F(ClipSync, LaptopFilesArePastedFromAStagedDropOncePerOffer) {
    started();
    receiveOffer(5, kThreeItems);
    EXPECT_EQ(pb->string(), "Docs\rb.txt");
    EXPECT_EQ(pb->data(ClipboardSync::laptopFilesType), clipboardSyncBytes("5"));
    EXPECT_TRUE(pb->promises(Pasteboard::fileURL));
    EXPECT_TRUE(log.contains("info [clipboard] client copied 3 item(s) (seq 5); a paste in a file manager brings them over"));
    EXPECT_TRUE(sync->laptopFilesOnPasteboard());
    tick();
    EXPECT_TRUE(sent.empty());  // neither the sync's own write nor a drop before a paste

    // A file manager pastes: the drop opens in a fresh staging folder.
    auto paste = std::async(std::launch::async, [&] { return pb->data(Pasteboard::fileURL); });
    ASSERT_TRUE(requested(1));
    const fs::path folder = drops[0].second;
    EXPECT_EQ(folder.parent_path(), staging());
    EXPECT_EQ(folder.filename().string().rfind("files-5-", 0), 0u);
    EXPECT_EQ(drops[0].first.size(), 3u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0x5212);
    EXPECT_EQ(text(sent[0].payload), R"({"drop":"D1","seq":5})");
    // The paste's thread logs the drop just after sending its request.
    EXPECT_TRUE(common::testing::waitFor(
        [&] { return log.contains("info [clipboard] pasting the laptop's 3 item(s) into " + folder.string() + " (drop D1)"); }));

    // Half-way, the paste still waits; whole, it is answered with the
    // top-level items, and the person was not bothered by a quick one.
    {
        std::lock_guard guard(dropsLock);
        progress["D1"] = ClipboardSync::Uplink::Progress{6, 12, false};
    }
    advance(1s);
    EXPECT_EQ(paste.wait_for(20ms), std::future_status::timeout);
    place(drops[0].first, folder, "0123456789");
    {
        std::lock_guard guard(dropsLock);
        progress["D1"] = ClipboardSync::Uplink::Progress{12, 12, true};
    }
    endDrop("D1", true);
    const auto uris = paste.get();
    ASSERT_TRUE(uris);
    EXPECT_EQ(Pasteboard::parseURIList(text(*uris)), (std::vector<fs::path>{folder / "Docs", folder / "b.txt"}));
    EXPECT_TRUE(log.contains("info [clipboard] the laptop's 3 item(s) arrived after 1.00 s"));
    EXPECT_TRUE(notices->posted().empty());

    // Another paste of the same copy takes the same files.
    EXPECT_EQ(pb->data(Pasteboard::fileURL), uris);
    EXPECT_EQ(drops.size(), 1u);

    // A new copy on the laptop ends this one: its files go.
    receiveText(6, "text");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(cancelled.empty());  // that drop had finished
    EXPECT_FALSE(sync->provideFiles(5));
}

TEST_F(ClipSync, LaptopFilesThatDoNotArriveLeaveNothingAndSaySo) {
    struct Case {
        const char* name;
        std::optional<std::string> dropError;
        std::function<void(ClipSync&)> then;  // what happens to drop D1 meanwhile
        std::string warning;
        bool cancels;
    };
    const Case cases[] = {
        {"withdrawn by the laptop", std::nullopt,
         [](ClipSync& t) {
             {
                 std::lock_guard guard(t.dropsLock);
                 t.progress["D1"] = std::nullopt;
             }
             t.endDrop("D1", false);
         },
         "WARN [clipboard] the laptop's 3 item(s) didn't arrive (the laptop withdrew them); nothing was pasted", false},
        {"stalled", std::nullopt,
         [](ClipSync& t) {
             {
                 std::lock_guard guard(t.dropsLock);
                 t.progress["D1"] = ClipboardSync::Uplink::Progress{4, 12, false};
             }
             t.advance(ClipboardSync::filesStallCheck);
             t.advance(ClipboardSync::filesStall);
         },
         "WARN [clipboard] the laptop's 3 item(s) didn't arrive (nothing arrived for 30 s); nothing was pasted", true},
        {"refused by the drop store", "not enough space", nullptr, "not enough space", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drops.clear();
        progress.clear();
        sent.clear();
        cancelled.clear();
        dropError = c.dropError;
        started();
        receiveOffer(5, kThreeItems);
        Log::Capture seen;
        auto paste = std::async(std::launch::async, [&] { return pb->data(Pasteboard::fileURL); });
        if (c.then) {
            ASSERT_TRUE(requested(1));
            place({{"b.txt", false, 2, std::nullopt}}, drops[0].second, "half");  // one file already whole
            c.then(*this);
            advance(ClipboardSync::filesStallCheck);
        }
        EXPECT_FALSE(paste.get());
        EXPECT_EQ(seen.count(c.warning), 1u);
        ASSERT_FALSE(notices->posted().empty());
        EXPECT_EQ(notices->posted().back().identifier, "laptop-files");
        EXPECT_EQ(notices->posted().back().title, "The laptop's files didn't come over");
        EXPECT_EQ(cancelled.size(), c.cancels ? 1u : 0u);
        EXPECT_TRUE(fs::is_empty(staging()));  // not even the whole file stays

        // The next paste tries again.
        dropError.reset();
        auto again = std::async(std::launch::async, [&] { return sync->provideFiles(5, 1ms); });
        EXPECT_FALSE(again.get());
        EXPECT_EQ(drops.size(), c.dropError ? 1u : 2u);
        stop();
        EXPECT_TRUE(fs::is_empty(staging()));
        EXPECT_EQ(cancelled.size(), c.cancels ? 2u : 1u);  // the transfer under way is given up
    }
}

TEST_F(ClipSync, ASlowTransferGoesOnAfterThePasteGivesUpAndSaysWhenReady) {
    started();
    receiveOffer(5, kThreeItems);
    // The file manager gives up before the files are here.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return sync->provideFiles(5, 5ms); }).get());
    ASSERT_EQ(drops.size(), 1u);
    {
        std::lock_guard guard(dropsLock);
        progress["D1"] = ClipboardSync::Uplink::Progress{1'000'000, 4'000'000, false};
    }
    advance(ClipboardSync::filesNoticeAfter);
    ASSERT_EQ(notices->posted().size(), 1u);
    EXPECT_EQ(notices->posted()[0], (platform::Notifications::Notice{
                                        "laptop-files", "Bringing over the laptop's files",
                                        "3 item(s), 4 MB; 25% so far. If the paste gives up, paste again once they "
                                        "are here."}));
    place(drops[0].first, drops[0].second, "x");
    {
        std::lock_guard guard(dropsLock);
        progress["D1"] = ClipboardSync::Uplink::Progress{4'000'000, 4'000'000, true};
    }
    endDrop("D1", true);
    ASSERT_EQ(notices->posted().size(), 2u);
    EXPECT_EQ(notices->posted()[1].title, "The laptop's files are here");
    // The paste again is answered at once, from the same drop.
    EXPECT_TRUE(sync->provideFiles(5, 0ms));
    EXPECT_EQ(drops.size(), 1u);
}

TEST_F(ClipSync, PastingFilesNeedsAFilesOfferAndAnUplink) {
    make(false);
    start();
    receiveOffer(5, R"({"kind":"files","items":[{"path":"b.txt","size":2}]})");
    EXPECT_TRUE(sync->laptopFilesOnPasteboard());
    EXPECT_EQ(pb->data(Pasteboard::fileURL), std::nullopt);
    EXPECT_TRUE(sent.empty());
    receiveText(6, "text clears the offer");
    EXPECT_FALSE(sync->laptopFilesOnPasteboard());
    receiveOffer(7, R"({"kind":"image"})");
    EXPECT_FALSE(sync->laptopFilesOnPasteboard());
    EXPECT_EQ(pb->data(Pasteboard::png), std::nullopt);  // no uplink: nothing to fetch with
    receiveOffer(8, R"({"kind":"files","items":[{"path":"\/etc\/passwd","size":2}]})");
    EXPECT_TRUE(log.contains("WARN [clipboard] client offer 8 didn't parse; ignored"));
    EXPECT_TRUE(pb->promises(Pasteboard::png));  // the earlier offer stays
}

TEST_F(ClipSync, LaptopImageIsFetchedOncePerOfferWhenPasted) {
    started();
    receiveText(1, "caption");
    receiveOffer(2, R"({"kind":"image","size":4096,"withText":true})");
    EXPECT_TRUE(log.contains("info [clipboard] client copied an image (4 KB, seq 2); promised on the host's clipboard"));
    EXPECT_EQ(pb->string(), "caption");
    EXPECT_TRUE(drops.empty());
    pb->setConverter([](common::ByteView image, const std::string& to) { return std::optional(clipboardSyncBytes(to + ":" + text(image))); });
    upload = "PNGDATA";

    EXPECT_EQ(pb->data(Pasteboard::png), clipboardSyncBytes("PNGDATA"));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].first, (std::vector<Item>{{"image.png", false, 4096, std::nullopt}}));
    EXPECT_EQ(drops[0].second.parent_path(), staging());
    EXPECT_EQ(drops[0].second.filename().string().rfind("2-", 0), 0u);
    EXPECT_FALSE(fs::exists(drops[0].second));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].second, 10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].payload), R"({"drop":"D1","seq":2})");
    EXPECT_TRUE(log.contains("info [clipboard] pasted the laptop's image (0 KB) after 1.50 s"));

    EXPECT_EQ(pb->data(Pasteboard::tiff), clipboardSyncBytes("public.tiff:PNGDATA"));
    EXPECT_EQ(drops.size(), 1u);
}

TEST_F(ClipSync, LaptopImageThatDoesNotArriveGivesNothing) {
    started();
    receiveOffer(2, R"({"kind":"image"})");
    EXPECT_EQ(pb->data(Pasteboard::png), std::nullopt);
    EXPECT_TRUE(log.contains("WARN [clipboard] the laptop's image didn't arrive within 10 s; the paste gets nothing"));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].first[0].size, 0);
    EXPECT_FALSE(fs::exists(drops[0].second));
    dropError = "drop store closed";
    EXPECT_EQ(pb->data(Pasteboard::png), std::nullopt);
    EXPECT_TRUE(log.contains("WARN [clipboard] couldn't fetch the laptop's image: drop store closed"));
}

// What another local user may have put in the place of the staging folder
// or the "Korvel" folder above it: nothing is fetched or made there, and
// the paste says why.
TEST(ClipSyncStaging, AStagingFolderThatIsALinkOrAnotherUsersIsNeverUsed) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& cache)> plant;
        const char* why;  // nullptr: used
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, nullptr},
        {"Korvel a link to a folder elsewhere",
         [](const fs::path& c) { fs::create_directory_symlink(c / "elsewhere", c / "Korvel"); },
         "Korvel is a symbolic link; not used"},
        {"Clipboard a link to a folder elsewhere",
         [](const fs::path& c) {
             fs::create_directory(c / "Korvel");
             fs::create_directory_symlink(c / "elsewhere", c / "Korvel" / "Clipboard");
         },
         "Clipboard is a symbolic link; not used"},
        {"Korvel another user's, open to all",
         [root](const fs::path& c) {
             fs::create_directory(c / "Korvel");
             ::chmod((c / "Korvel").c_str(), 0777);
             if (root) ASSERT_EQ(::chown((c / "Korvel").c_str(), 65534, 65534), 0);
         },
         root ? "Korvel belongs to another user; not used" : nullptr},
    };
    // A fresh sync, home and cache for each case.
    struct Fresh final : ClipSync {
        void TestBody() override {}
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh t;
        fs::create_directory(t.cache.path() / "elsewhere");
        c.plant(t.cache.path());
        t.started();
        t.upload = "PNGDATA";
        t.receiveOffer(2, R"({"kind":"image","size":7})");
        const auto image = t.pb->data(Pasteboard::png);
        EXPECT_TRUE(fs::is_empty(t.cache.path() / "elsewhere"));
        if (!c.why) {
            EXPECT_EQ(image, clipboardSyncBytes("PNGDATA"));
            EXPECT_EQ(t.drops.size(), 1u);
            continue;
        }
        EXPECT_EQ(image, std::nullopt);
        t.receiveOffer(3, R"({"kind":"files","items":[{"path":"b.txt","size":2}]})");
        EXPECT_EQ(t.pb->data(Pasteboard::fileURL), std::nullopt);
        EXPECT_TRUE(fs::is_empty(t.cache.path() / "elsewhere"));
        EXPECT_TRUE(t.drops.empty());
        EXPECT_EQ(t.log.count(c.why), 2u);
        ASSERT_FALSE(t.notices->posted().empty());
        EXPECT_EQ(t.notices->posted().back().title, "The laptop's files didn't come over");
    }
}

TEST_F(ClipSync, StopLeavesOnlyTheLaptopsTextOnThePasteboard) {
    struct Case {
        const char* name;
        std::string offer;
        std::optional<std::string> left;
    };
    const Case cases[] = {
        {"image with text", R"({"kind":"image","withText":true})", "caption"},
        {"image without text", R"({"kind":"image"})", std::nullopt},
        {"files", R"({"kind":"files","items":[{"path":"a","dir":true},{"path":"a\/b","size":1},{"path":"c","size":1}]})", "a\rc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started();
        receiveText(1, "caption");
        receiveOffer(2, c.offer);
        stop();
        EXPECT_EQ(pb->string(), c.left);
        EXPECT_EQ(pb->itemCount(), c.left ? 1u : 0u);
        EXPECT_FALSE(pb->promises(Pasteboard::png));
        EXPECT_FALSE(sync->laptopFilesOnPasteboard());
    }
    // A pasteboard that moved on is left alone.
    started();
    receiveOffer(3, R"({"kind":"image"})");
    pb->copyText("mine");
    stop();
    EXPECT_EQ(pb->string(), "mine");
}

TEST_F(ClipSync, FactoryNeedsAPasteboard) {
    auto runner = std::make_shared<common::MainLoop>(scheduler);
    EXPECT_FALSE(ClipboardSync::factory(nullptr, notices, runner)([](std::uint16_t, common::ByteView) {}, std::nullopt));
    // A sync keeps its runner while a session holds it.
    auto made = ClipboardSync::factory(pb, notices, runner)([](std::uint16_t, common::ByteView) {}, std::nullopt);
    ASSERT_TRUE(made);
    std::weak_ptr<common::TaskRunner> kept = runner;
    runner.reset();
    EXPECT_FALSE(kept.expired());
    made.reset();
    EXPECT_TRUE(kept.expired());
}

TEST_F(ClipSync, APollQueuedBeforeTheStopOrTheEndDoesNothing) {
    // Stopped while the poll's run waits behind the stop on the loop.
    started();
    pb->copyText("copied as the session ends");
    sync->stop();
    clock.advance(ClipboardSync::pollInterval);
    settle();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(scheduler.pending(), 0u);

    // Gone while the poll's run waits on the loop.
    started();
    pb->copyText("copied as the sync goes");
    clock.advance(ClipboardSync::pollInterval);
    std::weak_ptr<ClipboardSync> gone = sync;
    sync.reset();
    EXPECT_TRUE(gone.expired());
    settle();
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace tolvane
