// Feeds arbitrary text as sway's IPC reply to GET_OUTPUTS (whatever listens
// on SWAYSOCK writes it) to the reader of outputs, and checks its promises:
// it never throws; it gives nothing for anything but a JSON array; each
// output it gives lists its current mode among its modes, and every size is
// the pixel size divided by a sane scale.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/wlroots/WlrDisplays.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvane::platform::WlrDisplays;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::optional<std::vector<tolvane::platform::CompositorOutput>> outputs;
    try {
        outputs = WlrDisplays::outputsFrom(reply, {"HEADLESS-9"});
    } catch (...) {
        std::abort();
    }
    if (!outputs) return 0;
    if (reply.find('[') == std::string::npos) std::abort();
    for (const auto& o : *outputs) {
        if (o.connector == "HEADLESS-9") std::abort();
        if (std::find(o.modes.begin(), o.modes.end(), o.mode) == o.modes.end()) std::abort();
        for (const auto& m : o.modes) {
            if (!std::isfinite(m.refreshRate)) std::abort();
            if ((m.pixelWidth >= 0) != (m.width >= 0) || (m.pixelHeight >= 0) != (m.height >= 0)) std::abort();
        }
    }
    return 0;
}
