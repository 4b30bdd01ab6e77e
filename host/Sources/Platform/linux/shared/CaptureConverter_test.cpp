#include "Platform/linux/shared/CaptureConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tolvane::platform {
namespace {

// A captured picture of noise (the fourth byte of each pixel is zero, as the
// X server leaves it), rows `pad` bytes longer than the pixels.
struct Picture {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
};

Picture noise(int width, int height, int pad = 0) {
    Picture p{width, height, width * 4 + pad, {}};
    // One run of noise a prime number of pixels long, repeated: no two rows
    // or slices alike, and quick to make in a build without optimisation.
    static const std::vector<std::uint8_t> run = [] {
        std::vector<std::uint8_t> bytes(std::size_t(65521) * 4);
        std::uint32_t state = 0x12345678;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[i] = i % 4 == 3 ? 0 : std::uint8_t(state >> 24);
        }
        return bytes;
    }();
    p.bytes.resize(std::size_t(p.stride) * std::size_t(height));
    for (std::size_t at = 0; at < p.bytes.size(); at += run.size())
        std::memcpy(p.bytes.data() + at, run.data(), std::min(run.size(), p.bytes.size() - at));
    return p;
}

std::shared_ptr<CapturedImage> convert(CaptureConverter& converter, const Picture& p, const CaptureSettings& s) {
    return converter.convert(p.bytes.data(), p.stride, p.width, p.height, s);
}

TEST(CaptureConverter, ScaledSlicesOnSeveralThreadsGiveTheBytesOfOneThread) {
    struct Case {
        const char* name;
        int width, height, pad;
        int outWidth, outHeight;
        CapturePixelFormat format;
        CaptureColorMatrix matrix;
        bool full;
    };
    using F = CapturePixelFormat;
    using M = CaptureColorMatrix;
    const Case cases[] = {
        {"2160p scaled to 1080p", 3840, 2160, 0, 1920, 1080, F::nv12, M::rec709, false},
        {"2160p scaled to 1080p, I420, padded rows", 3840, 2160, 64, 1920, 1080, F::i420, M::rec601, true},
        {"16:10 fitted into 1080p", 1920, 1200, 0, 1920, 1080, F::nv12, M::rec709, false},
        {"1080p BGRA", 1920, 1080, 0, 1920, 1080, F::bgra, M::rec709, false},
        {"1440p BGRA scaled to 720p", 2560, 1440, 0, 1280, 720, F::bgra, M::rec709, false},
        {"1080p at its own size", 1920, 1080, 0, 1920, 1080, F::nv12, M::rec2020, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = noise(c.width, c.height, c.pad);
        CaptureSettings s;
        s.width = c.outWidth;
        s.height = c.outHeight;
        s.pixelFormat = c.format;
        s.colorMatrix = c.matrix;
        s.fullRange = c.full;
        CaptureConverter one(1), four(4);
        const auto want = convert(one, picture, s);
        ASSERT_TRUE(want);
        std::vector<CapturedImage::Plane> planes;
        {
            const auto got = convert(four, picture, s);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->width, want->width);
            EXPECT_EQ(got->height, want->height);
            EXPECT_TRUE(got->planes == want->planes);
            planes = got->planes;
        }
        // Again into the image handed out first, now that nobody holds it.
        const auto again = convert(four, picture, s);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->planes == planes);
    }
}

TEST(CaptureConverter, NV12AndI420CarryTheSameSamples) {
    // At its own size (the row kernels: the same bytes) and scaled
    // (libswscale, whose output stages differ by format: within 1).
    struct Case {
        int width, height, outWidth, outHeight, tolerance;
    };
    for (const Case& c : {Case{1366, 768, 1366, 768, 0}, Case{1280, 720, 640, 360, 1}}) {
        SCOPED_TRACE(c.width);
        const Picture picture = noise(c.width, c.height, 12);
        CaptureSettings s;
        s.width = c.outWidth;
        s.height = c.outHeight;
        s.colorMatrix = CaptureColorMatrix::rec601;
        CaptureConverter converter;
        s.pixelFormat = CapturePixelFormat::nv12;
        const auto nv12 = convert(converter, picture, s);
        s.pixelFormat = CapturePixelFormat::i420;
        const auto i420 = convert(converter, picture, s);
        ASSERT_TRUE(nv12 && i420);
        ASSERT_EQ(nv12->planes.size(), 2u);
        ASSERT_EQ(i420->planes.size(), 3u);
        EXPECT_EQ(i420->format, CapturePixelFormat::i420);
        int wrong = 0;
        auto compare = [&](const CapturedImage::Plane& a, std::size_t ai, const CapturedImage::Plane& b,
                           std::size_t bi) { wrong += std::abs(int(a.bytes[ai]) - int(b.bytes[bi])) > c.tolerance; };
        for (int y = 0; y < c.outHeight; ++y)
            for (int x = 0; x < c.outWidth; ++x)
                compare(nv12->planes[0], std::size_t(y) * nv12->planes[0].stride + std::size_t(x), i420->planes[0],
                        std::size_t(y) * i420->planes[0].stride + std::size_t(x));
        for (int y = 0; y < c.outHeight / 2; ++y)
            for (int x = 0; x < c.outWidth / 2; ++x)
                for (int k = 0; k < 2; ++k)
                    compare(nv12->planes[1],
                            std::size_t(y) * nv12->planes[1].stride + 2 * std::size_t(x) + std::size_t(k),
                            i420->planes[1 + std::size_t(k)],
                            std::size_t(y) * i420->planes[1 + std::size_t(k)].stride + std::size_t(x));
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CaptureConverter, BarsBesideAFittedPictureStayBlack) {
    // A white picture fitted into 1920x1080: 1000x1080 as it is at x = 460
    // (the row kernels), 1000x1200 scaled to 900x1080 at x = 510 (libswscale,
    // which writes whole blocks of 16 pixels), 1920x1200 scaled with bars
    // above and below.
    struct Case {
        int width, height;
        CaptureConverter::Placement placement;
    };
    const Case cases[] = {
        {1000, 1080, {1920, 1080, 460, 0, 1000, 1080}},
        {1000, 1200, {1920, 1080, 510, 0, 900, 1080}},
        {1920, 1200, {1920, 1080, 96, 0, 1728, 1080}},
    };
    using F = CapturePixelFormat;
    struct Output {
        F format;
        bool full;
    };
    for (const Case& c : cases)
        for (const Output& out : {Output{F::nv12, false}, Output{F::i420, true}, Output{F::bgra, false}}) {
            const F format = out.format;
            const bool full = out.full;
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format " +
                         std::to_string(int(format)) + (full ? " full" : ""));
            Picture white{c.width, c.height, c.width * 4,
                          std::vector<std::uint8_t>(std::size_t(c.width) * 4 * std::size_t(c.height), 0xFF)};
            CaptureSettings s;
            s.width = 1920;
            s.height = 1080;
            s.pixelFormat = format;
            s.fullRange = full;
            const auto p = CaptureConverter::place(c.width, c.height, s);
            ASSERT_EQ(p, c.placement);
            CaptureConverter converter;
            // The second conversion goes into the reused image.
            for (int round = 0; round < 2; ++round) {
                const auto image = convert(converter, white, s);
                ASSERT_TRUE(image);
                int wrongBars = 0, wrongPicture = 0;
                // Every row of plane `i` (`sub`: 2 for chroma), `size` bytes
                // a sample: black outside the picture, else `whiteValue`.
                auto check = [&](int i, int sub, int size, const std::vector<std::uint8_t>& black, int whiteValue) {
                    const auto& plane = image->planes[std::size_t(i)];
                    const int bytes = size * ((format == F::nv12 && i == 1) ? 2 : 1);
                    const int left = p.x / sub * bytes, right = (p.x + p.width) / sub * bytes, end = 1920 / sub * bytes;
                    for (int y = 0; y < 1080 / sub; ++y) {
                        const std::uint8_t* row = plane.bytes.data() + std::size_t(y) * std::size_t(plane.stride);
                        const bool pictureRow = y * sub >= p.y && y * sub < p.y + p.height;
                        for (int k = 0; k < end; ++k) {
                            if (pictureRow && k >= left && k < right)
                                wrongPicture += std::abs(int(row[k]) - whiteValue) > 1;
                            else
                                wrongBars += row[k] != black[std::size_t(k) % black.size()];
                        }
                    }
                };
                if (format == F::bgra) {
                    check(0, 1, 4, {0, 0, 0, 255}, 255);
                } else {
                    check(0, 1, 1, {std::uint8_t(full ? 0 : 16)}, full ? 255 : 235);
                    for (std::size_t i = 1; i < image->planes.size(); ++i) check(int(i), 2, 1, {128}, 128);
                }
                EXPECT_EQ(wrongBars, 0) << "round " << round;
                EXPECT_EQ(wrongPicture, 0) << "round " << round;
            }
        }
}

TEST(CaptureConverter, RowSpansAreClippedJoinedAndLimited) {
    struct Case {
        const char* name;
        std::vector<RowSpan> in;
        std::size_t limit;
        std::vector<RowSpan> out;
    };
    const Case cases[] = {
        {"none", {}, 8, {}},
        {"empty and upside-down spans dropped", {{5, 5}, {9, 3}}, 8, {}},
        {"outside the picture dropped, straddling clipped", {{-20, -1}, {100, 130}, {-4, 6}, {95, 200}}, 8,
         {{0, 6}, {95, 100}}},
        {"unordered, overlapping and touching joined", {{50, 60}, {10, 20}, {20, 30}, {55, 70}}, 8,
         {{10, 30}, {50, 70}}},
        {"past the limit the closest neighbours join", {{0, 2}, {10, 12}, {13, 15}, {60, 62}}, 2, {{0, 15}, {60, 62}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeRowSpans(c.in, 100, c.limit), c.out);
    }
    // A storm: a thousand one-row spans a few rows apart become the limit.
    std::vector<RowSpan> storm;
    for (int i = 0; i < 1000; ++i) storm.push_back({i * 3, i * 3 + 1});
    const auto merged = mergeRowSpans(storm, 4000, 8);
    ASSERT_EQ(merged.size(), 8u);
    EXPECT_EQ(merged.front().top, 0);
    EXPECT_EQ(merged.back().bottom, 2998);
}

// The pixels of `rows` of `picture` changed to other noise.
void change(Picture& picture, const std::vector<RowSpan>& rows, std::uint8_t salt) {
    for (const auto& span : rows)
        for (int y = span.top; y < span.bottom; ++y)
            for (int x = 0; x < picture.width * 4; ++x)
                picture.bytes[std::size_t(y) * picture.stride + std::size_t(x)] ^= std::uint8_t(salt + x + y);
}

TEST(CaptureConverter, ChangedRowsAloneGiveTheBytesOfAWholeConversion) {
    // Three images alive at once (one in the encoder, one waiting, the
    // last), so each written image owes the changes of the pictures it
    // missed; single odd rows and the last row test the pairs the chroma
    // takes.
    for (const auto format : {CapturePixelFormat::nv12, CapturePixelFormat::i420}) {
        SCOPED_TRACE(format == CapturePixelFormat::nv12 ? "nv12" : "i420");
        Picture picture = noise(334, 202, 8);
        CaptureSettings s;
        s.width = 334;
        s.height = 202;
        s.pixelFormat = format;
        CaptureConverter damaged, whole;
        std::vector<std::shared_ptr<CapturedImage>> held;
        held.push_back(convert(damaged, picture, s));
        const std::vector<std::vector<RowSpan>> steps = {
            {{7, 8}}, {{0, 1}, {100, 103}}, {{201, 202}}, {{33, 90}}, {}, {{150, 151}, {151, 152}}, {{1, 2}}};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            change(picture, steps[i], std::uint8_t(i * 37 + 1));
            auto image = damaged.convert(picture.bytes.data(), picture.stride, picture.width, picture.height, s,
                                         std::span<const RowSpan>(steps[i]));
            ASSERT_TRUE(image);
            const auto expected = convert(whole, picture, s);
            ASSERT_TRUE(expected);
            EXPECT_EQ(image->planes, expected->planes);
            // The first three are new images; then the images come round again.
            if (i >= 3) EXPECT_LT(damaged.rowsConverted(), picture.height);
            held.push_back(image);
            if (held.size() > 3) held.erase(held.begin());
        }
    }
}

// The picture stored bottom row first.
Picture upsideDown(const Picture& picture) {
    Picture flipped = picture;
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(flipped.bytes.data() + std::size_t(picture.height - 1 - y) * picture.stride,
                    picture.bytes.data() + std::size_t(y) * picture.stride, std::size_t(picture.stride));
    return flipped;
}

TEST(CaptureConverter, RowsComparedWithThePreviousPictureGiveTheBytesOfAWholeConversion) {
    // The source says which rows may have changed and lends the picture
    // before; the converter converts only the pairs that differ from it.
    struct Pixel {
        int x, y;
    };
    struct Step {
        const char* name;
        std::vector<RowSpan> mayHaveChanged;
        std::vector<Pixel> changed;
        int rowsConverted;  // when no image is held elsewhere
    };
    const std::vector<Step> steps = {
        {"one pixel at a row's end", {{0, 202}}, {{333, 77}}, 2},
        {"the last pixel of the last row", {{0, 202}}, {{333, 201}}, 2},
        {"two pixels in a damaged band, still rows between", {{10, 60}}, {{0, 11}, {5, 40}}, 4},
        {"nothing changed after all", {{0, 202}}, {}, 0},
        {"every row of a band, past a run's length", {{0, 40}}, [] {
             std::vector<Pixel> rows;
             for (int y = 0; y < 40; ++y) rows.push_back({200, y});
             return rows;
         }(), 40},
        {"an odd row alone", {{3, 4}}, {{100, 3}}, 2},
        {"two spans, first and last pixel", {{50, 51}, {120, 121}}, {{0, 50}, {333, 121}}, 4},
    };
    for (const bool bottomUp : {false, true}) {
        for (const bool holdImages : {false, true}) {
            SCOPED_TRACE(bottomUp ? "bottom up" : "top down");
            SCOPED_TRACE(holdImages ? "three images held" : "no image held");
            Picture picture = noise(334, 202, 8);
            CaptureSettings s;
            s.width = 334;
            s.height = 202;
            CaptureConverter compared, whole;
            std::vector<std::shared_ptr<CapturedImage>> held;
            // The top row of a picture as stored, and its stride.
            const auto top = [&](const Picture& p) {
                return p.bytes.data() + (bottomUp ? std::size_t(p.height - 1) * p.stride : 0);
            };
            const int stride = bottomUp ? -picture.stride : picture.stride;
            const Picture first = bottomUp ? upsideDown(picture) : picture;
            ASSERT_TRUE(compared.convert(top(first), stride, first.width, first.height, s));
            for (std::size_t i = 0; i < steps.size(); ++i) {
                SCOPED_TRACE(steps[i].name);
                const Picture before = bottomUp ? upsideDown(picture) : picture;
                for (const auto& pixel : steps[i].changed)
                    picture.bytes[std::size_t(pixel.y) * picture.stride + std::size_t(pixel.x) * 4 + 1] ^= 0x5A;
                const Picture now = bottomUp ? upsideDown(picture) : picture;
                auto image = compared.convert(top(now), stride, now.width, now.height, s,
                                              std::span<const RowSpan>(steps[i].mayHaveChanged), top(before));
                ASSERT_TRUE(image);
                const auto expected = convert(whole, picture, s);
                ASSERT_TRUE(expected);
                EXPECT_EQ(image->planes, expected->planes);
                if (!holdImages) EXPECT_EQ(compared.rowsConverted(), steps[i].rowsConverted);
                if (holdImages) held.push_back(image);
                if (held.size() > 3) held.erase(held.begin());
            }
        }
    }
}

// Each image says where it differs from the picture converted before it,
// for the encoder: the rows that changed (only those that differ, where
// they were compared), within the columns the source named, moved by the
// placement; none for the first picture, a picture that says nothing, one
// converted with other settings than the one before, or a scaled one.
TEST(CaptureConverter, AnImageSaysWhereItDiffersFromThePictureBefore) {
    Picture picture = noise(334, 202);
    CaptureSettings s;
    s.width = 334;
    s.height = 202;
    CaptureConverter converter;
    const auto again = [&](std::optional<std::vector<RowSpan>> rows, const std::uint8_t* previous = nullptr,
                           std::optional<ColumnSpan> columns = std::nullopt, const CaptureSettings* settings = nullptr) {
        std::optional<std::span<const RowSpan>> changed;
        if (rows) changed = std::span<const RowSpan>(*rows);
        auto image = converter.convert(picture.bytes.data(), picture.stride, picture.width, picture.height,
                                       settings ? *settings : s, changed, previous, columns);
        return image ? image->changed : std::optional<std::vector<PictureRect>>{{{-1, -1, -1, -1}}};
    };
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}}), std::nullopt) << "the first picture";
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}, {100, 120}}),
              (std::vector<PictureRect>{{0, 3, 334, 9}, {0, 100, 334, 120}}));
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}}, nullptr, ColumnSpan{10, 40}),
              (std::vector<PictureRect>{{10, 3, 40, 9}}));
    EXPECT_EQ(again(std::vector<RowSpan>{}), std::vector<PictureRect>{});
    EXPECT_EQ(again(std::nullopt), std::nullopt) << "a picture that says nothing";
    // Compared with the picture before: only the pair that differs.
    const Picture before = picture;
    picture.bytes[std::size_t(51) * picture.stride + 4 * 20] ^= 0x40;
    EXPECT_EQ(again(std::vector<RowSpan>{{0, 202}}, before.bytes.data()), (std::vector<PictureRect>{{0, 50, 334, 52}}));
    // Fitted into a taller output: moved down by the bar above it.
    CaptureSettings taller = s;
    taller.height = 242;
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}}, nullptr, std::nullopt, &taller), std::nullopt) << "new settings";
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}}, nullptr, std::nullopt, &taller),
              (std::vector<PictureRect>{{0, 23, 334, 29}}));
    CaptureSettings scaled = s;
    scaled.width = 160;
    scaled.height = 96;
    again(std::nullopt, nullptr, std::nullopt, &scaled);
    EXPECT_EQ(again(std::vector<RowSpan>{{3, 9}}, nullptr, std::nullopt, &scaled), std::nullopt) << "scaled";
}

TEST(CaptureConverter, OnlyTheColumnsTheSourceNamesAreCompared) {
    // A compositor that names the rectangle it redrew: rows are compared
    // with the picture before within its columns alone; columns that name
    // nothing of the picture fall back to whole rows.
    struct Step {
        const char* name;
        ColumnSpan columns;
        std::vector<std::pair<int, int>> changed;  // pixels (x, y)
        int rowsConverted;
    };
    const std::vector<Step> steps = {
        {"a pixel within the columns", {150, 250}, {{200, 50}}, 2},
        {"pixels at the columns' first and last", {150, 250}, {{150, 60}, {249, 91}}, 4},
        {"columns outside the picture: whole rows", {400, 500}, {{10, 70}}, 2},
        {"empty columns: whole rows", {30, 30}, {{333, 100}}, 2},
        {"columns past the right edge, clipped", {300, 900}, {{333, 120}}, 2},
        {"from before the left edge, clipped", {-50, 5}, {{0, 130}}, 2},
    };
    Picture picture = noise(334, 202, 8);
    CaptureSettings s;
    s.width = 334;
    s.height = 202;
    CaptureConverter compared, whole;
    ASSERT_TRUE(convert(compared, picture, s));
    const std::vector<RowSpan> all{{0, 202}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const Picture before = picture;
        for (const auto& [x, y] : step.changed)
            picture.bytes[std::size_t(y) * picture.stride + std::size_t(x) * 4 + 2] ^= 0x33;
        auto image = compared.convert(picture.bytes.data(), picture.stride, picture.width, picture.height, s,
                                      std::span<const RowSpan>(all), before.bytes.data(), step.columns);
        ASSERT_TRUE(image);
        const auto expected = convert(whole, picture, s);
        ASSERT_TRUE(expected);
        EXPECT_EQ(image->planes, expected->planes);
        EXPECT_EQ(compared.rowsConverted(), step.rowsConverted);
    }
    // What lies outside the named columns is taken as the compositor says:
    // not looked at.
    const Picture before = picture;
    picture.bytes[std::size_t(150) * picture.stride + 10 * 4] ^= 0x33;
    ASSERT_TRUE(compared.convert(picture.bytes.data(), picture.stride, picture.width, picture.height, s,
                                 std::span<const RowSpan>(all), before.bytes.data(), ColumnSpan{150, 250}));
    EXPECT_EQ(compared.rowsConverted(), 0);
}

TEST(CaptureConverter, AnImageThatComesRoundConvertsOnlyTheRowsThatDifferedMeanwhile) {
    // The encoder holds the image handed out last, so two images take
    // turns. A compositor names a band that may have changed (here the
    // whole picture) where only some rows did: the image that comes round
    // next owes only those rows, copies them from the image written last
    // rather than converting them again, and still shows every change.
    struct Step {
        const char* name;
        std::vector<RowSpan> changed;
        std::vector<RowSpan> mayHaveChanged;
        int rowsConverted;
        int rowsCopied;
    };
    const std::vector<Step> steps = {
        {"the second image, nothing changed", {}, {}, 202, 0},
        {"a square and a corner, the whole picture named", {{40, 60}, {180, 190}}, {{0, 202}}, 30, 0},
        {"the corner again: the other image catches up", {{180, 190}}, {{180, 190}}, 10, 30},
        {"the corner again, the whole picture named", {{181, 189}}, {{0, 202}}, 10, 10},
        {"a single odd row", {{101, 102}}, {{0, 202}}, 2, 10},
        {"nothing changed, the whole picture named", {}, {{0, 202}}, 0, 2},
        {"nothing changed again", {}, {{0, 202}}, 0, 0},
    };
    Picture picture = noise(334, 202, 8);
    CaptureSettings s;
    s.width = 334;
    s.height = 202;
    CaptureConverter compared, whole;
    std::shared_ptr<CapturedImage> held = convert(compared, picture, s);
    ASSERT_TRUE(held);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        const Picture before = picture;
        change(picture, steps[i].changed, std::uint8_t(i * 29 + 3));
        auto image = compared.convert(picture.bytes.data(), picture.stride, picture.width, picture.height, s,
                                      std::span<const RowSpan>(steps[i].mayHaveChanged), before.bytes.data());
        ASSERT_TRUE(image);
        EXPECT_NE(image, held);
        const auto expected = convert(whole, picture, s);
        ASSERT_TRUE(expected);
        EXPECT_EQ(image->planes, expected->planes);
        EXPECT_EQ(compared.rowsConverted(), steps[i].rowsConverted);
        EXPECT_EQ(compared.rowsCopied(), steps[i].rowsCopied);
        held = image;
    }
}

TEST(CaptureConverter, ABottomUpPictureReadWithANegativeStrideIsTheRightWayUp) {
    const Picture picture = noise(64, 48, 4);
    Picture flipped = picture;
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(flipped.bytes.data() + std::size_t(picture.height - 1 - y) * picture.stride,
                    picture.bytes.data() + std::size_t(y) * picture.stride, std::size_t(picture.stride));
    CaptureSettings s;
    s.width = 64;
    s.height = 48;
    CaptureConverter a, b;
    const auto upright = convert(a, picture, s);
    const auto fromBottom = b.convert(flipped.bytes.data() + std::size_t(picture.height - 1) * picture.stride,
                                      -picture.stride, picture.width, picture.height, s);
    ASSERT_TRUE(upright && fromBottom);
    EXPECT_EQ(upright->planes, fromBottom->planes);
}

TEST(CaptureConverter, ThreadsGrowWithThePictureUpToHalfTheProcessors) {
    struct Case {
        long long pixels;
        int cores;
        int threads;
    };
    const Case cases[] = {
        {1920 * 1080, 4, 2}, {1920 * 1080, 16, 4},  {1920 * 1080, 3, 1}, {1920 * 1080, 1, 1},
        {3840 * 2160, 8, 4}, {3840 * 2160, 64, 16}, {1280 * 720, 16, 1}, {640 * 480, 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaptureConverter::threadsFor(c.pixels, c.cores), c.threads) << c.pixels << " on " << c.cores;
}

}  // namespace
}  // namespace tolvane::platform
