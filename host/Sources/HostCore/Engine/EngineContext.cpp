/*
 * Builds the shared context: main loop, clock and scheduler are kept as references, so they must
 * outlive it, while the platform's facilities are held by shared pointer.
 */
#include "HostCore/Engine/EngineContext.h"

namespace tolvane {

EngineContext::EngineContext(common::MainLoop& main, const platform::Platform& platform, const common::Clock& clock,
                             common::Scheduler& scheduler)
    : main(main),
      clock(clock),
      scheduler(scheduler),
      problems(clock),
      filePacer(clock),
      admin(platform.administratorShell, main),
      powerAssertions(platform.powerAssertions),
      keyboardLayout(platform.keyboardLayout),
      soundServer(platform.soundServer) {
    screenLock.setSource(platform.screenLockState);
}

}  // namespace tolvane
