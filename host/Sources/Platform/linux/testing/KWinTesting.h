#pragma once
// What the KWin backends' tests share: KWin started the way an installed
// host meets it, and its displays once KWin lists its outputs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/linux/kwin/KWinDisplays.h"
#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// KWin with its permission checks on, allowing this test program
// `interfaces` through a desktop file, as the package's allows the
// installed host.
inline common::testing::KWinSession::Options kwinAllowing(std::vector<std::string> interfaces, int width = 1280,
                                                          int height = 720) {
    common::testing::KWinSession::Options options;
    options.width = width;
    options.height = height;
    options.permissionChecks = true;
    options.allowed = {{std::filesystem::canonical("/proc/self/exe").string(), std::move(interfaces)}};
    return options;
}

// KWin's displays once it lists an output (a moment after its socket
// opens); nothing (and `why`) when it does not within 20 s.
inline std::shared_ptr<KWinDisplays> openKWinDisplays(const common::testing::KWinSession& session, std::string& why) {
    std::shared_ptr<KWinDisplays> displays;
    common::testing::waitFor([&] {
        auto opened = KWinDisplays::open(session.waylandDisplay());
        if (!opened.ok()) why = opened.status().text();
        displays = std::move(opened).valueOr(nullptr);
        return displays && !displays->onlineDisplays().empty();
    }, std::chrono::seconds(20));
    if (displays && displays->onlineDisplays().empty()) displays.reset();
    return displays;
}

}  // namespace tolvane::platform::testing
