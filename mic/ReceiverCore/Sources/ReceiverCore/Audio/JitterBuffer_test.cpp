/*
 * Checks JitterBuffer through its public calls: what insert() reports, how many samples read() and
 * discard() move, and how the occupancy follows. Tests fill a fresh buffer with frames from
 * frame(), whose samples identify them, and pull audio back through readSamples() to compare it.
 * The expected numbers rest on two sizes: 480 samples per frame and a span of 25 frames, 12000
 * samples in all.
 */
#include "ReceiverCore/Audio/JitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vxl {
namespace {

using Outcome = JitterBuffer::InsertOutcome;

// A frame whose samples say which frame they belong to: frame f, sample i
// holds f * 1000 + i (mod 2^15).
std::vector<std::int16_t> frame(int f) {
    std::vector<std::int16_t> s(480);
    // Frame 30 is the largest used and ends at 30479, so the modulo changes nothing here and no
    // two frames share a value: frame 0 holds 0 to 479, frame 1 starts at 1000.
    for (int i = 0; i < 480; ++i) s[std::size_t(i)] = std::int16_t((f * 1000 + i) % 32768);
    return s;
}

std::vector<std::int16_t> readSamples(JitterBuffer& b, int count, int* missing = nullptr) {
    // frame() cannot produce -1, so a sample that read() left unwritten differs from both audio
    // and silence.
    std::vector<std::int16_t> out(std::size_t(count), -1);
    const int m = b.read(out.data(), count);
    if (missing) *missing = m;
    return out;
}

TEST(JitterBuffer, EmptyBufferReadsSilenceAndMovesNothing) {
    JitterBuffer b;
    int missing = -1;
    EXPECT_EQ(readSamples(b, 480, &missing), std::vector<std::int16_t>(480, 0));
    // Without a base no frame is expected yet, so this silence does not count as missing.
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(b.occupancySamples(), 0);
    EXPECT_FALSE(b.hasReceivedAudio());
    EXPECT_EQ(b.discard(480), 0);
}

TEST(JitterBuffer, FirstInsertSetsTheBase) {
    JitterBuffer b;
    EXPECT_EQ(b.insert(1000, frame(0)), Outcome::stored());
    EXPECT_TRUE(b.hasReceivedAudio());
    EXPECT_EQ(b.occupancySamples(), 480);
    EXPECT_EQ(b.insert(1000, frame(0)), Outcome::duplicate());
    EXPECT_EQ(b.insert(999, frame(0)), Outcome::late());
    // Only the stored frame counts towards the total; the duplicate and the late one add nothing.
    EXPECT_EQ(b.totalInsertedSamples().value(), 480u);
}

TEST(JitterBuffer, PutsReorderedFramesBackInOrder) {
    JitterBuffer b;
    ASSERT_EQ(b.insert(1000, frame(0)), Outcome::stored());
    ASSERT_EQ(b.insert(1002, frame(2)), Outcome::stored());
    ASSERT_EQ(b.insert(1001, frame(1)), Outcome::stored());
    int missing = -1;
    const auto out = readSamples(b, 1440, &missing);
    EXPECT_EQ(missing, 0);
    std::vector<std::int16_t> expected;
    for (int f : {0, 1, 2}) {
        auto s = frame(f);
        expected.insert(expected.end(), s.begin(), s.end());
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(b.occupancySamples(), 0);
}

TEST(JitterBuffer, MissingFramePlaysAsSilenceAndALateArrivalPlaysItsRest) {
    JitterBuffer b;
    b.insert(0, frame(0));
    b.insert(2, frame(2));
    EXPECT_EQ(b.occupancySamples(), 1440);  // the gap counts as buffered
    int missing = -1;
    auto out = readSamples(b, 580, &missing);  // frame 0, then 100 samples of the gap
    // Missing is counted in frames, not samples: 100 samples of frame 1's gap make one.
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 480, out.end()), std::vector<std::int16_t>(100, 0));

    // Frame 1 arrives after 100 of its samples were played as silence.
    EXPECT_EQ(b.insert(1, frame(1)), Outcome::stored());
    out = readSamples(b, 860, &missing);
    EXPECT_EQ(missing, 0);
    const auto f1 = frame(1), f2 = frame(2);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 380), std::vector<std::int16_t>(f1.begin() + 100, f1.end()));
    EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 380, out.end()), f2);
}

TEST(JitterBuffer, FarAheadFrameDropsTheOldestAndMovesThePlayoutPoint) {
    struct Case {
        const char* name;
        std::vector<int> stored;  // frame numbers inserted first (base at frame 0)
        int arriving;
        int dropped;
        int playoutAfter;  // first frame read afterwards
    };
    // The newest frame may lie at most 24 past the playout point. Frame 30 therefore moves playout
    // to 30 - 24 = 6 and drops frames 0 to 5, while frame 24 still fits with playout at 0. Frame
    // 25 moves playout to 1, which was not stored, so the read after it yields silence.
    const Case cases[] = {
        {"frames 0-9 then 30", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 30, 6, 6},
        {"frame 24 fits", {0}, 24, 0, 0},
        {"frame 25 drops frame 0", {0, 24}, 25, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer b;
        for (int f : c.stored) ASSERT_EQ(b.insert(std::uint64_t(f), frame(f)), Outcome::stored());
        const Outcome expected = c.dropped ? Outcome::storedDroppingOldest(c.dropped) : Outcome::stored();
        EXPECT_EQ(b.insert(std::uint64_t(c.arriving), frame(c.arriving)), expected);
        EXPECT_EQ(b.occupancySamples(), (c.arriving - c.playoutAfter + 1) * 480);
        const bool present = std::count(c.stored.begin(), c.stored.end(), c.playoutAfter) > 0;
        EXPECT_EQ(readSamples(b, 480), present ? frame(c.playoutAfter) : std::vector<std::int16_t>(480, 0));
        EXPECT_LE(b.occupancySamples(), JitterBuffer::capSamples);
    }
}

TEST(JitterBuffer, PartlyPlayedFrameLosesItsPlaceToAFarAheadFrame) {
    JitterBuffer b;
    b.insert(0, frame(0));
    b.insert(1, frame(1));
    readSamples(b, 200);
    // Playout must move to 26 - 24 = 2. Frame 0 counts as dropped although 200 of its samples were
    // played.
    EXPECT_EQ(b.insert(26, frame(26)), Outcome::storedDroppingOldest(2));
    EXPECT_EQ(b.occupancySamples(), 25 * 480);  // offset back to 0 at frame 2
}

TEST(JitterBuffer, AHugeJumpWithinOneStepCostsNoLongLoop) {
    JitterBuffer b;
    b.insert(5, frame(0));
    // 2^61 frames ahead: the buffer walks its slots, not the frame numbers.
    EXPECT_EQ(b.insert((std::uint64_t(1) << 61) + 5, frame(1)), Outcome::storedDroppingOldest(1));
    // The gap in front of the new frame fills the whole span, yet only the one stored frame was
    // reported as dropped.
    EXPECT_EQ(b.occupancySamples(), 25 * 480);
}

TEST(JitterBuffer, SequenceFarBeyondTheBaseStartsOver) {
    // These jumps restart the buffer at the arriving frame, so the occupancy is 480, not the 12000
    // left by a jump of 2^61. The last one gives sequence 10 + (2^64 - 11) = 2^64 - 1, the largest
    // there is.
    for (std::uint64_t jump : {std::uint64_t(1) << 63, std::uint64_t(1) << 62, ~std::uint64_t(0) - 10}) {
        SCOPED_TRACE(jump);
        JitterBuffer b;
        b.insert(10, frame(0));
        b.insert(11, frame(1));
        readSamples(b, 480);  // frame 0 played
        EXPECT_EQ(b.insert(10 + jump, frame(7)), Outcome::storedDroppingOldest(1));
        EXPECT_EQ(b.occupancySamples(), 480);
        EXPECT_EQ(readSamples(b, 480), frame(7));
        EXPECT_EQ(b.insert(11, frame(1)), Outcome::late());  // below the new base
    }
}

// Found by fuzzing: a frame numbered just below 2^63 used to leave the
// playout point no room, and reading past it overflowed.
TEST(JitterBuffer, PlayingOnAfterTheLargestFrameNumbersStaysDefined) {
    JitterBuffer b;
    b.insert(5, frame(0));
    // The sequence is 5 + 2^63 - 6 = 2^63 - 1, the largest signed 64-bit value.
    EXPECT_EQ(b.insert(5 + (std::uint64_t(1) << 63) - 6, frame(1)), Outcome::storedDroppingOldest(1));
    std::vector<std::int16_t> out(480 * 40);
    // Forty frames exceed the 25 the buffer can span, so this reads past the last stored frame.
    b.read(out.data(), int(out.size()));
    EXPECT_EQ(b.occupancySamples(), 0);
}

TEST(JitterBuffer, AfterRunningDryOldFramesAreLate) {
    JitterBuffer b;
    b.insert(100, frame(0));
    int missing = -1;
    readSamples(b, 480 * 3, &missing);
    // Playout runs on through silence: 101 and 102 count as missing and the playout point ends at
    // 103, which makes 102 late although it never arrived.
    EXPECT_EQ(missing, 2);
    EXPECT_EQ(b.occupancySamples(), 0);
    EXPECT_EQ(b.insert(102, frame(2)), Outcome::late());
    EXPECT_EQ(b.insert(103, frame(3)), Outcome::stored());
    EXPECT_EQ(b.occupancySamples(), 480);
}

TEST(JitterBuffer, DiscardDropsAtMostWhatIsBuffered) {
    JitterBuffer b;
    EXPECT_EQ(b.discard(480), 0);
    b.insert(0, frame(0));
    readSamples(b, 280);
    EXPECT_EQ(b.occupancySamples(), 200);
    EXPECT_EQ(b.discard(480), 200);
    EXPECT_EQ(b.occupancySamples(), 0);
    EXPECT_EQ(b.discard(480), 0);

    // The discard stopped at the end of frame 0, so frame 1 is still accepted whole.
    b.insert(1, frame(1));
    b.insert(2, frame(2));
    // 500 samples are all of frame 1 and the first 20 of frame 2.
    EXPECT_EQ(b.discard(500), 500);
    EXPECT_EQ(b.occupancySamples(), 460);
    const auto f2 = frame(2);
    EXPECT_EQ(readSamples(b, 460), std::vector<std::int16_t>(f2.begin() + 20, f2.end()));
}

TEST(JitterBuffer, FlushForgetsTheBaseButNotTheTotal) {
    JitterBuffer b;
    b.insert(5000, frame(0));
    b.insert(5001, frame(1));
    b.flush();
    EXPECT_FALSE(b.hasReceivedAudio());
    EXPECT_EQ(b.occupancySamples(), 0);
    EXPECT_EQ(b.insert(3, frame(3)), Outcome::stored());  // any sequence is the new base
    EXPECT_EQ(readSamples(b, 480), frame(3));
    // The two flushed frames still count.
    EXPECT_EQ(b.totalInsertedSamples().value(), 3u * 480);
}

}  // namespace
}  // namespace vxl
