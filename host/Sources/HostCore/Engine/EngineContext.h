#pragma once
// What one engine's parts share, built once by the program (or test) that
// owns the engine and handed to it by reference, as the Platform is: the
// main loop, time and timers, the problems registry, the screen lock, the
// file pacer, the administrator script, the retry-after gate of its web
// posts, the platform facilities that parts deep inside a session ask
// (power assertions for remote input, the keyboard layout for lock-screen
// typing, the audio layer for the microphone watch) and the video frame
// buffers its streams reuse. Nothing of it is process-wide: two contexts make
// two engines that share no state.
//
// The context must outlive every engine and transport built over it. Its
// screen lock is started by the engine (HostController::start).

#include <memory>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/System/ScreenLock.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/Platform.h"
#include "common/BufferPool.h"
#include "common/Clock.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"

namespace tolvane {

struct EngineContext {
    // Takes the screen-lock source, the administrator shell, the power
    // assertions, the keyboard layout and the audio layer from `platform`
    // (the platform the engine is built over).
    EngineContext(common::MainLoop& main, const platform::Platform& platform,
                  const common::Clock& clock = common::systemClock(),
                  common::Scheduler& scheduler = common::systemScheduler());
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    common::MainLoop& main;
    const common::Clock& clock;
    common::Scheduler& scheduler;
    HostProblems problems;
    ScreenLock screenLock;
    FilePacer filePacer;
    AdminScript admin;
    RetryAfterGate retryAfter;
    const std::shared_ptr<platform::PowerAssertions> powerAssertions;
    const std::shared_ptr<platform::KeyboardLayout> keyboardLayout;
    const std::shared_ptr<platform::SoundServer> soundServer;
    // The buffers of encoded frames and packets that the engine's video
    // pipelines and senders share, reused frame after frame and session after
    // session; each stream sizes them at its start. Shared with the session
    // parts that hold it, which may go a little after the engine.
    const std::shared_ptr<common::BufferPool> videoFrameBuffers = std::make_shared<common::BufferPool>();
};

}  // namespace tolvane
