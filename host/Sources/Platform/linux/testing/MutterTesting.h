#pragma once
// What the Mutter backends' tests share: Mutter's displays once its display
// service answers.

#include <chrono>
#include <memory>
#include <string>

#include "Platform/linux/mutter/MutterDisplays.h"
#include "common/testing/MutterSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// Mutter takes its names on the bus a little after its socket opens:
// nothing (and `why`) when its display service does not answer within 15 s.
inline std::shared_ptr<MutterDisplays> openMutterDisplays(const common::testing::MutterSession& session,
                                                          std::string& why) {
    std::shared_ptr<MutterDisplays> displays;
    common::testing::waitFor(
        [&] {
            auto opened = MutterDisplays::open(session.busAddress(), session.pipeWireSocket());
            if (!opened.ok()) why = opened.status().text();
            displays = std::move(opened).valueOr(nullptr);
            return displays != nullptr;
        },
        std::chrono::seconds(15));
    return displays;
}

}  // namespace tolvane::platform::testing
