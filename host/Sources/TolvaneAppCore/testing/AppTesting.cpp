/*
 * Fills the scratch program folder and hands out a platform and an app context wired to the
 * fixture's own doubles, clock and queue, so a test can steer and inspect what the app uses.
 */
#include "TolvaneAppCore/testing/AppTesting.h"

#include "common/Files.h"

namespace tolvane::testing {

AppFixture::AppFixture() {
    notifications->setAutoAnswer(true);
    // The program folder as the package installs it: the watchdog and the
    // signed manifest it checks.
    const std::filesystem::path folder = programFolder();
    std::filesystem::create_directories(folder);
    (void)common::writeFile(folder / "TolvaneWatchdog", common::view(std::string("#!/bin/sh\n")), 0755);
    (void)common::writeFile(folder / "SHA256SUMS.sig", common::view(std::string(64, 'x')), 0644);
}

// Runs while the platform member is being initialised, before the constructor's body, so it may
// use only members declared above that one.
platform::Platform AppFixture::simPlatform() const {
    platform::Platform p = platform::makeSimPlatform();
    p.userDefaults = defaults;
    p.autostart = autostart;
    p.userNotifications = notifications;
    p.screenCaptureAccess = screen;
    p.accessibilityTrust = trust;
    return p;
}

// The context points into the fixture, which must therefore outlive whatever is built from it.
AppContext AppFixture::context() {
    AppContext c;
    c.platform = platform;
    c.clock = &clock;
    c.scheduler = &scheduler;
    c.mainQueue = main.poster();
    c.mainLoop = &main.runner();
    c.runPosted = [this] { main.drain(); };
    c.programFolder = programFolder();
    c.appIdentifier = "com.brisalt.tolvane";
    c.appVersion = "3.2.1";
    c.executablePath = programFolder() / "Tolvane";
    c.stateDirectory = dir.path() / "state";
    c.logsDirectory = dir.path() / "logs";
    return c;
}

}  // namespace tolvane::testing
