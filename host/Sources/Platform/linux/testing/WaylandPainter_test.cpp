#include "Platform/linux/testing/WaylandPainter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/testing/MutterSession.h"
#include "common/testing/SwayCompositor.h"

namespace tolvane::platform::testing {
namespace {

std::int64_t nowOn(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A compositor that runs as long as its holder lives, and its socket.
struct Compositor {
    std::shared_ptr<void> holder;
    std::string wayland;
};

// The painter follows pictures to the compositor's frame that drew them
// (whole milliseconds of CLOCK_MONOTONIC, as sway and Mutter keep them) and,
// where the compositor says so, to the moment they were shown (on the clock
// it names): after the commit and before the painter heard of it.
TEST(WaylandPainterTest, ToldWhenTheCompositorDrawsAndShowsAPicture) {
    struct Case {
        const char* name;
        std::function<Compositor(std::string&)> start;
        // Headless sway (wlroots 0.15) takes the feedback but never says it
        // presented a picture: its headless output has no presentation.
        bool presents;
    };
    const Case cases[] = {
        {"sway",
         [](std::string& why) {
             auto sway = common::testing::SwayCompositor::start({640, 480}, &why);
             if (!sway) return Compositor{};
             const std::string wayland = sway->waylandDisplay();
             return Compositor{std::shared_ptr<void>(std::move(sway)), wayland};
         },
         false},
        {"mutter",
         [](std::string& why) {
             auto mutter = common::testing::MutterSession::start({640, 480}, &why);
             if (!mutter) return Compositor{};
             const std::string wayland = mutter->waylandDisplay();
             return Compositor{std::shared_ptr<void>(std::move(mutter)), wayland};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const Compositor compositor = c.start(why);
        if (!compositor.holder) {
            ADD_FAILURE() << why;
            continue;
        }
        auto painter = WaylandPainter::open(compositor.wayland, {0x102030, 0x203040, 0x304050, 0x405060}, why);
        ASSERT_TRUE(painter) << why;
        ASSERT_TRUE(painter->presentationClock().has_value());
        const auto clock = clockid_t(*painter->presentationClock());
        for (int square = 0; square < 3; ++square) {
            SCOPED_TRACE(square);
            std::optional<WaylandPainter::Shown> shown;
            std::optional<std::uint32_t> drawnMs;
            std::int64_t heard = 0, heardDrawn = 0;
            const std::int64_t committed = nowOn(clock), committedMonotonic = nowOn(CLOCK_MONOTONIC);
            ASSERT_TRUE(painter->paintRect(
                100 * square, 50 * square, 64, 64, 0xFF00FF + 0x001000 * std::uint32_t(square),
                [&](const WaylandPainter::Shown& s) {
                    shown = s;
                    heard = nowOn(clock);
                },
                [&](std::uint32_t ms) {
                    drawnMs = ms;
                    heardDrawn = nowOn(CLOCK_MONOTONIC);
                }));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((!drawnMs || (c.presents && !shown)) && std::chrono::steady_clock::now() < end) {
                ASSERT_TRUE(painter->readEvents());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(drawnMs.has_value());
            // Between the commit's millisecond and the one it was heard in;
            // only the low 32 bits of the milliseconds come.
            const auto committedMs = std::uint32_t(committedMonotonic / 1'000'000);
            const auto heardMs = std::uint32_t(heardDrawn / 1'000'000);
            EXPECT_LE(std::uint32_t(*drawnMs - committedMs), std::uint32_t(heardMs - committedMs))
                << "drawn at " << *drawnMs << " ms, committed at " << committedMs << ", heard at " << heardMs;
            if (!c.presents) continue;
            ASSERT_TRUE(shown.has_value());
            EXPECT_TRUE(shown->presented);
            EXPECT_GE(shown->ns, committed);
            EXPECT_LE(shown->ns, heard);
        }
    }
}

}  // namespace
}  // namespace tolvane::platform::testing
