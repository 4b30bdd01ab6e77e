/*
 * Checks the conversion of length-prefixed samples into start-code streams, the splitting of such
 * a stream into units, and the rule for which parameter sets a frame may bring. Two helpers frame
 * the same units in both ways, so that a conversion case lists units instead of raw bytes on
 * either side. Most checks are tables whose case name is printed on failure.
 */
#include "HostCore/Media/AnnexB.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using common::Bytes;

// Builds a sample as the converter reads it: {0x65, 0x88, 0x84} becomes 00 00 00 03 65 88 84. An
// empty unit yields just a zero length, which the cases use to end the walk early.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        std::uint8_t len[4];
        common::storeBE32(len, std::uint32_t(u.size()));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes annexB(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// For H.264 the low five bits of the first byte are the type: 0x67 gives 7 and 0x68 gives 8,
// neither a slice nor a unit that is dropped in front of one.
const Bytes sps = {0x67, 0x42, 0xC0, 0x1F}, pps = {0x68, 0xCE, 0x3C, 0x80};
// 0x65 is type 5, a slice, and 0x06 is type 6, SEI. In the samples u2 comes after u1, so it is
// kept: only SEI ahead of the first slice is left out.
const Bytes u1 = {0x65, 0x88, 0x84}, u2 = {0x06, 0x05}, u3 = {0x65, 0x11, 0x22, 0x33, 0x44};

TEST(AnnexB, ConvertsSamples) {
    const VideoFormatDescription h264{VideoCodec::h264, {sps, pps}};
    const VideoFormatDescription withUnreadable{VideoCodec::h264, {sps, std::nullopt, pps}};
    const Bytes three = lengthPrefixed({u1, u2, u3});
    // The walk stops at the zero length, so u3 behind it is not reached although it is whole.
    Bytes zeroInMiddle = lengthPrefixed({u1, {}, u3});
    Bytes overlong = lengthPrefixed({u1, u2, u3});
    // The offset is 4 + 3 + 4 + 2 = 13, where the length field of u3 starts. It now says 6 with 5
    // bytes left: the unit would end at 23 in a sample of 22 bytes, so it is not copied.
    common::storeBE32(overlong.data() + 4 + u1.size() + 4 + u2.size(), 6);  // promises one byte too many
    Bytes trailing = three;
    // After u3 ends at 22 the next unit would start at 26, past the 24 bytes there are, so no
    // length is read from the two extra bytes.
    trailing.insert(trailing.end(), {0x00, 0x00});  // fewer than four bytes left

    struct Case { const char* name; Bytes data; std::optional<bool> notSync; const VideoFormatDescription* format;
                  VideoCodec codec; Bytes expected; bool keyframe; };
    const Case cases[] = {
        {"keyframe with parameter sets", three, false, &h264, VideoCodec::h264, annexB({sps, pps, u1, u2, u3}), true},
        {"not sync", three, true, &h264, VideoCodec::h264, annexB({u1, u2, u3}), false},
        {"no attachments: keyframe", three, std::nullopt, &h264, VideoCodec::h264, annexB({sps, pps, u1, u2, u3}), true},
        {"keyframe without format", three, std::nullopt, nullptr, VideoCodec::h264, annexB({u1, u2, u3}), true},
        {"unreadable set skipped", three, false, &withUnreadable, VideoCodec::h264, annexB({sps, pps, u1, u2, u3}), true},
        {"format of the other codec", three, false, &h264, VideoCodec::hevc, annexB({u1, u2, u3}), true},
        {"zero length ends the walk", zeroInMiddle, true, &h264, VideoCodec::h264, annexB({u1}), false},
        {"overlong last unit dropped", overlong, true, &h264, VideoCodec::h264, annexB({u1, u2}), false},
        {"trailing bytes ignored", trailing, true, &h264, VideoCodec::h264, annexB({u1, u2, u3}), false},
        {"first length zero, keyframe", lengthPrefixed({{}, u1}), false, &h264, VideoCodec::h264, annexB({sps, pps}), true},
        {"first length zero, not sync", lengthPrefixed({{}, u1}), true, &h264, VideoCodec::h264, {}, false},
        {"empty sample", {}, true, nullptr, VideoCodec::h264, {}, false},
    };
    for (const Case& c : cases) {
        // An empty sample still gives a view that is present, so it converts to an empty result;
        // only a missing view gives none.
        CompressedSample sample{common::ByteView(c.data), c.notSync, c.format};
        const auto result = AnnexB::convert(sample, c.codec);
        // An assertion that ends the test, because the lines after it dereference the result.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->data, c.expected) << c.name;
        EXPECT_EQ(result->isKeyframe, c.keyframe) << c.name;
    }
}

// A keyframe must be its parameter sets directly followed by its first
// slice: delimiters and SEI units in front of that slice are left out, the
// ones after it stay where they are.
TEST(AnnexB, NothingComesBetweenParameterSetsAndTheFirstSlice) {
    const VideoFormatDescription h264{VideoCodec::h264, {sps, pps}};
    const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xC1};
    const VideoFormatDescription hevc{VideoCodec::hevc, {vps, hsps, hpps}};
    // H.264 types by the low five bits: 0x09 is 9 (delimiter), 0x06 is 6 (SEI), 0x65 is 5 and 0x41
    // is 1 (both slices).
    const Bytes aud = {0x09, 0xF0}, sei = {0x06, 0x05, 0x10, 0xDC}, idr = {0x65, 0x88, 0x80}, p = {0x41, 0x9A, 0x02};
    // HEVC types are the first byte shifted right by one: 0x46 gives 35 (delimiter), 0x4E gives 39
    // (prefix SEI) and 0x50 gives 40 (suffix SEI, which is kept). 0x26, 0x02 and 0x2A give 19, 1
    // and 21, slices because they are at most 31.
    const Bytes haud = {0x46, 0x01, 0x50}, hsei = {0x4E, 0x01, 0x05, 0xFF}, hidr = {0x26, 0x01, 0xAF},
                hsuffix = {0x50, 0x01, 0x84}, htrail = {0x02, 0x01, 0xD0}, hcra = {0x2A, 0x01, 0xAD};

    struct Case { const char* name; Bytes data; bool notSync; const VideoFormatDescription* format; VideoCodec codec;
                  Bytes expected; };
    // The leading units are dropped from frames that are not keyframes too; those just get no
    // parameter sets in front.
    const Case cases[] = {
        {"h264 keyframe: delimiter and encoder SEI dropped", lengthPrefixed({aud, sei, idr, sei}), false, &h264,
         VideoCodec::h264, annexB({sps, pps, idr, sei})},
        {"h264 SEI between slices stays", lengthPrefixed({idr, sei, idr}), false, &h264, VideoCodec::h264,
         annexB({sps, pps, idr, sei, idr})},
        {"h264 other frame", lengthPrefixed({aud, sei, p}), true, &h264, VideoCodec::h264, annexB({p})},
        {"hevc keyframe: delimiter and prefix SEI dropped, suffix SEI kept", lengthPrefixed({haud, hsei, hidr, hsuffix}),
         false, &hevc, VideoCodec::hevc, annexB({vps, hsps, hpps, hidr, hsuffix})},
        {"hevc clean random access", lengthPrefixed({hsei, hcra}), false, &hevc, VideoCodec::hevc,
         annexB({vps, hsps, hpps, hcra})},
        {"hevc other frame", lengthPrefixed({haud, hsei, htrail}), true, &hevc, VideoCodec::hevc, annexB({htrail})},
        {"only SEI: nothing left", lengthPrefixed({sei}), true, &h264, VideoCodec::h264, {}},
    };
    for (const Case& c : cases) {
        const auto result = AnnexB::convert(CompressedSample{common::ByteView(c.data), c.notSync, c.format}, c.codec);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->data, c.expected) << c.name;
    }
}

TEST(AnnexB, SampleWithoutBytesIsDropped) {
    const VideoFormatDescription h264{VideoCodec::h264, {sps, pps}};
    // The sample counts as a keyframe and has a readable format, yet without bytes not even its
    // parameter sets come out.
    EXPECT_FALSE(AnnexB::convert(CompressedSample{std::nullopt, false, &h264}, VideoCodec::h264));
}

TEST(AnnexB, ParameterSetsKeepIndexOrder) {
    const Bytes vps = {0x40, 0x01}, hsps = {0x42, 0x01}, hpps = {0x44, 0x01};
    const VideoFormatDescription hevc{VideoCodec::hevc, {vps, std::nullopt, hsps, hpps}};
    // The unreadable entry leaves no gap: the sets around it close up in order.
    EXPECT_EQ(AnnexB::parameterSets(hevc, VideoCodec::hevc), (std::vector<Bytes>{vps, hsps, hpps}));
    EXPECT_TRUE(AnnexB::parameterSets(hevc, VideoCodec::h264).empty());
}

// The parameter sets a client holds are the last keyframe's: a frame that
// is not a keyframe may go without the sets it brings only when the client
// holds each of them; one that brings another (a sequence parameter set of
// another size, a picture parameter set never sent with a keyframe) must
// not go, and nothing it brought is held. Before any keyframe nothing is.
TEST(AnnexB, AFrameMayBringOnlyParameterSetsTheClientHolds) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x1f}, pps = {0x68, 0xee}, copyPps = {0x68, 0xce, 0x38},
                otherSize = {0x67, 0x64, 0x00, 0x28};
    using Sets = std::vector<std::optional<Bytes>>;
    AnnexB::HeldParameterSets held;
    // A frame that brings no sets refers to nothing new, so it passes even while nothing is held.
    EXPECT_TRUE(held.admit({}, false));
    EXPECT_FALSE(held.admit({pps}, false));
    // The unreadable entry is skipped, so three sets are held out of four entries.
    EXPECT_TRUE(held.admit(Sets{sps, std::nullopt, pps, copyPps}, true));
    EXPECT_EQ(held.held(), (std::vector<Bytes>{sps, pps, copyPps}));
    struct Case {
        const char* name;
        Sets sets;
        bool admitted;
    };
    // The cases share one holder and rely on admit() leaving it unchanged for a frame that is not
    // a keyframe. A single set that is not held refuses the whole frame, as with otherSize next to
    // the held pps.
    const Case cases[] = {
        {"none", {}, true},
        {"those held", {sps, pps}, true},
        {"the copy pictures' held", {copyPps}, true},
        {"another size", {otherSize, pps}, false},
        {"one never sent with a keyframe", {Bytes{0x68, 0xce, 0x3c}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(held.admit(c.sets, false), c.admitted) << c.name;
    // The refused sets were not added.
    EXPECT_EQ(held.held(), (std::vector<Bytes>{sps, pps, copyPps}));
    // A keyframe without the copy pictures' set: it is held no more.
    EXPECT_TRUE(held.admit(Sets{sps, pps}, true));
    // A keyframe replaces the held sets instead of adding to them, so a set it did not bring is
    // refused from then on.
    EXPECT_FALSE(held.admit({copyPps}, false));
    held.clear();
    EXPECT_FALSE(held.admit({sps}, false));
}

// Three- and four-byte start codes, the zero bytes in front of a start code,
// bytes before the first one and empty units.
TEST(AnnexB, SplitsAStreamIntoItsUnits) {
    struct Case {
        const char* name;
        common::Bytes stream;
        std::vector<common::Bytes> units;
    };
    // In "zeros before a code" the code is found at index 8, and stepping back over the zeros ends
    // the first unit at index 5, leaving {0x06, 5}. Zeros at the end of the stream are cut the
    // same way. The 0, 0, 3 in "three-byte codes" is no start code, so those zeros stay inside
    // their unit.
    const Case cases[] = {
        {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte codes", {0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 1, 0x41}, {{0x65, 0, 0, 3, 1}, {0x41}}},
        {"zeros before a code", {0, 0, 1, 0x06, 5, 0, 0, 0, 0, 0, 1, 0x01, 0, 0}, {{0x06, 5}, {0x01}}},
        {"bytes before the first code", {7, 7, 0, 0, 1, 0x09}, {{0x09}}},
        {"empty units", {0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x41, 9}, {{0x41, 9}}},
        {"no code", {1, 2, 3}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<common::Bytes> got;
        // The units are views into c.stream, copied here so that they compare with the expected
        // byte vectors.
        for (const common::ByteView unit : AnnexB::units(c.stream)) got.emplace_back(unit.begin(), unit.end());
        EXPECT_EQ(got, c.units) << c.name;
    }
}

}  // namespace
}  // namespace tolvane
