#include "TolvaneAppCore/testing/AppTesting.h"

#include "common/Files.h"

namespace tolvane::testing {

AppFixture::AppFixture() {
    notifications->setAutoAnswer(true);
    // The application folder as the package installs it: the watchdog and
    // the signed manifest it checks.
    const std::filesystem::path bundle = dir.path() / "Korvel.app" / "Contents";
    std::filesystem::create_directories(bundle / "MacOS");
    std::filesystem::create_directories(bundle / "_CodeSignature");
    (void)common::writeFile(bundle / "MacOS" / "TolvaneWatchdog", common::view(std::string("#!/bin/sh\n")), 0755);
    (void)common::writeFile(bundle / "_CodeSignature" / "Manifest.sig", common::view(std::string(64, 'x')), 0644);
}

platform::Platform AppFixture::simPlatform() const {
    platform::Platform p = platform::makeSimPlatform();
    p.userDefaults = defaults;
    p.autostart = autostart;
    p.userNotifications = notifications;
    p.screenCaptureAccess = screen;
    p.accessibilityTrust = trust;
    return p;
}

AppContext AppFixture::context() {
    AppContext c;
    c.platform = platform;
    c.clock = &clock;
    c.scheduler = &scheduler;
    c.mainQueue = main.poster();
    c.mainLoop = &main.runner();
    c.bundlePath = dir.path() / "Korvel.app";
    c.bundleIdentifier = "com.brisalt.tolvane";
    c.bundleVersion = "3.2.1";
    c.executablePath = dir.path() / "Korvel.app/Contents/MacOS/Tolvane";
    c.stateDirectory = dir.path() / "state";
    c.logsDirectory = dir.path() / "logs";
    return c;
}

}  // namespace tolvane::testing
