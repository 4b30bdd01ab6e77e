/*
 * Builds the record of platform backends, either wholly from in-memory sims or from Linux backends
 * with sims filling some places. Several backends are handed others when they are created (the
 * displays go to screen capture, the input backend to the accessibility trust), so both functions
 * create objects in dependency order. On Linux a single lookup of the X display name steers the
 * choice of input, keyboard layout, user activity and pasteboard, and the finder receives it too.
 */
#include "Platform/Platform.h"

#include <unistd.h>

#include "Platform/linux/LinuxAccessibilityTrust.h"
#include "Platform/linux/LinuxAppLauncher.h"
#include "Platform/linux/LinuxAudioHAL.h"
#include "Platform/linux/LinuxCodeSignature.h"
#include "Platform/linux/LinuxDisplays.h"
#include "Platform/linux/LinuxFinder.h"
#include "Platform/linux/LinuxHostInfo.h"
#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/X11Connection.h"
#include "Platform/linux/X11InputEvents.h"
#include "Platform/linux/X11KeyboardLayout.h"
#include "Platform/linux/X11Pasteboard.h"
#include "Platform/linux/X11UserActivity.h"
#include "Platform/linux/LinuxLoginItems.h"
#include "Platform/linux/LinuxNetworkInterfaces.h"
#include "Platform/linux/LinuxUserNotificationCenter.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/LinuxPinPrompt.h"
#include "Platform/linux/LinuxScreenCaptureAccess.h"
#include "Platform/linux/LinuxServiceAdvertiser.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "Platform/linux/LinuxUserDefaults.h"
#include "Platform/sim/SimAccessibilityTrust.h"
#include "Platform/sim/SimAppLauncher.h"
#include "Platform/sim/SimAudioHAL.h"
#include "Platform/sim/SimCodeSignature.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimFinder.h"
#include "Platform/sim/SimHostInfo.h"
#include "Platform/sim/SimInputEvents.h"
#include "Platform/sim/SimKeyboardLayout.h"
#include "Platform/sim/SimLoginItems.h"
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
#include "Platform/linux/LinuxPowerAssertions.h"
#include "Platform/linux/LinuxScreenLock.h"
#include "Platform/sim/SimPowerAssertions.h"
#include "Platform/sim/SimScreenLock.h"
#include "Platform/linux/LinuxAdministratorShell.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/linux/LinuxRestartActions.h"
#include "Platform/sim/SimRestartActions.h"

namespace tolvane::platform {

// Each call creates its own set of backends. Screen capture runs on common::systemScheduler(), so
// a test's manual clock does not drive it. The links between sims are made here: a test that later
// puts another display sim into the record leaves the input sim and the capture tied to the one
// created here.
Platform makeSimPlatform() {
    Platform p;
    p.hostInfo = std::make_shared<SimHostInfo>();
    p.userDefaults = std::make_shared<SimUserDefaults>();
    p.networkInterfaces = std::make_shared<SimNetworkInterfaces>();
    p.serviceAdvertiser = std::make_shared<SimServiceAdvertiser>();
    p.accessibilityTrust = std::make_shared<SimAccessibilityTrust>();
    p.pinPrompt = std::make_shared<SimPinPrompt>();
    p.audioHAL = std::make_shared<SimAudioHAL>();
    p.appLauncher = std::make_shared<SimAppLauncher>();
    p.codeSignature = std::make_shared<SimCodeSignature>();
    auto input = std::make_shared<SimInputEvents>();
    auto displays = std::make_shared<SimDisplays>();
    // The input sim learns every display's bounds from the display sim.
    std::weak_ptr<SimInputEvents> weakInput = input;
    // The display sim holds the callback, so a strong pointer to that same sim inside it would
    // form a cycle that is never freed. The weak input pointer likewise keeps the callback from
    // prolonging the input sim's life; once either is gone, lock() gives null and the update is
    // skipped.
    std::weak_ptr<SimDisplays> weakDisplays = displays;
    displays->addReconfigurationCallback([weakInput, weakDisplays](std::uint32_t id, std::uint32_t flags) {
        // A callback with the begin flag set is passed over; bounds are read on the others, for
        // the one display the callback names.
        if (flags & DisplayConfiguration::beginConfigurationFlag) return;
        auto in = weakInput.lock();
        auto ds = weakDisplays.lock();
        if (in && ds) in->setDisplayBounds(id, ds->bounds(id));
    });
    p.inputEvents = input;
    p.keyboardLayout = std::make_shared<SimKeyboardLayout>();
    p.virtualDisplays = displays;
    p.displayConfiguration = displays;
    p.userNotifications = std::make_shared<SimUserNotificationCenter>();
    p.loginItems = std::make_shared<SimLoginItems>();
    p.screenCaptureAccess = std::make_shared<SimScreenCaptureAccess>();
    p.powerAssertions = std::make_shared<SimPowerAssertions>();
    auto lockState = std::make_shared<SimScreenLockState>();
    auto locker = std::make_shared<SimScreenLocker>();
    // The locker gets the same state object that the record exposes as screenLockState. With two
    // separate objects, a lock made through the one could not show in the other.
    locker->setLocks(lockState);
    p.screenLockState = lockState;
    p.screenLocker = locker;
    p.notifications = std::make_shared<SimNotifications>();
    p.administratorShell = std::make_shared<SimAdministratorShell>();
    p.restartActions = std::make_shared<SimRestartActions>();
    // Given the same display object as virtualDisplays and displayConfiguration, so a virtual
    // display made through the record is known to the capture as well.
    p.screenCapture = std::make_shared<SimScreenCapture>(common::systemScheduler(), displays);
    p.systemAudioCapture = std::make_shared<SimSystemAudioCapture>();
    p.outputDevices = std::make_shared<SimOutputDevices>();
    p.pasteboard = std::make_shared<SimPasteboard>();
    p.finder = std::make_shared<SimFinder>();
    return p;
}

// The order of the assignments matters: hostInfo, displayConfiguration, inputEvents and the first
// powerAssertions are read again further down, and would still be null if their users were moved
// above them.
Platform makeLinuxPlatform() {
    Platform p;
    p.hostInfo = std::make_shared<LinuxHostInfo>();
    p.userDefaults = std::make_shared<LinuxUserDefaults>();
    p.networkInterfaces = std::make_shared<LinuxNetworkInterfaces>();
    p.serviceAdvertiser = std::make_shared<LinuxServiceAdvertiser>();
    p.pinPrompt = std::make_shared<LinuxPinPrompt>();
    p.audioHAL = std::make_shared<LinuxAudioHAL>();
    p.appLauncher = std::make_shared<LinuxAppLauncher>();
    p.codeSignature = std::make_shared<LinuxCodeSignature>();
    auto displays = std::make_shared<LinuxDisplays>();
    p.virtualDisplays = displays;
    p.displayConfiguration = displays;
    // Input goes to the X display the host streams; uinput only where there
    // is none (or it does not answer and uinput can be written).
    const auto xDisplay = hostXDisplayName(std::nullopt);
    // access() answers 0 when the file can be written, so != 0 means uinput is out of reach. An X
    // display that does not answer is therefore still chosen when uinput cannot be written, and
    // uinput is tested only when X is not usable.
    if (xDisplay && (X11InputEvents::usable(*xDisplay) || ::access("/dev/uinput", W_OK) != 0)) {
        p.inputEvents = std::make_shared<X11InputEvents>(*xDisplay, p.displayConfiguration);
    } else {
        p.inputEvents = std::make_shared<LinuxInputEvents>();
    }
    // Takes whichever input backend was chosen above, so it has to come after that branch.
    p.accessibilityTrust = std::make_shared<LinuxAccessibilityTrust>(p.inputEvents);
    // Without a desktop there is no layout to read.
    if (xDisplay) {
        p.keyboardLayout = std::make_shared<X11KeyboardLayout>(*xDisplay);
    } else {
        p.keyboardLayout = std::make_shared<SimKeyboardLayout>();
    }
    p.userNotifications = std::make_shared<LinuxUserNotificationCenter>();
    // The login item is derived from the path of the running executable, which is why hostInfo
    // must be set by now.
    p.loginItems = std::make_shared<LinuxLoginItems>(LinuxLoginItems::bundleOf(p.hostInfo->executablePath()));
    p.screenCaptureAccess = std::make_shared<LinuxScreenCaptureAccess>();
    p.powerAssertions = std::make_shared<LinuxPowerAssertions>();
    // Remote input also resets the X screen saver of the streamed display.
    if (xDisplay) p.powerAssertions = std::make_shared<X11UserActivity>(p.powerAssertions, *xDisplay);
    p.screenLockState = std::make_shared<LinuxScreenLockState>();
    p.screenLocker = std::make_shared<LinuxScreenLocker>();
    p.notifications = std::make_shared<LinuxNotifications>();
    p.administratorShell = std::make_shared<LinuxAdministratorShell>();
    p.restartActions = std::make_shared<LinuxRestartActions>();
    // No screen capture of its own yet: every display shows the test pattern.
    p.screenCapture = std::make_shared<SimScreenCapture>(common::systemScheduler(), displays);
    p.systemAudioCapture = std::make_shared<LinuxSystemAudioCapture>();
    p.outputDevices = std::make_shared<LinuxOutputDevices>();
    // The X display's clipboard; without a display there is none to share
    // and the pasteboard stays in memory.
    if (xDisplay) {
        p.pasteboard = std::make_shared<X11Pasteboard>(*xDisplay);
    } else {
        p.pasteboard = std::make_shared<SimPasteboard>();
    }
    // Receives the optional itself, not *xDisplay, so this line also serves a machine without an X
    // display.
    p.finder = std::make_shared<LinuxFinder>(xDisplay, p.displayConfiguration);
    return p;
}

}  // namespace tolvane::platform
