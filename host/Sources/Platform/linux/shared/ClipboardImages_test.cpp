#include "Platform/linux/shared/ClipboardImages.h"

#include <gtest/gtest.h>

#include "common/Bytes.h"

namespace tolvane::platform::images {
namespace {

TEST(X11PasteboardImages, ImagesClaimingMoreThanTheirBytesCanHoldAreRefused) {
    struct Case {
        const char* name;
        const char* base64;
    } cases[] = {
        // 140 bytes of TIFF claiming 4098 x 34562 pixels: it once took over a
        // gigabyte and half a minute to "decode".
        {"pixels", "SUkqAAwAAAAAQID/CQAAAQMAAQAAAAIQAAABAQMAAQAAAAKHZwcAwGAAAAAAAAgAAAADAQMAAQAAAAAAAQAGAQMAAQAAAAEAAAARAQQAAQAA"
                   "AAgAAAAVAQMAAQAAAAEAAAAWAQMAAQAAAAIAAAAXAQQAAQAAAAQAAAAAAAAA"},
        // 126 bytes of TIFF of 2 x 2 pixels with 32864 samples each: libtiff
        // once asked for a 2 GB strip buffer.
        {"samples", "SUkqAAwAAAAAQID/CQAAAQMAAQAAAAL//gABAQMAAQAAAAIAAAACAQMAAQAAAAgAAAADAQMAAQAAAAEAAAAGAQMAAdUAAAEAAAARAQEAAAQAAGgAAAAVAQMAAQAAAGCAAAAcogMAAQAAAAIAAAAXAQQAAQAAAAQAAAAAAAAA"},
    };
    for (const auto& c : cases) {
        const auto tiff = common::fromBase64(c.base64);
        ASSERT_TRUE(tiff) << c.name;
        EXPECT_FALSE(decode(*tiff)) << c.name;
    }
}

TEST(X11PasteboardImages, LargeWellCompressedImagesStillDecode) {
    // A blank 4096 x 2048 screenshot compresses about a thousandfold.
    Rgba blank{4096, 2048, common::Bytes(std::size_t(4096) * 2048 * 4, 0xFF)};
    for (const auto& encoded : {encodePNG(blank), encodeTIFF(blank)}) {
        ASSERT_TRUE(encoded);
        const auto back = decode(*encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, 4096u);
        EXPECT_EQ(back->pixels, blank.pixels);
    }
}

}  // namespace
}  // namespace tolvane::platform::images
