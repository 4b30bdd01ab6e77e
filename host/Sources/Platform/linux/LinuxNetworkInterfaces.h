#pragma once
// NetworkInterfaces on Linux: getifaddrs for the address list,
// /sys/class/net for the interfaces (hardware address, wireless or not) and
// /proc/net/route for the default IPv4 route. The two folders can be
// replaced for tests.

#include <filesystem>

#include "Platform/NetworkInterfaces.h"

namespace tolvane::platform {

class LinuxNetworkInterfaces final : public NetworkInterfaces {
public:
    explicit LinuxNetworkInterfaces(std::filesystem::path sysClassNet = "/sys/class/net",
                                    std::filesystem::path procNetRoute = "/proc/net/route");

    std::vector<Address> addresses() const override;
    std::map<std::string, Hardware> hardwareInterfaces() const override;
    std::optional<std::string> primaryInterfaceName() const override;

    // The interface of the lowest-metric default route that is up in the
    // text of /proc/net/route.
    static std::optional<std::string> defaultRouteInterface(std::string_view routeTable);
    // The bytes of a hardware address text such as "aa:bb:cc:dd:ee:ff": the
    // pieces between colons that parse as hexadecimal bytes, kept only when
    // there are exactly 6.
    static common::Bytes parseHardwareAddress(std::string_view text);

private:
    std::filesystem::path sysClassNet_;
    std::filesystem::path procNetRoute_;
};

}  // namespace tolvane::platform
