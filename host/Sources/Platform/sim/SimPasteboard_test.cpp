/*
 * Checks the pasteboard's rules through its public calls: when the change count moves, in what
 * order files and types are listed, when a provider is asked, and what conversion needs. Each test
 * builds its own pasteboard, so counts start from zero. Providers and converters are lambdas whose
 * results show what they were asked for.
 */
#include "Platform/sim/SimPasteboard.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

common::Bytes bytes(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

TEST(SimPasteboard, ClearingCountsAChangeAndWritesKeepIt) {
    SimPasteboard pb;
    EXPECT_EQ(pb.changeCount(), 0);
    pb.copyText("one");
    EXPECT_EQ(pb.changeCount(), 1);
    EXPECT_EQ(pb.string(), "one");
    EXPECT_EQ(pb.clearContents(), 2);
    EXPECT_EQ(pb.string(), std::nullopt);
    EXPECT_TRUE(pb.writeItem(SimPasteboard::item({{Pasteboard::plainText, bytes("two")}})).ok());
    // The write after the clear keeps the count at 2, so a clear and its writes look like one
    // change to a watcher.
    EXPECT_EQ(pb.changeCount(), 2);
    EXPECT_EQ(pb.string(), "two");
}

TEST(SimPasteboard, FilesAndTypesComeInItemOrder) {
    SimPasteboard pb;
    pb.copyFiles({"/a/x.txt", "/b/y"});
    EXPECT_EQ(pb.fileURLs(), (std::vector<std::filesystem::path>{"/a/x.txt", "/b/y"}));
    // Two file items still give one entry, because types are listed without duplicates.
    EXPECT_EQ(pb.types(), std::vector<std::string>{Pasteboard::fileURL});
    pb.copy({SimPasteboard::item({{Pasteboard::png, bytes("p")}, {Pasteboard::plainText, bytes("t")}})});
    // copy replaces the earlier items as a whole, so the files are gone.
    EXPECT_TRUE(pb.fileURLs().empty());
    EXPECT_EQ(pb.types(), (std::vector<std::string>{Pasteboard::png, Pasteboard::plainText}));
}

TEST(SimPasteboard, PromisedTypesAskTheProviderWhoMayReadThePasteboard) {
    SimPasteboard pb;
    pb.clearContents();
    Pasteboard::Item item;
    item.data[Pasteboard::plainText] = bytes("caption");
    item.promised = {Pasteboard::png, Pasteboard::tiff};
    std::vector<std::string> asked;
    item.provider = [&](const std::string& type) -> std::optional<common::Bytes> {
        // The caption is stored, not promised, so this inner read does not call the provider
        // again.
        asked.push_back(type + "/" + *pb.string());  // would deadlock under the lock
        if (type == Pasteboard::tiff) return std::nullopt;
        return bytes("png");
    };
    ASSERT_TRUE(pb.writeItem(std::move(item)).ok());
    EXPECT_TRUE(pb.promises(Pasteboard::png));
    EXPECT_EQ(pb.data(Pasteboard::png), bytes("png"));
    EXPECT_EQ(pb.data(Pasteboard::tiff), std::nullopt);
    // Neither stored nor promised, so the answer is none and the provider is not asked.
    EXPECT_EQ(pb.data("public.jpeg"), std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{"public.png/caption", "public.tiff/caption"}));
    // The png and tiff reads count, the latter although it returned nothing. The jpeg read and the
    // inner caption reads do not.
    EXPECT_EQ(pb.providerCalls(), 2);
}

TEST(SimPasteboard, ImagesConvertOnlyWithAConverter) {
    SimPasteboard pb;
    EXPECT_EQ(pb.pngFromImage(bytes("img")), std::nullopt);
    pb.setConverter([](common::ByteView image, const std::string& to) {
        // Echoes the target type and the input, so the results prove which type each method asked
        // for.
        return std::optional(bytes(to + ":" + common::toString(image)));
    });
    EXPECT_EQ(pb.pngFromImage(bytes("img")), bytes("public.png:img"));
    EXPECT_EQ(pb.tiffFromImage(bytes("img")), bytes("public.tiff:img"));
}

}  // namespace
}  // namespace tolvane::platform
