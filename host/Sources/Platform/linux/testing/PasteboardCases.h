#pragma once
// The cases every selection pasteboard passes against its real clipboard
// (X server, data-control compositor, Mutter), with another program on the
// same clipboard that the test drives: this process's copies pasted by it,
// its copies read here, promised files produced when it pastes, and an owner
// that never answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "common/Bytes.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane::platform::testing {

// Another program on the clipboard.
struct ClipboardPeer {
    // Copies `body` as `format`; with `answers` false it never answers a
    // read. True once the pasteboard has seen the copy (its change count moved).
    std::function<bool(const std::string& format, const common::Bytes& body, bool answers)> copy;
    // What it reads of `format` from the clipboard now.
    std::function<std::optional<common::Bytes>(const std::string& format)> paste;
};

// `pasteboard` was made with `silence` as its timeout.
inline void expectPasteboardCases(Pasteboard& pasteboard, ClipboardPeer& peer, std::chrono::milliseconds silence) {
    using common::Bytes;
    using common::toBytes;
    images::Rgba picture{3, 2, Bytes(3 * 2 * 4, 0)};
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = std::uint8_t(i * 11);
    const Bytes png = *images::encodePNG(picture);
    const std::string text = "h\u00e9llo \U0001F600";
    const std::vector<std::filesystem::path> files = {"/tmp/a b.txt", "/tmp/c"};
    const Bytes uriList = toBytes(Pasteboard::uriList(files));
    const Bytes gnomeFiles = toBytes("copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c");

    auto item = [](const std::string& type, Bytes body) {
        Pasteboard::Item i;
        i.data[type] = std::move(body);
        return i;
    };
    std::atomic<int> asked{0};
    Pasteboard::Item promised;
    promised.promised = {Pasteboard::fileURL};
    promised.provider = [&](const std::string& type) -> std::optional<Bytes> {
        ++asked;
        if (type != Pasteboard::fileURL) return std::nullopt;
        return toBytes(Pasteboard::uriList(files));
    };

    // This process copies; the other program pastes.
    struct Copy {
        const char* what;
        Pasteboard::Item item;
        std::vector<std::pair<std::string, Bytes>> pasted;  // format -> body
    };
    const std::vector<Copy> copies = {
        {"copy: text", item(Pasteboard::plainText, toBytes(text)),
         {{"text/plain;charset=utf-8", toBytes(text)}, {"UTF8_STRING", toBytes(text)}}},
        {"copy: an image", item(Pasteboard::png, png), {{"image/png", png}}},
        {"copy: files", item(Pasteboard::fileURL, uriList),
         {{"text/uri-list", uriList}, {"x-special/gnome-copied-files", gnomeFiles}}},
        {"promised files", promised, {{"text/uri-list", uriList}, {"x-special/gnome-copied-files", gnomeFiles}}},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.what);
        pasteboard.clearContents();
        ASSERT_TRUE(pasteboard.writeItem(c.item).ok());
        for (const auto& [format, body] : c.pasted) {
            const auto got = peer.paste(format);
            ASSERT_TRUE(got) << format;
            EXPECT_EQ(common::toString(*got), common::toString(body)) << format;
        }
    }
    EXPECT_GE(asked.load(), 1) << "the promise was asked for when pasted";

    // The other program copies; this process pastes.
    struct Paste {
        const char* what;
        std::string format;
        Bytes body;
        std::vector<std::string> types;
    };
    const std::vector<Paste> pastes = {
        {"paste: text", "text/plain;charset=utf-8", toBytes(text), {Pasteboard::plainText}},
        {"paste: an image", "image/png", png, {Pasteboard::png}},
        {"paste: files", "text/uri-list", uriList, {Pasteboard::fileURL}},
    };
    for (const auto& c : pastes) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.copy(c.format, c.body, true));
        EXPECT_EQ(pasteboard.types(), c.types);
        if (c.types.front() == Pasteboard::fileURL) {
            EXPECT_EQ(pasteboard.fileURLs(), files);
        } else {
            const auto got = pasteboard.data(c.types.front());
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == c.body);
        }
    }

    // An owner that never answers costs one wait of `silence` for its copy,
    // logged once; the next copy reads as usual.
    {
        SCOPED_TRACE("an owner that never answers");
        Log::Capture log;
        ASSERT_TRUE(peer.copy("text/plain;charset=utf-8", toBytes("never sent"), false));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(pasteboard.string());
        EXPECT_FALSE(pasteboard.data(Pasteboard::plainText));
        EXPECT_TRUE(pasteboard.types().empty() || pasteboard.types() == std::vector<std::string>{Pasteboard::plainText});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, silence - std::chrono::milliseconds(50));
        EXPECT_LT(took, silence + std::chrono::milliseconds(1500));
        EXPECT_EQ(log.count("the clipboard's owner didn't"), 1u) << ::testing::PrintToString(log.lines());
        ASSERT_TRUE(peer.copy("text/plain;charset=utf-8", toBytes("after"), true));
        EXPECT_EQ(pasteboard.string(), "after");
    }
}

}  // namespace tolvane::platform::testing
