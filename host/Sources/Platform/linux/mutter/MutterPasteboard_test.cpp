#include "Platform/linux/mutter/MutterPasteboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "Platform/linux/testing/PasteboardCases.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandClipboardClient.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/testing/MutterSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::Bytes;
using common::testing::MutterSession;
using common::testing::waitFor;
using testing::WaylandClipboardClient;
using namespace std::chrono_literals;

Bytes bytes(const std::string& s) {
    return common::toBytes(s);
}

// A PNG of noise (which does not compress) of about `size` bytes.
Bytes noisePNG(std::size_t size) {
    const auto side = std::uint32_t(std::sqrt(double(size) / 4)) + 1;
    images::Rgba image{side, side, Bytes(std::size_t(side) * side * 4)};
    std::mt19937 random(7);
    for (auto& b : image.pixels) b = std::uint8_t(random());
    return *images::encodePNG(image);
}

// One headless Mutter, a pasteboard on it, and a Wayland program with the
// keyboard's focus (given by a click through the remote desktop).
struct MutterClipboard {
    std::unique_ptr<MutterSession> session;
    std::shared_ptr<MutterDisplays> displays;
    std::shared_ptr<MutterRemoteDesktop> remote;
    std::unique_ptr<MutterInputEvents> input;
    std::unique_ptr<WaylandClipboardClient> client;
    std::unique_ptr<MutterPasteboard> pasteboard;
    DesktopSharing::Hold hold = 0;  // the streaming session's
    std::string why;

    bool start(MutterPasteboard::Options options = {}) {
        session = MutterSession::start({640, 480}, &why);
        if (!session) return false;
        displays = testing::openMutterDisplays(*session, why);
        if (!displays) return false;
        // A streaming session opens the remote-desktop session.
        remote = MutterRemoteDesktop::make(displays);
        auto held = remote->begin(nullptr);
        if (!held.ok()) {
            why = held.status().text();
            return false;
        }
        hold = *held;
        input = std::make_unique<MutterInputEvents>(displays, remote);
        // Mutter makes the seat's keyboard with the first key.
        input->post(testing::sentKey(0xA0, true, EventFlags::shift)).ignore();
        input->post(testing::sentKey(0xA0, false)).ignore();
        client = WaylandClipboardClient::open(session->waylandDisplay(), why);
        if (!client) return false;
        if (!waitFor([&] {
                input->post(testing::sentPointer(EventType::leftMouseDown, {7, 7})).ignore();
                input->post(testing::sentPointer(EventType::leftMouseUp, {7, 7})).ignore();
                return client->keyboardFocus();
            })) {
            why = "the test program got no keyboard focus";
            return false;
        }
        pasteboard = std::make_unique<MutterPasteboard>(remote, options);
        if (!waitFor([&] { return pasteboard->connected(); }, 5s)) {
            why = "the pasteboard got no remote-desktop session";
            return false;
        }
        return true;
    }

    // Mutter takes this process's copy when it gets to it (the pasteboard
    // does not wait for its answer): the answer to a ping comes after. A
    // paste before then asks the copy Mutter had.
    bool taken() { return remote->ping(5s) == MutterRemoteDesktop::Presence::answers; }

    // The program copies; true once the pasteboard saw the new copy.
    bool copy(std::map<std::string, Bytes> data,
              WaylandClipboardClient::Serving serving = WaylandClipboardClient::Serving::answer) {
        // A key press gives the program a serial newer than its last copy's.
        const auto serial = client->inputSerial();
        input->post(testing::sentKey(0xA0, true, EventFlags::shift)).ignore();
        input->post(testing::sentKey(0xA0, false)).ignore();
        if (!waitFor([&] { return client->inputSerial() != serial; }, 5s)) return false;
        const auto count = pasteboard->changeCount();
        return client->copy(std::move(data), serving) && waitFor([&] { return pasteboard->changeCount() > count; }, 5s);
    }
};

// Skips when Mutter cannot run here; fails when it runs but the set-up does not.
#define START_OR_SKIP(clipboard, ...)                                          \
    if (!MutterSession::available()) GTEST_SKIP() << "mutter, pipewire or wireplumber is missing"; \
    ASSERT_TRUE((clipboard).start(__VA_ARGS__)) << (clipboard).why

TEST(MutterPasteboard, PassesTheCasesOfEveryPasteboard) {
    MutterClipboard m;
    MutterPasteboard::Options options;
    options.timeout = 1000ms;
    START_OR_SKIP(m, options);
    testing::ClipboardPeer peer;
    peer.copy = [&](const std::string& format, const Bytes& body, bool answers) {
        return m.copy({{format, body}},
                      answers ? WaylandClipboardClient::Serving::answer : WaylandClipboardClient::Serving::never);
    };
    peer.paste = [&](const std::string& format) -> std::optional<Bytes> {
        if (!m.taken()) return std::nullopt;
        // Mutter shows the program a new copy a moment after it is made.
        waitFor([&] {
            const auto offered = m.client->offered();
            return std::find(offered.begin(), offered.end(), format) != offered.end();
        }, 5s);
        return m.client->paste(format);
    };
    testing::expectPasteboardCases(*m.pasteboard, peer, options.timeout);
}

TEST(MutterPasteboard, CopiesOfAWaylandProgramReachThePasteboard) {
    MutterClipboard m;
    START_OR_SKIP(m);
    const Bytes png = noisePNG(1000);
    const Bytes bigPNG = noisePNG(5 << 20);
    ASSERT_GT(bigPNG.size(), std::size_t(5) << 20);
    const std::vector<std::filesystem::path> files = {"/tmp/a b.txt", "/home/u/\u00e9t\u00e9.pdf"};
    struct Case {
        const char* what;
        std::map<std::string, Bytes> copied;
        std::vector<std::string> types;
        std::string type;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"text", {{"text/plain;charset=utf-8", bytes("hello")}, {"text/plain", bytes("hello")}},
         {Pasteboard::plainText}, Pasteboard::plainText, bytes("hello")},
        {"UTF-8 as UTF8_STRING alone", {{"UTF8_STRING", bytes("h\u00e9\u20ac\u00df\U0001F600!")}},
         {Pasteboard::plainText}, Pasteboard::plainText, bytes("h\u00e9\u20ac\u00df\U0001F600!")},
        {"Latin-1 text", {{"STRING", Bytes{'c', 0xE9}}}, {Pasteboard::plainText}, Pasteboard::plainText,
         bytes("c\u00e9")},
        {"a PNG and its text", {{"image/png", png}, {"text/plain;charset=utf-8", bytes("pic")}},
         {Pasteboard::png, Pasteboard::plainText}, Pasteboard::png, png},
        {"a file list", {{"text/uri-list", bytes(Pasteboard::uriList(files))}}, {Pasteboard::fileURL},
         Pasteboard::fileURL, bytes(Pasteboard::uriList({files[0]}).substr(0, Pasteboard::uriList({files[0]}).size() - 2))},
        {"a 5 MB image", {{"image/png", bigPNG}}, {Pasteboard::png}, Pasteboard::png, bigPNG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m.copy(c.copied));
        EXPECT_EQ(m.pasteboard->types(), c.types);
        const auto got = m.pasteboard->data(c.type);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), c.expected.size());
        EXPECT_TRUE(*got == c.expected);
        if (c.type == Pasteboard::fileURL) { EXPECT_EQ(m.pasteboard->fileURLs(), files); }
    }
}

TEST(MutterPasteboard, CopiesOfThePasteboardReachAWaylandProgram) {
    MutterClipboard m;
    START_OR_SKIP(m);
    const Bytes png = noisePNG(1000);
    const Bytes bigPNG = noisePNG(5 << 20);
    const std::vector<std::filesystem::path> files = {"/tmp/a b.txt", "/tmp/c"};
    auto item = [](std::map<std::string, Bytes> data) {
        Pasteboard::Item i;
        i.data = std::move(data);
        return i;
    };
    Pasteboard::Item promised;
    promised.promised = {Pasteboard::plainText};
    promised.provider = [](const std::string&) { return std::optional<Bytes>(bytes("given late")); };
    struct Case {
        const char* what;
        Pasteboard::Item item;
        std::vector<std::pair<std::string, Bytes>> pasted;  // MIME type -> body
    };
    const std::vector<Case> cases = {
        {"text", item({{Pasteboard::plainText, bytes("hello")}}),
         {{"text/plain;charset=utf-8", bytes("hello")}, {"UTF8_STRING", bytes("hello")}, {"text/plain", bytes("hello")}}},
        {"UTF-8", item({{Pasteboard::plainText, bytes("h\u00e9\u20ac\u00df\U0001F600!")}}),
         {{"text/plain;charset=utf-8", bytes("h\u00e9\u20ac\u00df\U0001F600!")}, {"STRING", Bytes{'h', 0xE9, '?', 0xDF, '?', '!'}}}},
        {"a PNG", item({{Pasteboard::png, png}}), {{"image/png", png}}},
        {"a file list", item({{Pasteboard::fileURL, bytes(Pasteboard::uriList(files))}}),
         {{"text/uri-list", bytes(Pasteboard::uriList(files))},
          {"x-special/gnome-copied-files", bytes("copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c")}}},
        {"a 5 MB image", item({{Pasteboard::png, bigPNG}}), {{"image/png", bigPNG}}},
        {"a promised text", promised, {{"text/plain;charset=utf-8", bytes("given late")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.pasteboard->clearContents();
        ASSERT_TRUE(m.pasteboard->writeItem(c.item).ok());
        ASSERT_TRUE(m.taken());
        const auto& firstType = c.pasted.front().first;
        ASSERT_TRUE(waitFor([&] {
            const auto offered = m.client->offered();
            return std::find(offered.begin(), offered.end(), firstType) != offered.end();
        }, 5s)) << ::testing::PrintToString(m.client->offered());
        for (const auto& [mime, expected] : c.pasted) {
            const auto got = m.client->paste(mime);
            ASSERT_TRUE(got) << mime;
            EXPECT_EQ(got->size(), expected.size()) << mime;
            EXPECT_TRUE(*got == expected) << mime;
        }
    }
    // Another program's copy ends this process's.
    ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("theirs")}}));
    EXPECT_EQ(m.pasteboard->string(), "theirs");
}

// A Mutter that stalls (busy setting up a cast, say; stopped here) takes the
// clipboard when it goes on: taking it meanwhile is no failure and waits for
// nothing (clearing it asks Mutter's answer without waiting for it), input
// posted meanwhile goes too, and then the copy is Mutter's and the keys have
// arrived.
TEST(MutterPasteboard, TakingTheClipboardWhileMutterStallsIsNoFailure) {
    MutterClipboard m;
    START_OR_SKIP(m);
    Log::Capture log;
    const auto serial = m.client->inputSerial();
    MutterSession::Stall stall(*m.session);
    ASSERT_TRUE(stall.stopped());
    const auto start = std::chrono::steady_clock::now();
    m.pasteboard->clearContents();
    Pasteboard::Item item;
    item.data[Pasteboard::plainText] = bytes("taken while Mutter stalled");
    EXPECT_TRUE(m.pasteboard->writeItem(item).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the clipboard waited for Mutter";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(m.input->post(testing::sentKey(0xA0, true, EventFlags::shift)).ok());
        EXPECT_TRUE(m.input->post(testing::sentKey(0xA0, false)).ok());
    }
    EXPECT_EQ(m.pasteboard->string(), "taken while Mutter stalled");
    stall.goOn();
    ASSERT_TRUE(waitFor([&] {
        const auto offered = m.client->offered();
        return std::find(offered.begin(), offered.end(), "text/plain;charset=utf-8") != offered.end();
    }, 5s)) << ::testing::PrintToString(m.client->offered());
    EXPECT_EQ(m.client->paste("text/plain;charset=utf-8"), bytes("taken while Mutter stalled"));
    EXPECT_TRUE(waitFor([&] { return m.client->inputSerial() != serial; }, 5s));
    EXPECT_EQ(log.count("couldn't take Mutter's clipboard"), 0u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("Mutter did not take"), 0u) << ::testing::PrintToString(log.lines());
    // What Mutter tells after the answer to the clearing is news again.
    ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("theirs")}}));
    EXPECT_EQ(m.pasteboard->string(), "theirs");
}

// A Mutter that stalls past the clipboard's limit (two seconds) while
// another program's copy is read is slow, not gone: that copy gives nothing,
// logged once, costing one limit in all; the clipboard stays; and once Mutter
// goes on the next copy reads as usual.
TEST(MutterPasteboard, AReadWhileMutterStallsCostsThatCopyAlone) {
    MutterClipboard m;
    START_OR_SKIP(m);
    Log::Capture log;
    ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("theirs")}, {"UTF8_STRING", bytes("theirs")}}));
    {
        MutterSession::Stall stall(*m.session);
        ASSERT_TRUE(stall.stopped());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.pasteboard->string());
        EXPECT_FALSE(m.pasteboard->data(Pasteboard::plainText));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        EXPECT_TRUE(m.pasteboard->connected());
    }
    EXPECT_TRUE(m.pasteboard->connected());
    ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("after")}}));
    EXPECT_EQ(m.pasteboard->string(), "after") << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("lost Mutter's clipboard"), 0u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("Mutter's clipboard did not answer in time for text/plain;charset=utf-8; this copy is not read"),
              1u)
        << ::testing::PrintToString(log.lines());
}

// Mutter reads one body at a time for a session and refuses another while
// one is under way: callers that ask for two bodies of a copy at once both
// get theirs, the reads going one after another.
TEST(MutterPasteboard, TwoBodiesAskedAtOnceAreBothRead) {
    MutterClipboard m;
    START_OR_SKIP(m);
    Log::Capture log;
    // Large enough that each pipe is still being filled when the other is asked.
    const Bytes png = noisePNG(5 << 20);
    const std::string text(3 << 20, 't');
    ASSERT_TRUE(m.copy({{"image/png", png}, {"text/plain;charset=utf-8", bytes(text)}}));
    std::optional<Bytes> gotPNG;
    std::thread other([&] { gotPNG = m.pasteboard->data(Pasteboard::png); });
    const auto gotText = m.pasteboard->string();
    other.join();
    ASSERT_TRUE(gotPNG) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(*gotPNG == png);
    ASSERT_TRUE(gotText) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(gotText->size(), text.size());
    EXPECT_TRUE(*gotText == text);
    EXPECT_EQ(log.count("Mutter did not read"), 0u) << ::testing::PrintToString(log.lines());
}

// What Mutter tells a session while it opens (the clipboard's owner, when
// the clipboard is enabled) is news for that session.
TEST(MutterPasteboard, AnotherProgramsCopyIsKnownToTheNextSession) {
    MutterClipboard m;
    START_OR_SKIP(m);
    ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("copied before")}}));
    m.remote->end(m.hold);
    ASSERT_TRUE(waitFor([&] { return !m.pasteboard->connected(); }, 5s));
    ASSERT_TRUE(m.remote->begin(nullptr).ok());
    ASSERT_TRUE(waitFor([&] { return m.pasteboard->connected(); }, 5s));
    EXPECT_TRUE(waitFor([&] { return m.pasteboard->string() == std::optional<std::string>("copied before"); }, 5s))
        << ::testing::PrintToString(m.pasteboard->types());
}

TEST(MutterPasteboard, AnOwnerThatNeverAnswersCostsOnlyItsOwnRead) {
    MutterClipboard m;
    MutterPasteboard::Options options;
    options.timeout = 1000ms;
    START_OR_SKIP(m, options);
    using Serving = WaylandClipboardClient::Serving;
    struct Case {
        const char* what;
        Serving serving;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"sends nothing", Serving::never, "didn't send text/plain;charset=utf-8 within 1000 ms; given up"},
        {"stops halfway", Serving::halfThenStall, "didn't send text/plain;charset=utf-8 within 1000 ms; given up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Log::Capture log;
        const auto text = bytes(std::string(200000, 'x'));
        ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", text}, {"UTF8_STRING", text}, {"image/png", text}}, c.serving));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.pasteboard->string());
        // Nothing more of the copy is asked for: one stalled read (1 s) in
        // all, not one per format. (Mutter's own clipboard manager asks for
        // the text too, so the program's count of pastes says nothing.)
        EXPECT_FALSE(m.pasteboard->data(Pasteboard::plainText));
        EXPECT_FALSE(m.pasteboard->data(Pasteboard::png));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
        EXPECT_EQ(log.count(c.line), 1u) << ::testing::PrintToString(log.lines());
        // The next copy reads as usual.
        ASSERT_TRUE(m.copy({{"text/plain;charset=utf-8", bytes("after")}}));
        EXPECT_EQ(m.pasteboard->string(), "after");
    }
}

TEST(MutterPasteboard, AMutterThatDiesMidTransferGivesNothingAndIsLoggedOnce) {
    MutterClipboard m;
    START_OR_SKIP(m);
    Log::Capture log;
    ASSERT_TRUE(m.copy({{"image/png", noisePNG(1 << 20)}}, WaylandClipboardClient::Serving::halfThenStall));
    std::thread killer([&] {
        std::this_thread::sleep_for(500ms);
        m.session->killMutter();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.pasteboard->data(Pasteboard::png));
    killer.join();
    // Later calls find nothing, at once.
    EXPECT_TRUE(m.pasteboard->types().empty());
    EXPECT_FALSE(m.pasteboard->string());
    m.pasteboard->clearContents();
    Pasteboard::Item item;
    item.data[Pasteboard::plainText] = bytes("kept");
    EXPECT_TRUE(m.pasteboard->writeItem(item).ok());
    EXPECT_EQ(m.pasteboard->string(), "kept");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(m.pasteboard->connected());
    EXPECT_EQ(log.count("lost Mutter's clipboard"), 1u) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace tolvane::platform
