#include "TolvaneAppCore/AppContext.h"

#include "HostCore/Core/Brand.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/PropertyList.h"

namespace tolvane {

namespace fs = std::filesystem;

AppContext AppContext::forProcess(platform::Platform platform, common::MainLoop& main) {
    AppContext c;
    c.executablePath = platform.hostInfo ? platform.hostInfo->executablePath() : fs::path();
    c.platform = std::move(platform);
    c.mainQueue = [&main](std::function<void()> work) { main.post(std::move(work)); };
    c.mainLoop = &main;
    const fs::path macos = c.executablePath.parent_path();
    if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents") {
        c.bundlePath = macos.parent_path().parent_path();
        if (const auto plist = common::PropertyList::read(*c.bundlePath / "Contents" / "Info.plist")) {
            c.bundleIdentifier = plist->text("CFBundleIdentifier");
            c.bundleVersion = plist->text("CFBundleShortVersionString");
        }
    }
    c.stateDirectory = Brand::stateDirectory();
    c.logsDirectory = Brand::logsDirectory();
    c.snapshotMode = common::environment("TOLVANE_SNAPSHOT_DIR").has_value();
    return c;
}

}  // namespace tolvane
