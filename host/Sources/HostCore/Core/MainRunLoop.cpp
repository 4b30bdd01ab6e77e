/*
 * Moves each block into the shared main loop's queue.
 */
#include "HostCore/Core/MainRunLoop.h"

#include <utility>

#include "common/MainLoop.h"

namespace tolvane {

void onMainRunLoop(std::function<void()> block) {
    common::MainLoop::shared().post(std::move(block));
}

}  // namespace tolvane
