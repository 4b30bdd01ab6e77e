#include "HostCore/Media/H264CopyPicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/VideoDecoder.h"

namespace tolvane {
namespace {

using testing::DesktopClip;
using testing::VideoDecoder;

// The settings of an encoder that sends every picture through x264: these
// tests write the copy pictures themselves.
VideoEncoder::Settings x264Alone(VideoEncoder::Settings settings) {
    settings.copiesSmallChanges = false;
    return settings;
}

// A decoded picture kept after the decoder moves on: tight planes, Y then
// Cb and Cr at half size.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> planes[3];

    int planeWidth(int i) const { return i == 0 ? width : (width + 1) / 2; }
    int planeHeight(int i) const { return i == 0 ? height : (height + 1) / 2; }
    std::uint8_t at(int plane, int x, int y) const {
        return planes[plane][std::size_t(y) * std::size_t(planeWidth(plane)) + std::size_t(x)];
    }
    bool operator==(const Picture&) const = default;
};

Picture keep(const testing::DecodedPicture& p) {
    Picture out;
    out.width = p.width;
    out.height = p.height;
    for (int i = 0; i < 3; ++i) {
        const int w = out.planeWidth(i), h = out.planeHeight(i);
        for (int y = 0; y < h; ++y)
            out.planes[i].insert(out.planes[i].end(), p.planes[i] + std::ptrdiff_t(y) * p.strides[i],
                                 p.planes[i] + std::ptrdiff_t(y) * p.strides[i] + w);
    }
    return out;
}

// Decodes the access units in order, one picture each, without errors.
std::vector<Picture> decodeAll(const std::vector<const common::Bytes*>& units) {
    VideoDecoder decoder(VideoCodec::h264);
    std::vector<Picture> pictures;
    for (const common::Bytes* unit : units)
        EXPECT_EQ(decoder.decode(*unit, [&](const testing::DecodedPicture& p) { pictures.push_back(keep(p)); }), 1);
    EXPECT_EQ(decoder.errors(), 0);
    return pictures;
}

// The sample of plane `plane` (0 luma, 1 Cb, 2 Cr) of an NV12 image.
std::uint8_t sampleOf(const platform::CapturedImage& image, int plane, int x, int y) {
    if (plane == 0) return image.planes[0].bytes[std::size_t(y) * std::size_t(image.planes[0].stride) + std::size_t(x)];
    return image.planes[1].bytes[std::size_t(y) * std::size_t(image.planes[1].stride) + std::size_t(2 * x + plane - 1)];
}

// Paints the visible samples of each listed macroblock with noise rich in
// zero bytes (so that the samples need emulation prevention).
void paint(platform::CapturedImage& image, int widthMbs, const std::vector<std::uint32_t>& macroblocks) {
    for (const std::uint32_t mb : macroblocks) {
        const int x0 = int(mb % std::uint32_t(widthMbs)) * 16, y0 = int(mb / std::uint32_t(widthMbs)) * 16;
        for (int y = y0; y < std::min(y0 + 16, image.height); ++y)
            for (int x = x0; x < std::min(x0 + 16, image.width); ++x) {
                const std::uint32_t h = testing::clipHash(mb * 977u + std::uint32_t(y * 4099 + x));
                image.planes[0].bytes[std::size_t(y * image.planes[0].stride + x)] =
                    (h & 3) == 0 ? std::uint8_t(h >> 8 & 3) : std::uint8_t(h >> 16);
                if (y % 2 == 0 && x % 2 == 0)
                    for (int c = 0; c < 2; ++c)
                        image.planes[1].bytes[std::size_t((y / 2) * image.planes[1].stride + x + c)] =
                            (h & 4) ? 0 : std::uint8_t(h >> (8 * c + 4));
            }
    }
}

std::vector<platform::PictureRect> rectsOf(int widthMbs, const std::vector<std::uint32_t>& macroblocks) {
    std::vector<platform::PictureRect> rects;
    for (const std::uint32_t mb : macroblocks) {
        const int x = int(mb % std::uint32_t(widthMbs)) * 16, y = int(mb / std::uint32_t(widthMbs)) * 16;
        rects.push_back({x, y, x + 16, y + 16});
    }
    return rects;
}

bool write(H264CopyPicture& writer, const platform::CapturedImage& image, const std::vector<std::uint32_t>& macroblocks,
           common::Bytes& out) {
    return writer.write(image.planes[0].bytes.data(), image.planes[0].stride, image.planes[1].bytes.data(),
                        image.planes[1].stride, image.width, image.height, macroblocks, out);
}

// Between two pictures of x264's (B and D), a copy picture of C, which
// differs from B in the listed macroblocks only: decoded, it shows C there
// and B everywhere else, to the sample; D, whose encoder was told what
// changed since B, decodes the same with the copy picture in front of it as
// without. For CAVLC (ultrafast, Constrained Baseline) and CABAC (superfast,
// High) streams, a picture whose last macroblock row is cut by its edge and
// a small one; macroblock lists with the first and the last macroblock
// (runs of skips only between them), with skips at both ends, and none at
// all (the picture is B).
TEST(H264CopyPicture, ShowsTheListedMacroblocksOverTheLastPictureAndLeavesTheNextOneAlone) {
    struct Stream {
        const char* name;
        EncoderPreset preset;
        int width, height;
    };
    const Stream streams[] = {
        {"ultrafast 1920x1080", EncoderPreset::ultrafast, 1920, 1080},
        {"superfast 1920x1080", EncoderPreset::superfast, 1920, 1080},
        {"ultrafast 176x144", EncoderPreset::ultrafast, 176, 144},
        {"superfast 176x144", EncoderPreset::superfast, 176, 144},
    };
    struct List {
        const char* name;
        std::vector<std::uint32_t> (*of)(std::uint32_t w, std::uint32_t h);
    };
    const List lists[] = {
        {"first, edges and last",
         [](std::uint32_t w, std::uint32_t h) {
             return std::vector<std::uint32_t>{
                 0, 1, w - 1, w, (h / 2) * w + w / 2, (h / 2) * w + w / 2 + 1, (h - 1) * w, h * w - 2, h * w - 1};
         }},
        {"skips at both ends",
         [](std::uint32_t w, std::uint32_t h) {
             return std::vector<std::uint32_t>{w + 3, 2 * w - 1, (h - 1) * w + 2, (h - 1) * w + 3};
         }},
        {"none", [](std::uint32_t, std::uint32_t) { return std::vector<std::uint32_t>{}; }},
    };
    for (const Stream& stream : streams)
        for (const List& list : lists) {
            SCOPED_TRACE(std::string(stream.name) + ", " + list.name);
            const int w = stream.width, h = stream.height;
            const int widthMbs = (w + 15) / 16, heightMbs = (h + 15) / 16;
            const auto listed = list.of(std::uint32_t(widthMbs), std::uint32_t(heightMbs));

            DesktopClip clip(w, h);
            const platform::CapturedImage a = *clip.frame(0), b = *clip.frame(7);
            platform::CapturedImage c = b;
            paint(c, widthMbs, listed);

            common::BufferPool buffers;
            auto encoder =
                softwareVideoEncoders()(x264Alone({w, h, 60, 8000, VideoCodec::h264, 2, stream.preset}), buffers).value();
            H264CopyPicture writer;
            const auto encode = [&](const platform::CapturedImage& image, int i, const ChangedArea& changed) {
                auto out = encoder->encode(image, 1.0 + i / 60.0, i == 0, changed);
                EXPECT_EQ(out.status, 0);
                EXPECT_TRUE(out.frame);
                common::Bytes unit = out.frame ? out.frame->data : common::Bytes{};
                writer.follow(unit);
                return unit;
            };
            const common::Bytes unitA = encode(a, 0, std::nullopt);
            const common::Bytes unitB = encode(b, 1, std::nullopt);
            ASSERT_TRUE(writer.ready());
            EXPECT_EQ(writer.widthInMacroblocks(), widthMbs);
            EXPECT_EQ(writer.heightInMacroblocks(), heightMbs);

            common::Bytes copy = {0xaa};  // appended to, not replaced
            ASSERT_TRUE(write(writer, c, listed, copy));
            EXPECT_EQ(copy[0], 0xaa);
            copy.erase(copy.begin());
            EXPECT_LE(copy.size(), H264CopyPicture::sizeFor(listed.size()));
            EXPECT_FALSE(writer.ready());
            // D shows C; its encoder is told what changed since B.
            const common::Bytes unitD = encode(c, 2, rectsOf(widthMbs, listed));
            EXPECT_TRUE(writer.ready());

            const auto with = decodeAll({&unitA, &unitB, &copy, &unitD});
            const auto without = decodeAll({&unitA, &unitB, &unitD});
            ASSERT_EQ(with.size(), 4u);
            ASSERT_EQ(without.size(), 3u);
            EXPECT_TRUE(with[1] == without[1]);
            EXPECT_TRUE(with[3] == without[2]) << "the picture after the copy picture decodes otherwise";

            const Picture& shown = with[2];
            const Picture& decodedB = with[1];
            ASSERT_EQ(shown.width, w);
            ASSERT_EQ(shown.height, h);
            int wrong = 0, fromC = 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int scale = plane == 0 ? 16 : 8;
                for (int y = 0; y < shown.planeHeight(plane); ++y)
                    for (int x = 0; x < shown.planeWidth(plane); ++x) {
                        const auto mb = std::uint32_t((y / scale) * widthMbs + x / scale);
                        const bool isListed = std::binary_search(listed.begin(), listed.end(), mb);
                        const std::uint8_t expected = isListed ? sampleOf(c, plane, x, y) : decodedB.at(plane, x, y);
                        if (shown.at(plane, x, y) != expected && ++wrong <= 5)
                            ADD_FAILURE() << "plane " << plane << " at " << x << "," << y << " (macroblock " << mb
                                          << (isListed ? ", listed" : "") << "): " << int(shown.at(plane, x, y))
                                          << " for " << int(expected);
                        if (isListed && sampleOf(c, plane, x, y) != decodedB.at(plane, x, y)) ++fromC;
                    }
            }
            EXPECT_EQ(wrong, 0);
            // The listed macroblocks show something B did not.
            if (!listed.empty()) EXPECT_GT(fromC, int(listed.size()) * 100);
        }
}

// The macroblocks that `rects` touch, ascending.
std::vector<std::uint32_t> macroblocksOf(const std::vector<platform::PictureRect>& rects, int widthMbs, int heightMbs) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rects)
        for (int y = std::max(r.top, 0) / 16; y <= std::min(r.bottom - 1, heightMbs * 16 - 1) / 16; ++y)
            for (int x = std::max(r.left, 0) / 16; x <= std::min(r.right - 1, widthMbs * 16 - 1) / 16; ++x)
                out.push_back(std::uint32_t(y * widthMbs + x));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A pointer moving over a still picture, as the host would send it: x264
// codes every other picture, told what changed since its last one, and a
// copy picture between each two carries what changed since then. Forty
// rounds, so that the frame numbers wrap (x264 counts them in a few bits: 4 at ultrafast):
// every x264 picture decodes as it does without the copy pictures, and
// every copy picture shows its source where it changed and x264's picture
// before it everywhere else (the copy picture refers to the latest of
// x264's reference pictures alone).
TEST(H264CopyPicture, FollowsAPointerBetweenX264sPicturesAsTheFrameNumbersWrap) {
    // The presets the host uses, and one with three reference pictures.
    for (const EncoderPreset preset : {EncoderPreset::ultrafast, EncoderPreset::ultrafastHex, EncoderPreset::superfast,
                                       EncoderPreset::veryfast, EncoderPreset::medium}) {
        SCOPED_TRACE(presetName(preset));
        constexpr int w = 176, h = 144, widthMbs = 11, heightMbs = 9;
        const platform::CapturedImage still = *DesktopClip(w, h).frame(3);
        // The pointer at step `i`: a 12x19 patch gliding down and across,
        // off the right edge at the end.
        const auto pointerAt = [](int i) {
            const int x = (i * 5) % 190 - 8, y = (i * 3) % 150 - 6;
            return platform::PictureRect{x, y, x + 12, y + 19};
        };
        const auto picture = [&](int i) {
            platform::CapturedImage image = still;
            const auto r = pointerAt(i);
            for (int y = std::max(r.top, 0); y < std::min(r.bottom, h); ++y)
                for (int x = std::max(r.left, 0); x < std::min(r.right, w); ++x) {
                    image.planes[0].bytes[std::size_t(y * w + x)] = std::uint8_t(x - r.left == y - r.top ? 0 : 250);
                    image.planes[1].bytes[std::size_t((y / 2) * w + (x & ~1))] = std::uint8_t(40 + i);
                }
            return image;
        };
        const auto clipped = [&](platform::PictureRect r) {
            r.left = std::max(r.left, 0);
            r.top = std::max(r.top, 0);
            r.right = std::min(r.right, w);
            r.bottom = std::min(r.bottom, h);
            return r;
        };

        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()(x264Alone({w, h, 60, 2000, VideoCodec::h264, 2, preset}), buffers).value();
        H264CopyPicture writer;
        std::vector<common::Bytes> all, x264Only;
        std::vector<std::vector<std::uint32_t>> listed;  // of each copy picture
        std::vector<platform::CapturedImage> shown;      // the source of each copy picture
        for (int round = 0; round < 40; ++round) {
            const int step = 2 * round;
            ChangedArea changed = std::nullopt;
            if (round > 0)
                changed = std::vector<platform::PictureRect>{clipped(pointerAt(step - 2)), clipped(pointerAt(step - 1)),
                                                             clipped(pointerAt(step))};
            auto out = encoder->encode(picture(step), 1.0 + step / 60.0, round == 0, changed);
            ASSERT_TRUE(out.frame) << round;
            writer.follow(out.frame->data);
            ASSERT_TRUE(writer.ready()) << round;
            all.push_back(out.frame->data);
            x264Only.push_back(out.frame->data);

            shown.push_back(picture(step + 1));
            listed.push_back(macroblocksOf({pointerAt(step), pointerAt(step + 1)}, widthMbs, heightMbs));
            common::Bytes copy;
            ASSERT_TRUE(write(writer, shown.back(), listed.back(), copy)) << round;
            EXPECT_FALSE(writer.ready());
            all.push_back(std::move(copy));
        }

        std::vector<const common::Bytes*> units;
        for (const auto& unit : all) units.push_back(&unit);
        const auto with = decodeAll(units);
        units.clear();
        for (const auto& unit : x264Only) units.push_back(&unit);
        const auto without = decodeAll(units);
        ASSERT_EQ(with.size(), all.size());
        ASSERT_EQ(without.size(), x264Only.size());
        for (std::size_t round = 0; round < without.size(); ++round) {
            EXPECT_TRUE(with[2 * round] == without[round]) << "x264's picture " << round;
            const Picture& copy = with[2 * round + 1];
            int wrong = 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int scale = plane == 0 ? 16 : 8;
                for (int y = 0; y < copy.planeHeight(plane); ++y)
                    for (int x = 0; x < copy.planeWidth(plane); ++x) {
                        const auto mb = std::uint32_t((y / scale) * widthMbs + x / scale);
                        const bool isListed = std::binary_search(listed[round].begin(), listed[round].end(), mb);
                        const std::uint8_t expected =
                            isListed ? sampleOf(shown[round], plane, x, y) : without[round].at(plane, x, y);
                        if (copy.at(plane, x, y) != expected) ++wrong;
                    }
            }
            EXPECT_EQ(wrong, 0) << "copy picture " << round;
        }
    }
}

// A stream of libx264's own, made with `adjust` applied to the parameters
// the host uses (no B-frames, latency tuning, parameter sets with every
// keyframe): the access units of six pictures of 64x48, whatever comes out
// once the encoder is drained.
std::vector<common::Bytes> x264Stream(const std::function<void(x264_param_t&)>& adjust, const char* profile) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_width = 64;
    p.i_height = 48;
    p.i_csp = X264_CSP_I420;
    p.i_bframe = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    adjust(p);
    std::vector<common::Bytes> units;
    if (x264_param_apply_profile(&p, profile) < 0) {
        ADD_FAILURE() << "x264 refused profile " << profile;
        return units;
    }
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) {
        ADD_FAILURE() << "x264 refused the parameters";
        return units;
    }
    x264_picture_t in, out;
    if (x264_picture_alloc(&in, p.i_csp, p.i_width, p.i_height) < 0) {
        x264_encoder_close(encoder);
        ADD_FAILURE() << "no picture";
        return units;
    }
    // 0x01 bytes: a dark grey in 8 bits and in 16-bit samples alike.
    const bool halfHeight = (p.i_csp & X264_CSP_MASK) == X264_CSP_I420;
    for (int i = 0; i < in.img.i_plane; ++i)
        std::memset(in.img.plane[i], 0x01,
                    std::size_t(in.img.i_stride[i]) * std::size_t(i > 0 && halfHeight ? p.i_height / 2 : p.i_height));
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto take = [&](int size) {
        if (size > 0) units.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
    };
    for (int i = 0; i < 6; ++i) {
        in.i_pts = i;
        in.img.plane[0][i] = std::uint8_t(i + 2);  // something changes
        take(x264_encoder_encode(encoder, &nals, &count, &in, &out));
    }
    while (x264_encoder_delayed_frames(encoder) > 0) take(x264_encoder_encode(encoder, &nals, &count, nullptr, &out));
    x264_picture_clean(&in);
    x264_encoder_close(encoder);
    return units;
}

// Ready only for a stream it can write for, once it follows a reference
// picture and not again until the next one after a write; a list of
// macroblocks it cannot write, or an image of another size, is refused
// and nothing appended.
TEST(H264CopyPicture, WritesOnlyWhereItCanAndOnlyOnceBetweenTwoPictures) {
    H264CopyPicture writer;
    common::Bytes out;
    DesktopClip clip(176, 144);
    const platform::CapturedImage image = *clip.frame(0);
    EXPECT_FALSE(writer.ready());
    EXPECT_EQ(writer.widthInMacroblocks(), 0);
    EXPECT_EQ(writer.heightInMacroblocks(), 0);
    EXPECT_FALSE(write(writer, image, {}, out));
    EXPECT_TRUE(out.empty());

    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(x264Alone({176, 144, 60, 2000, VideoCodec::h264, 2}), buffers).value();
    std::vector<common::Bytes> units;
    const auto next = [&] {
        auto encoded = encoder->encode(image, 1.0 + double(units.size()) / 60, units.empty());
        units.push_back(encoded.frame.value().data);
        return units.back();
    };
    writer.follow(next());
    ASSERT_TRUE(writer.ready());
    EXPECT_EQ(writer.widthInMacroblocks(), 11);
    EXPECT_EQ(writer.heightInMacroblocks(), 9);

    struct Refused {
        const char* name;
        std::vector<std::uint32_t> macroblocks;
        int width, height;
    };
    const Refused refused[] = {
        {"past the last macroblock", {3, 99}, 176, 144},
        {"far past it", {0xffffffffu}, 176, 144},
        {"not ascending", {5, 3}, 176, 144},
        {"twice", {4, 4}, 176, 144},
        {"a narrower image", {1}, 160, 144},
        {"a wider image", {1}, 177, 144},
        {"a lower image", {1}, 176, 128},
        {"no image", {1}, 0, 0},
    };
    for (const Refused& r : refused) {
        out.assign(3, 7);
        EXPECT_FALSE(writer.write(image.planes[0].bytes.data(), 176, image.planes[1].bytes.data(), 176, r.width,
                                  r.height, r.macroblocks, out))
            << r.name;
        EXPECT_EQ(out, common::Bytes(3, 7)) << r.name;
        EXPECT_TRUE(writer.ready()) << r.name;
    }
    // A stride shorter than a row.
    EXPECT_FALSE(writer.write(image.planes[0].bytes.data(), 100, image.planes[1].bytes.data(), 176, 176, 144,
                              std::vector<std::uint32_t>{1}, out));

    // One copy picture between two of x264's.
    out.clear();
    EXPECT_TRUE(write(writer, image, {98}, out));
    EXPECT_FALSE(writer.ready());
    const std::size_t written = out.size();
    EXPECT_FALSE(write(writer, image, {98}, out));
    EXPECT_EQ(out.size(), written);
    writer.follow(next());
    EXPECT_TRUE(writer.ready());

    // Nothing it can read: not ready until x264's next picture.
    const common::Bytes unreadable[] = {
        {},
        {0, 0, 0, 1, 0x41},                    // a slice cut after its header byte
        {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80},  // an SEI and no slice
        {0, 0, 0, 1, 0xc1, 0x9a},              // forbidden bit set
        {0, 0, 0, 1, 0x41, 0xd8, 0x80},        // a slice of a picture parameter set never seen (id 2)
        {0, 0, 0, 1, 0x41, 0x58, 0x80, 0x80},  // not the picture's first slice
    };
    for (const common::Bytes& unit : unreadable) {
        writer.follow(unit);
        EXPECT_FALSE(writer.ready()) << common::hex(unit);
        writer.follow(next());
        EXPECT_TRUE(writer.ready()) << "after " << common::hex(unit);
    }

    // x264's pictures other than the first one: reference pictures.
    for (int i = 0; i < 3; ++i) {
        writer.follow(next());
        EXPECT_TRUE(writer.ready()) << i;
    }
    // The same stream read only from where the parameter sets came.
    H264CopyPicture late;
    for (std::size_t i = 1; i < units.size(); ++i) {
        late.follow(units[i]);
        EXPECT_FALSE(late.ready()) << i;
    }

    // The copy pictures written here decode (a lone one after the whole stream).
    VideoDecoder decoder(VideoCodec::h264);
    for (const common::Bytes& unit : units) EXPECT_EQ(decoder.decode(unit), 1);
    out.clear();
    ASSERT_TRUE(write(writer, image, {0, 50, 98}, out));
    EXPECT_EQ(decoder.decode(out), 1);
    EXPECT_EQ(decoder.errors(), 0);
}

// Streams it cannot write for: frame numbers for B-frames (picture order
// count type 0), 4:4:4, fields, 10 bits, and x264 using the copy picture's
// own parameter set id. x264 as the host sets it is taken.
TEST(H264CopyPicture, RefusesStreamsItCannotWriteFor) {
    struct Case {
        const char* name;
        std::function<void(x264_param_t&)> adjust;
        const char* profile;
        bool taken;
        // Its sequence parameter set is read (the size known).
        bool sized = taken;
    };
    const Case cases[] = {
        {"as the host sets it", [](x264_param_t&) {}, "high", true},
        {"CABAC", [](x264_param_t& p) { p.b_cabac = 1; }, "high", true},
        {"B-frames", [](x264_param_t& p) { p.i_bframe = 2; }, "high", false},
        {"4:4:4", [](x264_param_t& p) { p.i_csp = X264_CSP_I444; }, "high444", false},
        {"fields", [](x264_param_t& p) { p.b_interlaced = 1; }, "high", false},
        {"10 bits",
         [](x264_param_t& p) {
             p.i_bitdepth = 10;
             p.i_csp |= X264_CSP_HIGH_DEPTH;
         },
         "high10", false},
        {"parameter set id 1", [](x264_param_t& p) { p.i_sps_id = 1; }, "high", false, true},
        {"parameter set id 2", [](x264_param_t& p) { p.i_sps_id = 2; }, "high", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = x264Stream(c.adjust, c.profile);
        ASSERT_GE(units.size(), 6u);
        H264CopyPicture writer;
        for (const common::Bytes& unit : units) writer.follow(unit);
        EXPECT_EQ(writer.ready(), c.taken);
        std::vector<std::uint8_t> samples(64 * 48, 0x80);
        common::Bytes out;
        EXPECT_EQ(writer.write(samples.data(), 64, samples.data(), 64, 64, 48, std::vector<std::uint32_t>{0}, out),
                  c.taken);
        EXPECT_EQ(writer.widthInMacroblocks(), c.sized ? 4 : 0);
        EXPECT_EQ(writer.heightInMacroblocks(), c.sized ? 3 : 0);
        if (!c.taken) continue;
        // The stream with the copy picture at its end decodes.
        VideoDecoder decoder(VideoCodec::h264);
        for (const common::Bytes& unit : units) decoder.decode(unit);
        EXPECT_EQ(decoder.decode(out), 1);
        EXPECT_EQ(decoder.errors(), 0);
    }
}

}  // namespace
}  // namespace tolvane
