/*
 * Builds a Platform out of in-memory sims, with new objects on each call. Most stand alone, but
 * some must share state and are wired here: the input sim follows the display sim's bounds, the
 * locker works on the published lock state, and screen capture gets the same displays. Those are
 * first held in locals of their sim types, because the wiring needs them before or besides the
 * Platform's fields. A test that swaps one of them afterwards has to redo its wiring.
 */
#include "Platform/Platform.h"

#include "Platform/sim/SimAccessibilityTrust.h"
#include "Platform/sim/SimAppLauncher.h"
#include "Platform/sim/SimSoundServer.h"
#include "Platform/sim/SimCodeSignature.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimFinder.h"
#include "Platform/sim/SimHostInfo.h"
#include "Platform/sim/SimInputEvents.h"
#include "Platform/sim/SimKeyboardLayout.h"
#include "Platform/sim/SimAutostart.h"
#include "Platform/sim/SimNetworkInterfaces.h"
#include "Platform/sim/SimUserNotificationCenter.h"
#include "Platform/sim/SimPinPrompt.h"
#include "Platform/sim/SimScreenCaptureAccess.h"
#include "Platform/sim/SimOutputDevices.h"
#include "Platform/sim/SimPasteboard.h"
#include "Platform/sim/SimScreenCapture.h"
#include "Platform/sim/SimServiceAdvertiser.h"
#include "Platform/sim/SimSystemAudioCapture.h"
#include "Platform/sim/SimUserDefaults.h"
#include "Platform/sim/SimPowerAssertions.h"
#include "Platform/sim/SimScreenLock.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/sim/SimRestartActions.h"
#include "Platform/sim/SimPowerEvents.h"
#include "common/Scheduler.h"

namespace tolvane::platform {

Platform makeSimPlatform() {
    Platform p;
    p.hostInfo = std::make_shared<SimHostInfo>();
    p.userDefaults = std::make_shared<SimUserDefaults>();
    p.networkInterfaces = std::make_shared<SimNetworkInterfaces>();
    p.serviceAdvertiser = std::make_shared<SimServiceAdvertiser>();
    p.accessibilityTrust = std::make_shared<SimAccessibilityTrust>();
    // Uses the constructor's default, the system scheduler, so dialog timeouts are counted there.
    // A test that wants to control that time has to put in a prompt with its own scheduler.
    p.pinPrompt = std::make_shared<SimPinPrompt>();
    p.soundServer = std::make_shared<SimSoundServer>();
    p.appLauncher = std::make_shared<SimAppLauncher>();
    p.codeSignature = std::make_shared<SimCodeSignature>();
    auto input = std::make_shared<SimInputEvents>();
    auto displays = std::make_shared<SimDisplays>();
    // The input sim learns every display's bounds from the display sim.
    std::weak_ptr<SimInputEvents> weakInput = input;
    // Weak, because the display sim keeps the callback: a shared pointer to itself in there would
    // be a cycle that never frees it. The input sim is likewise not kept alive by the displays.
    std::weak_ptr<SimDisplays> weakDisplays = displays;
    displays->addReconfigurationCallback([weakInput, weakDisplays](std::uint32_t id, std::uint32_t flags) {
        // The begin flag marks a change that has yet to happen, when the bounds would still be the
        // old ones. The call that follows the change passes this test.
        if (flags & DisplayConfiguration::beginConfigurationFlag) return;
        auto in = weakInput.lock();
        auto ds = weakDisplays.lock();
        // If either sim is gone, nothing happens. The bounds are read back from the display sim
        // inside its own callback, so it must not hold a lock that bounds() takes while it calls
        // out.
        if (in && ds) in->setDisplayBounds(id, ds->bounds(id));
    });
    p.inputEvents = input;
    p.keyboardLayout = std::make_shared<SimKeyboardLayout>();
    // One object serves both fields, so a change made through either interface acts on the same
    // set of displays.
    p.virtualDisplays = displays;
    p.displayConfiguration = displays;
    p.userNotifications = std::make_shared<SimUserNotificationCenter>();
    p.autostart = std::make_shared<SimAutostart>();
    p.screenCaptureAccess = std::make_shared<SimScreenCaptureAccess>();
    p.powerAssertions = std::make_shared<SimPowerAssertions>();
    auto lockState = std::make_shared<SimScreenLockState>();
    auto locker = std::make_shared<SimScreenLocker>();
    // The locker gets the very object published as screenLockState. With a separate one, code that
    // locks through one field and reads the other would work on two unrelated states.
    locker->setLocks(lockState);
    p.screenLockState = lockState;
    p.screenLocker = locker;
    p.notifications = std::make_shared<SimNotifications>();
    p.administratorShell = std::make_shared<SimAdministratorShell>();
    p.restartActions = std::make_shared<SimRestartActions>();
    p.powerEvents = std::make_shared<SimPowerEvents>();
    // Takes the shared display sim, so this line has to stay below its creation. Like the PIN
    // prompt, it runs on the system scheduler.
    p.screenCapture = std::make_shared<SimScreenCapture>(common::systemScheduler(), displays);
    p.systemAudioCapture = std::make_shared<SimSystemAudioCapture>();
    p.outputDevices = std::make_shared<SimOutputDevices>();
    p.pasteboard = std::make_shared<SimPasteboard>();
    p.finder = std::make_shared<SimFinder>();
    return p;
}

}  // namespace tolvane::platform
