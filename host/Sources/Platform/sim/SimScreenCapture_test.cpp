/*
 * Drives the simulated capture on a hand-moved clock and checks what reaches the two callbacks a
 * stream is made with. The fixture's frame callback appends to got and its stop callback to stops,
 * so each test scripts the capture, calls advance() and compares those lists. Frames arrive only
 * inside advance(), which moves the clock and drains the capture, so the expected counts follow
 * exactly from the frame interval. The tests cover listing displays, the moving pattern, scripted
 * statuses and stalls, and refused calls.
 */
#include "Platform/sim/SimScreenCapture.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimDisplays.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// One call of the frame callback; image is null when the status came without a picture, as with
// blank.
struct Delivery {
    CaptureFrameStatus status;
    std::shared_ptr<const CapturedImage> image;
};

class SimScreenCaptureTest : public ::testing::Test {
protected:
    CaptureSettings settings(CapturePixelFormat format = CapturePixelFormat::nv12) {
        CaptureSettings s;
        s.width = 64;
        s.height = 32;
        // Ten frames a second keeps the counts easy to work out: 1 s gives 10 frames, 300 ms gives
        // 3.
        s.minimumFrameInterval = 0.1;
        s.pixelFormat = format;
        return s;
    }
    std::unique_ptr<ScreenCapture::Stream> stream(const CaptureSettings& s) {
        return capture->makeStream(
            1, s, [this](CaptureFrameStatus status, auto image) { got.push_back({status, std::move(image)}); },
            [this](const common::Status& e) { stops.push_back(e.text()); });
    }

    // Moves the clock a millisecond at a time, letting the capture's sequence
    // deliver each frame as it falls due.
    void advance(common::Duration d) {
        // The last step is cut to what remains, so 2.5 ms moves 1, 1 and 0.5 ms and never
        // overshoots. Draining after each step, not once at the end, handles a frame at its own
        // due time.
        for (common::Duration moved{}; moved < d; moved += 1ms) {
            clock.advance(std::min<common::Duration>(1ms, d - moved));
            capture->drain();
        }
    }

    // Declaration order matters: the scheduler refers to the clock and the capture is built from
    // the scheduler, so the clock must come first and be destroyed last.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimDisplays> displays = std::make_shared<SimDisplays>();
    std::shared_ptr<SimScreenCapture> capture = std::make_shared<SimScreenCapture>(scheduler, displays, 60);
    std::vector<Delivery> got;
    std::vector<std::string> stops;
};

TEST_F(SimScreenCaptureTest, ListsTheActiveDisplaysAndScriptedOnes) {
    std::vector<std::uint32_t> ids;
    {
        auto listed = capture->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        ids = *listed;
    }
    EXPECT_EQ(ids, std::vector<std::uint32_t>{1});
    capture->addDisplay(9);
    capture->removeDisplay(1);
    {
        auto listed = capture->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        ids = *listed;
    }
    EXPECT_EQ(ids, std::vector<std::uint32_t>{9});
    capture->failListing("denied");
    const auto refused = capture->shareableDisplays();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(), "denied");
}

TEST_F(SimScreenCaptureTest, DeliversAMovingPatternAtTheFrameInterval) {
    auto s = stream(settings());
    ASSERT_TRUE(s->start().ok());
    EXPECT_EQ(capture->running(), 1);
    advance(1s);
    ASSERT_EQ(got.size(), 10u);  // every 0.1 s, the slower of the two
    for (const auto& d : got) {
        EXPECT_EQ(d.status, CaptureFrameStatus::complete);
        ASSERT_TRUE(d.image);
        EXPECT_EQ(d.image->width, 64);
        EXPECT_EQ(d.image->height, 32);
        ASSERT_EQ(d.image->planes.size(), 2u);
        // For 64 x 32 in nv12 the first plane holds 2048 bytes and the half-height second one
        // 1024.
        EXPECT_EQ(d.image->planes[0].bytes.size(), 64u * 32u);
        EXPECT_EQ(d.image->planes[1].bytes.size(), 64u * 16u);
    }
    EXPECT_NE(got[0].image->planes[0].bytes, got[1].image->planes[0].bytes);  // it moves
    // Pattern numbers count from zero, so the fourth delivery matches pattern 3.
    EXPECT_EQ(got[3].image->planes, SimScreenCapture::pattern(settings(), 3)->planes);  // deterministic
    auto bgra = SimScreenCapture::pattern(settings(CapturePixelFormat::bgra), 0);
    ASSERT_EQ(bgra->planes.size(), 1u);
    EXPECT_EQ(bgra->planes[0].stride, 64 * 4);

    s->stop();
    EXPECT_EQ(capture->running(), 0);
    advance(1s);
    EXPECT_EQ(got.size(), 10u);
}

TEST_F(SimScreenCaptureTest, ScriptedStatusesStillScreenStallAndEnd) {
    auto s = stream(settings());
    ASSERT_TRUE(s->start().ok());
    // Two statuses for three frames: once the queue is empty, the third frame is complete again.
    capture->queueStatuses({CaptureFrameStatus::blank, CaptureFrameStatus::suspended});
    advance(300ms);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, CaptureFrameStatus::blank);
    EXPECT_FALSE(got[0].image);
    EXPECT_EQ(got[1].status, CaptureFrameStatus::suspended);
    EXPECT_EQ(got[2].status, CaptureFrameStatus::complete);

    capture->setStill(true);
    advance(100ms);
    EXPECT_EQ(got.back().status, CaptureFrameStatus::idle);
    capture->setStill(false);

    got.clear();
    // The clock stands at 400 ms, so the stall lasts until 650 ms: the frames due at 500 and 600
    // are lost and the one at 700 arrives.
    capture->stall(250ms);
    advance(300ms);
    EXPECT_EQ(got.size(), 1u);  // only the one after the stall

    capture->endStream("gone");
    EXPECT_EQ(stops, std::vector<std::string>{"gone"});
    EXPECT_EQ(capture->running(), 0);
    got.clear();
    advance(1s);
    EXPECT_TRUE(got.empty());
}

TEST_F(SimScreenCaptureTest, RefusalsAndRecords) {
    auto s = stream(settings());
    // A scripted failure is used up by one call, so the same stream starts at the second try.
    capture->failNextStart("busy");
    const common::Status refused = s->start();
    EXPECT_EQ(refused.message(), "busy");
    ASSERT_TRUE(s->start().ok());

    auto changed = settings();
    changed.showsCursor = false;
    capture->failNextSettingsUpdate("no");
    EXPECT_FALSE(s->updateSettings(changed).ok());
    EXPECT_TRUE(s->updateSettings(changed).ok());
    capture->failNextDisplayUpdate("no");
    EXPECT_FALSE(s->updateDisplay(4).ok());
    EXPECT_TRUE(s->updateDisplay(4).ok());
    // Refused updates leave no record. Each history opens with what the stream was made with, then
    // holds the one accepted change.
    EXPECT_EQ(capture->settingsHistory(), (std::vector<CaptureSettings>{settings(), changed}));
    EXPECT_EQ(capture->displayHistory(), (std::vector<std::uint32_t>{1, 4}));
}

}  // namespace
}  // namespace tolvane::platform
