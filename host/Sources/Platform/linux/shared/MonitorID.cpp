/*
 * Chains one 32-bit FNV-1a hash through the connector's name, then the EDID.
 */
#include "Platform/linux/shared/MonitorID.h"

namespace tolvane::platform {

namespace {

std::uint32_t fnv1a(std::uint32_t h, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

}  // namespace

std::uint32_t monitorID(const std::string& name, const std::vector<std::uint8_t>& edid) {
    std::uint32_t h = 2166136261u;
    h = fnv1a(h, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    const std::uint8_t zero = 0;
    // Without this separator, name "ab" with EDID byte 0x63 would hash the same bytes as "abc"
    // with none.
    h = fnv1a(h, &zero, 1);
    h = fnv1a(h, edid.data(), edid.size());
    return h == 0 ? 1 : h;
}

}  // namespace tolvane::platform
