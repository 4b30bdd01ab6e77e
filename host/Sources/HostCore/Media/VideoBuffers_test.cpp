#include "HostCore/Media/VideoBuffers.h"

#include <gtest/gtest.h>

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/VideoPacketizer.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "common/Clock.h"

namespace tolvane {
namespace {

TEST(VideoBuffers, SizedByTheStream) {
    struct Case {
        const char* name;
        int width, height, kbps;
        std::size_t bytes;
    } cases[] = {
        {"1080p at 20 Mbit/s: a quarter second", 1920, 1080, 20000, 625000},
        {"small and slow: the floor", 640, 360, 1000, 256 << 10},
        {"2160p at 150 Mbit/s: the ceiling", 3840, 2160, 150000, 4 << 20},
        {"tiny picture: never above the raw picture, within the floor", 320, 240, 150000, 256 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sizing = videoBufferSizing(c.width, c.height, c.kbps);
        EXPECT_EQ(sizing.maxBufferBytes, c.bytes);
        EXPECT_EQ(sizing.spares, 8u);
    }
}

EncodedFrame frameOf(std::size_t length, double t) {
    EncodedFrame f;
    f.data.assign(length, 0x5a);
    f.captureTime = t;
    return f;
}

// One stream after another: the second packetiser takes the first one's
// packet buffer (parity and sealing included) instead of allocating.
TEST(VideoBuffers, PacketBufferGoesFromStreamToStream) {
    common::BufferPool pool(1 << 20, 4);
    common::ManualClock clock;
    const common::Bytes key(16, 1);
    for (int stream = 0; stream < 3; ++stream) {
        VideoPacketizer packetizer(1392, 2, 20, common::ByteView(key), pool, clock, nullptr);
        for (int i = 0; i < 30; ++i) {
            const auto& packets = packetizer.packetize(frameOf(i == 0 ? 120000 : 20000 + 100 * i, 1.0 + i / 60.0));
            ASSERT_FALSE(packets.empty());
        }
    }
    const auto s = pool.stats();
    EXPECT_EQ(s.taken, 3u);
    EXPECT_EQ(s.allocated, 1u);
    EXPECT_EQ(s.spares, 1u);
}

// Encoded frames come from the pool the encoder was given: once the sender
// gives them back, a steady stream takes the same buffers again frame after
// frame.
TEST(VideoBuffers, EncodedFramesReuseTheirBuffers) {
    common::BufferPool pool;
    fitVideoFrameBuffers(pool, 640, 360, 4000);
    testing::DesktopClip clip(640, 360);
    auto encoder =
        softwareVideoEncoders()({640, 360, 60, 4000, VideoCodec::h264, 2, EncoderPreset::ultrafast}, pool).value();
    auto encodeAndGiveBack = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            auto out = encoder->encode(*clip.frame(i), 1.0 + i / 60.0, i % 30 == 0);
            ASSERT_EQ(out.status, 0);
            ASSERT_TRUE(out.frame);
            pool.give(std::move(out.frame->data));
        }
    };
    encodeAndGiveBack(0, 31);
    const auto warm = pool.stats();
    encodeAndGiveBack(31, 90);
    const auto after = pool.stats();
    EXPECT_EQ(after.taken - warm.taken, 90u);
    EXPECT_LE(after.allocated - warm.allocated, 2u);  // at most a buffer grown for a larger keyframe
    EXPECT_LE(after.spares, videoBufferSizing(640, 360, 4000).spares);
}

}  // namespace
}  // namespace tolvane
