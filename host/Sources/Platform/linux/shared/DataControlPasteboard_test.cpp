/*
 * Runs a DataControlPasteboard against a headless sway and real peers: wl-copy and wl-paste
 * processes, and WaylandClipboardOwner objects told to answer in full, drip or stay silent. The
 * fixture's cases share one compositor, and each gets a pasteboard of its own. A copy reaches the
 * pasteboard through the compositor some time after it is made, so the cases wait for the change
 * count or the type list before they read. Limits are checked by the time a call takes and by how
 * often a line appears in the captured log. The last case kills its compositor and so starts one
 * for itself.
 */
#include "Platform/linux/shared/DataControlPasteboard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <random>
#include <thread>

#include "Platform/linux/shared/ClipboardImages.h"
#include "Platform/linux/testing/PasteboardCases.h"
#include "Platform/linux/testing/WaylandClipboardOwner.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using common::testing::SwayCompositor;
using common::testing::waitFor;
using testing::WaylandClipboardOwner;
using Clock = std::chrono::steady_clock;

// The fixed seed gives the same bytes on each call, so a failure can be repeated. Each byte is the
// low eight bits of one draw.
Bytes noise(std::size_t size) {
    std::mt19937 random(7);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// The 24 pixel bytes run 0, 11, 22 up to 23 * 11 = 253, so none wraps. Cases compare the results
// of separate calls, which relies on the encoder giving the same bytes for the same picture.
Bytes smallPNG() {
    images::Rgba image{3, 2, Bytes(3 * 2 * 4, 0)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 11);
    return *images::encodePNG(image);
}

// The bytes of a 5 MB copied image (what is in them does not matter to the clipboard).
const Bytes& largeImage() {
    // Made on the first call and shared by reference afterwards. At 5,242,880 bytes it is far
    // larger than a pipe's usual 64 KiB on Linux, so a transfer of it has to go in pieces.
    static const Bytes big = noise(5u << 20);
    return big;
}

// wl-copy and wl-paste, the clipboard tools of wlroots desktops, against
// one headless sway for the cases.
class WaylandPasteboardTest : public ::testing::Test {
protected:
    // A missing tool or a compositor that does not start leaves `sway_` null and the reason in
    // `why_`; SetUp() then skips each case with that reason instead of failing it.
    static void SetUpTestSuite() {
        if (!common::findProgram("wl-copy") || !common::findProgram("wl-paste")) {
            why_ = "wl-clipboard (wl-copy, wl-paste) is not installed";
            return;
        }
        // The suite owns the compositor through a raw pointer from here on; TearDownTestSuite()
        // deletes it, which does nothing when the start failed.
        sway_ = SwayCompositor::start({640, 480}, &why_).release();
    }
    static void TearDownTestSuite() {
        delete sway_;
        sway_ = nullptr;
    }
    void SetUp() override {
        // Skipping returns from SetUp() only, and TearDown() still runs, so it has to cope with no
        // copiers and a null `pb_`.
        if (!sway_) GTEST_SKIP() << why_;
        DataControlPasteboard::Options options;
        // PassesTheCasesOfEveryPasteboard hands the same 600 ms to the shared cases, and
        // AnOwnerThatNeverAnswersCostsOnlyItsRead expects a read to take at least 500 ms because
        // of it: change them together.
        options.timeout = std::chrono::milliseconds(600);
        pb_ = std::make_unique<DataControlPasteboard>(sway_->waylandDisplay(), options);
        // The short timeout is for silent owners: a loaded sway may answer the
        // first connection later, and the pasteboard then connects again a
        // second on.
        ASSERT_TRUE(waitFor([&] { return pb_->connected(); }));
    }
    void TearDown() override {
        // A wl-copy in the foreground runs until its copy is replaced, so the last one is usually
        // still serving. The signal ends it and wait() reaps it before the next case starts.
        for (auto& copier : copiers_) {
            copier->kill(SIGTERM);
            copier->wait();
        }
        copiers_.clear();
        pb_.reset();
    }

    // Points the tools at the suite's sway, not at a desktop the tests may be running on. It needs
    // `sway_`, so it is called only from cases that were not skipped.
    static std::vector<std::string> environment() {
        return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "XDG_RUNTIME_DIR=/tmp",
                "WAYLAND_DISPLAY=" + sway_->waylandDisplay()};
    }

    // Copies `body` as `type` with wl-copy, which serves it until another copy comes.
    void wlCopy(const std::string& type, const Bytes& body) {
        common::ProcessOptions po;
        // Without --foreground wl-copy forks into the background, and the signal in TearDown()
        // would reach only the parent that has already left.
        po.argv = {"wl-copy", "--foreground", "--type", type};
        po.environment = environment();
        po.stdinMode = common::ProcessOptions::Input::pipe;
        po.stdoutMode = common::ProcessOptions::Output::null;
        po.stderrMode = common::ProcessOptions::Output::null;
        auto copier = common::Subprocess::spawn(po);
        // A failed assertion here returns from this helper alone; the calling case goes on and
        // then fails at its own wait for the copy.
        ASSERT_TRUE(copier);
        ASSERT_TRUE(copier->writeInput(body));
        // wl-copy reads its input to the end before it offers the copy, so nothing is announced
        // until this pipe is closed.
        copier->closeInput();
        copiers_.push_back(std::move(copier));
    }

    // What wl-paste reads of `type` ("--list-types" for the list).
    static std::optional<Bytes> wlPaste(const std::string& type) {
        common::ProcessOptions po;
        // wl-paste otherwise may add a newline after the text, and the comparisons here are byte
        // for byte.
        po.argv = {"wl-paste", "--no-newline"};
        if (type == "--list-types") {
            po.argv.push_back(type);
        } else {
            po.argv.insert(po.argv.end(), {"--type", type});
        }
        po.environment = environment();
        po.stderrMode = common::ProcessOptions::Output::null;
        auto result = common::runProcess(po, {}, std::chrono::seconds(20));
        // A failed run gives nullopt, which keeps it apart from a paste that worked and was empty.
        if (!result.succeeded()) return std::nullopt;
        return common::toBytes(result.out);
    }

    static SwayCompositor* sway_;
    static std::string why_;
    std::unique_ptr<DataControlPasteboard> pb_;
    std::vector<std::unique_ptr<common::Subprocess>> copiers_;
};

SwayCompositor* WaylandPasteboardTest::sway_ = nullptr;
std::string WaylandPasteboardTest::why_;

TEST_F(WaylandPasteboardTest, PassesTheCasesOfEveryPasteboard) {
    std::vector<std::unique_ptr<WaylandClipboardOwner>> owners;
    testing::ClipboardPeer peer;
    peer.copy = [&](const std::string& format, const Bytes& body, bool answers) {
        // Taken before the owner opens: a count read afterwards could already include the new
        // copy, and the wait below would then run out.
        const auto count = pb_->changeCount();
        std::string why;
        // The vector keeps each owner alive until the case ends, since the shared cases may read a
        // copy long after `copy` has returned.
        owners.push_back(WaylandClipboardOwner::open(
            sway_->waylandDisplay(), {format}, body,
            answers ? WaylandClipboardOwner::Answer::body : WaylandClipboardOwner::Answer::never, why));
        EXPECT_TRUE(owners.back()) << why;
        return owners.back() && waitFor([&] { return pb_->changeCount() > count; });
    };
    peer.paste = [&](const std::string& format) { return wlPaste(format); };
    testing::expectPasteboardCases(*pb_, peer, std::chrono::milliseconds(600));
}

TEST_F(WaylandPasteboardTest, ReadsWhatAnotherProgramCopied) {
    const fs::path a = "/tmp/report one.pdf", b = "/home/ana/Fotos/é.png";
    struct Case {
        const char* what;
        std::string mime;
        Bytes body;
        std::vector<std::string> types;
        std::string type;  // read back as
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"text",
         "text/plain",
         common::toBytes("plain words"),
         {Pasteboard::plainText},
         Pasteboard::plainText,
         common::toBytes("plain words")},
        {"UTF-8",
         "text/plain;charset=utf-8",
         common::toBytes("h\xC3\xA9\xE2\x82\xAC\xC3\x9F\xF0\x9F\x98\x80!"),
         {Pasteboard::plainText},
         Pasteboard::plainText,
         common::toBytes("h\xC3\xA9\xE2\x82\xAC\xC3\x9F\xF0\x9F\x98\x80!")},
        {"PNG", "image/png", smallPNG(), {Pasteboard::png}, Pasteboard::png, smallPNG()},
        // wl-copy offers the list as text too.
        {"file list",
         "text/uri-list",
         common::toBytes(Pasteboard::uriList({a, b})),
         {Pasteboard::fileURL, Pasteboard::plainText},
         Pasteboard::fileURL,
         common::toBytes("file:///tmp/report%20one.pdf")},
        {"5 MB image", "image/png", largeImage(), {Pasteboard::png}, Pasteboard::png, largeImage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = pb_->changeCount();
        wlCopy(c.mime, c.body);
        // The type list alone could still be the one of the case before, so the count has to move
        // as well.
        ASSERT_TRUE(waitFor([&] { return pb_->changeCount() != before && !pb_->types().empty(); }));
        EXPECT_EQ(pb_->types(), c.types);
        EXPECT_EQ(pb_->data(c.type), c.expected);
        // data() of a file list gives the first URL only, while fileURLs() gives both paths with
        // the escapes undone: `report%20one.pdf` is `report one.pdf` again.
        if (c.type == Pasteboard::fileURL) { EXPECT_EQ(pb_->fileURLs(), (std::vector<fs::path>{a, b})); }
        // The copy is read again from what was kept.
        EXPECT_EQ(pb_->data(c.type), c.expected);
    }
}

TEST_F(WaylandPasteboardTest, ServesWhatThisProcessCopied) {
    Log::Capture log;
    const fs::path a = "/tmp/report one.pdf", b = "/tmp/b.txt";
    // One character of each UTF-8 length: h takes one byte, é two, € three and the emoji four; ß
    // and the exclamation mark follow.
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC\xC3\x9F\xF0\x9F\x98\x80!";
    struct Case {
        const char* what;
        Pasteboard::Item item;
        std::vector<std::pair<std::string, Bytes>> pasted;  // type asked of wl-paste, bytes it gets
    };
    // Holds no bytes, only the promise of a PNG; they are made when the provider is asked. The
    // provider captures nothing, so it does not matter on which thread it runs.
    Pasteboard::Item promisedImage;
    promisedImage.promised = {Pasteboard::png};
    promisedImage.provider = [](const std::string& type) -> std::optional<Bytes> {
        if (type != Pasteboard::png) return std::nullopt;
        return smallPNG();
    };
    // STRING is Latin-1: é becomes E9 and ß becomes DF, while € and the emoji have no place there
    // and turn into one question mark each, however many UTF-8 bytes they had. The GNOME list is
    // the word `copy` and then one URL a line, with no newline at the end.
    const std::vector<Case> cases = {
        {"text",
         {{{Pasteboard::plainText, common::toBytes("plain words")}}, {}, {}},
         {{"text/plain;charset=utf-8", common::toBytes("plain words")},
          {"text/plain", common::toBytes("plain words")}}},
        {"UTF-8",
         {{{Pasteboard::plainText, common::toBytes(utf8)}}, {}, {}},
         {{"text/plain;charset=utf-8", common::toBytes(utf8)},
          {"UTF8_STRING", common::toBytes(utf8)},
          {"STRING", common::toBytes("h\xE9?\xDF?!")}}},
        {"PNG", {{{Pasteboard::png, smallPNG()}}, {}, {}}, {{"image/png", smallPNG()}}},
        {"promised PNG", promisedImage, {{"image/png", smallPNG()}}},
        {"file list",
         {{{Pasteboard::fileURL, common::toBytes(Pasteboard::uriList({a, b}))}}, {}, {}},
         {{"text/uri-list", common::toBytes(Pasteboard::uriList({a, b}))},
          {"x-special/gnome-copied-files", common::toBytes("copy\nfile:///tmp/report%20one.pdf\nfile:///tmp/b.txt")}}},
        {"5 MB image", {{{Pasteboard::png, largeImage()}}, {}, {}}, {{"image/png", largeImage()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This count is compared again after the pastes, so writeItem() must not move it either:
        // clearing is what makes the new copy, writing only fills it.
        const auto count = pb_->clearContents();
        ASSERT_TRUE(pb_->writeItem(c.item).ok());
        for (const auto& [type, bytes] : c.pasted) {
            SCOPED_TRACE(type);
            EXPECT_EQ(wlPaste(type), bytes);
        }
        // Its own copy coming back from the compositor is no news.
        EXPECT_EQ(pb_->changeCount(), count);
        EXPECT_FALSE(pb_->types().empty());
    }
    // The clipboard still holds the last case of the table, the 5 MB image, so image/png has to be
    // in the list.
    const auto listed = common::toString(*wlPaste("--list-types"));
    EXPECT_NE(listed.find("image/png"), std::string::npos) << listed;

    // Another program's copy takes over.
    const auto count = pb_->changeCount();
    wlCopy("text/plain", common::toBytes("theirs"));
    ASSERT_TRUE(waitFor([&] { return pb_->changeCount() != count; }));
    EXPECT_EQ(pb_->string(), "theirs");
    // The right to write comes from clearContents() and ends with the other program's copy. A late
    // write is refused, so it cannot replace what the user copied since.
    EXPECT_EQ(pb_->writeItem({{{Pasteboard::plainText, common::toBytes("late")}}, {}, {}}),
              common::Status::failed("another program copied since the clipboard was cleared"));
    // Every answer was finished, none left to stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The 800 ms pause outlasts the 600 ms timeout, so a reader left hanging would have been
    // logged by now.
    EXPECT_EQ(log.count("a clipboard reader took nothing"), 0u);
}

// A program that asks for this process's copy and then takes nothing is
// given up; the others are served meanwhile.
TEST_F(WaylandPasteboardTest, AReaderThatTakesNothingIsGivenUp) {
    Log::Capture log;
    // The reader that does take its copy shares a loaded machine with the
    // test; the suite's 600 ms would give it up too when it is descheduled
    // that long, so this pasteboard waits longer for a reader's progress.
    DataControlPasteboard::Options options;
    options.timeout = std::chrono::milliseconds(2000);
    // The new pasteboard is built before the assignment destroys the fixture's, so for a moment
    // both are connected.
    pb_ = std::make_unique<DataControlPasteboard>(sway_->waylandDisplay(), options);
    ASSERT_TRUE(waitFor([&] { return pb_->connected(); }));
    pb_->clearContents();
    ASSERT_TRUE(pb_->writeItem({{{Pasteboard::png, largeImage()}}, {}, {}}).ok());
    common::ProcessOptions po;
    po.argv = {"wl-paste", "--no-newline", "--type", "image/png"};
    po.environment = environment();
    po.stderrMode = common::ProcessOptions::Output::null;
    // With nobody reading its output, wl-paste blocks once that pipe is full and stops draining
    // the clipboard's. 5 MB is more than the two pipes hold, so the feeding has to stall.
    auto stuck = common::Subprocess::spawn(po);  // its output is never read
    ASSERT_TRUE(stuck);
    // Runs while the first reader is stuck, so a full image here means the readers are fed
    // independently.
    EXPECT_EQ(wlPaste("image/png"), largeImage());
    EXPECT_TRUE(waitFor([&] { return log.count("a clipboard reader took nothing for 2000 ms; given up") == 1; },
                        std::chrono::seconds(10)));
    // The shorter text matches every reader given up, so a count of one also says that the second
    // reader was not.
    EXPECT_EQ(log.count("a clipboard reader took nothing"), 1u);
    stuck->kill(SIGKILL);
    stuck->wait();
}

// A copying program that never answers costs the read of it alone: the
// clipboard goes on serving, and the main loop runs its work in time.
TEST_F(WaylandPasteboardTest, AnOwnerThatNeverAnswersCostsOnlyItsRead) {
    Log::Capture log;
    std::string why;
    auto owner = WaylandClipboardOwner::open(sway_->waylandDisplay(), {"text/plain;charset=utf-8"}, {},
                                             WaylandClipboardOwner::Answer::never, why);
    ASSERT_TRUE(owner) << why;
    ASSERT_TRUE(waitFor([&] { return !pb_->types().empty(); }));

    common::MainLoop loop;
    std::atomic<bool> done{false};
    // Starts with a value, so the nullopt expected below can only come from the call itself.
    std::optional<std::string> read = "unset";
    Clock::duration took{};
    // `read` and `took` are plain variables: the thread writes them before it sets `done`, and
    // this thread looks at them only after the join.
    std::thread reader([&] {
        const auto start = Clock::now();
        read = pb_->string();
        took = Clock::now() - start;
        done = true;
        loop.wake();
    });
    // Meanwhile: a task posted every 10 ms runs within 50 ms.
    Clock::duration worst{};
    int ran = 0;
    while (!done) {
        // `worst` keeps the longest time between posting a task and its run, which grows if the
        // waiting read holds up the loop.
        const auto posted = Clock::now();
        std::atomic<bool> tick{false};
        loop.post([&] {
            worst = std::max(worst, Clock::now() - posted);
            ++ran;
            tick = true;
        });
        loop.runUntil([&] { return tick.load(); }, std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    // The read waits some 600 ms and a round pauses 10 ms, so dozens of rounds are usual. Ten
    // leaves room for a slow machine, yet fails if the read came back at once.
    EXPECT_GT(ran, 10);
    EXPECT_LT(worst, std::chrono::milliseconds(50));
    EXPECT_EQ(read, std::nullopt);
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GE(owner->asked(), 1);

    // The copy is not asked again, nor logged again.
    const auto retry = Clock::now();
    EXPECT_EQ(pb_->string(), std::nullopt);
    // 100 ms is well below the 600 ms timeout, so this answer cannot come from waiting on the
    // owner a second time.
    EXPECT_LT(Clock::now() - retry, std::chrono::milliseconds(100));
    EXPECT_EQ(log.count("given up"), 1u) << "logged once per copy";

    // While the read of a second such copy waits, this process copies and is pasted.
    const auto count = pb_->changeCount();
    auto second = WaylandClipboardOwner::open(sway_->waylandDisplay(), {"text/plain;charset=utf-8"}, {},
                                              WaylandClipboardOwner::Answer::never, why);
    ASSERT_TRUE(second) << why;
    ASSERT_TRUE(waitFor([&] { return pb_->changeCount() != count; }));
    auto again = std::async(std::launch::async, [&] { return pb_->string(); });
    // The owner must have been asked before clearContents() runs; otherwise the read could find
    // this process's cleared clipboard and never wait at all.
    ASSERT_TRUE(waitFor([&] { return second->asked() > 0; }));
    pb_->clearContents();
    ASSERT_TRUE(pb_->writeItem({{{Pasteboard::plainText, common::toBytes("mine")}}, {}, {}}).ok());
    // The copy did not wait for the read to be given up.
    EXPECT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(wlPaste("text/plain;charset=utf-8"), common::toBytes("mine"));
    EXPECT_EQ(again.get(), std::nullopt);
    // One line for each of the two silent copies, the second although its selection had already
    // been replaced.
    EXPECT_EQ(log.count("given up"), 2u);
}

TEST_F(WaylandPasteboardTest, HostileCopiesAreCutOffAndLoggedOnce) {
    Log::Capture log;
    std::string why;
    // Hundreds of formats: the first ones are kept.
    std::vector<std::string> many = {"text/plain;charset=utf-8"};
    // Makes 502 formats with the text first and image/png last. The limit is 64 by default, so the
    // PNG falls beyond it and types() shows plain text alone.
    for (int i = 0; i < 500; ++i) many.push_back("application/x-junk-" + std::to_string(i));
    many.push_back("image/png");
    for (int round = 0; round < 2; ++round) {
        auto owner = WaylandClipboardOwner::open(sway_->waylandDisplay(), many, common::toBytes("first"),
                                                 WaylandClipboardOwner::Answer::body, why);
        ASSERT_TRUE(owner) << why;
        ASSERT_TRUE(waitFor([&] { return !pb_->types().empty(); }));
        EXPECT_EQ(pb_->types(), std::vector<std::string>{Pasteboard::plainText});
        EXPECT_EQ(pb_->string(), "first");
    }
    // Two copies went over the limit but there is one line: this is logged once for the
    // pasteboard, not once per copy.
    EXPECT_EQ(log.count("formats; the rest are passed over"), 1u);

    // Endless or oversized answers give nothing, within their bounds.
    struct Case {
        const char* what;
        WaylandClipboardOwner::Answer answer;
        Bytes body;
        std::chrono::milliseconds atLeast;
        const char* logged;
    };
    // The drip sends a byte well within each 1000 ms of allowed silence, so only the 1500 ms
    // deadline can end it; 1400 leaves some slack, and the log gives the deadline in whole
    // seconds, as 1 s. The 3 MB body passes the 1 MB cap and may be cut off at once, hence no
    // least time.
    const std::vector<Case> cases = {
        {"a byte every 50 ms, never an end",
         WaylandClipboardOwner::Answer::drip,
         {},
         std::chrono::milliseconds(1400),
         "took longer than 1 s"},
        {"more than the cap", WaylandClipboardOwner::Answer::body, noise(3u << 20), std::chrono::milliseconds(0),
         "sent more than 1 MB"},
    };
    DataControlPasteboard::Options options;
    options.timeout = std::chrono::milliseconds(1000);
    options.deadline = std::chrono::milliseconds(1500);
    options.maxBytes = 1u << 20;
    // The fixture's pasteboard sees these copies too, but nothing is read through it, so the lines
    // counted below come from this one.
    DataControlPasteboard bounded(sway_->waylandDisplay(), options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = WaylandClipboardOwner::open(sway_->waylandDisplay(), {"image/png"}, c.body, c.answer, why);
        ASSERT_TRUE(owner) << why;
        ASSERT_TRUE(waitFor([&] { return !bounded.types().empty(); }));
        const auto start = Clock::now();
        EXPECT_EQ(bounded.data(Pasteboard::png), std::nullopt);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_EQ(log.count(c.logged), 1u);
    }
}

// The compositor killed while a read is under way: the read gives nothing
// at once, the loss is logged once, and every call still answers.
TEST(WaylandPasteboardCompositor, KilledMidTransferGivesNothingAndNoHang) {
    std::string why;
    auto sway = SwayCompositor::start({640, 480}, &why);
    if (!sway) GTEST_SKIP() << why;
    Log::Capture log;
    auto pb = std::make_unique<DataControlPasteboard>(sway->waylandDisplay());
    ASSERT_TRUE(pb->connected());
    auto owner = WaylandClipboardOwner::open(sway->waylandDisplay(), {"image/png"}, {},
                                             WaylandClipboardOwner::Answer::drip, why);
    ASSERT_TRUE(owner) << why;
    ASSERT_TRUE(waitFor([&] { return !pb->types().empty(); }));
    auto read = std::async(std::launch::async, [&] { return pb->data(Pasteboard::png); });
    // The kill must hit a transfer under way, so the owner has to have been asked first.
    ASSERT_TRUE(waitFor([&] { return owner->asked() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // bytes are arriving
    const auto count = pb->changeCount();
    const auto start = Clock::now();
    sway->kill();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(pb->connected());
    // Losing the compositor counts as a change, so code that watches the count notices that the
    // old copy is gone.
    EXPECT_GT(pb->changeCount(), count);
    EXPECT_TRUE(pb->types().empty());
    EXPECT_EQ(pb->data(Pasteboard::plainText), std::nullopt);
    // Without a compositor, clearing, writing and reading still work on the copy kept in this
    // process.
    pb->clearContents();
    EXPECT_TRUE(pb->writeItem({{{Pasteboard::plainText, common::toBytes("kept")}}, {}, {}}).ok());
    EXPECT_EQ(pb->string(), "kept");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a try to reconnect
    // The 1200 ms pause covers the one-second retry, so a failed try to reconnect must not log the
    // loss again.
    EXPECT_EQ(log.count("lost the Wayland clipboard"), 1u);
    pb.reset();
}

}  // namespace
}  // namespace tolvane::platform
