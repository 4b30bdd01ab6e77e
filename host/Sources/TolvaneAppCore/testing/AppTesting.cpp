#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane::testing {

AppFixture::AppFixture() { notifications->setAutoAnswer(true); }

platform::Platform AppFixture::simPlatform() const {
    platform::Platform p = platform::makeSimPlatform();
    p.userDefaults = defaults;
    p.loginItems = loginItems;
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
