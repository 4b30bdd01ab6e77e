#pragma once
// Getting work onto the main thread: the PIN prompt, session notices and the
// app model run there.

#include <functional>

namespace tolvane {

// Queues `block` on the main run loop (common::MainLoop::shared()) and wakes
// it; returns at once. Callable from any thread. Blocks run in the order they
// were queued, also while a modal prompt is open.
void onMainRunLoop(std::function<void()> block);

}  // namespace tolvane
