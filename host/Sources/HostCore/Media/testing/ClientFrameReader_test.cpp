#include "HostCore/Media/testing/ClientFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/FrameKind.h"
#include "HostCore/Media/testing/PictureChecks.h"
#include "HostCore/Media/testing/VideoDecoder.h"

namespace tolvane::testing {
namespace {

// A unit's payload bits, as exp-Golomb codes and plain bits.
class Bits {
public:
    Bits& ue(std::uint32_t v) {
        const std::uint64_t code = std::uint64_t(v) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        for (int i = 0; i < length; ++i) bit(0);
        for (int i = length; i >= 0; --i) bit(std::uint32_t(code >> i) & 1u);
        return *this;
    }
    Bits& bit(std::uint32_t b) {
        bits_.push_back(b != 0);
        return *this;
    }
    // The header bytes, then the bits with a stop bit, padded.
    common::Bytes unit(std::initializer_list<std::uint8_t> header) const {
        common::Bytes out(header);
        std::vector<bool> all = bits_;
        all.push_back(true);
        while (all.size() % 8 != 0) all.push_back(false);
        for (std::size_t i = 0; i < all.size(); i += 8) {
            std::uint8_t b = 0;
            for (std::size_t k = 0; k < 8; ++k) b = std::uint8_t(b << 1 | (all[i + k] ? 1 : 0));
            out.push_back(b);
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// H.264 units: an access unit delimiter, an SEI, a sequence parameter set,
// picture parameter sets 0 and 1, an IDR slice and a P slice of each.
const common::Bytes aud = {0x09, 0xf0};
const common::Bytes sei = {0x06, 0x05, 0x01, 0x80};
const common::Bytes sps = {0x67, 0x64, 0x00, 0x1f, 0xac};
const common::Bytes pps0 = Bits().ue(0).ue(0).bit(0).unit({0x68});
const common::Bytes pps1 = Bits().ue(1).ue(0).bit(0).unit({0x68});
const common::Bytes idr0 = Bits().ue(0).ue(7).ue(0).unit({0x65});
const common::Bytes p0 = Bits().ue(0).ue(5).ue(0).unit({0x41});
const common::Bytes p1 = Bits().ue(0).ue(5).ue(1).unit({0x01});
// HEVC: a delimiter, a prefix SEI, the video, sequence and picture
// parameter sets, an IDR slice and a trailing picture's slice.
const common::Bytes haud = {0x46, 0x01, 0x50};
const common::Bytes hsei = {0x4e, 0x01, 0x05, 0x80};
const common::Bytes vps = {0x40, 0x01, 0x0c, 0x01};
const common::Bytes hsps = {0x42, 0x01, 0x01, 0x01};
const common::Bytes hpps = Bits().ue(0).ue(0).unit({0x44, 0x01});
const common::Bytes hidr = Bits().bit(1).bit(0).ue(0).unit({0x26, 0x01});  // IDR_W_RADL
const common::Bytes htrail = Bits().bit(1).ue(0).unit({0x02, 0x01});      // TRAIL_R

common::Bytes frameOf(const std::vector<common::Bytes>& units) {
    common::Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Frame starts and what the reader does with each: whether it is a
// keyframe, what reaches the decoder, the picture parameter sets removed,
// and the slices that refer to one not kept. Each frame is read after a
// keyframe that brought parameter set 0 alone.
TEST(ClientFrameReader, ReadsEachFrameStartAsTheClientsDo) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<common::Bytes> frame;
        bool keyframe;
        std::vector<common::Bytes> decoded;
        int removed;
        int unkept;
        std::set<std::uint32_t> kept;  // afterwards
    };
    const VideoCodec h264 = VideoCodec::h264, hevc = VideoCodec::hevc;
    const Case cases[] = {
        {"SPS, PPS, IDR", h264, {sps, pps0, idr0}, true, {sps, pps0, idr0}, 0, 0, {0}},
        {"SPS, both PPS, IDR", h264, {sps, pps0, pps1, idr0}, true, {sps, pps0, pps1, idr0}, 0, 0, {0, 1}},
        {"AUD, SEI, SPS, PPS, IDR", h264, {aud, sei, sps, pps0, idr0}, true, {sps, pps0, idr0}, 0, 0, {0}},
        {"SEI, SPS, PPS, IDR", h264, {sei, sps, pps0, idr0}, true, {sps, pps0, idr0}, 0, 0, {0}},
        {"a slice", h264, {p0}, false, {p0}, 0, 0, {0}},
        {"AUD, slice", h264, {aud, p0}, false, {p0}, 0, 0, {0}},
        {"SEI, slice", h264, {sei, p0}, false, {p0}, 0, 0, {0}},
        {"PPS, slice", h264, {pps0, p0}, false, {p0}, 1, 0, {0}},
        {"AUD, SEI, PPS, slice", h264, {aud, sei, pps0, p0}, false, {p0}, 1, 0, {0}},
        // The fault the clients showed: the host's copy picture with its own
        // parameter set in front, never sent with a keyframe.
        {"PPS 1, its slice", h264, {pps1, p1}, false, {p1}, 1, 1, {0}},
        {"two PPS, slice", h264, {pps0, pps1, p0}, false, {p0}, 2, 0, {0}},
        {"a slice of PPS 1", h264, {p1}, false, {p1}, 0, 1, {0}},
        {"an IDR slice without SPS", h264, {idr0}, false, {idr0}, 0, 0, {0}},
        {"PPS, SPS, IDR: not a keyframe", h264, {pps1, sps, idr0}, false, {sps, idr0}, 1, 0, {0}},
        {"PPS after the slice stays", h264, {p0, pps1}, false, {p0, pps1}, 0, 0, {0}},
        {"HEVC VPS, SPS, PPS, IDR", hevc, {vps, hsps, hpps, hidr}, true, {vps, hsps, hpps, hidr}, 0, 0, {0}},
        {"HEVC AUD, SEI, VPS, SPS, PPS, IDR", hevc, {haud, hsei, vps, hsps, hpps, hidr}, true,
         {vps, hsps, hpps, hidr}, 0, 0, {0}},
        {"HEVC slice", hevc, {htrail}, false, {htrail}, 0, 0, {0}},
        {"HEVC PPS, slice", hevc, {hpps, htrail}, false, {htrail}, 1, 0, {0}},
        {"HEVC SPS, PPS, IDR without VPS", hevc, {hsps, hpps, hidr}, false, {hsps, hpps, hidr}, 0, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFrameReader reader(c.codec);
        const auto first = reader.read(frameOf(c.codec == h264 ? std::vector{sps, pps0, idr0}
                                                               : std::vector{vps, hsps, hpps, hidr}));
        ASSERT_TRUE(first.keyframe);
        ASSERT_EQ(reader.kept(), (std::set<std::uint32_t>{0}));
        const auto read = reader.read(frameOf(c.frame));
        EXPECT_EQ(read.keyframe, c.keyframe);
        EXPECT_EQ(read.decoderInput, frameOf(c.decoded));
        EXPECT_EQ(read.removedParameterSets, c.removed);
        EXPECT_EQ(read.unkeptReferences, c.unkept);
        EXPECT_EQ(reader.kept(), c.kept);
    }
}

// A keyframe's parameter sets are the ones kept: a later keyframe without
// parameter set 1 leaves a slice of it unkept.
TEST(ClientFrameReader, KeepsTheLastKeyframesParameterSetsAlone) {
    ClientFrameReader reader(VideoCodec::h264);
    EXPECT_EQ(reader.read(frameOf({p0})).unkeptReferences, 1);  // nothing kept before a keyframe
    reader.read(frameOf({sps, pps0, pps1, idr0}));
    EXPECT_EQ(reader.read(frameOf({p1})).unkeptReferences, 0);
    reader.read(frameOf({sps, pps0, idr0}));
    EXPECT_EQ(reader.kept(), (std::set<std::uint32_t>{0}));
    EXPECT_EQ(reader.read(frameOf({p1})).unkeptReferences, 1);
}

// The decoder the tests use reads as the clients do: the host's stream of
// x264 and copy pictures decodes; the same stream as the host sent it before
// (each copy picture behind its own parameter set, the keyframe without it)
// fails in every copy picture, as it did in the clients.
TEST(ClientFrameReader, TheDecoderFailsAStreamThatSendsTheCopyPicturesParameterSetOnlyWithThem) {
    const int w = 640, h = 368;
    const platform::CapturedImage still = *DesktopClip(w, h).frame(2);
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()({w, h, 60, 20000, VideoCodec::h264, 2}, buffers).value();
    std::vector<common::Bytes> sent, asBefore;
    std::string kinds;
    platform::CapturedImage before = still;
    for (int i = 0; i < 12; ++i) {
        platform::CapturedImage image = still;
        drawPointer(image, 40 + i * 13, 30 + i * 7);
        const auto out = encoder->encode(image, 1.0 + i / 60.0, i == 0, changedBlocks(before, image));
        before = image;
        ASSERT_TRUE(out.frame);
        const char kind = frameKind(*out.frame);
        kinds += kind;
        sent.push_back(out.frame->data);
        // As before: parameter set 1 taken out of the keyframe and put in
        // front of each copy picture.
        common::Bytes old;
        for (const common::ByteView unit : AnnexB::units(out.frame->data)) {
            if (roleOf(unit[0], VideoCodec::h264) == UnitRole::pps && pictureParameterSetId(unit, VideoCodec::h264) == 1u)
                continue;
            if (kind == 'c' && roleOf(unit[0], VideoCodec::h264) == UnitRole::slice) {
                old.insert(old.end(), {0, 0, 0, 1});
                old.insert(old.end(), pps1.begin(), pps1.end());
            }
            old.insert(old.end(), {0, 0, 0, 1});
            old.insert(old.end(), unit.begin(), unit.end());
        }
        asBefore.push_back(old);
    }
    const auto copies = std::count(kinds.begin(), kinds.end(), 'c');
    ASSERT_GT(copies, 3) << kinds;
    VideoDecoder decoder(VideoCodec::h264), old(VideoCodec::h264);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(decoder.decode(sent[i]), 1) << i;
        old.decode(asBefore[i]);
    }
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.removedParameterSets(), 0);
    EXPECT_EQ(old.removedParameterSets(), copies);
    EXPECT_GE(old.errors(), copies);
}

}  // namespace
}  // namespace tolvane::testing
