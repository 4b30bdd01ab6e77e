/*
 * Builds an unstarted engine whose files lie in the test's folder and whose ports are shifted by
 * the test's offset; its owner lookup finds nobody, whatever port it is asked about.
 */
#include "HostCore/Engine/testing/EngineTesting.h"

namespace tolvane::testing {

std::unique_ptr<HostController> makeTestEngine(const std::filesystem::path& folder, const PortLayout& ports,
                                               platform::Platform& platform, EngineContext& context) {
    HostController::Options o;
    o.systemRoot = folder / "root";
    o.portOffset = ports.offset;
    o.ownerLookup = [](std::uint16_t, HostError::Transport) { return std::nullopt; };
    return std::make_unique<HostController>(folder / "state", HostController::Mode::user, platform, context, o);
}

}  // namespace tolvane::testing
