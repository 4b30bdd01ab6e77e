#pragma once
// The relative-motion cases both Wayland input backends pass, as a program
// that locks the pointer (a game) and the pointer itself see them: a table of
// sent -> received.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/InputEvents.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// `input` posts to a compositor with one 1280-wide display on which the
// recorder's window has the pointer.
inline void expectRelativeMotion(InputEvents& input, WaylandInputRecorder& recorder) {
    using common::testing::waitFor;
    using Lines = std::vector<std::string>;
    ASSERT_TRUE(recorder.listenToRelativeMotion());
    ASSERT_TRUE(input.post(sentPointer(EventType::mouseMoved, {100, 100})).ok());
    recorder.await(1);
    struct Case {
        const char* what;
        SyntheticEvent sent;
        std::string relative;  // what the program reads as relative motion
        std::string at;        // where the pointer ends
    };
    const std::vector<Case> cases = {
        {"a step", sentRelative({110, 95}, 10, -5), "relative 10,-5", "motion 110,95"},
        {"a step back", sentRelative({103, 102}, -7, 7), "relative -7,7", "motion 103,102"},
        {"a step past the right edge", sentRelative({1279, 102}, 1300, 0), "relative 1300,0", "motion 1279,102"},
    };
    // The compositor sends relative and absolute motion in either order.
    auto lastMotion = [](const Lines& lines) {
        const auto it = std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) { return l.starts_with("motion "); });
        return it == lines.rend() ? std::string() : *it;
    };
    for (const auto& c : cases) {
        recorder.clear();
        ASSERT_TRUE(input.post(c.sent).ok()) << c.what;
        waitFor([&] {
            recorder.pump();
            const auto& lines = recorder.lines();
            return std::find(lines.begin(), lines.end(), c.relative) != lines.end() && lastMotion(lines) == c.at;
        });
        const auto& lines = recorder.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.relative), lines.end())
            << c.what << ": " << ::testing::PrintToString(lines);
        EXPECT_EQ(lastMotion(lines), c.at) << c.what << ": " << ::testing::PrintToString(lines);
        EXPECT_EQ(input.pointerLocation(), c.sent.location) << c.what;
    }
}

}  // namespace tolvane::platform::testing
