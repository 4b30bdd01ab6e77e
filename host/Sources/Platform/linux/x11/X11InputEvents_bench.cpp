// Text sent as text against a real X server (a private Xvfb): the time from
// posting a text until its first character reaches another client's window,
// for a text every key of the layout makes, for one that starts with
// characters that must be bound to free keys first (their bindings undone
// between rounds, so every round binds again), and a single key for
// comparison. Goal: the first
// character within a few milliseconds, as close to the single key as the
// bindings allow.

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <benchmark/benchmark.h>

#include <chrono>

#include "Platform/linux/x11/X11InputEvents.h"
#include "Platform/linux/testing/X11TestWindow.h"
#include "common/Scheduler.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;

enum class Input { key, layoutText, boundText };

void firstCharacter(benchmark::State& state, Input input) {
    std::string why;
    auto server = XServer::start(XServer::Options{}, &why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    testing::X11TestWindow window(server->displayName());
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    X11InputEvents events(server->displayName(), nullptr, scheduler);

    SyntheticEvent e;
    e.type = EventType::keyDown;
    std::size_t presses = 1;
    if (input == Input::key) {
        e.key = Keymap::find(0x41)->key;
    } else {
        e.textOnly = true;
        e.text = input == Input::layoutText ? u"hello" : u"\u00e9h\u20ac\u00df\u00e5";
        presses = 5;
    }
    SyntheticEvent up = e;
    up.type = EventType::keyUp;

    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        events.post(e).ignore();
        if (!window.next(KeyPress)) {
            state.SkipWithError("no key reached the window");
            return;
        }
        const auto first = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(first - start).count());
        state.PauseTiming();
        events.post(up).ignore();
        for (std::size_t i = 1; i < presses; ++i) window.next(KeyPress);
        // Undo the bindings, so that the next round binds again.
        clock.advance(X11InputEvents::spareKeyHold * 2);
        state.ResumeTiming();
    }
}

BENCHMARK_CAPTURE(firstCharacter, singleKey, Input::key)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(firstCharacter, textOnTheLayout, Input::layoutText)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(firstCharacter, textWithBoundKeys, Input::boundText)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane::platform
