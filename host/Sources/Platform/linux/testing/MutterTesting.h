#pragma once
// What the Mutter backends' tests share: Mutter's displays once its display
// service answers.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include "Platform/DesktopSharing.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/testing/MutterSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// Mutter takes its names on the bus a little after its socket opens, its
// display service before its remote-desktop and screen-cast services:
// nothing (and `why`) when they do not all answer within 15 s.
inline std::shared_ptr<MutterDisplays> openMutterDisplays(const common::testing::CompositorSession& session,
                                                          std::string& why) {
    std::shared_ptr<MutterDisplays> displays;
    const bool serves = common::testing::waitFor(
        [&] {
            if (!displays) {
                auto opened = MutterDisplays::open(session.busAddress(), session.pipeWireSocket());
                if (!opened.ok()) why = opened.status().text();
                displays = std::move(opened).valueOr(nullptr);
                if (!displays) return false;
            }
            auto bus = sdbus::open(sdbus::Which::session, session.busAddress()).valueOr(nullptr);
            for (const char* name : {mutter::kRemoteDesktop, mutter::kScreenCast}) {
                if (!bus || !sdbus::hasOwner(bus.get(), name)) {
                    why = std::string(name) + " has no owner on Mutter's bus";
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(15));
    return serves ? displays : nullptr;
}

// What an end handler heard, from whichever thread tells it.
struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<common::Status> why;
    DesktopSharing::EndHandler handler() {
        return [this](const common::Status& status) {
            std::lock_guard lock(mutex);
            why = status;
            changed.notify_all();
        };
    }
    // What it heard, waiting at most `limit` for it.
    std::optional<common::Status> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return why.has_value(); });
        return why;
    }
};

}  // namespace tolvane::platform::testing
