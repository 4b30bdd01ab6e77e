#pragma once
// What the compositor backends' tests share: one private compositor and its
// displays for all the cases of a fixture, and the picture case every
// PipeWire-cast backend runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"
#include "common/Status.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// The value `opened` holds, or none (T{}) with the reason in `why`.
template <class T>
T valueOr(common::StatusOr<T> opened, std::string& why) {
    if (opened.ok()) return std::move(*opened);
    why = opened.status().text();
    return T{};
}

// Started before the first case of `Fixture` and stopped after its last;
// each case leaves the compositor as it found it. `Fixture` (the test
// class deriving from this) has
//   static std::unique_ptr<Session> startSession(std::string& why);
//   static std::shared_ptr<Displays> openDisplays(Session&, std::string& why);
// A fixture's SetUp calls this one first and returns when it skipped or
// failed (IsSkipped() || HasFatalFailure()).
template <class Fixture, class Session, class Displays>
class CompositorSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = Fixture::startSession(why_).release();
        if (session_) displays_ = Fixture::openDisplays(*session_, why_);
    }
    static void TearDownTestSuite() {
        displays_.reset();
        delete session_;
        session_ = nullptr;
    }
    // Skips the case without a compositor; fails it when its displays did
    // not answer.
    void SetUp() override {
        if (!session_) GTEST_SKIP() << why_;
        ASSERT_TRUE(displays_) << why_;
    }

    inline static Session* session_ = nullptr;
    inline static std::string why_;
    inline static std::shared_ptr<Displays> displays_;
};

// A full-screen window of four known colours on `waylandDisplay`: they come
// out at their places in `display`'s picture at `width` x `height`; nothing
// changing is idle; the colours swapped come out as a complete frame.
inline void expectColoursIdleAndChange(ScreenCapture& capture, std::uint32_t display, const std::string& waylandDisplay,
                                       int width, int height) {
    using namespace std::chrono_literals;
    constexpr WaylandPainter::Colours quadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::string why;
    auto painter = WaylandPainter::open(waylandDisplay, quadrants, why);
    ASSERT_TRUE(painter) << why;
    CapturedFrames frames;
    const auto settings = testSettings(width, height);
    auto stream = capture.makeStream(display, settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    auto image = frames.waitForComplete([&](const CapturedImage& i) { return showsQuadrants(i, quadrants, settings); });
    ASSERT_TRUE(image) << "no frame showed the painted quadrants; stopped: " << frames.stopped.value_or("no");
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    // Once the picture settles (an idle), nothing changing is idle: the
    // statuses that follow, one a quiet interval or one for each picture the
    // compositor sends again unchanged, are all idle.
    const auto shown = std::chrono::steady_clock::now();
    const auto shownCount = frames.statusCount();
    const auto after = frames.statusesAfterIdle(shownCount, 2);
    ASSERT_TRUE(after && std::all_of(after->begin(), after->end(), [](auto s) { return s == CaptureFrameStatus::idle; }))
        << "statuses since the quadrants showed: " << frames.describeFrom(shownCount, shown);
    const WaylandPainter::Colours swapped{quadrants[3], quadrants[2], quadrants[1], quadrants[0]};
    ASSERT_TRUE(painter->paint(swapped));
    EXPECT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return showsQuadrants(i, swapped, settings); }));
    stream->stop();
    EXPECT_FALSE(frames.stopped);
}

}  // namespace tolvane::platform::testing
