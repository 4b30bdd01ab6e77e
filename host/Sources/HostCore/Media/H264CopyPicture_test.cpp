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

#include "HostCore/Media/AnnexB.h"
#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/testing/ClientFrameReader.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/VideoDecoder.h"

namespace tolvane {
namespace {

using testing::DesktopClip;
using testing::PayloadBits;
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

std::vector<Picture> decodeAll(const std::vector<common::Bytes>& units) {
    std::vector<const common::Bytes*> pointers;
    for (const auto& unit : units) pointers.push_back(&unit);
    return decodeAll(pointers);
}

// The stream sent decodes to the very pictures x264's own does.
void expectSamePictures(const std::vector<common::Bytes>& sent, const std::vector<common::Bytes>& x264s) {
    const auto rewritten = decodeAll(sent);
    const auto own = decodeAll(x264s);
    ASSERT_EQ(rewritten.size(), own.size());
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_TRUE(rewritten[i] == own[i]) << "picture " << i;
}

// The units of an access unit: each NAL unit's bytes after its start code.
std::vector<common::Bytes> nalUnits(const common::Bytes& unit) {
    std::vector<common::Bytes> out;
    for (const common::ByteView nal : AnnexB::units(unit)) out.emplace_back(nal.begin(), nal.end());
    return out;
}

// The picture order count each access unit's first slice carries, read as
// a decoder reads it: -1 for a unit without a slice, or under a sequence
// parameter set that does not count the order in 16 bits.
std::vector<int> orderCounts(const std::vector<common::Bytes>& stream) {
    std::vector<int> counts;
    int log2MaxFrameNum = 0;
    bool counted = false;
    for (const common::Bytes& unit : stream) {
        int count = -1;
        for (const common::Bytes& nal : nalUnits(unit)) {
            const int type = nal[0] & 0x1f;
            PayloadBits r(nal);
            if (type == 7) {
                const std::uint32_t profile = r.bits(8);
                r.bits(16);
                r.ue();  // seq_parameter_set_id
                if (profile == 100) {
                    r.ue();
                    r.ue();
                    r.ue();
                    r.bits(2);
                }
                log2MaxFrameNum = int(r.ue()) + 4;
                counted = r.ue() == 0 && r.ue() == 16 - 4;
            } else if ((type == 1 || type == 5) && count < 0 && counted) {
                r.ue();  // first_mb_in_slice
                r.ue();  // slice_type
                r.ue();  // pic_parameter_set_id
                r.bits(log2MaxFrameNum);
                if (type == 5) r.ue();  // idr_pic_id
                count = int(r.bits(16));
            }
        }
        counts.push_back(count);
    }
    return counts;
}

// The order the stream sent counts: 0 at each IDR picture, 2 more at every
// picture after it.
void expectCountedOrder(const std::vector<common::Bytes>& sent) {
    const auto counts = orderCounts(sent);
    int expected = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        bool idr = false;
        for (const common::Bytes& nal : nalUnits(sent[i])) idr = idr || (nal[0] & 0x1f) == 5;
        expected = idr ? 0 : (expected + 2) % 65536;
        EXPECT_EQ(counts[i], expected) << "unit " << i;
    }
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
// x264's own stream without it. For CAVLC (ultrafast, Constrained
// Baseline) and CABAC (superfast, High) streams, a picture whose last
// macroblock row is cut by its edge and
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
            std::vector<common::Bytes> x264s, sent;  // x264's units, and as the writer sent them
            const auto encode = [&](const platform::CapturedImage& image, int i, const ChangedArea& changed) {
                auto out = encoder->encode(image, 1.0 + i / 60.0, i == 0, changed);
                EXPECT_EQ(out.status, 0);
                EXPECT_TRUE(out.frame);
                x264s.push_back(out.frame ? out.frame->data : common::Bytes{});
                sent.emplace_back();
                EXPECT_TRUE(writer.adopt(x264s.back(), sent.back()));
            };
            encode(a, 0, std::nullopt);
            encode(b, 1, std::nullopt);
            ASSERT_TRUE(writer.ready());
            EXPECT_EQ(writer.widthInMacroblocks(), widthMbs);
            EXPECT_EQ(writer.heightInMacroblocks(), heightMbs);

            common::Bytes copy = {0xaa};  // appended to, not replaced
            ASSERT_TRUE(write(writer, c, listed, copy));
            EXPECT_EQ(copy[0], 0xaa);
            copy.erase(copy.begin());
            EXPECT_LE(copy.size(), H264CopyPicture::sizeFor(listed.size()));
            EXPECT_TRUE(writer.ready());
            // D shows C; its encoder is told what changed since B.
            encode(c, 2, rectsOf(widthMbs, listed));
            EXPECT_TRUE(writer.ready());

            expectCountedOrder({sent[0], sent[1], copy, sent[2]});
            const auto with = decodeAll({&sent[0], &sent[1], &copy, &sent[2]});
            const auto without = decodeAll({&x264s[0], &x264s[1], &x264s[2]});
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
// codes a picture now and then, told what changed since its last one, and
// the copy pictures between each two (none to three in a row) carry what
// changed since x264's last one. Forty rounds, so that the frame numbers
// wrap (x264 counts them in a few bits: 4 at ultrafast): every x264
// picture decodes as it does in x264's own stream without the copy
// pictures, and every copy picture shows its source where it changed and
// x264's picture before it everywhere else (the copy picture refers to the
// latest of x264's reference pictures alone).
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
        // Of each copy picture: the round, the macroblocks it lists, its source.
        std::vector<int> roundOf;
        std::vector<std::vector<std::uint32_t>> listed;
        std::vector<platform::CapturedImage> shown;
        int step = 0, previous = 0;  // the step of this round's x264 picture, and of the one before
        for (int round = 0; round < 40; ++round) {
            // The steps since x264's last picture, each of which the copy
            // pictures after it carry.
            const int copies = round % 4, first = step;
            ChangedArea changed = std::nullopt;
            if (round > 0) {
                changed = std::vector<platform::PictureRect>{};
                for (int i = previous; i <= step; ++i) changed->push_back(clipped(pointerAt(i)));
            }
            auto out = encoder->encode(picture(step), 1.0 + step / 60.0, round == 0, changed);
            ASSERT_TRUE(out.frame) << round;
            x264Only.push_back(out.frame->data);
            all.emplace_back();
            ASSERT_TRUE(writer.adopt(out.frame->data, all.back())) << round;
            ASSERT_TRUE(writer.ready()) << round;
            for (int c = 1; c <= copies; ++c) {
                std::vector<platform::PictureRect> since;
                for (int i = first; i <= step + c; ++i) since.push_back(pointerAt(i));
                shown.push_back(picture(step + c));
                listed.push_back(macroblocksOf(since, widthMbs, heightMbs));
                roundOf.push_back(round);
                all.emplace_back();
                ASSERT_TRUE(write(writer, shown.back(), listed.back(), all.back())) << round;
                EXPECT_TRUE(writer.ready());
            }
            previous = step;
            step += copies + 1;
        }

        expectCountedOrder(all);
        const auto with = decodeAll(all);
        const auto without = decodeAll(x264Only);
        ASSERT_EQ(with.size(), all.size());
        ASSERT_EQ(without.size(), x264Only.size());
        std::size_t at = 0, copyIndex = 0;
        for (std::size_t round = 0; round < without.size(); ++round) {
            EXPECT_TRUE(with[at++] == without[round]) << "x264's picture " << round;
            for (; copyIndex < roundOf.size() && roundOf[copyIndex] == int(round); ++copyIndex) {
                const Picture& copy = with[at++];
                int wrong = 0;
                for (int plane = 0; plane < 3; ++plane) {
                    const int scale = plane == 0 ? 16 : 8;
                    for (int y = 0; y < copy.planeHeight(plane); ++y)
                        for (int x = 0; x < copy.planeWidth(plane); ++x) {
                            const auto mb = std::uint32_t((y / scale) * widthMbs + x / scale);
                            const auto& list = listed[copyIndex];
                            const bool isListed = std::binary_search(list.begin(), list.end(), mb);
                            const std::uint8_t expected =
                                isListed ? sampleOf(shown[copyIndex], plane, x, y) : without[round].at(plane, x, y);
                            if (copy.at(plane, x, y) != expected) ++wrong;
                        }
                }
                EXPECT_EQ(wrong, 0) << "copy picture " << copyIndex << " after x264's picture " << round;
            }
        }
        EXPECT_EQ(copyIndex, roundOf.size());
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

// Ready only for a stream it can write for, once it takes a reference
// picture, and then for any number of copy pictures in a row; a list of
// macroblocks it cannot write, or an image of another size, is refused
// and nothing appended.
TEST(H264CopyPicture, WritesOnlyWhereItCanAndAnyNumberBetweenTwoPictures) {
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
    std::vector<common::Bytes> units, sent;  // x264's, and what goes to the client
    const auto next = [&](bool keyframe = false) {
        auto encoded = encoder->encode(image, 1.0 + double(units.size()) / 60, units.empty() || keyframe);
        units.push_back(encoded.frame.value().data);
        return units.back();
    };
    // Takes x264's next unit; what it sends goes into `sent`.
    const auto adopt = [&](const common::Bytes& unit) {
        common::Bytes adopted = {0xaa};  // replaced
        const bool taken = writer.adopt(unit, adopted);
        if (taken)
            sent.push_back(adopted);
        else
            EXPECT_TRUE(adopted.empty());
        return taken;
    };
    ASSERT_TRUE(adopt(next()));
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

    // Copy pictures in a row, then x264's next picture.
    for (int i = 0; i < 3; ++i) {
        out.clear();
        EXPECT_TRUE(write(writer, image, {std::uint32_t(96 + i)}, out)) << i;
        EXPECT_TRUE(writer.ready()) << i;
        sent.push_back(out);
    }
    EXPECT_TRUE(adopt(next()));
    EXPECT_TRUE(writer.ready());

    // A unit without a picture goes as it is, and the next picture of
    // x264's is waited for; a picture it cannot read is refused (not to be
    // sent), and so is every copy picture until an IDR picture.
    struct Unreadable {
        common::Bytes unit;
        bool refused;
    };
    const Unreadable unreadable[] = {
        {{}, false},
        {{0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80}, false},  // an SEI and no slice
        {{0, 0, 0, 1, 0x41}, true},                     // a slice cut after its header byte
        {{0, 0, 0, 1, 0xc1, 0x9a}, true},               // forbidden bit set
        {{0, 0, 0, 1, 0x41, 0xd8, 0x80}, true},         // a slice of a picture parameter set never seen (id 2)
        {{0, 0, 0, 1, 0x41, 0x58, 0x80, 0x80}, true},   // not the picture's first slice
    };
    for (const Unreadable& u : unreadable) {
        common::Bytes adopted;
        EXPECT_EQ(writer.adopt(u.unit, adopted), !u.refused) << common::hex(u.unit);
        if (!u.refused) EXPECT_EQ(adopted, u.unit) << common::hex(u.unit);
        EXPECT_FALSE(writer.ready()) << common::hex(u.unit);
        EXPECT_TRUE(adopt(next()));
        EXPECT_EQ(writer.ready(), !u.refused) << "after " << common::hex(u.unit);
        if (!u.refused) continue;
        EXPECT_FALSE(write(writer, image, {1}, out));
        EXPECT_TRUE(adopt(next(true)));
        EXPECT_TRUE(writer.ready()) << "after " << common::hex(u.unit) << " and an IDR picture";
    }

    // x264's pictures other than the first one: reference pictures.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(adopt(next()));
        EXPECT_TRUE(writer.ready()) << i;
    }
    // The same stream taken only from where the parameter sets came: it
    // goes as it is, without copy pictures.
    H264CopyPicture late;
    std::size_t taken = 0;
    for (std::size_t i = 1; i < units.size() && units[i][4] != 0x67; ++i, ++taken) {  // up to an IDR picture's parameter set
        common::Bytes adopted;
        EXPECT_TRUE(late.adopt(units[i], adopted));
        EXPECT_EQ(adopted, units[i]) << i;
        EXPECT_FALSE(late.ready()) << i;
    }
    EXPECT_GE(taken, 3u);

    // What was sent decodes, a picture a unit (copy pictures after the whole
    // stream too).
    VideoDecoder decoder(VideoCodec::h264);
    for (const common::Bytes& unit : sent) EXPECT_EQ(decoder.decode(unit), 1);
    for (int i = 0; i < 2; ++i) {
        out.clear();
        ASSERT_TRUE(write(writer, image, {0, 50, 98}, out));
        EXPECT_EQ(decoder.decode(out), 1);
    }
    EXPECT_EQ(decoder.errors(), 0);
}

// Every IDR picture it rewrites carries the copy pictures' picture
// parameter set right behind x264's (and before x264's SEI), the clients
// taking parameter sets from a keyframe's start only; a copy picture is its
// slice alone, of that parameter set. A sequence parameter set that comes
// without an IDR picture (a new size) stops the copy pictures until an IDR
// picture brings the copy pictures' parameter set again.
TEST(H264CopyPicture, CarriesItsParameterSetInEveryKeyframeBehindX264s) {
    DesktopClip clip(176, 144);
    const platform::CapturedImage image = *clip.frame(0);
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(x264Alone({176, 144, 60, 2000, VideoCodec::h264, 2}), buffers).value();
    int count = 0;
    const auto next = [&](bool keyframe) {
        return encoder->encode(image, 1.0 + count++ / 60.0, keyframe).frame.value().data;
    };
    // A unit's NAL types, with the picture parameter set ids a slice or a
    // parameter set names ("8:1": picture parameter set 1).
    const auto shape = [](const common::Bytes& unit) {
        std::string out;
        for (const common::Bytes& nal : nalUnits(unit)) {
            const int type = nal[0] & 0x1f;
            out += (out.empty() ? "" : " ") + std::to_string(type);
            if (type == 8 || type == 1 || type == 5) {
                PayloadBits r(nal);
                if (type != 8) {
                    r.ue();
                    r.ue();
                }
                out += ":" + std::to_string(r.ue());
            }
        }
        return out;
    };
    // x264's own first keyframe brings its SEI behind its parameter sets.
    const auto other = x264Stream([](x264_param_t&) {}, "high");  // 64x48
    ASSERT_FALSE(other.empty());
    {
        H264CopyPicture writer;
        common::Bytes sent;
        ASSERT_TRUE(writer.adopt(other[0], sent));
        EXPECT_EQ(shape(other[0]), "7 8:0 6 5:0");
        EXPECT_EQ(shape(sent), "7 8:0 8:1 6 5:0");
        EXPECT_TRUE(writer.ready());
    }
    H264CopyPicture writer;
    common::Bytes sent, copy;
    ASSERT_TRUE(writer.adopt(next(true), sent));
    EXPECT_EQ(shape(sent), "7 8:0 8:1 5:0");
    ASSERT_TRUE(writer.ready());
    ASSERT_TRUE(write(writer, image, {3, 4}, copy));
    EXPECT_EQ(shape(copy), "1:1");
    for (int i = 0; i < 3; ++i) {
        const common::Bytes unit = next(i == 1);
        ASSERT_TRUE(writer.adopt(unit, sent));
        EXPECT_EQ(shape(sent), i == 1 ? "7 8:0 8:1 5:0" : "1:0") << i;
        EXPECT_TRUE(writer.ready());
    }

    // A sequence parameter set (of another size) in front of a picture that
    // is not an IDR one.
    common::Bytes withSps;
    for (const common::Bytes& nal : nalUnits(other[0]))
        if ((nal[0] & 0x1f) == 7) {
            withSps.insert(withSps.end(), {0, 0, 0, 1});
            withSps.insert(withSps.end(), nal.begin(), nal.end());
        }
    const common::Bytes picture = next(false);
    withSps.insert(withSps.end(), picture.begin(), picture.end());
    writer.adopt(withSps, sent);
    EXPECT_FALSE(writer.ready());
    copy.clear();
    EXPECT_FALSE(write(writer, image, {3}, copy));
    ASSERT_TRUE(writer.adopt(next(true), sent));
    EXPECT_EQ(shape(sent), "7 8:0 8:1 5:0");
    EXPECT_TRUE(writer.ready());
    EXPECT_TRUE(write(writer, image, {3}, copy));
}

// Streams it cannot write for, which go as they are: frame numbers for
// B-frames (picture order count type 0), 4:4:4, fields, 10 bits, and x264
// using the copy picture's own parameter set id. x264 as the host sets it
// is taken.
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
        std::vector<common::Bytes> sent(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_TRUE(writer.adopt(units[i], sent[i]));
            // A stream it cannot write for goes as it is.
            if (!c.taken && !c.sized) EXPECT_EQ(sent[i], units[i]) << i;
        }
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
        for (const common::Bytes& unit : sent) decoder.decode(unit);
        EXPECT_EQ(decoder.decode(out), 1);
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// x264's stream, rewritten to count its pictures' order itself, decodes to
// the very pictures x264's own does, one picture out for each unit in: for
// CAVLC (ultrafast) and CABAC (superfast), a large picture and a small one,
// across IDR pictures in the middle and the frame numbers' wrap. No
// emulated start code is left in a unit (the order count of an IDR
// picture, 0, puts two zero bytes in its slice header).
TEST(H264CopyPicture, RewritesX264sStreamToDecodeToTheSamePictures) {
    struct Stream {
        const char* name;
        EncoderPreset preset;
        int width, height, pictures;
    };
    const Stream streams[] = {
        {"ultrafast 1920x1080", EncoderPreset::ultrafast, 1920, 1080, 24},
        {"superfast 1920x1080", EncoderPreset::superfast, 1920, 1080, 24},
        {"ultrafast 176x144", EncoderPreset::ultrafast, 176, 144, 60},
        {"superfast 176x144", EncoderPreset::superfast, 176, 144, 60},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        DesktopClip clip(stream.width, stream.height);
        common::BufferPool buffers;
        auto encoder = softwareVideoEncoders()(
                           x264Alone({stream.width, stream.height, 60, 6000, VideoCodec::h264, 2, stream.preset}),
                           buffers)
                           .value();
        H264CopyPicture writer;
        std::vector<common::Bytes> x264s, sent;
        int idrs = 0;
        for (int i = 0; i < stream.pictures; ++i) {
            // IDR pictures at the start, at 5 and 2 before the end: the last
            // run is more than 16 pictures long.
            const bool keyframe = i == 0 || i == 5 || i == stream.pictures - 2;
            auto out = encoder->encode(*clip.frame(i * 3), 1.0 + i / 60.0, keyframe);
            ASSERT_TRUE(out.frame) << i;
            x264s.push_back(out.frame->data);
            sent.emplace_back();
            ASSERT_TRUE(writer.adopt(x264s.back(), sent.back())) << i;
            EXPECT_TRUE(writer.ready()) << i;
            for (const common::Bytes& nal : nalUnits(sent.back())) {
                if ((nal[0] & 0x1f) == 5) ++idrs;
                for (std::size_t k = 2; k < nal.size(); ++k)
                    EXPECT_FALSE(nal[k - 2] == 0 && nal[k - 1] == 0 && nal[k] <= 2)
                        << "an emulated start code in picture " << i << " at " << k;
            }
        }
        EXPECT_GE(idrs, 3);
        expectCountedOrder(sent);
        expectSamePictures(sent, x264s);
    }
}

// A unit it cannot take. An IDR picture with its parameter sets goes as x264
// wrote it, and the rest of the stream with it, until an IDR picture it can
// rewrite whole: so a slice of a picture parameter set that gives a bottom
// field its own order (which it does not write), or a slice it cannot read.
// Any other picture it cannot read after the stream's order was rewritten
// is refused (the caller asks x264 for an IDR picture instead). The stream
// sent decodes to x264's pictures.
TEST(H264CopyPicture, AUnitItCannotRewriteGoesAsItIsAtAnIdrPictureAndIsRefusedElsewhere) {
    constexpr int w = 176, h = 144;
    DesktopClip clip(w, h);
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()(x264Alone({w, h, 60, 2000, VideoCodec::h264, 2}), buffers).value();
    int count = 0;
    const auto next = [&](bool keyframe) {
        auto out = encoder->encode(*clip.frame(count), 1.0 + count / 60.0, keyframe);
        ++count;
        return out.frame.value().data;
    };
    // Each NAL unit of `unit` as `change` leaves it (a 4-byte start code each).
    const auto changed = [](const common::Bytes& unit, void (*change)(common::Bytes& nal)) {
        common::Bytes out;
        for (common::Bytes nal : nalUnits(unit)) {
            change(nal);
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
        }
        return out;
    };
    struct Case {
        const char* name;
        void (*change)(common::Bytes& nal);
    };
    const Case cases[] = {
        // pps_id 0, sps_id 0, entropy_coding_mode_flag, then the flag.
        {"bottom field order", [](common::Bytes& nal) { if ((nal[0] & 0x1f) == 8) nal[1] |= 0x10; }},
        {"slice cut", [](common::Bytes& nal) { if ((nal[0] & 0x1f) == 5) nal.resize(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264CopyPicture writer;
        std::vector<common::Bytes> x264s, sent;
        const auto take = [&](const common::Bytes& unit) {
            sent.emplace_back();
            const bool taken = writer.adopt(unit, sent.back());
            if (taken) x264s.push_back(unit);
            else sent.pop_back();
            return taken;
        };
        ASSERT_TRUE(take(next(true)));
        ASSERT_TRUE(take(next(false)));
        EXPECT_TRUE(writer.ready());
        // A picture it cannot read after the order was rewritten: refused.
        common::Bytes adopted = {1};
        EXPECT_FALSE(writer.adopt(common::Bytes{0, 0, 0, 1, 0x41, 0x80}, adopted));
        EXPECT_TRUE(adopted.empty());
        EXPECT_FALSE(writer.ready());
        ASSERT_TRUE(take(next(false)));
        EXPECT_FALSE(writer.ready());

        // The IDR picture it cannot rewrite goes as it is, x264's pictures
        // after it too.
        const common::Bytes idr = changed(next(true), c.change);
        ASSERT_TRUE(take(idr));
        EXPECT_EQ(sent.back(), idr);
        EXPECT_FALSE(writer.ready());
        if (std::string(c.name) == "slice cut") {
            // Nothing after an IDR picture that does not decode.
            sent.pop_back();
            x264s.pop_back();
        } else {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(take(next(false)));
                EXPECT_EQ(sent.back(), x264s.back());
                EXPECT_FALSE(writer.ready());
            }
        }
        // Until an IDR picture it can rewrite.
        ASSERT_TRUE(take(next(true)));
        EXPECT_NE(sent.back(), x264s.back());
        EXPECT_TRUE(writer.ready());
        ASSERT_TRUE(take(next(false)));
        EXPECT_TRUE(writer.ready());

        expectSamePictures(sent, x264s);
    }
}

}  // namespace
}  // namespace tolvane
