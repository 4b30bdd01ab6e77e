#pragma once
// The engine as the end-to-end tests build it: user mode, its state and
// system root in a test folder, on the given ports, with no owner lookups.

#include <filesystem>
#include <memory>

#include "HostCore/Engine/HostController.h"
#include "HostCore/GameStream/GameStreamServer.h"

namespace tolvane::testing {

// Built, not started.
std::unique_ptr<HostController> makeTestEngine(const std::filesystem::path& folder, const PortLayout& ports,
                                               platform::Platform& platform, EngineContext& context);

}  // namespace tolvane::testing
