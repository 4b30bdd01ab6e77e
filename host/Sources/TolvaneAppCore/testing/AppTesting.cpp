#include "TolvaneAppCore/testing/AppTesting.h"

namespace tolvane::testing {

AppFixture::AppFixture() { notifications->setAutoAnswer(true); }

AppContext AppFixture::context() {
    AppContext c;
    c.platform = platform::makeSimPlatform();
    c.platform.userDefaults = defaults;
    c.platform.loginItems = loginItems;
    c.platform.userNotifications = notifications;
    c.platform.screenCaptureAccess = screen;
    c.platform.accessibilityTrust = trust;
    c.clock = &clock;
    c.scheduler = &scheduler;
    c.mainQueue = main.poster();
    c.bundlePath = dir.path() / "Korvel.app";
    c.bundleIdentifier = "com.brisalt.tolvane";
    c.bundleVersion = "3.2.1";
    c.executablePath = dir.path() / "Korvel.app/Contents/MacOS/Tolvane";
    c.stateDirectory = dir.path() / "state";
    c.logsDirectory = dir.path() / "logs";
    return c;
}

}  // namespace tolvane::testing
